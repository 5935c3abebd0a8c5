#include "games/tmodloader/tmodloader.h"

namespace tamsell::games {

GameMeta tmodloaderMeta() {
  GameMeta m;
  m.ID = "tmodloader";
  m.Name = "Terraria (tModLoader)";
  m.Noun = "world";
  m.SteamAppID = 1281930;  // tModLoader's own, which is also its Proton prefix
  // It runs on .NET: "dotnet tModLoader.dll" (or its launcher), under Proton
  // the same through Wine.
  m.Processes = {{"windows", {"tModLoader.exe"}},
                 {"darwin", {R"((^|[\\/\s])tModLoader(Server)?(\.dll|\.exe)?(?=\s|$))"}},
                 {"linux", {R"((^|[\\/\s])tModLoader(Server)?(\.dll|\.exe)?(?=\s|$))"}}};
  m.SaveHint = "each time the world saves";
  m.SettleFor = std::chrono::seconds(10);
  m.DirLabel = "Worlds";
  m.UploadEvery = std::chrono::minutes(30);
  m.LinuxDir = ".local/share/Terraria/tModLoader/Worlds";
  m.ProtonDir = "Documents/My Games/Terraria/tModLoader/Worlds";
  return m;
}

TModLoaderGame::TModLoaderGame() : TerrariaGame(tmodloaderMeta(), true) {}

Result<WorldDetails> TModLoaderGame::Details(const games::Files& files, const std::string& id) const {
  auto d = TerrariaGame::Details(files, id);
  if (d && d->Terraria && d->Terraria->is_object()) (*d->Terraria)["modContentListed"] = false;
  return d;
}

}  // namespace tamsell::games
