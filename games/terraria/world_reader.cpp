/*
 * Reads what a world file says about itself, without its tiles, and turns it into JSON.
 * readTerrariaWorld checks the file's head and its table of section offsets, hands the header
 * section to parseTerrariaFlags and the town's section to parseTerrariaNPCs, and compares the
 * footer last. The fields carry no names, so they must be read in the file's order, and a section
 * counts as understood only when reading stops exactly at its end. A header that fails this after
 * its basic fields is kept as a Partial world.
 */
#include "games/terraria/world_reader.h"

#include <cmath>
#include <map>

#include "base/log.h"
#include "games/terraria/binreader.h"

namespace tamsell::games {

namespace {

// Rising by save number, the format version in the file. Some numbers have no entry, such as 229:
// a world of that format is still read, but gets no game version. A new format needs an entry here
// for its name, and kNewestFormat raised before its header is read in full.
constexpr TerrariaRelease kReleases[] = {
    {225, "1.4.0.1", 5042},   {226, "1.4.0.2", 5042},   {227, "1.4.0.3", 5042}, {228, "1.4.0.4", 5042},
    {230, "1.4.0.5", 5044},   {232, "1.4.1", 5087},     {233, "1.4.1.1", 5087}, {234, "1.4.1.2", 5087},
    {235, "1.4.2", 5087},     {236, "1.4.2.1", 5087},   {237, "1.4.2.2", 5087}, {238, "1.4.2.3", 5087},
    {242, "1.4.3", 5124},     {243, "1.4.3.1", 5124},   {244, "1.4.3.2", 5124}, {245, "1.4.3.3", 5124},
    {246, "1.4.3.4", 5124},   {247, "1.4.3.5", 5124},   {248, "1.4.3.6", 5124}, {269, "1.4.4", 5452},
    {270, "1.4.4.1", 5452},   {271, "1.4.4.2", 5452},   {272, "1.4.4.3", 5452}, {273, "1.4.4.4", 5452},
    {274, "1.4.4.5", 5455},   {275, "1.4.4.6", 5455},   {276, "1.4.4.7", 5455}, {277, "1.4.4.8", 5455},
    {278, "1.4.4.8.1", 5455}, {279, "1.4.4.9", 5455},   {315, "1.4.5.0", 6144}, {316, "1.4.5.3", 6144},
    {317, "1.4.5.4", 6144},   {318, "1.4.5.5", 6144},   {319, "1.4.5.6", 6146}, {325, "1.4.5.7", 6195},
    {326, "1.4.5.8", 6195},
};

constexpr int kNewestFormat = 326;
// The first read has to hold the whole table of offsets and the frame bits, which are parsed from
// this block alone. Sections that also lie inside it cost no second read.
constexpr size_t kHeadBytes = 64 * 1024;
// These limits bound what a damaged offset can make the reader load. With a longer header section
// the file isn't taken for a world, a longer town section is left unread, and a longer footer is
// cut and so fails its check.
constexpr int64_t kMaxHeaderSection = 1024 * 1024;
constexpr int64_t kMaxNPCSection = 64 * 1024;
constexpr int64_t kMaxFooter = 1024;
constexpr int32_t kMaxListCount = 1000;
constexpr size_t kMaxNPCs = 200;
// Left out of the town's list and so of its count.
constexpr int32_t kOldMan = 37;

// Indexed by the file's moon phase, 0 to 7.
const char* const kMoonPhases[] = {"Full Moon",       "Waning Gibbous", "Third Quarter", "Waning Crescent",
                                   "New Moon",        "Waxing Crescent", "First Quarter", "Waxing Gibbous"};

// Reads [offset, offset+n) fully, or less at the end of the data.
Result<std::string> readRange(RandomAccess& in, int64_t offset, int64_t n) {
  // A negative length becomes 0, since the cast alone would make it enormous.
  std::string buf(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
  auto got = in.readAt(offset, buf.data(), buf.size());
  if (!got) return fail(got.error());
  buf.resize(*got);
  return buf;
}

// Skips 4 × n bytes after a count that must lie in 0..1000; false when it doesn't.
bool skipCounted(ByteReader& r, int32_t n, int width) {
  if (n < 0 || n > kMaxListCount) {
    // Marks the reader as failed too, for callers that go by failed().
    r.setError("list too long");
    return false;
  }
  // Entries take width bytes each, which is 4 in the calls here. The check above keeps a negative
  // n away from the cast.
  r.skip(static_cast<size_t>(n) * width);
  return !r.failed();
}

// The rest of the world header after the basic fields. Returns false when it
// cannot be read exactly.
bool parseRest(ByteReader& r, int v, TerrariaWorld& w) {
  std::map<std::string, bool> seeds;  // seed flags present in this format
  // Reads the flag and records that this format has it.
  auto seed = [&](const char* name) { seeds[name] = r.boolean(); };

  int32_t mode = r.i32();  // 1
  if (v >= 222) seed("drunk");  // 2
  if (v >= 227) seed("forTheWorthy");
  if (v >= 238) seed("tenthAnniversary");
  if (v >= 239) seed("theConstant");
  if (v >= 241) seed("notTheBees");
  if (v >= 249) seed("dontDigUp");
  if (v >= 266) seed("noTraps");
  // From 267 on the file stores this flag. From 249 to 266 it follows from two others: a world of
  // format 260 with drunk and dontDigUp both set is zenith. Older formats get no entry.
  if (v >= 267) {
    seed("zenith");
  } else if (v >= 249) {
    seeds["zenith"] = seeds["drunk"] && seeds["dontDigUp"];
  }
  if (v >= 302) seed("skyblock");
  r.skip(8);  // 3
  if (v >= 284) r.skip(8);
  r.u8();  // 4
  // 68 bytes together that aren't kept but must be stepped over to reach the spawn point.
  for (size_t n : {12, 16, 12, 16, 12}) r.skip(n);
  TerrariaLayout layout;
  layout.SpawnX = r.i32();
  layout.SpawnY = r.i32();
  layout.Surface = r.f64();
  layout.Rock = r.f64();
  double timeValue = r.f64();  // 5
  bool day = r.boolean();
  int32_t moon = r.i32();
  bool bloodMoon = r.boolean();
  bool eclipse = r.boolean();
  layout.DungeonX = r.i32();  // 6
  layout.DungeonY = r.i32();
  bool crimson = r.boolean();
  // 7: bosses and events
  bool eye = r.boolean(), evil = r.boolean(), skeletron = r.boolean(), queenBee = r.boolean();
  // Reads in one declaration run from left to right, so the order of the names is the order in the
  // file. As arguments of one call their order would not be fixed.
  bool destroyer = r.boolean(), twins = r.boolean(), prime = r.boolean();
  r.boolean();
  bool plantera = r.boolean(), golem = r.boolean(), kingSlime = r.boolean();
  bool goblinRescued = r.boolean(), wizardRescued = r.boolean(), mechanicRescued = r.boolean();
  bool goblinArmy = r.boolean();
  r.boolean();
  bool frostLegion = r.boolean(), pirates = r.boolean();
  r.boolean();
  r.boolean();
  r.u8();  // 8
  int32_t altars = r.i32();
  bool hardmode = r.boolean();
  if (v >= 257) r.boolean();  // 9
  r.skip(12);
  r.skip(8);
  r.skip(8);
  r.u8();
  bool rain = r.boolean();  // 10
  r.i32();
  r.i32();
  r.skip(12);
  r.skip(8);
  r.i32();
  r.i16();
  r.i32();
  int32_t names = r.i32();  // 11
  // Asking failed() each time stops a damaged count at the end of the data; a negative count reads
  // nothing.
  for (int32_t i = 0; i < names && !r.failed(); i++) r.str();
  bool anglerRescued = r.boolean();  // 12
  r.i32();
  bool stylistRescued = r.boolean(), taxRescued = r.boolean(), golferRescued = r.boolean();
  r.i32();
  r.i32();
  int16_t kills = r.i16();  // 13
  // A negative count marks the reader as failed, and max() keeps it from becoming a huge size_t in
  // the skip. The next list does the same with entries of 2 bytes.
  if (kills < 0) r.setError("bad count");
  r.skip(4 * static_cast<size_t>(std::max<int16_t>(kills, 0)));
  if (v >= 289) {
    int16_t n = r.i16();
    if (n < 0) r.setError("bad count");
    r.skip(2 * static_cast<size_t>(std::max<int16_t>(n, 0)));
  }
  r.boolean();  // 14
  bool fishron = r.boolean(), martians = r.boolean(), cultist = r.boolean(), moonLord = r.boolean();
  bool pumpking = r.boolean(), mourningWood = r.boolean(), iceQueen = r.boolean(), santa = r.boolean();
  bool everscream = r.boolean();
  bool solar = r.boolean(), vortex = r.boolean(), nebula = r.boolean(), stardust = r.boolean();
  r.skip(4);  // 15
  r.boolean();
  r.boolean();
  r.boolean();
  r.i32();
  if (!skipCounted(r, r.i32(), 4)) return false;  // 16
  bool sandstorm = r.boolean();  // 17
  r.i32();
  r.i32();
  r.i32();
  bool tavernRescued = r.boolean();
  bool ooa1 = r.boolean(), ooa2 = r.boolean(), ooa3 = r.boolean();
  r.u8();  // 18
  r.u8();
  r.skip(3);
  r.boolean();
  r.i32();
  r.skip(3);
  if (!skipCounted(r, r.i32(), 4)) return false;  // 19
  r.boolean();  // 20
  r.boolean();
  r.skip(16);
  r.skip(3);
  // Unset means the format doesn't store the flag, which boss() below tells apart from not downed.
  std::optional<bool> empress, queenSlime, deerclops;  // 21
  if (v >= 223) {
    empress = r.boolean();
    queenSlime = r.boolean();
  }
  if (v >= 240) deerclops = r.boolean();
  auto skipBools = [&](int n) {  // 22
    for (int i = 0; i < n; i++) r.boolean();
  };
  // The steps add up: format 260 has 1 + 8 + 1 + 1 = 11 of these flags.
  if (v >= 250) skipBools(1);
  if (v >= 251) skipBools(8);
  if (v >= 259) skipBools(1);
  if (v >= 260) skipBools(1);
  if (v >= 261) skipBools(7);
  if (v >= 264) {
    skipBools(1);
    r.u8();
  }
  if (v >= 287) skipBools(2);
  if (v >= 288) seed("vampire");  // 23
  if (v >= 296) seed("infected");
  if (v >= 291) {
    r.i32();
    r.i32();
  }
  if (v >= 297) {  // 24
    seed("teamSpawns");
    // One byte gives the number of 4-byte entries, so this skips at most 255 * 4 = 1020 bytes.
    r.skip(4 * static_cast<size_t>(r.u8()));
  }
  if (v >= 304) seed("dualDungeons");  // 25
  if (v >= 323) {
    seed("moreLightning");
    seed("noLightning");
  }
  // Later formats don't have this field, so the upper bound matters as much as the lower one.
  if (v >= 299 && v <= 312) r.i32();  // 26
  if (v >= 299) {
    // A length in front of that many bytes. One beyond the data is an error, and min() keeps the
    // skip inside the data.
    uint64_t n = r.length();
    if (n > r.remaining()) r.setError("unexpected EOF");
    r.skip(static_cast<size_t>(std::min<uint64_t>(n, r.remaining())));
  }
  // Covers all the reads above. From here on w is filled and no step returns false.
  if (r.failed()) return false;  // 27

  // An unknown mode leaves Mode as it was and doesn't spoil the rest.
  switch (mode) {
    case 0: w.Mode = "classic"; break;
    case 1: w.Mode = "expert"; break;
    case 2: w.Mode = "master"; break;
    case 3: w.Mode = "journey"; break;
    default: break;
  }
  w.Evil = crimson ? "crimson" : "corruption";
  // Sets the order of the report, since the map sorts by name. A seed read above must also be
  // listed here to be reported.
  for (const char* name : {"drunk", "forTheWorthy", "tenthAnniversary", "theConstant", "notTheBees", "dontDigUp",
                           "noTraps", "zenith", "skyblock", "vampire", "infected", "teamSpawns", "dualDungeons",
                           "moreLightning", "noLightning"}) {
    auto it = seeds.find(name);
    if (it != seeds.end() && it->second) w.SpecialSeeds.push_back(name);
  }
  w.Hardmode = hardmode;
  w.AltarsSmashed = altars;
  w.Layout = layout;
  TerrariaTime t;
  t.Clock = terrariaClock(day, timeValue);
  t.Day = day;
  // The check guards the index; another value leaves the phase's name unset.
  if (moon >= 0 && moon < 8) t.MoonPhase = kMoonPhases[moon];
  t.BloodMoon = bloodMoon;
  t.Eclipse = eclipse;
  w.Time = t;
  w.Weather = TerrariaWeather{rain, sandstorm};

  // A boss with an unset flag is listed but not counted: format 230 stores nothing for deerclops,
  // so such a world lists 17 bosses with a total of 16.
  auto boss = [&](const char* key, std::optional<bool> downed) {
    w.Bosses.push_back({key, downed});
    if (downed) {
      w.BossesTotal++;
      if (*downed) w.BossesDowned++;
    }
  };
  boss("kingSlime", kingSlime);
  boss("eyeOfCthulhu", eye);
  boss("evilBoss", evil);
  boss("queenBee", queenBee);
  boss("skeletron", skeletron);
  boss("deerclops", deerclops);
  // No flag of its own is read for this boss; hardmode gives the answer.
  boss("wallOfFlesh", hardmode);
  boss("queenSlime", queenSlime);
  boss("destroyer", destroyer);
  boss("twins", twins);
  boss("skeletronPrime", prime);
  boss("plantera", plantera);
  boss("golem", golem);
  boss("dukeFishron", fishron);
  boss("empressOfLight", empress);
  boss("lunaticCultist", cultist);
  boss("moonLord", moonLord);

  auto downed = [](const char* key, bool d) {
    TerrariaEvent e;
    e.Key = key;
    e.Downed = d;
    return e;
  };
  w.Events.push_back(downed("goblinArmy", goblinArmy));
  w.Events.push_back(downed("frostLegion", frostLegion));
  w.Events.push_back(downed("pirates", pirates));
  w.Events.push_back(downed("martians", martians));
  TerrariaEvent ooa;
  ooa.Key = "oldOnesArmy";
  // The highest tier beaten decides: ooa2 without ooa3 gives 2.
  ooa.Tier = ooa3 ? 3 : ooa2 ? 2 : ooa1 ? 1 : 0;
  w.Events.push_back(ooa);
  TerrariaEvent pumpkin;
  pumpkin.Key = "pumpkinMoon";
  // Downed stays unset for the two moons; the flags of their bosses carry the state.
  pumpkin.Bosses = std::vector<TerrariaFlag>{{"mourningWood", mourningWood}, {"pumpking", pumpking}};
  w.Events.push_back(pumpkin);
  TerrariaEvent frost;
  frost.Key = "frostMoon";
  frost.Bosses = std::vector<TerrariaFlag>{{"everscream", everscream}, {"santaNK1", santa}, {"iceQueen", iceQueen}};
  w.Events.push_back(frost);
  TerrariaEvent pillars;
  pillars.Key = "pillars";
  pillars.DownedEach =
      std::vector<TerrariaFlag>{{"solar", solar}, {"vortex", vortex}, {"nebula", nebula}, {"stardust", stardust}};
  w.Events.push_back(pillars);

  std::pair<const char*, bool> rescued[] = {{"goblinTinkerer", goblinRescued}, {"wizard", wizardRescued},
                                            {"mechanic", mechanicRescued},    {"angler", anglerRescued},
                                            {"stylist", stylistRescued},      {"taxCollector", taxRescued},
                                            {"golfer", golferRescued},        {"tavernkeep", tavernRescued}};
  for (const auto& [name, on] : rescued) {
    if (on) w.Rescued.push_back(name);
  }
  return true;
}

}  // namespace

std::span<const TerrariaRelease> terrariaReleases() { return kReleases; }

// Null for a number without an entry; otherwise a pointer into the static table, which stays
// valid.
const TerrariaRelease* terrariaRelease(int save) {
  for (const auto& r : kReleases) {
    if (r.save == save) return &r;
  }
  return nullptr;
}

std::string terrariaClock(bool day, double t) {
  // Turns away NaN, negative and overlarge values before the cast to int, which is undefined for
  // numbers an int can't hold.
  if (std::isnan(t) || t < 0 || t > 100000) return "";
  // t counts seconds from the start of the day at 4:30 (270 minutes) or of the night at 19:30
  // (1170). At t = 27000 by day, 450 + 270 = 720 gives 12:00; at t = 16200 by night, 270 + 1170 =
  // 1440 wraps to 00:00.
  int minutes = (static_cast<int>(t / 60) + (day ? 270 : 1170)) % 1440;
  return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
}

// .NET stores the first three groups with the low byte first and the last eight bytes as they
// stand: the bytes 00 to 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f. A length other than 16
// gives an empty string.
std::string dotnetGUID(std::string_view b) {
  if (b.size() != 16) return "";
  // Goes through uint8_t because a signed char of 0x80 or more would widen with its high bits set.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  uint32_t a = u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
  uint32_t m = u(4) | u(5) << 8;
  uint32_t n = u(6) | u(7) << 8;
  std::string out = fmt::format("{:08x}-{:04x}-{:04x}-", a, m, n);
  for (size_t i = 8; i < 16; i++) {
    if (i == 10) out += '-';
    out += fmt::format("{:02x}", u(i));
  }
  return out;
}

// Returns no world when the basic fields are unusable, a Partial one with false when only they
// could be read, and the full one with true otherwise.
std::pair<std::optional<TerrariaWorld>, bool> parseTerrariaFlags(std::string_view section, int version) {
  ByteReader r(section);
  TerrariaWorld w;
  w.WorldName = r.str();
  w.Save.Seed = r.str();
  r.skip(8);
  w.Save.GUID = dotnetGUID(r.bytes(16));
  w.Save.WorldID = r.i32();
  r.skip(16);
  // The file holds the height before the width.
  w.TilesH = r.i32();
  w.TilesW = r.i32();
  if (r.failed() || w.WorldName.empty() || w.TilesW <= 0 || w.TilesH <= 0) return {std::nullopt, false};
  switch (w.TilesW) {
    case 4200: w.Size = "small"; break;
    case 6400: w.Size = "medium"; break;
    case 8400: w.Size = "large"; break;
    default: w.Size = "custom"; break;
  }
  w.Save.SaveVersion = version;
  if (const TerrariaRelease* rel = terrariaRelease(version)) w.Save.GameVersion = rel->name;

  if (version <= kNewestFormat) {
    // parseRest works on a copy, so nothing of a failed attempt reaches the partial world.
    TerrariaWorld full = w;
    // Bytes left over mean the fields don't match this layout, so values that seemed to read well
    // are dropped too.
    if (parseRest(r, version, full) && !r.failed() && r.atEnd()) return {std::move(full), true};
  }
  w.Partial = true;
  return {std::move(w), false};
}

std::optional<TerrariaTown> parseTerrariaNPCs(std::string_view section, int version) {
  ByteReader r(section);
  if (version >= 268) {
    if (!skipCounted(r, r.i32(), 4)) return std::nullopt;
  }
  TerrariaTown town;
  // A true flag precedes each NPC and a false one ends the list.
  while (r.boolean()) {
    TerrariaNPC npc;
    npc.ID = r.i32();
    npc.Name = r.str();
    r.skip(8);
    npc.Homeless = r.boolean();
    r.skip(8);
    // The lowest bit says whether a 4-byte field follows.
    if (r.u8() & 1) r.i32();
    if (version >= 315) r.boolean();
    // Checked before the NPC is stored, so one cut short by the end of the data never gets into
    // the town.
    if (r.failed()) return std::nullopt;
    // Gives up on the whole town rather than cutting it at the limit.
    if (town.NPCs.size() >= kMaxNPCs) return std::nullopt;
    if (npc.ID != kOldMan) town.NPCs.push_back(std::move(npc));
  }
  while (r.boolean()) r.skip(12);
  // The second list, of 12-byte entries, must end exactly with the section; otherwise there is no
  // town at all.
  if (r.failed() || !r.atEnd()) return std::nullopt;
  town.Count = static_cast<int>(town.NPCs.size());
  return town;
}

// An error after the offset table still leaves sections, tileTypes and framed filled in, and a bad
// footer leaves the world too, so callers must look at the error and not just at the world.
TerrariaWorldRead readTerrariaWorld(RandomAccess& in, int64_t size) {
  TerrariaWorldRead out;
  auto notWorld = [&] {
    out.error = Error(kNotTerrariaWorld);
    return out;
  };
  if (size < 0) return notWorld();
  auto head = readRange(in, 0, std::min<int64_t>(size, kHeadBytes));
  if (!head) {
    out.error = head.error();
    return out;
  }
  ByteReader r(*head);
  int32_t version = r.i32();
  std::string_view magic = r.bytes(7);
  uint8_t kind = r.u8();
  uint32_t revision = r.u32();
  r.skip(8);
  if (r.failed() || magic != "relogic" || kind != 2) return notWorld();
  // Comes before the offset table is read, so an old world gets its own message whatever its table
  // looks like.
  if (version <= 224) {
    out.error = Error(kTerrariaTooOld);
    return out;
  }
  int16_t count = r.i16();
  // With at least 10 sections, the fixed indexes up to 5 used below exist.
  if (r.failed() || count < 10 || count > 64) return notWorld();
  std::vector<int64_t> offsets;
  for (int i = 0; i < count; i++) {
    int64_t off = r.i32();
    // Offsets must rise strictly and stay inside the file, so a length taken between two
    // neighbours is above zero. A negative first offset is ruled out below, where it must equal
    // the read position.
    if (r.failed() || off > size || (!offsets.empty() && off <= offsets.back())) return notWorld();
    offsets.push_back(off);
  }
  int16_t frames = r.i16();
  if (frames < 0) return notWorld();
  // One bit for each tile type, rounded up to whole bytes: 693 types take 700 / 8 = 87.
  std::string_view framed = r.bytes((static_cast<size_t>(frames) + 7) / 8);
  if (r.failed() || static_cast<int64_t>(r.pos()) != offsets[0]) return notWorld();
  out.sections = offsets;
  out.tileTypes = frames;
  out.framed = std::string(framed);

  // A range inside the first block is taken from it rather than read again.
  auto range = [&](int64_t offset, int64_t n) -> Result<std::string> {
    if (offset + n <= static_cast<int64_t>(head->size())) return head->substr(static_cast<size_t>(offset), n);
    return readRange(in, offset, n);
  };
  int64_t headerLen = offsets[1] - offsets[0];
  if (headerLen > kMaxHeaderSection) return notWorld();
  auto section = range(offsets[0], headerLen);
  if (!section) {
    out.error = section.error();
    return out;
  }
  auto [world, complete] = parseTerrariaFlags(*section, version);
  if (!world) return notWorld();
  // Not an error: the world is still returned, with its basic fields only.
  if (!complete) {
    logf("terraria: {:?} (save version {}): details need a Tamsell update", world->WorldName, version);
  }
  world->Save.Revision = revision;

  // Section 4 holds the town, and it is tried only when the header was read in full. If it loads
  // but doesn't parse, Town stays empty and no error is set.
  if (!world->Partial && offsets[5] - offsets[4] <= kMaxNPCSection) {
    auto npcs = range(offsets[4], offsets[5] - offsets[4]);
    if (!npcs) {
      out.error = npcs.error();
      return out;
    }
    world->Town = parseTerrariaNPCs(*npcs, version);
  }

  int64_t footerLen = std::min<int64_t>(size - offsets.back(), kMaxFooter);
  auto footer = range(offsets.back(), footerLen);
  if (!footer) {
    out.error = footer.error();
    return out;
  }
  ByteReader f(*footer);
  bool marker = f.boolean();
  std::string name = f.str();
  int32_t id = f.i32();
  // The footer repeats the name and id from the header and must be the last thing in the file, so
  // a file cut off while being written, or one with bytes behind the footer, fails.
  bool footerOK = !f.failed() && marker && name == world->WorldName && id == world->Save.WorldID &&
                   static_cast<int64_t>(offsets.back() + f.pos()) == size;
  // Sets the error but goes on, so the caller also gets the world that was read.
  if (!footerOK) out.error = Error(kTerrariaFooter);
  out.world = std::move(world);
  return out;
}

namespace {

Json flagsJson(const std::vector<TerrariaFlag>& flags) {
  // Starts as an object, so an empty list gives {} and not null.
  Json j = Json::object();
  for (const auto& f : flags) j[f.name] = f.on;
  return j;
}

}  // namespace

// Optional fields that were never read are left out, so a partial world gives a shorter document
// rather than made-up values.
Json toJson(const TerrariaWorld& w) {
  Json j;
  j["v"] = w.V;
  j["game"] = w.Game;
  j["worldName"] = w.WorldName;
  j["size"] = w.Size;
  j["tiles"] = Json{{"w", w.TilesW}, {"h", w.TilesH}};
  putOmit(j, "mode", w.Mode);
  putOmit(j, "evil", w.Evil);
  putOmit(j, "specialSeeds", w.SpecialSeeds);
  if (w.Hardmode) j["hardmode"] = *w.Hardmode;
  if (w.Time) {
    j["time"] = Json{{"clock", w.Time->Clock},
                     {"day", w.Time->Day},
                     {"moonPhase", w.Time->MoonPhase},
                     {"bloodMoon", w.Time->BloodMoon},
                     {"eclipse", w.Time->Eclipse}};
  }
  if (w.Weather) j["weather"] = Json{{"rain", w.Weather->Rain}, {"sandstorm", w.Weather->Sandstorm}};
  if (!w.Bosses.empty()) {
    Json bosses = Json::array();
    for (const auto& b : w.Bosses) {
      Json e{{"key", b.Key}};
      // No key at all for a flag the format doesn't store; false would say the boss is still to be
      // beaten.
      if (b.Downed) e["downed"] = *b.Downed;
      bosses.push_back(e);
    }
    j["bosses"] = bosses;
  }
  putOmit(j, "bossesDowned", w.BossesDowned);
  putOmit(j, "bossesTotal", w.BossesTotal);
  if (!w.Events.empty()) {
    Json events = Json::array();
    for (const auto& ev : w.Events) {
      Json e{{"key", ev.Key}};
      if (ev.Downed) e["downed"] = *ev.Downed;
      // The same key as the single flag, but holding an object with one entry per flag. The events
      // built in parseRest set at most one of the two.
      if (ev.DownedEach) e["downed"] = flagsJson(*ev.DownedEach);
      if (ev.Tier) e["tier"] = *ev.Tier;
      if (ev.Bosses) e["bosses"] = flagsJson(*ev.Bosses);
      events.push_back(e);
    }
    j["events"] = events;
  }
  putOmit(j, "rescued", w.Rescued);
  if (w.AltarsSmashed) j["altarsSmashed"] = *w.AltarsSmashed;
  if (w.Town) {
    Json npcs = Json::array();
    for (const auto& n : w.Town->NPCs) npcs.push_back(Json{{"id", n.ID}, {"name", n.Name}, {"homeless", n.Homeless}});
    j["town"] = Json{{"count", w.Town->Count}, {"npcs", npcs}};
  }
  Json save;
  putOmit(save, "id", w.Save.ID);
  putOmit(save, "fileName", w.Save.FileName);
  save["guid"] = w.Save.GUID;
  save["worldId"] = w.Save.WorldID;
  save["saveVersion"] = w.Save.SaveVersion;
  // Unlike the optional fields above, this key stays and is null when the save version has no
  // entry in kReleases.
  save["gameVersion"] = w.Save.GameVersion ? Json(*w.Save.GameVersion) : Json(nullptr);
  save["seed"] = w.Save.Seed;
  save["revision"] = w.Save.Revision;
  j["save"] = save;
  return j;
}

}  // namespace tamsell::games
