// Test-only: writes Valheim world and character files from a description, in
// the layout the game uses. Deliberately shares no code with the readers, so
// a misreading cannot hide in both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vtest {

namespace fs = std::filesystem;

// Little-endian bytes.
class Enc {
 public:
  Enc& u8(uint8_t v) { return raw(&v, 1); }
  Enc& i16(int16_t v) { return raw(&v, 2); }
  Enc& u16(uint16_t v) { return raw(&v, 2); }
  Enc& i32(int32_t v) { return raw(&v, 4); }
  Enc& u32(uint32_t v) { return raw(&v, 4); }
  Enc& i64(int64_t v) { return raw(&v, 8); }
  Enc& f32(float v) { return raw(&v, 4); }
  Enc& f64(double v) { return raw(&v, 8); }
  Enc& zeros(size_t n) { bytes.append(n, '\0'); return *this; }
  Enc& str(const std::string& s);  // 7-bit length, then the bytes
  Enc& blob(const std::string& b) { i32(static_cast<int32_t>(b.size())); bytes += b; return *this; }
  Enc& strs(const std::vector<std::string>& v);
  Enc& raw(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); return *this; }
  std::string bytes;
};

std::string gzip(const std::string& data);

struct ChunkSpec {
  int16_t index = 0;
  uint8_t size = 0;
  uint32_t version = 1;
  int32_t objects = 0;
};
std::string chunkName(const ChunkSpec& c);

struct WorldSpec {
  int32_t metaVersion = 42;
  std::string name = "Midgard";
  std::string seedName = "Gr4ssL4nd";
  int64_t uid = 0x0123456789ABCDEFLL;
  int32_t worldGen = 2;
  std::vector<std::string> startingKeys;
  std::vector<std::vector<std::string>> vikings;  // four strings each
  std::string metaExtra;                           // appended inside the blob

  int32_t dbVersion = 42;
  double netTime = 54000;
  int32_t zones = 120;
  std::vector<std::string> globalKeys = {"defeated_eikthyr"};
  std::string event;
  int64_t dbBulk = 64;  // bytes of world objects after the head

  uint16_t chunksVersion = 42;
  int32_t objects = 5000;
  std::vector<ChunkSpec> chunks = {{1, 0, 3, 4}, {0x0102, 1, 3, 120}, {-2, 2, 3, 77}};
  std::string chunksExtra;

  int32_t okVersion = 42;
};

std::string encodeMeta(const WorldSpec& w);
std::string encodeDB(const WorldSpec& w);
std::string encodeChunks(const WorldSpec& w);
std::string encodeOk(const WorldSpec& w);
std::string encodeChunkFile(const ChunkSpec& c);

// Every file of generation n, name to content.
std::map<std::string, std::string> generation(const WorldSpec& w, int64_t n);
// Writes generation n into folder (created); without the ".ok" when withOk is false.
void writeGeneration(const fs::path& folder, const WorldSpec& w, int64_t n, bool withOk = true);
void writeFile(const fs::path& p, const std::string& bytes);

// The minimap cache files the game writes into the folder of a world hosted
// from the game, beside its generations.
inline const std::vector<std::string> kMinimapCache = {"cacheMinimapBiome", "cacheMinimapHeight", "cacheMinimapMask",
                                                       "cacheMinimapMeta"};
void writeMinimapCache(const fs::path& folder);
// A world as Valheim before 1.0 saved it: "<name>.fwl" and "<name>.db" side by
// side in dir (w.metaVersion should be at most 37).
void writeLegacyWorld(const fs::path& dir, const WorldSpec& w);

struct PlayerSpec {
  int32_t version = 34;
  std::string guardianPower = "GP_Eikthyr";
  std::vector<std::string> trophies = {"TrophyDeer", "TrophyBoar"};
  std::vector<std::string> biomeNames = {"Meadows", "BlackForest"};
  std::vector<int32_t> biomeNumbers = {1, 8};
  std::vector<std::pair<int32_t, float>> skills = {{1, 12.5f}, {102, 30.04f}};
  int32_t inventoryVersion = 106;
  int itemFlags = 0xFC;  // item flag byte for inventories above 107
  int itemPairs = 2;     // key/value pairs per item where the layout has them
};

struct CharacterSpec {
  int32_t version = 47;
  std::vector<float> stats = {3, 41, 812};
  std::map<std::string, float> knownWorlds = {{"Midgard", 7261.9f}};
  std::vector<int64_t> worlds = {0x0123456789ABCDEFLL, -5};
  std::string name = "Ragna";
  int64_t playerID = -4242424242LL;
  std::optional<PlayerSpec> player = PlayerSpec{};
};
std::string encodePlayer(const PlayerSpec& p);
std::string encodeCharacter(const CharacterSpec& c);

}  // namespace vtest
