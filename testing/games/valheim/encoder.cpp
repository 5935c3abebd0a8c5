/*
 * Turns world and character specs into the bytes of Valheim save files, and writes the world files
 * to disk. The encoders append fields to an Enc in file order, and the version in the spec decides
 * which fields are present. A world's files are gathered by name in a map before any is written,
 * while the older two-file layout reuses the same meta and database encoders. A character file
 * nests the player's bytes inside its own. Failed compression or writing throws.
 */
#include "testing/games/valheim/encoder.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vtest {

// The length goes first, seven bits a byte from the lowest, with the high bit set on every byte
// but the last: 300 becomes AC 02. The loop tests at its end, so an empty string still writes one
// zero byte.
Enc& Enc::str(const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    u8(b);
  } while (n);
  bytes += s;
  return *this;
}

Enc& Enc::strs(const std::vector<std::string>& v) {
  i32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) str(s);
  return *this;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  // The whole input is deflated in a single call, so the buffer must hold the worst case; with too
  // little room the call wouldn't reach Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The index is read as unsigned 16 bits and split into high and low byte: index 258, size 1,
// version 3 gives "01_02__1_3.chunk", and index -2 starts with "ff_fe".
std::string chunkName(const ChunkSpec& c) {
  char buf[64];
  auto u = static_cast<uint16_t>(c.index);
  std::snprintf(buf, sizeof buf, "%02x_%02x__%u_%u.chunk", u >> 8, u & 0xFF, static_cast<unsigned>(c.size),
                static_cast<unsigned>(c.version));
  return buf;
}

std::string encodeMeta(const WorldSpec& w) {
  Enc in;
  in.i32(w.metaVersion).str(w.name).str(w.seedName).i32(987654).i64(w.uid);
  if (w.metaVersion > 25) in.i32(w.worldGen);
  if (w.metaVersion >= 30) in.u8(1);
  if (w.metaVersion >= 32) in.strs(w.startingKeys);
  if (w.metaVersion > 40) {
    in.i32(static_cast<int32_t>(w.vikings.size()));
    for (const auto& v : w.vikings) {
      for (const auto& s : v) in.str(s);
    }
  }
  // Extra bytes go in before the wrapping, so they count as part of the blob.
  in.bytes += w.metaExtra;
  return Enc().blob(in.bytes).bytes;
}

std::string encodeDB(const WorldSpec& w) {
  Enc zone;
  zone.i32(w.zones);
  // Each zone gets a pair of its own: 301 becomes (1, 1).
  for (int32_t i = 0; i < w.zones; i++) zone.i16(static_cast<int16_t>(i % 300)).i16(static_cast<int16_t>(i / 300));
  zone.i32(7).strs(w.globalKeys);
  Enc e;
  e.i32(w.dbVersion).f64(w.netTime).blob(gzip(zone.bytes)).i32(3).str(w.event).i32(0).zeros(12);
  // The bulk stays outside the gzip data, so it grows the file by its full size.
  e.zeros(static_cast<size_t>(w.dbBulk));
  return e.bytes;
}

// The total and the per-chunk object counts are written as the spec gives them, not added up, so a
// test can make them disagree.
std::string encodeChunks(const WorldSpec& w) {
  Enc e;
  e.u16(w.chunksVersion).i32(w.objects).i32(static_cast<int32_t>(w.chunks.size()));
  for (const auto& c : w.chunks) e.i16(c.index).u8(c.size).u32(c.version).i32(c.objects);
  e.bytes += w.chunksExtra;
  return e.bytes;
}

std::string encodeOk(const WorldSpec& w) { return Enc().i32(w.okVersion).bytes; }

std::string encodeChunkFile(const ChunkSpec& c) { return Enc().u16(1).i32(c.objects).zeros(40).bytes; }

// Chunk names don't carry the generation number, so generations in one folder share any chunk file
// with the same index, size and version.
std::map<std::string, std::string> generation(const WorldSpec& w, int64_t n) {
  std::string base = "_main." + std::to_string(n) + ".";
  std::map<std::string, std::string> files = {{base + "fwl2", encodeMeta(w)},
                                              {base + "db2", encodeDB(w)},
                                              {base + "chunks", encodeChunks(w)},
                                              {base + "ok", encodeOk(w)}};
  for (const auto& c : w.chunks) files[chunkName(c)] = encodeChunkFile(c);
  return files;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this check covers it too.
  if (!out) throw std::runtime_error("write " + p.string());
}

