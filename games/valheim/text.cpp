/*
 * Turns doubles into whole numbers or one decimal, clamping before the integer cast and returning
 * the input when scaling by ten would overflow.
 */
#include "games/valheim/text.h"

#include <cmath>

namespace tamsell::games {

int64_t wholePart(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(x);
}

int64_t roundWhole(double x) { return wholePart(std::round(x)); }

double roundTenth(double x) {
  if (!std::isfinite(x)) return 0;
  double r = std::round(x * 10) / 10;
  return std::isfinite(r) ? r : x;
}

}  // namespace tamsell::games
