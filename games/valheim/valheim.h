// Valheim: one folder of save generations per world below "worlds_local",
// characters in "characters_local". Downloaded worlds are written as a whole
// folder, the replaced folder kept as a backup.
#pragma once

#include <functional>
#include <mutex>

#include "records/game.h"
#include "games/valheim/generations.h"

namespace tamsell::games {

GameMeta valheimMeta();

class ValheimGame : public Game,
                    public FolderReplacer,
                    public Progressor,
                    public SteamCloudScanner,
                    public CharacterSource,
                    public Versioned,
                    public DataKeeper {
 public:
  ValheimGame();

  const GameMeta& Meta() const override { return meta_; }
  std::vector<fs::path> SaveDirs() const override;
  Result<std::vector<LocalWorld>> List(const fs::path& savesDir) const override;
  std::vector<WorldFile> Files(const fs::path& savesDir, const LocalWorld& world) const override;
  Status Validate(const games::Files& files) const override;
  Result<SaveInfo> Summary(const games::Files& files) const override;
  Result<WorldDetails> Details(const games::Files& files, const std::string& id) const override;
  Result<Placed> Placement(const fs::path& savesDir, const std::string& id, const Manifest& manifest,
                           const TakenFn& taken) const override;

  Status ReplaceWorld(const fs::path& savesDir, const std::string& localName, const games::Files& files,
                      const fs::path& backupDir) const override;

  std::pair<int64_t, bool> Progress(const WorldDetails& details) const override;

  std::vector<SteamCloudWorld> SteamCloudWorlds() const override;

  fs::path CharacterDir(const fs::path& savesDir) const override;
  std::vector<std::string> CharacterFiles(const fs::path& dir) const override;
  Result<LocalCharacter> Character(const fs::path& path, const games::Files* worldFiles) const override;

  GameVersion LocalVersion(const fs::path& savesDir) const override;
  // The worlds this computer placed are recorded in the data folder.
  void UseDataFolder(const fs::path& dir) const override;
  int SaveVersion(const games::Files& files) const override;
  std::string VersionName(int save) const override;

 private:
  GameMeta meta_;
  mutable ValheimGenCache gens_;
  mutable std::mutex steamMu_;
  mutable std::optional<std::pair<Time, std::vector<SteamCloudWorld>>> steam_;
};

// The metadata of a set's generation and its world record.
struct ValheimRead {
  ValheimMeta meta;
  ValheimWorld world;
};
Result<ValheimRead> valheimRead(const games::Files& files);

// The refusal to share a world from before Valheim 1.0 (a ".fwl" and ".db").
std::string valheimLegacyRefusal(std::string_view world);

// A world folder name that is safe to create: non-empty, no white space at
// either end, no leading ".", none of / \ : * ? " < > | or control characters,
// no "_backup_", at most 100 bytes.
bool valheimSafeName(std::string_view name);

// A new backup folder in dir named by the second of now ("_2" ... "_100" when
// taken); created before it is returned.
Result<fs::path> valheimBackupDir(const fs::path& dir, Time now);
// Removes the oldest sub-folders of dir (by name) until keep remain.
void pruneBackups(const fs::path& dir, size_t keep);

// Test hooks for writing a world: step is called after each step of
// ReplaceWorld ("staged", "copied <name>", "validated", "backed-up",
// "exchanged" or "moved-aside", "placed", "recorded", "pruned");
// noExchange forces the path for file systems without an atomic exchange.
struct ValheimReplaceHooks {
  std::function<void(std::string_view step)> step;
  bool noExchange = false;
};
void setValheimReplaceHooks(ValheimReplaceHooks hooks);

}  // namespace tamsell::games
