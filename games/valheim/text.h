// Small text and number helpers of the Valheim readers and adapter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsell::games {

// Without white space at either end.
std::string_view trimSpace(std::string_view s);
// Lower case, letters outside ASCII included; bytes that are not UTF-8 stay.
std::string lowerText(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);
bool containsFold(std::string_view s, std::string_view part);

// The whole part of x (fraction dropped), kept inside int64; 0 for NaN.
int64_t wholePart(double x);
// x to the nearest whole number, halves away from zero, kept inside int64.
int64_t roundWhole(double x);
// x to one decimal, halves away from zero; 0 for NaN and infinities.
double roundTenth(double x);

// The name in double quotes with special characters escaped, for messages.
std::string quoteName(std::string_view s);

}  // namespace tamsell::games
