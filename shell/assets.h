// Files carried inside the binary: the tray icons, the desktop entry's
// template and the built front end (frontend/dist, when it was built). Generated at build time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tamsell::shell {

// An embedded tray icon by its file name ("trayTemplate@2x.png").
std::optional<std::string_view> trayAsset(std::string_view name);
std::vector<std::string_view> trayAssetNames();
// An embedded front-end file by its path in frontend/dist ("index.html", "assets/app.js").
std::optional<std::string_view> frontAsset(std::string_view path);
std::vector<std::string_view> frontAssetNames();
// The desktop entry's template by its file name ("com.tamsell.app.desktop.in").
std::optional<std::string_view> entryAsset(std::string_view name);

}  // namespace tamsell::shell