void writeGeneration(const fs::path& folder, const WorldSpec& w, int64_t n, bool withOk) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : generation(w, n)) {
    // Only skips the write: an .ok file already in the folder stays.
    if (!withOk && name.ends_with(".ok")) continue;
    writeFile(folder / name, bytes);
  }
}

void writeMinimapCache(const fs::path& folder) {
  fs::create_directories(folder);
  // Texture-sized blobs in the game; their content doesn't matter here.
  for (const auto& name : kMinimapCache) writeFile(folder / name, std::string(1024, static_cast<char>(name.size())));
}

void writeLegacyWorld(const fs::path& dir, const WorldSpec& w) {
  fs::create_directories(dir);
  WorldSpec old = w;
  // Both files then carry the meta version; the copy leaves the caller's spec as it was.
  old.dbVersion = w.metaVersion;
  writeFile(dir / (w.name + ".fwl"), encodeMeta(old));
  writeFile(dir / (w.name + ".db"), encodeDB(old));
}

namespace {

void inventory(Enc& e, const PlayerSpec& p) {
  int b = p.inventoryVersion;
  e.i32(b);
  // Writes the pairs without their count, which the two item layouts store differently.
  auto pairs = [&](Enc& x) {
    for (int k = 0; k < p.itemPairs; k++) x.str("key" + std::to_string(k)).str("value");
  };
  // Up to 107 an item's fields depend on the version alone; later, a flag byte in each item says
  // which follow.
  if (b <= 107) {
    e.i32(2);
    for (int i = 0; i < 2; i++) {
      e.str("SwordBronze").zeros(17);
      if (b > 100) e.zeros(4);
      if (b > 101) e.zeros(4);
      if (b > 102) e.i64(77).str("Crafter");
      if (b > 103) {
        e.i32(p.itemPairs);
        pairs(e);
      }
      if (b > 104) e.zeros(4);
      if (b > 105) e.u8(1);
      if (b == 107) e.u8(0);
    }
    return;
  }
  e.u16(3);
  for (int i = 0; i < 3; i++) {
    int f = p.itemFlags;
    e.zeros(7).u8(static_cast<uint8_t>(f));
    if (f & 0x04) e.zeros(2);
    if (f & 0x08) e.zeros(2);
    if (f & 0x10) e.zeros(4);
    if (f & 0x20) e.i64(1).str("Maker");
    if (f & 0x40) e.zeros(4);
    if (f & 0x80) {
      if (p.itemPairs < 128) {
        e.u8(static_cast<uint8_t>(p.itemPairs));
      } else {
        // Counts from 128 take two bytes, high one first and marked with 0x80: 300 becomes 81 2C.
        // This holds up to 32767.
        e.u8(static_cast<uint8_t>(0x80 | (p.itemPairs >> 8))).u8(static_cast<uint8_t>(p.itemPairs & 0xFF));
      }
      pairs(e);
    }
    if (b >= 109) e.u8(0);
  }
}

}  // namespace

