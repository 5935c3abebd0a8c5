// The build's version text: "dev" in a development build; in a release build
// the version the package carries (cmake/version.cmake makes it from git).
#pragma once

#include <string_view>

namespace tamsell {

std::string_view buildVersion();

}  // namespace tamsell
