// Records that cross the game adapter contract, with their JSON forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tamsell::games {

// The game of worlds from before there were others; older records and copies
// leave a world's game ID empty, which means this one.
inline constexpr const char* kDefaultGame = "stardew";
inline std::string gameOrDefault(std::string_view game) {
  return game.empty() ? std::string(kDefaultGame) : std::string(game);
}

namespace fs = std::filesystem;

// Sequential reader over a File's content.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 means the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// One file of a world: on disk (path set, content read lazily), in memory, or
// spliced (another file's bytes with some ranges replaced).
// Shared by reference (FilePtr); safe to read from several tasks.
class File : public std::enable_shared_from_this<File> {
 public:
  // A replaced range of a spliced file: [start, end) of the source becomes data.
  struct Splice {
    size_t start = 0;
    size_t end = 0;
    std::string data;
  };

  static std::shared_ptr<File> onDisk(fs::path path, int64_t size);
  static std::shared_ptr<File> inMemory(std::string data);
  // A file in Tamsell's own work folder, which nothing else writes: its content
  // is mapped rather than copied into memory when it is read whole.
  static std::shared_ptr<File> owned(fs::path path, int64_t size);
  // The source's bytes with the given ranges (sorted, not overlapping, inside
  // the source) replaced, without copying the rest: a large file with a few
  // edits is written and hashed straight from its source.
  static Result<std::shared_ptr<File>> spliced(std::shared_ptr<File> source, std::vector<Splice> splices);
  ~File();

  int64_t Size() const;
  const fs::path& path() const { return path_; }
  // Reads an on-disk file once and keeps its content; an error keeps nothing.
  Result<std::string_view> Bytes();
  // A reader over the file, or over the content in memory.
  Result<std::unique_ptr<Reader>> Open();
  // The last n bytes (all of them when the file is shorter), without reading
  // the rest of an on-disk file that isn't loaded.
  Result<std::string> Tail(size_t n);

 private:
  File() = default;
  Status loadLocked();
  fs::path path_;
  std::string data_;
  std::string_view view_;  // the content once loaded: data_ or the mapping
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  bool owned_ = false;
  bool loaded_ = false;
  int64_t size_ = 0;
  std::shared_ptr<File> source_;
  std::vector<Splice> splices_;
  mutable std::mutex mu_;
};

using FilePtr = std::shared_ptr<File>;
// Archive entry name to file.
using Files = std::map<std::string, FilePtr>;

inline FilePtr diskFile(fs::path path, int64_t size) { return File::onDisk(std::move(path), size); }
int64_t totalSize(const Files& files);

struct WorldFile {
  std::string ZipName;
  fs::path Path;
};

struct LocalWorld {
  std::string Game;
  std::string ID;
  std::string UID;
  std::string LocalName;
  std::string Name;
  Time ModTime{};
  int64_t Size = 0;
  std::vector<std::string> Copies;
};

struct Farmer {
  std::string ID;
  std::string Name;
  bool operator==(const Farmer&) const = default;
};
Json toJson(const Farmer& f);
Farmer farmerFromJson(const Json& j);

struct SaveInfo {
  std::string FarmName;
  std::string HostID;
  std::string HostName;
  std::vector<Farmer> Farmers;
  int Year = 0;
  std::string Season;
  int Day = 0;
  int DaysPlayed = 0;
  std::string Label;
  int SaveVersion = 0;
  std::string Unplayed;  // not serialised
};
Json toJson(const SaveInfo& s);
SaveInfo saveInfoFromJson(const Json& j);

struct SaveDate {
  int Year = 0;
  std::string Season;
  int Day = 0;
  std::string Label;  // not serialised
};
Json toJson(const SaveDate& d);
SaveDate saveDateOf(const SaveInfo& s);

struct GameVersion {
  std::string Name;
  int Save = 0;
  bool Exact = false;
};

struct VersionCheck {
  std::string State;  // "ok", "blocked", "unknown"
  int Save = 0;
  std::string Game;
  std::string LocalGame;
  std::string By;
};
Json toJson(const VersionCheck& v);

struct SteamCloudWorld {
  std::string Game;
  std::string ID;
  std::string Name;
  std::string UID;
  std::string Path;
  bool AlsoLocal = false;
};
Json toJson(const SteamCloudWorld& w);