std::string encodePlayer(const PlayerSpec& p) {
  int t = p.version;
  Enc e;
  e.i32(t);
  if (t >= 7) e.f32(100);
  e.f32(25);
  if (t >= 10) e.f32(100);
  if (t >= 8 && t <= 27) e.u8(0);
  if (t >= 20) e.f32(0);
  if (t >= 23) e.str(p.guardianPower);
  if (t >= 24) e.f32(0);
  if (t == 2) e.zeros(12);
  inventory(e, p);
  e.strs({"Recipe_A", "Recipe_B"});
  if (t >= 15) {
    e.i32(1).str("piece_workbench").i32(1);
  } else {
    e.strs({"piece_workbench"});
  }
  e.strs({"Station"});
  if (t != 19 && t != 20) e.strs({"Tutorial"});
  if (t >= 6) e.strs({"Uniques"});
  if (t >= 9) e.strs(p.trophies);
  if (t >= 18) {
    // Versions 18 to 30 and 32 store biomes as numbers, 31 and 33 on as names.
    if (t >= 33 || t == 31) {
      e.strs(p.biomeNames);
    } else {
      e.i32(static_cast<int32_t>(p.biomeNumbers.size()));
      for (int32_t b : p.biomeNumbers) e.i32(b);
    }
  }
  if (t >= 22) e.i32(1).str("text").str("said");
  if (t >= 4) e.str("Beard5").str("Hair3");
  if (t >= 5) e.zeros(24);
  if (t >= 11) e.i32(0);
  if (t >= 12) {
    e.i32(2);
    // Tested from the newest version down, so the order matters: 25 on takes 4 bytes, 16 to 24
    // take 8, 14 and 15 take 4, 13 takes 28 and 12 takes 24.
    size_t each = t >= 25 ? 4 : t >= 16 ? 8 : t >= 14 ? 4 : t == 13 ? 28 : 24;
    for (int i = 0; i < 2; i++) e.str("Raspberry").zeros(each);
  }
  if (t >= 17) {
    e.i32(2).i32(static_cast<int32_t>(p.skills.size()));
    for (const auto& [id, level] : p.skills) e.i32(id).f32(level).f32(0.5f);
  }
  return e.bytes;
}

std::string encodeCharacter(const CharacterSpec& c) {
  int v = c.version;
  // Version 45 is left out and takes the single set of stats below.
  bool blocks = v == 44 || v >= 46;
  Enc e;
  e.i32(v);
  auto floatMap = [&](const std::map<std::string, float>& m) {
    e.i32(static_cast<int32_t>(m.size()));
    for (const auto& [k, x] : m) e.str(k).f32(x);
  };
  auto stringMap = [&] { e.i32(1).str("k").i32(5); };
  if (blocks) {
    e.i32(static_cast<int32_t>(c.stats.size())).i32(2);
    for (int b = 0; b < 2; b++) {
      // The second block's stats are 1000 higher and its world differs, so a reader that takes the
      // wrong block gives other values.
      for (float s : c.stats) e.f32(b == 0 ? s : s + 1000);
      floatMap(b == 0 ? c.knownWorlds : std::map<std::string, float>{{"Other", 1}});
      stringMap();
      stringMap();
      e.i32(2);
      stringMap();
      stringMap();
      for (int i = 0; i < 5; i++) stringMap();
    }
  } else if (v >= 38) {
    e.i32(static_cast<int32_t>(c.stats.size()));
    for (float s : c.stats) e.f32(s);
  } else if (v >= 28) {
    e.i32(9);
    // This layout holds exactly three whole numbers: missing stats become 0 and fractions are
    // dropped.
    for (size_t i = 0; i < 3; i++) e.i32(i < c.stats.size() ? static_cast<int32_t>(c.stats[i]) : 0);
  }
  if (v >= 40) e.u8(0);
  e.i32(static_cast<int32_t>(c.worlds.size()));
  for (size_t i = 0; i < c.worlds.size(); i++) {
    e.i64(c.worlds[i]).u8(1).zeros(12).u8(0).zeros(12);
    if (v >= 30) e.u8(1).zeros(12);
    e.zeros(12);
    if (v >= 29) {
      // Worlds alternate, starting with a map, so two are enough to cover both cases.
      bool withMap = i % 2 == 0;
      e.u8(withMap ? 1 : 0);
      if (withMap) e.blob(std::string(10, 'm'));
    }
  }
  e.str(c.name).i64(c.playerID).str("start seed");
  if (v >= 38) e.u8(1).zeros(8);
  // With blocks, the known worlds were already written inside them.
  if (v >= 38 && !blocks) {
    floatMap(c.knownWorlds);
    stringMap();
    stringMap();
    if (v >= 42) {
      for (int i = 0; i < 3; i++) stringMap();
    }
  }
  if (c.player) {
    e.u8(1).blob(encodePlayer(*c.player));
  } else {
    e.u8(0);
  }
  // The file goes on after the profile (a hash in the game's files).
  return Enc().blob(e.bytes).zeros(20).bytes;
}

}  // namespace vtest
