// Small number helpers of the Valheim readers and adapter (the text helpers
// they use are base/text's).
#pragma once

#include <cstdint>

#include "base/text.h"

namespace tamsell::games {

// The whole part of x (fraction dropped), kept inside int64; 0 for NaN.
int64_t wholePart(double x);
// x to the nearest whole number, halves away from zero, kept inside int64.
int64_t roundWhole(double x);
// x to one decimal, halves away from zero; 0 for NaN and infinities.
double roundTenth(double x);

}  // namespace tamsell::games
