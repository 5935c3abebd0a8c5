#include "games/valheim/valheim.h"

#include "base/files.h"

namespace tamsell::games {

GameMeta valheimMeta() {
  GameMeta m;
  m.ID = "valheim";
  m.Name = "Valheim";
  m.Noun = "world";
  m.SteamAppID = 892970;
  m.Processes = {{"windows", {"valheim.exe", "valheim_server.exe"}},
                 {"darwin", {R"(Valheim\.app/Contents/MacOS/)"}},
                 {"linux", {R"(/valheim(_server)?\.x86_64\b)"}}};
  m.SaveHint = "each time the world saves (every 30 minutes, and when you quit)";
  m.SettleFor = std::chrono::seconds(10);
  m.DirLabel = "Valheim folder";
  return m;
}

std::vector<fs::path> ValheimGame::SaveDirs() const {
  fs::path home = homeDir();
  return {home / ".config" / "unity3d" / "IronGate" / "Valheim",
          home / "Library" / "Application Support" / "IronGate" / "Valheim",
          home / "Library" / "Application Support" / "com.coffeestain.Valheim"};
}

}  // namespace tamsell::games
