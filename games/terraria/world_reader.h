// Reading a Terraria world file (".wld") into TerrariaWorld: the file header,
// the section table, the world-header section, the NPC section and the footer.
// The tile data is not read here (world_tiles.h reads it for the map).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/readerat.h"

namespace tamsell::games {

// Errors of the world reader (exact texts; the adapter recognises them).
inline constexpr const char* kNotTerrariaWorld = "not a Terraria world file";
inline constexpr const char* kTerrariaTooOld = "world saved by Terraria older than 1.4.0.1";
inline constexpr const char* kTerrariaFooter = "world file is incomplete (footer check failed)";

// The world reader reads through base's random-access readers.
using RandomAccess = tamsell::ReaderAt;
using MemoryAccess = tamsell::MemoryReaderAt;
using FileAccess = tamsell::FileReaderAt;

// One release of the game: its save format, name and highest item ID.
struct TerrariaRelease {
  int save;
  const char* name;
  int maxItem;
};
std::span<const TerrariaRelease> terrariaReleases();
// The release that writes a save format, or nullptr.
const TerrariaRelease* terrariaRelease(int save);

struct TerrariaFlag {
  std::string name;
  bool on = false;
};

struct TerrariaTime {
  std::string Clock;
  bool Day = false;
  std::string MoonPhase;
  bool BloodMoon = false;
  bool Eclipse = false;
};

struct TerrariaWeather {
  bool Rain = false;
  bool Sandstorm = false;
};

struct TerrariaBoss {
  std::string Key;
  std::optional<bool> Downed;  // absent when the save format has no flag
};

struct TerrariaEvent {
  std::string Key;
  std::optional<bool> Downed;
  std::optional<std::vector<TerrariaFlag>> DownedEach;  // "pillars": one flag per pillar
  std::optional<int> Tier;
  std::optional<std::vector<TerrariaFlag>> Bosses;
};

struct TerrariaNPC {
  int32_t ID = 0;
  std::string Name;
  bool Homeless = false;
};

struct TerrariaTown {
  int Count = 0;
  std::vector<TerrariaNPC> NPCs;
};

struct TerrariaSave {
  std::string ID;
  std::string FileName;
  std::string GUID;
  int32_t WorldID = 0;
  int SaveVersion = 0;
  std::optional<std::string> GameVersion;
  std::string Seed;
  uint32_t Revision = 0;
};

// Where the world's layers lie and its landmarks stand, in tiles: kept for
// drawing the map, never serialised.
struct TerrariaLayout {
  int32_t SpawnX = 0, SpawnY = 0;
  double Surface = 0;  // the surface's depth (top of the underground layer)
  double Rock = 0;     // the cavern layer's top
  int32_t DungeonX = 0, DungeonY = 0;
};

struct TerrariaWorld {
  int V = 1;
  std::string Game = "terraria";
  std::string WorldName;
  std::string Size;
  int32_t TilesW = 0, TilesH = 0;
  std::string Mode;
  std::string Evil;
  std::vector<std::string> SpecialSeeds;
  std::optional<bool> Hardmode;
  std::optional<TerrariaTime> Time;
  std::optional<TerrariaWeather> Weather;
  std::vector<TerrariaBoss> Bosses;
  int BossesDowned = 0;
  int BossesTotal = 0;
  std::vector<TerrariaEvent> Events;
  std::vector<std::string> Rescued;
  std::optional<int32_t> AltarsSmashed;
  std::optional<TerrariaTown> Town;
  TerrariaSave Save;
  bool Partial = false;  // not serialised: only the identity and size were read
  std::optional<TerrariaLayout> Layout;  // not serialised; absent for a partial world
};
Json toJson(const TerrariaWorld& w);

// The outcome of reading a world file. `world` is present on success and also
// alongside the footer error (the header was read; the file may still be being
// written).
struct TerrariaWorldRead {
  std::optional<TerrariaWorld> world;
  std::optional<Error> error;
  bool ok() const { return world && !error; }
  // The file's structure, whenever the section table was read: each section's
  // offset (the tile section runs from sections[1] to sections[2]), the number
  // of tile types the file knows and, one bit per type (least significant
  // first), which of them carry frame coordinates in the tile data.
  std::vector<int64_t> sections;
  int tileTypes = 0;
  std::string framed;
};
TerrariaWorldRead readTerrariaWorld(RandomAccess& in, int64_t size);

// The world-header section: the world and whether every field was read; no
// world when even the name and size cannot be read.
std::pair<std::optional<TerrariaWorld>, bool> parseTerrariaFlags(std::string_view section, int version);
std::optional<TerrariaTown> parseTerrariaNPCs(std::string_view section, int version);

// "HH:MM" from the daytime flag and the game's time value; empty when out of range.
std::string terrariaClock(bool day, double t);
// The .NET text form of a GUID's 16 bytes; empty unless there are 16.
std::string dotnetGUID(std::string_view b);

}  // namespace tamsell::games
