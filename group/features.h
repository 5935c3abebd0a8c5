// The features the group server bundled with this application announces in its
// hello (worker/src/index.ts). A group's server that lacks any of them is
// behind this application and can be upgraded.
#pragma once

#include <array>
#include <string_view>

namespace tamsell::group {

inline constexpr std::array<std::string_view, 6> kServerFeatures = {"feed", "live", "discord", "games", "parts", "group"};

}  // namespace tamsell::group
