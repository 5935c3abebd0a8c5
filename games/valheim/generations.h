// A Valheim world folder holds numbered saves (generations): "_main.N.fwl2",
// ".db2", ".chunks" and ".ok" (written last), plus the chunk files the chunk
// list names. This picks the newest complete generation of a folder (cached
// while its ".ok" file is unchanged), lists the worlds of a folder, and finds
// the generation of a set of files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "records/records.h"
#include "games/valheim/world_reader.h"

namespace tamsell::games {

// The four main files of a generation, in this order.
inline constexpr const char* kValheimMainExts[] = {"fwl2", "db2", "chunks", "ok"};
inline constexpr int64_t kValheimReadCap = 64 << 20;

inline constexpr const char* kValheimNoCompleteSave =
    "this world has no complete save (Valheim may still be saving it)";

// "_main.N.ext"
std::string valheimMainFile(int64_t n, std::string_view ext);
// Whether name is a main file ("_main.N.ext" with N in canonical decimal).
bool valheimMainName(std::string_view name, int64_t* n = nullptr, std::string* ext = nullptr);
bool valheimChunkName(std::string_view name);
// The minimap cache the game keeps in the folder of a world hosted from the
// game ("cacheMinimapBiome", "...Height", "...Mask", "...Meta"): rebuilt by
// the game when missing, so never part of the world.
bool valheimMinimapCache(std::string_view name);
// Names a world folder may hold that are never part of a world.
bool valheimIgnored(std::string_view name);

// How long after its newest file a partial generation still counts as being
// written when the game isn't running.
inline constexpr auto kValheimSaveWindow = std::chrono::seconds(60);

// A generation newer than the one read, without all four main files yet.
struct ValheimPartial {
  int64_t n = 0;
  Time newest{};  // modification time of its newest main file
};
// A partial generation newer than the folder's newest complete one that is
// still being written (the game runs, or its newest file is less than a
// minute old), if any.
std::optional<ValheimPartial> valheimBeingWritten(const fs::path& folder, Time now);
// Whether the game runs: the process table by default; tests replace it.
void setValheimRunningCheck(std::function<bool()> check);
// Refusal while a newer generation is being written.
std::string valheimStillSaving(int64_t n);

struct ValheimGen {
  int64_t n = 0;
  std::vector<std::string> files;  // fwl2, db2, chunks, ok (those that exist), then the named chunk files
  ValheimMeta meta;                 // header only
  Time okMod{};
  int64_t size = 0;  // of the listed files that exist
  std::optional<ValheimPartial> writing;  // a newer generation being written (found by each scan)
};

// Generations by world folder, reused while the newest number and its ".ok"
// time are unchanged.
class ValheimGenCache {
 public:
  std::optional<ValheimGen> get(const fs::path& folder, int64_t n, Time okMod) const;
  void put(const fs::path& folder, const ValheimGen& gen);

 private:
  mutable std::mutex mu_;
  std::map<fs::path, ValheimGen> gens_;
};

// The folder's newest complete generation (all four main files present);
// its files are followed by the names of anything else in the folder that is
// not ignored. Partial generations are never read.
Result<ValheimGen> valheimScan(const fs::path& folder, ValheimGenCache& cache);

struct ValheimListed {
  LocalWorld world;
  bool legacy = false;  // a ".fwl" file from before Valheim 1.0
};
// A world from before Valheim 1.0 (its ".fwl" base name and bytes): ID from
// the name, UID from the metadata when it can be read; no size or time.
ValheimListed valheimLegacyListed(const std::string& base, std::string_view fwl);
// A legacy ".fwl" holds a few dozen bytes of metadata; more isn't read.
inline constexpr int64_t kValheimLegacyCap = 1 << 20;
// The worlds of a "worlds_local"-style folder, copies of one world folded.
Result<std::vector<ValheimListed>> valheimList(const fs::path& dir, ValheimGenCache& cache);

// The generation a set of files holds, with its main files all present.
Result<int64_t> valheimSaveNumber(const Files& files);

// Up to n bytes from the start of a file.
Result<std::string> readHead(File& file, int64_t n);

}  // namespace tamsell::games
