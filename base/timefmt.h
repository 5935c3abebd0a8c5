// RFC 3339 times: UTC with whole seconds for stored records, local with its
// offset for activity entries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamsell {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// "2025-03-01T09:30:00Z"
std::string formatUTC(Time t);
// "2025-03-01T10:30:00+01:00" (or "Z" where the local offset is zero)
std::string formatLocal(Time t);
// strftime-style formatting in local time ("%Y%m%d-%H%M%S" for backup names).
std::string formatLocalPattern(Time t, const char* pattern);
// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; nothing else.
std::optional<Time> parseRFC3339(std::string_view s);

// Unix seconds and milliseconds.
inline int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time fromUnixSeconds(int64_t s) { return Time(std::chrono::seconds(s)); }

}  // namespace tamsell
