// People's names as the feed compares them: a post's author against this
// user's name.
#pragma once

#include <string_view>

namespace tamsell::shell {

// The same name, apart from surrounding blanks and letter case (Unicode case
// folding: "ÉLODIE" is "élodie", "ΣΟΦΊΑ" is "σοφία").
bool sameName(std::string_view a, std::string_view b);

}  // namespace tamsell::shell
