// Writes a small synthetic Valheim saves folder (a world of several
// generations with the game's minimap cache, a world from before 1.0 and a
// character) and the fuzz seeds (fuzz/seeds/valheim_*).
//   valheim_samples <saves dir> <seeds dir>
#include <cstdio>
#include <string>

#include "testing/games/valheim/encoder.h"

using namespace vtest;

namespace {

// The generation container the world fuzzer reads: "VGEN", then per file a
// one-byte name length, the name, a 32-bit length and the bytes.
std::string container(const std::map<std::string, std::string>& files) {
  Enc e;
  e.bytes = "VGEN";
  for (const auto& [name, bytes] : files) {
    e.u8(static_cast<uint8_t>(name.size()));
    e.bytes += name;
    e.u32(static_cast<uint32_t>(bytes.size()));
    e.bytes += bytes;
  }
  return e.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: valheim_samples <saves dir> <seeds dir>\n");
    return 2;
  }
  fs::path saves = argv[1], seeds = argv[2];
  WorldSpec w;
  w.netTime = 1800 * 23 + 600;
  w.zones = 20;
  w.globalKeys = {"defeated_eikthyr", "defeated_gdking", "preset hard", "enemydamage 150", "KilledTroll", "nomap"};
  w.startingKeys = {"preset normal", "playerevents"};
  w.vikings = {{"1", "Ragna", "", "x"}, {"2", "", "Bjorn", "x"}};
  w.event = "army_theelder";
  writeGeneration(saves / "worlds_local" / "Midgard", w, 2);
  writeGeneration(saves / "worlds_local" / "Midgard", w, 3);
  fs::create_directories(saves / "characters_local");
  writeFile(saves / "characters_local" / "Ragna.fch", encodeCharacter(CharacterSpec{}));

  fs::path world = seeds / "valheim_world", character = seeds / "valheim_character";
  fs::create_directories(world);
  fs::create_directories(character);
  for (int v : {25, 32, 41, 42}) {
    WorldSpec m = w;
    m.metaVersion = v;
    writeFile(world / ("meta_" + std::to_string(v) + ".bin"), encodeMeta(m));
  }
  writeFile(world / "db_42.bin", encodeDB(w));
  writeFile(world / "chunks_42.bin", encodeChunks(w));
  writeFile(world / "chunk_head.bin", encodeChunkFile(w.chunks[1]));
  writeFile(world / "ok.bin", encodeOk(w));
  WorldSpec small = w;
  small.dbBulk = 0;
  writeFile(world / "generation_7.bin", container(generation(small, 7)));

  fs::path legacy = seeds / "valheim_legacy";
  fs::create_directories(legacy);
  for (int v : {25, 34}) {
    WorldSpec m = w;
    m.metaVersion = v;
    writeFile(legacy / ("fwl_" + std::to_string(v) + ".bin"), encodeMeta(m));
  }
  WorldSpec old = w;
  old.name = "Old World";
  old.metaVersion = 34;
  writeLegacyWorld(saves / "worlds_local", old);
  writeMinimapCache(saves / "worlds_local" / "Midgard");

  for (int v : {27, 30, 38, 42, 44, 45, 47}) {
    CharacterSpec c;
    c.version = v;
    writeFile(character / ("profile_" + std::to_string(v) + ".fch"), encodeCharacter(c));
  }
  for (auto [t, inv] : std::vector<std::pair<int, int>>{{2, 100}, {13, 104}, {20, 108}, {32, 109}, {34, 107}}) {
    CharacterSpec c;
    c.player->version = t;
    c.player->inventoryVersion = inv;
    writeFile(character / ("player_" + std::to_string(t) + ".fch"), encodeCharacter(c));
  }
  return 0;
}
