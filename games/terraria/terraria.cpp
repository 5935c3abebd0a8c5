#include "games/terraria/terraria.h"

#include "base/files.h"

namespace tamsell::games {

GameMeta terrariaMeta() {
  GameMeta m;
  m.ID = "terraria";
  m.Name = "Terraria";
  m.Noun = "world";
  m.SteamAppID = 105600;
  m.Processes = {{"windows", {"Terraria.exe", "TerrariaServer.exe"}},
                 {"darwin", {R"(/Terraria(Server)?\.bin\.osx\b)"}},
                 {"linux", {R"(/Terraria(Server)?\.bin\.x86(_64)?\b)"}}};
  m.SaveHint = "each time the world saves";
  m.SettleFor = std::chrono::seconds(10);
  m.DirLabel = "Worlds";
  m.UploadEvery = std::chrono::minutes(30);
  return m;
}

std::vector<fs::path> TerrariaGame::SaveDirs() const {
  fs::path home = homeDir();
  return {home / ".local" / "share" / "Terraria" / "Worlds",
          home / "Library" / "Application Support" / "Terraria" / "Worlds"};
}

}  // namespace tamsell::games
