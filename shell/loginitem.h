// The desktop entry and starting at login. The application's ID names both:
// the launcher's entry (share/applications/com.tamsell.app.desktop, written
// by `make install` from platform/linux/com.tamsell.app.desktop.in) and the
// XDG autostart entry (~/.config/autostart/com.tamsell.app.desktop), which
// runs this executable (with the data-folder override, when one is set).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tamsell::shell {

namespace fs = std::filesystem;

// "com.tamsell.app", or "com.tamsell.app.qa" with a data-folder override (a
// test installation runs beside the user's copy, under its own name).
std::string instanceID();

fs::path loginItemPath();
// The autostart entry's text for an executable and a data-folder override
// (empty: none): the installed entry's lines with this Exec, and autostart on.
// Fails for a path the entry's Exec line can't carry (a line break).
Result<std::string> loginItemText(const fs::path& exe, const std::string& homeOverride);
// Writes (atomically) or removes the entry; removing a missing one is no
// error. The entry older releases wrote (autostart/tamsell.desktop) goes either way.
Status setLoginItem(bool on);
// The running executable, links resolved.
Result<fs::path> executablePath();

// Whether an executable runs from the build folder it was built in (a folder
// above it holds CMakeCache.txt) rather than from where `make install` put it.
bool inBuildFolder(const fs::path& exe);
// Whether the package manager installed an executable: dpkg's list of the
// tamsell package's files (in infoDir) names it.
bool installedByPackage(const fs::path& exe, const fs::path& infoDir = "/var/lib/dpkg/info");
// How a copy is updated, said to the user who asks for updates.
std::string updateAdvice(bool builtInPlace, bool fromPackage = false);

}  // namespace tamsell::shell
