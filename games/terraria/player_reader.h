// Reading a Terraria player file (".plr"): AES-128-CBC decryption, the shallow
// fields every character has, and the deep read (items, spawn points, angler
// quests, loadouts) for the save formats this build knows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::games {

class ByteReader;

inline constexpr const char* kNotTerrariaCharacter = "not a Terraria character file";

struct TerrariaSpawn {
  int32_t WorldID = 0;
  std::string WorldName;
};

struct TerrariaGear {
  int32_t Head = 0, Body = 0, Legs = 0;
};

struct TerrariaCharacter {
  int V = 1;
  std::string Game = "terraria";
  std::string Name;
  std::string Difficulty;
  int64_t PlayTimeMinutes = 0;
  int LifeMax = 0;
  int ManaMax = 0;
  std::optional<int32_t> Deaths;
  std::vector<std::string> Boosts;
  std::optional<int32_t> AnglerQuests;
  int Loadout = 0;
  std::optional<TerrariaGear> Gear;
  std::optional<bool> HasSpawnHere;
  int SaveVersion = 0;
  std::string SavedAt;
  // Not serialised: from the deep read.
  std::vector<TerrariaSpawn> Spawns;
  bool Deep = false;

  // Absent unless the deep read succeeded; else whether a spawn point has both
  // that world ID and that world name.
  std::optional<bool> SpawnsIn(int32_t worldID, std::string_view worldName) const;
};
Json toJson(const TerrariaCharacter& c);

// The 16-byte key (and initialisation vector) of player files.
std::array<unsigned char, 16> terrariaPlayerKey();

// The plain bytes of a player file; "not a Terraria character file" when the
// input is empty or not a whole number of 16-byte blocks.
Result<std::string> decryptTerrariaPlayer(std::string_view bytes);

// The character of a player file's (encrypted) bytes.
Result<TerrariaCharacter> readTerrariaPlayer(std::string_view fileBytes);
// The same from already decrypted bytes.
Result<TerrariaCharacter> readTerrariaPlayerPlain(std::string_view plain);

// Walks the rest of the file after the shallow fields; fills the deep fields
// only when every item is sane and the input is consumed exactly.
void readTerrariaPlayerDeep(ByteReader& r, TerrariaCharacter& c, int version);

// The save format version of a player file, decrypting only its first block;
// 0 on any failure.
int terrariaPlayerVersion(const std::filesystem::path& path);

}  // namespace tamsell::games
