// The contract every game adapter implements, and the optional capabilities the
// engine discovers at run time (dynamic_cast via the as<...>() helper).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/records.h"

namespace tamsell::games {

class Game {
 public:
  virtual ~Game() = default;

  // Static description; cheap, called under the engine lock.
  virtual const GameMeta& Meta() const = 0;
  // Candidate saves folders, most preferred first; never empty.
  virtual std::vector<fs::path> SaveDirs() const = 0;
  // Worlds in the folder; an error when the folder cannot be read.
  virtual Result<std::vector<LocalWorld>> List(const fs::path& savesDir) const = 0;
  // The world's on-disk layout (looks only at LocalName).
  virtual std::vector<WorldFile> Files(const fs::path& savesDir, const LocalWorld& world) const = 0;
  // No error when the files form a complete save of this game.
  virtual Status Validate(const games::Files& files) const = 0;
  virtual Result<SaveInfo> Summary(const games::Files& files) const = 0;
  virtual Result<WorldDetails> Details(const games::Files& files, const std::string& id) const = 0;

  // Where a downloaded world without a local copy goes.
  struct Placed {
    std::string LocalName;
    std::vector<WorldFile> Files;
  };
  using TakenFn = std::function<bool(const std::string& localName)>;
  virtual Result<Placed> Placement(const fs::path& savesDir, const std::string& id, const Manifest& manifest,
                                   const TakenFn& taken) const = 0;

  // Capability lookup: nullptr when the adapter does not provide it.
  template <typename Cap>
  const Cap* as() const {
    return dynamic_cast<const Cap*>(this);
  }
};

class BeforeWriter {
 public:
  virtual ~BeforeWriter() = default;
  virtual Status BeforeWrite(const std::vector<WorldFile>& targets) const = 0;
};

class FolderReplacer {
 public:
  virtual ~FolderReplacer() = default;
  virtual Status ReplaceWorld(const fs::path& savesDir, const std::string& localName, const games::Files& files,
                              const fs::path& backupDir) const = 0;
};

class Progressor {
 public:
  virtual ~Progressor() = default;
  // A number that grows as the world is played; false when the details carry
  // nothing to compare.
  virtual std::pair<int64_t, bool> Progress(const WorldDetails& details) const = 0;
};

class SteamCloudScanner {
 public:
  virtual ~SteamCloudScanner() = default;
  virtual std::vector<SteamCloudWorld> SteamCloudWorlds() const = 0;
};

class HostSwapper {
 public:
  virtual ~HostSwapper() = default;
  // The save's players, host first; empty on any error.
  virtual std::vector<Farmer> Characters(const games::Files& files) const = 0;
  // New files in which farmerID hosts; the input is not changed.
  virtual Result<games::Files> MakeHost(const games::Files& files, const std::string& farmerID) const = 0;
};

class CharacterSource {
 public:
  virtual ~CharacterSource() = default;
  virtual fs::path CharacterDir(const fs::path& savesDir) const = 0;
  virtual std::vector<std::string> CharacterFiles(const fs::path& dir) const = 0;
  virtual Result<LocalCharacter> Character(const fs::path& path, const games::Files* worldFiles) const = 0;
};

class Versioned {
 public:
  virtual ~Versioned() = default;
  virtual GameVersion LocalVersion(const fs::path& savesDir) const = 0;
  virtual int SaveVersion(const games::Files& files) const = 0;
  virtual std::string VersionName(int save) const = 0;
};

// A game whose worlds can be drawn as a map, as PNG bytes: one pixel per tile,
// or scaled down to at most maxWidth pixels wide and maxHeight tall (a bound
// of 0: none).
class MapDrawer {
 public:
  virtual ~MapDrawer() = default;
  virtual Result<std::string> DrawMap(const games::Files& files, int maxWidth = 0, int maxHeight = 0) const = 0;
};

// A game whose saves keep a calendar of seasons and years.
class Calendar {
 public:
  virtual ~Calendar() = default;
  // The in-game day counted from the world's first, comparable between saves
  // of one world; 0 when the date is unknown.
  virtual int64_t CalendarDay(int year, std::string_view season, int day) const = 0;
  // The date in words ("Year 2, Summer 14"); empty when it is unknown.
  virtual std::string DateText(int year, std::string_view season, int day) const = 0;
};

// A game whose adapter keeps records of its own in Tamsell's data folder.
class DataKeeper {
 public:
  virtual ~DataKeeper() = default;
  virtual void UseDataFolder(const fs::path& dir) const = 0;
};

}  // namespace tamsell::games
