// Builders of small, well-formed Terraria world and player files for the tests
// and the fuzz seeds. Each field is written where the game writes it; the
// fields the readers skip are zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "games/terraria/player_reader.h"

namespace tamsell::games::testbuild {

struct Writer {
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i16(int16_t v) { le(static_cast<uint16_t>(v), 2); }
  void i32(int32_t v) { le(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void f64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    le(bits, 8);
  }
  void length(uint64_t n) {
    do {
      uint8_t byte = n & 0x7F;
      n >>= 7;
      u8(n ? byte | 0x80 : byte);
    } while (n);
  }
  void str(const std::string& s) {
    length(s.size());
    b += s;
  }
  void zeros(size_t n) { b.append(n, '\0'); }
};

struct WorldSpec {
  int version = 279;
  uint32_t revision = 7;
  std::string name = "Test World";
  std::string seed = "424242";
  std::string guid = std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  int32_t worldID = 123456;
  int32_t width = 4200, height = 1200;
  int32_t mode = 1;
  double time = 0;
  bool day = true;
  int32_t moon = 0;
  int32_t altars = 0;
  // Where the layers and landmarks are (tiles).
  int32_t spawnX = 0, spawnY = 0;
  double surface = 0, rock = 0;
  int32_t dungeonX = 0, dungeonY = 0;
  // Named flags: seeds ("drunk", "dontDigUp", ...), bosses ("eye", "evil",
  // "skeletron", "queenBee", "destroyer", "twins", "prime", "plantera", "golem",
  // "kingSlime", "fishron", "cultist", "moonLord", "empress", "queenSlime",
  // "deerclops", "pumpking", "mourningWood", "iceQueen", "santa", "everscream"),
  // events ("goblinArmy", "frostLegion", "pirates", "martians", "ooa1".."ooa3",
  // "solar", "vortex", "nebula", "stardust"), rescues ("goblin", "wizard",
  // "mechanic", "angler", "stylist", "tax", "golfer", "tavern") and "crimson",
  // "hardmode", "bloodMoon", "eclipse", "rain", "sandstorm".
  std::map<std::string, bool> on;
  struct NPC {
    int32_t id;
    std::string name;
    bool homeless;
  };
  std::vector<NPC> npcs = {{22, "Andrew", false}, {37, "Old Man", false}, {17, "Bill", true}};
  std::string blob = "xyz";  // the length-prefixed bytes at the end of the header (format 299 on)
  std::string headerExtra;   // bytes appended to the header section
  int64_t tileBytes = 64;   // size of the tile section when `tiles` is empty (zeros)
  std::string tiles;        // the tile section (tileSection below)
  int tileTypes = 12;       // tile types the file header knows
  std::vector<int> framed;  // those whose tiles carry frame coordinates
  bool footer = true;
  std::string footerName;  // the name the footer repeats; empty means `name`
  std::string afterFooter;
};

inline bool flag(const WorldSpec& s, const char* name) {
  auto it = s.on.find(name);
  return it != s.on.end() && it->second;
}

inline std::string headerSection(const WorldSpec& s) {
  const int v = s.version;
  Writer w;
  auto f = [&](const char* name) { w.boolean(flag(s, name)); };
  w.str(s.name);
  w.str(s.seed);
  w.zeros(8);
  w.b += s.guid;
  w.i32(s.worldID);
  w.zeros(16);
  w.i32(s.height);
  w.i32(s.width);
  w.i32(s.mode);
  if (v >= 222) f("drunk");
  if (v >= 227) f("forTheWorthy");
  if (v >= 238) f("tenthAnniversary");
  if (v >= 239) f("theConstant");
  if (v >= 241) f("notTheBees");
  if (v >= 249) f("dontDigUp");
  if (v >= 266) f("noTraps");
  if (v >= 267) f("zenith");
  if (v >= 302) f("skyblock");
  w.zeros(8);
  if (v >= 284) w.zeros(8);
  w.zeros(1 + 12 + 16 + 12 + 16 + 12);
  w.i32(s.spawnX);
  w.i32(s.spawnY);
  w.f64(s.surface);
  w.f64(s.rock);
  w.f64(s.time);
  w.boolean(s.day);
  w.i32(s.moon);
  f("bloodMoon");
  f("eclipse");
  w.i32(s.dungeonX);
  w.i32(s.dungeonY);
  f("crimson");
  for (const char* name : {"eye", "evil", "skeletron", "queenBee", "destroyer", "twins", "prime", "-", "plantera",
                           "golem", "kingSlime", "goblin", "wizard", "mechanic", "goblinArmy", "-", "frostLegion",
                           "pirates", "-", "-"}) {
    f(name);
  }
  w.u8(0);
  w.i32(s.altars);
  f("hardmode");
  if (v >= 257) w.boolean(false);
  w.zeros(12 + 8 + 8 + 1);
  f("rain");
  w.zeros(4 + 4 + 12 + 8 + 4 + 2 + 4);
  w.i32(2);  // two names
  w.str("a");
  w.str("b");
  f("angler");
  w.i32(0);
  f("stylist");
  f("tax");
  f("golfer");
  w.i32(0);
  w.i32(0);
  w.i16(3);  // kill counts
  w.zeros(12);
  if (v >= 289) {
    w.i16(1);
    w.zeros(2);
  }
  w.boolean(false);
  for (const char* name : {"fishron", "martians", "cultist", "moonLord", "pumpking", "mourningWood", "iceQueen",
                           "santa", "everscream", "solar", "vortex", "nebula", "stardust"}) {
    f(name);
  }
  w.zeros(4 + 3 + 4);
  w.i32(2);  // party list
  w.zeros(8);
  f("sandstorm");
  w.zeros(12);
  f("tavern");
  f("ooa1");
  f("ooa2");
  f("ooa3");
  w.zeros(2 + 3 + 1 + 4 + 3);
  w.i32(1);  // tree list
  w.zeros(4);
  w.zeros(2 + 16 + 3);
  if (v >= 223) {
    f("empress");
    f("queenSlime");
  }
  if (v >= 240) f("deerclops");
  w.zeros((v >= 250) + (v >= 251) * 8 + (v >= 259) + (v >= 260) + (v >= 261) * 7);  // bools
  if (v >= 264) w.zeros(2);  // a bool and a byte
  if (v >= 287) w.zeros(2);  // bools
  if (v >= 288) f("vampire");
  if (v >= 296) f("infected");
  if (v >= 291) w.zeros(8);
  if (v >= 297) {
    f("teamSpawns");
    w.u8(1);
    w.zeros(4);
  }
  if (v >= 304) f("dualDungeons");
  if (v >= 323) {
    f("moreLightning");
    f("noLightning");
  }
  if (v >= 299 && v <= 312) w.i32(0);
  if (v >= 299) {
    w.length(s.blob.size());
    w.b += s.blob;
  }
  w.b += s.headerExtra;
  return w.b;
}

inline std::string npcSection(const WorldSpec& s) {
  Writer w;
  if (s.version >= 268) {
    w.i32(2);
    w.zeros(8);
  }
  for (const auto& n : s.npcs) {
    w.boolean(true);
    w.i32(n.id);
    w.str(n.name);
    w.zeros(8);
    w.boolean(n.homeless);
    w.zeros(8);
    w.u8(1);
    w.i32(0);
    if (s.version >= 315) w.boolean(false);
  }
  w.boolean(false);
  w.boolean(true);  // one pet-like record
  w.zeros(12);
  w.boolean(false);
  return w.b;
}

// A world file in two pieces around its tile section, so a caller can leave a
// large tile section as a hole in a sparse file: head, then tileBytes, then tail.
struct WorldParts {
  std::string head;
  std::string tail;
  int64_t tileBytes = 0;
  std::string whole() const { return head + std::string(static_cast<size_t>(tileBytes), '\0') + tail; }
};

inline WorldParts buildWorldParts(const WorldSpec& s) {
  std::string header = headerSection(s);
  std::string npcs = npcSection(s);
  Writer foot;
  if (s.footer) {
    foot.boolean(true);
    foot.str(s.footerName.empty() ? s.name : s.footerName);
    foot.i32(s.worldID);
  }
  foot.b += s.afterFooter;
  const int count = 11;
  const int frames = s.tileTypes;
  const int64_t tileBytes = s.tiles.empty() ? s.tileBytes : static_cast<int64_t>(s.tiles.size());
  int64_t tableEnd = 4 + 7 + 1 + 4 + 8 + 2 + 4 * count + 2 + (frames + 7) / 8;
  // Sections: 0 header, 1 tiles, 2 chests, 3 signs, 4 NPCs, 5..9 one byte each, 10 footer.
  std::vector<int64_t> sizes = {static_cast<int64_t>(header.size()), tileBytes, 3, 3,
                                static_cast<int64_t>(npcs.size()), 1, 1, 1, 1, 1};
  std::vector<int64_t> offsets{tableEnd};
  for (int64_t n : sizes) offsets.push_back(offsets.back() + n);
  Writer w;
  w.i32(s.version);
  w.b += "relogic";
  w.u8(2);
  w.le(s.revision, 4);
  w.zeros(8);
  w.i16(count);
  for (int64_t o : offsets) w.i32(static_cast<int32_t>(o));
  w.i16(static_cast<int16_t>(frames));
  std::string bits((frames + 7) / 8, '\0');
  for (int t : s.framed) bits[t / 8] = static_cast<char>(bits[t / 8] | 1 << (t % 8));
  w.b += bits;
  w.b += header;
  WorldParts parts;
  parts.head = std::move(w.b);
  if (!s.tiles.empty()) {
    parts.head += s.tiles;
  } else {
    parts.tileBytes = s.tileBytes;
  }
  parts.tail = std::string(6, '\0') + npcs + std::string(5, '\0') + foot.b;
  return parts;
}

inline std::string buildWorld(const WorldSpec& s) { return buildWorldParts(s).whole(); }

// One tile of a tile section, as the game keeps it.
struct Tile {
  int type = -1;  // -1: no tile
  int wall = 0;
  int liquid = 0;  // amount, 0..255
  enum Liquid { Water = 1, Lava, Honey, Shimmer } kind = Water;
  int paint = 0, wallPaint = 0;
  int16_t frameX = 0, frameY = 0;
  bool red = false, blue = false, green = false, yellow = false;  // wires
  bool actuator = false, inactive = false;
  int slope = 0;  // 0 none, 1 half brick, 2..5 slopes
  bool invisibleBlock = false, invisibleWall = false, glowBlock = false, glowWall = false;  // coatings (format 269 on)
  bool operator==(const Tile&) const = default;
};

// A tile section of width × height tiles, the tiles taken column by column
// from at(x, y) and written the way the game writes them: flag bytes, then
// the fields present, equal neighbours down a column folded into a count.
template <typename At>
std::string tileSection(const WorldSpec& s, int32_t width, int32_t height, At&& at) {
  std::vector<bool> framed(static_cast<size_t>(std::max(s.tileTypes, 1)), false);
  for (int t : s.framed) framed[static_cast<size_t>(t)] = true;
  const bool v269 = s.version >= 269;
  std::string out;
  uint8_t rec[24];
  for (int32_t x = 0; x < width; x++) {
    int32_t y = 0;
    while (y < height) {
      const Tile t = at(x, y);
      int32_t run = 0;
      while (y + run + 1 < height && run < 32767 && at(x, y + run + 1) == t) run++;
      uint8_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
      size_t n = 4;  // fields go after room for four flag bytes
      if (t.type >= 0) {
        h1 |= 2;
        rec[n++] = static_cast<uint8_t>(t.type);
        if (t.type > 255) {
          h1 |= 0x20;
          rec[n++] = static_cast<uint8_t>(t.type >> 8);
        }
        if (static_cast<size_t>(t.type) < framed.size() && framed[static_cast<size_t>(t.type)]) {
          for (int16_t c : {t.frameX, t.frameY}) {
            rec[n++] = static_cast<uint8_t>(c);
            rec[n++] = static_cast<uint8_t>(static_cast<uint16_t>(c) >> 8);
          }
        }
        if (t.paint) {
          h3 |= 0x08;
          rec[n++] = static_cast<uint8_t>(t.paint);
        }
      }
      if (t.wall > 0) {
        h1 |= 4;
        rec[n++] = static_cast<uint8_t>(t.wall);
        if (t.wallPaint) {
          h3 |= 0x10;
          rec[n++] = static_cast<uint8_t>(t.wallPaint);
        }
      }
      if (t.liquid > 0) {
        if (t.kind == Tile::Shimmer) {
          h1 |= 0x08;
          h3 |= 0x80;
        } else {
          h1 |= static_cast<uint8_t>(t.kind << 3);
        }
        rec[n++] = static_cast<uint8_t>(t.liquid);
      }
      if (t.red) h2 |= 0x02;
      if (t.blue) h2 |= 0x04;
      if (t.green) h2 |= 0x08;
      h2 |= static_cast<uint8_t>(t.slope << 4);
      if (t.actuator) h3 |= 0x02;
      if (t.inactive) h3 |= 0x04;
      if (t.yellow) h3 |= 0x20;
      if (t.wall > 255) {
        h3 |= 0x40;
        rec[n++] = static_cast<uint8_t>(t.wall >> 8);
      }
      if (v269) {
        if (t.invisibleBlock) h4 |= 0x02;
        if (t.invisibleWall) h4 |= 0x04;
        if (t.glowBlock) h4 |= 0x08;
        if (t.glowWall) h4 |= 0x10;
      }
      if (run > 0) {
        rec[n++] = static_cast<uint8_t>(run);
        if (run > 255) {
          h1 |= 0x80;
          rec[n++] = static_cast<uint8_t>(run >> 8);
        } else {
          h1 |= 0x40;
        }
      }
      size_t start = 4;
      if (h4) {
        h3 |= 1;
        rec[--start] = h4;
      }
      if (h3) {
        h2 |= 1;
        rec[--start] = h3;
      }
      if (h2) {
        h1 |= 1;
        rec[--start] = h2;
      }
      rec[--start] = h1;
      out.append(reinterpret_cast<const char*>(rec + start), n - start);
      y += run + 1;
    }
  }
  return out;
}

struct PlayerSpec {
  int version = 279;
  std::string name = "Hero";
  uint8_t difficulty = 0;
  int64_t playTime = 36'000'000'000;  // one hour in 100 ns units
  int32_t life = 400;
  int32_t mana = 200;
  std::vector<std::string> boosts;  // names as reported
  int32_t deaths = 3;
  int32_t head = 0, body = 0, legs = 0;
  int32_t itemID = 1;  // put into every inventory slot
  int32_t stack = 5;
  std::vector<std::pair<int32_t, std::string>> spawns;
  int32_t angler = 4;
  std::vector<int16_t> powers;  // journey powers
  int32_t loadout = 0;
  std::string extra;  // appended after the last field
};

inline std::string playerPlain(const PlayerSpec& p) {
  const int v = p.version;
  auto boost = [&](const char* name) {
    for (const auto& b : p.boosts) {
      if (b == name) return true;
    }
    return false;
  };
  Writer w;
  w.i32(v);
  w.b += "relogic";
  w.u8(3);
  w.zeros(4 + 8);
  w.str(p.name);
  w.u8(p.difficulty);
  w.i64(p.playTime);
  w.zeros(4 + 1);
  if (v >= 283) w.u8(0);
  w.zeros(2 + 1 + 1 + 4);
  w.i32(p.life);
  w.i32(0);
  w.i32(p.mana);
  w.boolean(false);
  if (v >= 229) w.zeros(2);
  if (v >= 256) w.boolean(boost("artisanBread"));
  if (v >= 260) {
    for (const char* b : {"aegisCrystal", "aegisFruit", "arcaneCrystal", "galaxyPearl", "gummyWorm", "ambrosia"}) {
      w.boolean(boost(b));
    }
  }
  w.boolean(false);
  w.i32(0);
  if (v >= 254) {
    w.i32(p.deaths);
    w.i32(0);
  }
  if (v > 318) return w.b + p.extra;
  auto item = [&](int32_t id, bool stack) {
    w.i32(id);
    if (stack) w.i32(p.stack);
    w.u8(0);
  };
  w.zeros(21);
  int32_t armour[3] = {p.head, p.body, p.legs};
  for (int i = 0; i < 20; i++) item(i < 3 ? armour[i] : 0, false);
  for (int i = 0; i < 10; i++) item(0, false);
  for (int i = 0; i < 58; i++) {
    item(p.itemID, true);
    w.boolean(false);
  }
  for (int i = 0; i < 10; i++) item(0, false);
  for (int i = 0; i < 120; i++) item(0, true);
  for (int i = 0; i < 40; i++) {
    item(0, true);
    if (v >= 255) w.boolean(false);
  }
  w.u8(0);
  w.zeros(v < 252 ? 176 : 352);
  for (const auto& [id, name] : p.spawns) {
    w.i32(100);
    w.i32(200);
    w.i32(id);
    w.str(name);
  }
  w.i32(-1);
  w.boolean(false);
  w.zeros(13);
  w.i32(p.angler);
  w.zeros(16 + (v < 230 ? 44 : 48) + 4);
  w.boolean(true);
  w.i32(0);
  w.zeros(8 + 4);
  if (v >= 282) w.boolean(false);
  w.i32(1);
  w.str("research");
  w.i32(3);
  w.u8(0b0101);  // two extra item records
  item(0, true);
  item(0, true);
  for (int16_t power : p.powers) {
    w.boolean(true);
    w.i16(power);
    if (power == 8 || power == 12 || power == 14) {
      w.i32(0);
    } else {
      w.boolean(false);
    }
  }
  w.boolean(false);
  if (v >= 253) w.u8(0);
  if (v >= 262) {
    w.i32(p.loadout);
    for (int k = 0; k < 3; k++) {
      for (int i = 0; i < 30; i++) item(0, true);
      w.zeros(10);
    }
  }
  if (v >= 280) w.u8(0);
  if (v >= 281) w.i32(0);
  if (v >= 300) {
    w.i32(1);
    item(0, true);
  }
  if (v >= 310) {
    w.i32(1);
    w.str("tag");
  }
  return w.b + p.extra;
}

// Encrypts plain bytes the way the game does (AES-128-CBC, PKCS#7 padding).
inline std::string encryptPlayer(std::string_view plain) {
  auto key = terrariaPlayerKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), key.data());
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, dst + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace tamsell::games::testbuild
