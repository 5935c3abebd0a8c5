// Starting at login: an XDG autostart entry, ~/.config/autostart/tamsell.desktop,
// that runs this executable (with the data-folder override, when one is set).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tamsell::shell {

namespace fs = std::filesystem;

fs::path loginItemPath();
// The entry's text for an executable and a data-folder override (empty: none).
// Fails for a path the entry's Exec line can't carry (a line break).
Result<std::string> loginItemText(const fs::path& exe, const std::string& homeOverride);
// Writes (atomically) or removes the entry; removing a missing one is no error.
Status setLoginItem(bool on);
// The running executable, links resolved.
Result<fs::path> executablePath();

}  // namespace tamsell::shell