struct LocalCharacter {
  std::string File;
  std::string Name;
  std::string Difficulty;
  std::string SavedAt;
  std::optional<bool> SpawnHere;
  bool Suggested = false;
  Json Summary;  // the game's character record; not serialised here
};
Json toJson(const LocalCharacter& c);

// Stardew Valley parts of WorldDetails.
struct WorldDate {
  int Year = 0;
  std::string Season;
  int Day = 0;
  std::string Weekday;
};
struct Skills {
  int Farming = 0, Fishing = 0, Foraging = 0, Mining = 0, Combat = 0;
};
struct Friend {
  std::string Name;
  int Hearts = 0;
  std::string Status;
};
struct Quest {
  std::string Title;
  std::string Objective;
  int DaysLeft = 0;
};
struct WorldFarmer {
  std::string ID;
  std::string Name;
  bool Host = false;
  std::optional<int64_t> Money;
  int64_t TotalEarned = 0;
  struct Skills Skills;
  int House = 0;
  std::optional<std::string> Spouse;
  int DeepestMine = 0;
  std::vector<Friend> Friends;
  int FriendsTotal = 0;
  std::vector<Quest> Quests;
};
struct Pet {
  std::string Name;
  std::string Kind;
};
struct SpecialOrder {
  std::string Key;
  std::string Status;
  int DaysLeft = 0;
};
struct CCRoom {
  std::string Key;
  std::string Name;
  bool Done = false;
  int BundlesDone = 0;
  int Bundles = 0;
};
struct CommunityCenter {
  std::string Route;
  std::vector<CCRoom> Rooms;
  bool Complete = false;
};

struct WorldDetails {
  int V = 1;
  std::string Game;
  std::string FarmName;
  std::string Label;
  std::string FarmType;
  WorldDate Date;
  std::string WeatherTomorrow;
  int DaysPlayed = 0;
  int64_t PlayTimeMinutes = 0;
  bool SharedWallet = false;
  std::optional<int64_t> Money;
  std::optional<std::vector<WorldFarmer>> Farmers;
  std::optional<CommunityCenter> CommunityCenterInfo;
  std::optional<std::pair<int, int>> Museum;  // donated, total
  int MinesDeepest = 0, MinesSkullCavern = 0;
  bool IslandUnlocked = false;
  int IslandWalnuts = 0;
  int AnimalsTotal = 0;
  std::map<std::string, int> AnimalsByType;
  std::optional<std::vector<Pet>> Pets;
  std::map<std::string, int> Buildings;
  std::optional<std::vector<SpecialOrder>> SpecialOrders;
  std::string SaveID;
  std::string SaveGameVersion;
  std::optional<Json> Terraria;  // the Terraria world record
  std::optional<Json> Valheim;   // the Valheim world record
};
Json toJson(const WorldDetails& d);
// A details record as JSON (the server's copy): unknown keys ignored, a member
// of another type left at its default.
WorldDetails worldDetailsFromJson(const Json& j);

// What the engine knows about a game: static, cheap to copy.
struct GameMeta {
  std::string ID;
  std::string Name;
  std::string Noun;
  int SteamAppID = 0;
  std::map<std::string, std::vector<std::string>> Processes;
  std::string SaveHint;
  std::chrono::seconds SettleFor{0};
  int64_t MaxWorldBytes = 0;
  std::string DirLabel;
  std::chrono::seconds UploadEvery{0};
  // Where the game keeps its saves on Linux. LinuxDir: the native build's
  // folder relative to the home folder (one starting ".config/" follows
  // $XDG_CONFIG_HOME, ".local/share/" $XDG_DATA_HOME). ProtonDir: the Windows
  // build's, relative to the Proton prefix's user folder, in the prefix of
  // SteamAppID. Empty when the game has no such folder.
  std::string LinuxDir;
  std::string ProtonDir;
};

inline constexpr int64_t kDefaultMaxWorldBytes = 1LL << 30;
inline int64_t maxWorldBytes(const GameMeta& m) { return m.MaxWorldBytes > 0 ? m.MaxWorldBytes : kDefaultMaxWorldBytes; }

// The archive's manifest ("tamsell.json"); written by the world archive.
struct Manifest {
  int V = 1;
  std::string Game;
  std::string ID;
  std::string Name;
  std::vector<std::string> Files;
  std::string LocalName;
};

}  // namespace tamsell::games
