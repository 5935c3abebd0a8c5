// Terraria: one ".wld" file per world in the Worlds folder, player files (".plr")
// in the Players folder beside it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/game.h"
#include "games/terraria/player_reader.h"
#include "games/terraria/world_reader.h"

namespace tamsell::games {

GameMeta terrariaMeta();

class TerrariaGame : public Game,
                     public BeforeWriter,
                     public SteamCloudScanner,
                     public CharacterSource,
                     public Versioned,
                     public MapDrawer {
 public:
  TerrariaGame();

  const GameMeta& Meta() const override;
  std::vector<fs::path> SaveDirs() const override;
  Result<std::vector<LocalWorld>> List(const fs::path& savesDir) const override;
  std::vector<WorldFile> Files(const fs::path& savesDir, const LocalWorld& world) const override;
  Status Validate(const games::Files& files) const override;
  Result<SaveInfo> Summary(const games::Files& files) const override;
  Result<WorldDetails> Details(const games::Files& files, const std::string& id) const override;
  Result<Placed> Placement(const fs::path& savesDir, const std::string& id, const Manifest& manifest,
                           const TakenFn& taken) const override;

  Status BeforeWrite(const std::vector<WorldFile>& targets) const override;

  std::vector<SteamCloudWorld> SteamCloudWorlds() const override;

  fs::path CharacterDir(const fs::path& savesDir) const override;
  std::vector<std::string> CharacterFiles(const fs::path& dir) const override;
  Result<LocalCharacter> Character(const fs::path& path, const games::Files* worldFiles) const override;

  GameVersion LocalVersion(const fs::path& savesDir) const override;
  int SaveVersion(const games::Files& files) const override;
  std::string VersionName(int save) const override;

  Result<std::string> DrawMap(const games::Files& files, int maxWidth = 0, int maxHeight = 0) const override;

 protected:
  // A game built on Terraria's world files (tModLoader): its own description,
  // and whether each world carries the mods' ".twld" beside its ".wld".
  TerrariaGame(GameMeta meta, bool modded);

 private:
  GameMeta meta_;
  bool modded_ = false;
};

// The archive entry of a world's ".wld".
inline constexpr const char* kTerrariaEntry = "world.wld";
// tModLoader's: the mods' data of the world, in its ".twld".
inline constexpr const char* kModDataEntry = "world.twld";
// A player file larger than this is not read.
inline constexpr int64_t kMaxPlayerBytes = 4 * 1024 * 1024;

// The world of the "world.wld" entry, with the reader's errors worded for the user.
Result<TerrariaWorld> terrariaRead(const games::Files& files);
// "Hardmode · 3/17 bosses" and the like; empty for a partial world.
std::string terrariaLabel(const TerrariaWorld& w);
// One world file as the listing of a game (terraria, tmodloader) sees it
// (through the listing cache), and whether it is listed at all.
std::pair<LocalWorld, bool> terrariaListed(const fs::path& path, std::string_view game = "terraria");
// A safe file base name made from a world name; may be empty.
std::string terrariaFileName(std::string_view name);
// Whether the base name is taken in the folder by a world or its side files
// (with tModLoader's also its mod data's backup).
bool terrariaNameUsed(const fs::path& folder, const std::string& base, bool modded = false);

// Steam libraries, each Steam folder first.
std::vector<fs::path> steamLibraries();
// The installed game's release name from its changelog; empty when not found.
std::string terrariaInstalledVersion();
// The save format a release writes, and whether that is certain.
std::pair<int, bool> terrariaSaveFor(std::string_view release);
std::vector<int> versionParts(std::string_view text);

// Forgets the listing, installed-version and Steam Cloud caches (tests).
void clearTerrariaCaches();

}  // namespace tamsell::games
