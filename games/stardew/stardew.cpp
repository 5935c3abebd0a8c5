#include "games/stardew/stardew.h"

#include <cstdlib>

#include "base/files.h"

namespace tamsell::games {

GameMeta stardewMeta() {
  GameMeta m;
  m.ID = "stardew";
  m.Name = "Stardew Valley";
  m.Noun = "farm";
  m.SteamAppID = 413150;
  m.Processes = {{"windows", {"Stardew Valley.exe"}},
                 {"darwin", {"Stardew Valley.app/Contents/MacOS|/StardewValley"}},
                 {"linux", {"Stardew Valley.app/Contents/MacOS|/StardewValley"}}};
  m.SaveHint = "each time you sleep";
  m.SettleFor = std::chrono::seconds(5);
  m.DirLabel = "Saves";
  return m;
}

std::vector<fs::path> StardewGame::SaveDirs() const {
  std::vector<fs::path> dirs;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) dirs.push_back(fs::path(x) / "StardewValley" / "Saves");
  fs::path home = homeDir();
  dirs.push_back(home / ".config" / "StardewValley" / "Saves");
  dirs.push_back(home / "Library" / "Application Support" / "StardewValley" / "Saves");
  return dirs;
}

}  // namespace tamsell::games
