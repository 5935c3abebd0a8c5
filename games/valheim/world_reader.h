// Reading a Valheim world's generation files (".fwl2" metadata, ".db2" data,
// ".chunks" list, chunk file heads, ".ok" marker) and the details record made
// from them. Every reader works on bytes in memory and never reads past them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::games {

// The newest world version this build reads; the oldest is the 1.0 format.
inline constexpr int kValheimOldest = 40;
inline constexpr int kValheimNewest = 42;

inline constexpr const char* kValheimBeforeOne =
    "this world is from before Valheim 1.0. Open it once in Valheim 1.0, then share it";
inline constexpr const char* kValheimNewerDetails =
    "this world was saved by a newer Valheim than Tamsell knows. Its details need a Tamsell update";
inline constexpr const char* kValheimMetaCutShort = "Valheim world metadata (.fwl2) is cut short";
inline constexpr const char* kValheimMetaTooMuch =
    "Valheim world metadata has more in it than Tamsell knows how to read";
inline constexpr const char* kValheimDBBeforeOne = "this world's data (.db2) is from before Valheim 1.0";
inline constexpr const char* kValheimChunksTooMuch =
    "the world's chunk list has more in it than Tamsell knows how to read";
inline constexpr const char* kValheimChunkCutShort = "a chunk file is cut short";

// Decompressed zone data beyond this is not read.
inline constexpr size_t kValheimZoneLimit = 8 << 20;
// Explored zones of a whole world, for the explored percentage.
inline constexpr int kValheimWorldZones = 84000;

struct ValheimMeta {
  int32_t Version = 0;
  std::string Name;
  std::string SeedName;
  int64_t UID = 0;
  int32_t WorldGen = 0;
  std::vector<std::string> StartingKeys;
  std::vector<std::string> Vikings;
};

struct ValheimDB {
  int32_t Version = 0;
  double NetTime = 0;
  int32_t Zones = 0;
  std::vector<std::string> GlobalKeys;
  std::string Event;
};

struct ValheimChunk {
  int16_t Index = 0;
  uint8_t Size = 0;
  uint32_t Version = 0;
  int32_t Objects = 0;
  // "%02x_%02x__%d_%d.chunk": the index's high and low byte, size, version.
  std::string fileName() const;
};

struct ValheimChunks {
  uint16_t Version = 0;
  int32_t Objects = 0;
  std::vector<ValheimChunk> Chunks;
};

struct ValheimBoss {
  std::string ID;
  std::optional<std::string> Key;
  bool Done = false;
};

struct ValheimModifiers {
  std::optional<std::string> Preset;
  std::map<std::string, int64_t> Values;
  std::vector<std::string> Flags;  // sorted
};

// The "valheim" member of a world's details.
struct ValheimWorld {
  int WorldVersion = 0;
  int64_t SaveNumber = 0;
  std::string Seed;
  int WorldGen = 0;
  int64_t Day = 0;
  double NetTime = 0;
  std::vector<ValheimBoss> Bosses;
  int BossesDone = 0;
  ValheimModifiers Modifiers;
  std::vector<std::string> OtherKeys;
  std::optional<std::string> Event;
  int ExploredZones = 0;
  double ExploredPercent = 0;
  int64_t Objects = 0;
  int64_t Portals = 0;
  std::vector<std::string> Vikings;
  int64_t SizeBytes = 0;
  std::string UID;
};
Json toJson(const ValheimWorld& w);

// The world metadata; headerOnly stops after the UID and tests no version.
// In full mode a version above the newest fails with kValheimNewerDetails and
// leaves what was read in *soFar.
Result<ValheimMeta> readValheimMeta(std::string_view bytes, bool headerOnly, ValheimMeta* soFar = nullptr);
// The world data's head: versions, net time, zone count, global keys, event.
Result<ValheimDB> readValheimDB(std::string_view bytes);
Result<ValheimChunks> readValheimChunks(std::string_view bytes);
// The object count in the first 6 bytes of a chunk file.
Result<int32_t> valheimChunkObjects(std::string_view head);
// Whether this build shares and replaces worlds of that file version.
Status valheimKnownVersion(int64_t version);
// The release that writes a world version; empty when unknown.
std::string valheimVersionName(int64_t version);

ValheimWorld valheimDetails(const ValheimMeta& meta, const ValheimDB& db, const ValheimChunks* chunks,
                            int64_t saveNumber, int64_t totalSize);
// "Day 12 · 2 bosses"
std::string valheimLabel(const ValheimWorld& w);

}  // namespace tamsell::games
