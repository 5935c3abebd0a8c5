/*
 * Walks a character file from front to back, keeping a few fields and stepping over the rest.
 * readValheimCharacter takes the outer blob as the profile and picks its layout by version, then
 * hands the nested player blob to readPlayer, which goes by a version number of its own; the
 * inventory inside has a third. Nothing in the data marks where a field starts, so each skip must
 * match its version exactly or later reads land in the wrong place. Read errors stay in the reader
 * and are turned into a result at the end of each layer.
 */
#include "games/valheim/character_reader.h"

#include <algorithm>

#include "games/valheim/binary.h"
#include "games/valheim/text.h"

namespace tamsell::games {

namespace {

std::string skillName(int32_t n) {
  static const std::map<int32_t, const char*> names = {
      {1, "Swords"},     {2, "Knives"},          {3, "Clubs"},      {4, "Polearms"},  {5, "Spears"},
      {6, "Blocking"},   {7, "Axes"},            {8, "Bows"},       {9, "ElementalMagic"},
      {10, "BloodMagic"}, {11, "Unarmed"},       {12, "Pickaxes"},  {13, "WoodCutting"},
      {14, "Crossbows"}, {100, "Jump"},          {101, "Sneak"},    {102, "Run"},     {103, "Swim"},
      {104, "Fishing"},  {105, "Cooking"},       {106, "Farming"},  {107, "Crafting"}, {108, "Dodge"},
      {110, "Ride"},
  };
  auto it = names.find(n);
  // A number without a name stays visible in the result: 999 becomes "skill_999".
  return it != names.end() ? it->second : fmt::format("skill_{}", n);
}

const char* biomeName(int32_t n) {
  // The numbers are powers of two but are matched whole, not as a set of bits: 3 yields null, not
  // Meadows and Swamp. Null tells the caller to leave the biome out.
  switch (n) {
    case 1: return "Meadows";
    case 2: return "Swamp";
    case 4: return "Mountain";
    case 8: return "BlackForest";
    case 16: return "Plains";
    case 32: return "AshLands";
    case 64: return "DeepNorth";
    case 256: return "Ocean";
    case 512: return "Mistlands";
    default: return nullptr;
  }
}

constexpr const char* kStatNames[] = {"deaths", "crafts", "builds"};

void skipStringPairs(ValheimReader& r, int64_t n) {
  for (int64_t i = 0; i < n && r.ok(); i++) {
    r.str();
    r.str();
  }
}

// A count, then string → single-precision pairs.
std::map<std::string, float> floatMap(ValheimReader& r) {
  std::map<std::string, float> m;
  int32_t n = r.count();
  for (int32_t i = 0; i < n && r.ok(); i++) {
    std::string k = r.str();
    float v = r.f32();
    // A repeated key keeps its last value. The check stops a half-read pair from being stored as a
    // zero.
    if (r.ok()) m[k] = v;
  }
  return m;
}

}  // namespace

bool ValheimCharacter::visited(int64_t uid) const { return std::find(Worlds.begin(), Worlds.end(), uid) != Worlds.end(); }

void skipValheimInventory(ValheimReader& r) {
  int32_t b = r.i32();
  if (!r.ok()) return;
  // Up to version 107 an item's fields depend on the version alone, each threshold adding to the
  // ones before it. Later versions use a 16-bit item count and a flags byte per item that says
  // which optional fields follow.
  if (b <= 107) {
    int32_t n = r.count();
    for (int32_t i = 0; i < n && r.ok(); i++) {
      r.str();
      r.skip(17);
      if (b > 100) r.skip(4);
      if (b > 101) r.skip(4);
      if (b > 102) {
        r.skip(8);
        r.str();
      }
      if (b > 103) skipStringPairs(r, r.count());
      if (b > 104) r.skip(4);
      if (b > 105) r.skip(1);
      if (b == 107) r.skip(1);
    }
    return;
  }
  uint16_t n = r.u16();
  for (uint16_t i = 0; i < n && r.ok(); i++) {
    r.skip(7);
    uint8_t flags = r.u8();
    if (flags & 0x04) r.skip(2);
    if (flags & 0x08) r.skip(2);
    if (flags & 0x10) r.skip(4);
    if (flags & 0x20) {
      r.skip(8);
      r.str();
    }
    if (flags & 0x40) r.skip(4);
    if (flags & 0x80) {
      int pairs = r.u8();
      // The high bit announces a second byte, with the high part first: 0x81 0x2C gives 1 * 256 +
      // 44 = 300. Below 128 the one byte is the count.
      if (pairs & 0x80) pairs = (pairs & 0x7F) * 256 + r.u8();
      skipStringPairs(r, pairs);
    }
    if (b >= 109) r.skip(1);
  }
}

Status ValheimCharacter::readPlayer(std::string_view data) {
  ValheimReader r(data);
  int32_t t = r.i32();
  // Checked before anything else is read, since the layout after version 34 is not known here. A
  // failed read of the version falls through with t = 0 and is reported by the check further down.
  if (r.ok() && t > 34) return fail(kValheimPlayerNewer);
  if (t >= 7) r.skip(4);
  r.skip(4);
  if (t >= 10) r.skip(4);
  if (t >= 8 && t <= 27) r.skip(1);
  if (t >= 20) r.skip(4);
  std::optional<std::string> power;
  if (t >= 23) {
    std::string p = r.str();
    if (!p.empty()) power = p;
  }
  if (t >= 24) r.skip(4);
  if (t == 2) r.skip(12);
  skipValheimInventory(r);
  r.strings();
  if (t >= 15) {
    r.skipStringMap();
  } else {
    r.strings();
  }
  r.strings();
  // Versions 19 and 20 do not have this list, though the versions on both sides do.
  if (t != 19 && t != 20) r.strings();
  if (t >= 6) r.strings();
  std::vector<std::string> trophies;
  if (t >= 9) trophies = r.strings();
  std::vector<std::string> biomes;
  if (t >= 18) {
    // Names are stored in version 31 and from 33 on; versions 18 to 30 and 32 store numbers.
    // Numbers that biomeName does not know are dropped without an error.
    if (t >= 33 || t == 31) {
      biomes = r.strings();
    } else {
      int32_t n = r.count();
      for (int32_t i = 0; i < n && r.ok(); i++) {
        if (const char* name = biomeName(r.i32()); name && r.ok()) biomes.emplace_back(name);
      }
    }
  }
  if (t >= 22) skipStringPairs(r, r.count());
  if (t >= 4) {
    r.str();
    r.str();
  }
  if (t >= 5) r.skip(24);
  if (t >= 11) r.skip(4);
  if (t >= 12) {
    int32_t n = r.count();
    // Bytes after the string in each entry. The size does not grow steadily with the version: 13
    // has 28, 15 has 4, 20 has 8 and 25 has 4 again.
    size_t each = t >= 25 ? 4 : t >= 16 ? 8 : t >= 14 ? 4 : t == 13 ? 28 : 24;
    for (int32_t i = 0; i < n && r.ok(); i++) {
      r.str();
      r.skip(each);
    }
  }
  std::map<std::string, double> skills;
  if (t >= 17) {
    r.skip(4);
    int32_t n = r.count();
    for (int32_t i = 0; i < n && r.ok(); i++) {
      int32_t id = r.i32();
      float level = r.f32();
      r.skip(4);
      if (r.ok()) skills[skillName(id)] = roundTenth(level);
    }
  }
  // The members are assigned after this check, so a failed read leaves the character as it was.
  if (!r.ok()) return failf("reading Valheim character data: {}", r.error()->message);
  GuardianPower = std::move(power);
  if (trophies.size() > 100) trophies.resize(100);
  Trophies = std::move(trophies);
  Biomes = std::move(biomes);
  Skills = std::move(skills);
  return ok();
}

Result<ValheimCharacter> readValheimCharacter(std::string_view bytes) {
  ValheimReader file(bytes);
  std::string_view profile = file.blob();
  // Bytes after the profile blob are not looked at.
  if (!file.ok()) return fail(kValheimCharacterCutShort);
  ValheimCharacter c;
  ValheimReader r(profile);
  int32_t v = r.i32();
  if (r.ok() && v > 47) return fail(kValheimCharacterNewer);
  // Version 45 goes back to the plain list, so the block layout covers 44, 46 and 47 and cannot be
  // tested with a single threshold.
  bool blocks = v == 44 || v >= 46;
  std::vector<double> stats;
  if (blocks) {
    int32_t perBlock = r.count();
    int32_t nBlocks = r.count();
    for (int32_t b = 0; b < nBlocks && r.ok(); b++) {
      for (int32_t i = 0; i < perBlock && r.ok(); i++) {
        float x = r.f32();
        // The first block supplies the statistics and the known worlds. Later blocks are still
        // parsed field by field, because their length is not stored and the world list comes after
        // them.
        if (b == 0 && r.ok()) stats.push_back(x);
      }
      auto worlds = floatMap(r);
      if (b == 0) c.KnownWorlds = std::move(worlds);
      r.skipStringMap();
      r.skipStringMap();
      int32_t more = r.count();
      for (int32_t i = 0; i < more && r.ok(); i++) r.skipStringMap();
      for (int i = 0; i < 5; i++) r.skipStringMap();
    }
  } else if (v >= 38) {
    int32_t n = r.count();
    for (int32_t i = 0; i < n && r.ok(); i++) {
      float x = r.f32();
      if (r.ok()) stats.push_back(x);
    }
  } else if (v >= 28) {
    // Versions 28 to 37 have four integers here. The first is dropped and the other three are in
    // the order of kStatNames.
    r.i32();
    for (int i = 0; i < 3; i++) stats.push_back(r.i32());
  }
  if (v >= 40) r.skip(1);
  int32_t nWorlds = r.count();
  for (int32_t i = 0; i < nWorlds && r.ok(); i++) {
    int64_t uid = r.i64();
    r.skip(13);
    r.skip(13);
    if (v >= 30) r.skip(13);
    r.skip(12);
    // The flag byte exists from version 29 on, so the version test has to come first to keep older
    // files from losing a byte.
    if (v >= 29 && r.u8() != 0) r.blob();
    if (r.ok()) c.Worlds.push_back(uid);
  }
  c.Character = r.str();
  c.PlayerID = r.i64();
  r.str();
  if (v >= 38) r.skip(9);
  // In the block layout these maps were already read with the blocks, and KnownWorlds is set from
  // the first one.
  if (v >= 38 && !blocks) {
    c.KnownWorlds = floatMap(r);
    r.skipStringMap();
    r.skipStringMap();
    if (v >= 42) {
      for (int i = 0; i < 3; i++) r.skipStringMap();
    }
  }
  std::string_view player;
  bool hasPlayer = r.u8() != 0;
  if (hasPlayer) player = r.blob();
  if (!r.ok()) return failf("reading Valheim character: {}", r.error()->message);
  // Values past the third have no name and are dropped; a shorter list gives fewer entries.
  // Fractions are cut, so 2.9 deaths become 2.
  for (size_t i = 0; i < stats.size() && i < 3; i++) c.Stats.emplace_back(kStatNames[i], wholePart(stats[i]));
  if (hasPlayer) {
    if (auto st = c.readPlayer(player); !st) return fail(st.error());
  }
  return c;
}

Json toJson(const ValheimCharacter& c) {
  Json j;
  j["v"] = c.V;
  j["game"] = c.Game;
  j["character"] = c.Character;
  // Written as text because a 64-bit number can exceed what JSON readers that use doubles hold
  // exactly.
  j["playerId"] = std::to_string(c.PlayerID);
  j["updatedAt"] = c.UpdatedAt;
  Json skills = Json::object();
  for (const auto& [k, v] : c.Skills) skills[k] = v;
  j["skills"] = skills;
  j["trophies"] = c.Trophies;
  j["biomes"] = c.Biomes;
  j["guardianPower"] = c.GuardianPower ? Json(*c.GuardianPower) : Json(nullptr);
  j["secondsInWorld"] = c.SecondsInWorld ? Json(*c.SecondsInWorld) : Json(nullptr);
  Json stats = Json::object();
  for (const auto& [k, v] : c.Stats) stats[k] = v;
  j["stats"] = stats;
  return j;
}

}  // namespace tamsell::games
