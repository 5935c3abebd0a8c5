// Text helpers every layer shares: white space, letter case (ASCII, and
// UTF-8 text with letters outside ASCII), and names quoted for messages.
#pragma once

#include <string>
#include <string_view>

namespace tamsell {

// Without ASCII white space (" \t\n\v\f\r") at either end.
std::string_view trimSpace(std::string_view s);
// ASCII letters in lower case, as schemes, host names and header names compare.
std::string lowerASCII(std::string_view s);
// Lower case, letters outside ASCII included; bytes that are not UTF-8 stay.
std::string lowerText(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);
bool containsFold(std::string_view s, std::string_view part);
// The name in double quotes with special characters escaped, for messages.
std::string quoteName(std::string_view s);

}  // namespace tamsell
