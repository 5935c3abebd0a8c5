// The application's data folder as the Valheim adapter sees it, and the record
// of the generations the application itself placed in world folders
// ("valheim-placed.json"), so the installed game's version is judged only from
// worlds the game saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tamsell::games {

namespace fs = std::filesystem;

// The data folder: set by the engine at start; until then $TAMSELL_HOME, else
// $MEADOWLINK_HOME, else $XDG_CONFIG_HOME/Tamsell (or ~/.config/Tamsell).
void setValheimDataDir(const fs::path& dir);
fs::path valheimDataDir();

// The save number the application last placed in a world folder.
std::optional<int64_t> placedSave(const fs::path& worldFolder);
// Records it and rewrites the file whole; a write failure is logged.
void setPlacedSave(const fs::path& worldFolder, int64_t n);

}  // namespace tamsell::games
