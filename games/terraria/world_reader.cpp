/*
 * Turns the bytes of a world save into a TerrariaWorld and that into JSON. readTerrariaWorld
 * leads: it checks the file's opening fields, collects the section offsets, then hands the header
 * section to parseTerrariaFlags and the NPC section to parseTerrariaNPCs, and finally compares the
 * footer with the header. The parsers pull fields from a ByteReader strictly in file order, so a
 * value nobody needs must still be read or skipped, and most reads go unchecked until a later look
 * at failed(). The header's later fields gather in a HeaderRead first and reach the world after
 * all of them were read. What can't be read exactly costs detail, not the whole world, as long as
 * the basic fields hold.
 */
#include "games/terraria/world_reader.h"

#include <cmath>
#include <map>

#include "base/log.h"
#include "games/terraria/binreader.h"

namespace tamsell::games {

namespace {

// Looked up by save version, the first value. The numbers have gaps: 229, for example, has no
// entry, so a world with it gets no game version.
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

// Worlds above this version keep their basic fields but are marked Partial. Raising it needs every
// field the newer header adds to be read in readNewerFlags or wherever it sits, because
// parseTerrariaFlags demands that the section be used up exactly.
constexpr int kNewestFormat = 326;
// Size of the first read, from which later sections are cut where they fit.
constexpr size_t kHeadBytes = 64 * 1024;
// A longer header section makes the file count as no world at all, while an NPC section over its
// own limit merely leaves the town out.
constexpr int64_t kMaxHeaderSection = 1024 * 1024;
constexpr int64_t kMaxNPCSection = 64 * 1024;
// A footer longer than this can't match, as its end would have to fall on the end of the file.
constexpr int64_t kMaxFooter = 1024;
constexpr int32_t kMaxListCount = 1000;
// A further NPC record beyond this many makes the parser give up on the whole town.
constexpr size_t kMaxNPCs = 200;
// Records with this ID are read like the others, so the reader stays in step, but don't join the
// town or its count.
constexpr int32_t kOldMan = 37;

// Indexed by the header's moon value, 0 to 7, so the order matters: 4 gives "New Moon".
const char* const kMoonPhases[] = {"Full Moon",       "Waning Gibbous", "Third Quarter", "Waning Crescent",
                                   "New Moon",        "Waxing Crescent", "First Quarter", "Waxing Gibbous"};

// Reads [offset, offset+n) fully, or less at the end of the data.
Result<std::string> readRange(RandomAccess& in, int64_t offset, int64_t n) {
  std::string buf(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
  auto got = in.readAt(offset, buf.data(), buf.size());
  if (!got) return fail(got.error());
  buf.resize(*got);
  return buf;
}

// Skips 4 × n bytes after a count that must lie in 0..1000; false when it doesn't.
bool skipCounted(ByteReader& r, int32_t n, int width) {
  // Checked before the cast below, where a negative count would turn into a huge size_t.
  if (n < 0 || n > kMaxListCount) {
    r.setError("list too long");
    return false;
  }
  // Three entries of width 4 move the reader on by 12 bytes.
  r.skip(static_cast<size_t>(n) * width);
  return !r.failed();
}

// What the rest of the world header says, as read, before it is described.
struct HeaderRead {
  int32_t mode = 0;
  std::map<std::string, bool> seeds;  // the seed flags this format has
  TerrariaLayout layout;
  double timeValue = 0;
  bool day = false;
  int32_t moon = 0;
  bool bloodMoon = false, eclipse = false, crimson = false;
  bool eye = false, evil = false, skeletron = false, queenBee = false, destroyer = false, twins = false, prime = false;
  bool plantera = false, golem = false, kingSlime = false;
  bool goblinRescued = false, wizardRescued = false, mechanicRescued = false;
  bool goblinArmy = false, frostLegion = false, pirates = false;
  int32_t altars = 0;
  bool hardmode = false, rain = false;
  bool anglerRescued = false, stylistRescued = false, taxRescued = false, golferRescued = false;
  bool fishron = false, martians = false, cultist = false, moonLord = false;
  bool pumpking = false, mourningWood = false, iceQueen = false, santa = false, everscream = false;
  bool solar = false, vortex = false, nebula = false, stardust = false;
  bool sandstorm = false, tavernRescued = false, ooa1 = false, ooa2 = false, ooa3 = false;
  // Stay empty when the format has no such field, which is different from false: an empty one
  // isn't counted among the bosses at all.
  std::optional<bool> empress, queenSlime, deerclops;
};

// The name must also be in describeWorld's list, or the seed is read and then left out of the
// result.
void readSeed(ByteReader& r, HeaderRead& h, const char* name) { h.seeds[name] = r.boolean(); }

// The game mode and the special seeds of the world's creation.
void readCreation(ByteReader& r, int v, HeaderRead& h) {
  h.mode = r.i32();
  if (v >= 222) readSeed(r, h, "drunk");
  if (v >= 227) readSeed(r, h, "forTheWorthy");
  if (v >= 238) readSeed(r, h, "tenthAnniversary");
  if (v >= 239) readSeed(r, h, "theConstant");
  if (v >= 241) readSeed(r, h, "notTheBees");
  if (v >= 249) readSeed(r, h, "dontDigUp");
  if (v >= 266) readSeed(r, h, "noTraps");
  if (v >= 267) {
    readSeed(r, h, "zenith");
  } else if (v >= 249) {
    // Versions 249 to 266 don't store this flag, so it is derived from the two seeds read above.
    // Older ones get no entry.
    h.seeds["zenith"] = h.seeds["drunk"] && h.seeds["dontDigUp"];
  }
  if (v >= 302) readSeed(r, h, "skyblock");
}

// The world's shape (spawn, surface, rock layer, dungeon), its time and the
// evil it has.
void readLayout(ByteReader& r, int v, HeaderRead& h) {
  r.skip(8);
  if (v >= 284) r.skip(8);
  r.u8();
  // Five blocks, 68 bytes in all.
  for (size_t n : {12, 16, 12, 16, 12}) r.skip(n);
  h.layout.SpawnX = r.i32();
  h.layout.SpawnY = r.i32();
  h.layout.Surface = r.f64();
  h.layout.Rock = r.f64();
  // Kept raw, because it becomes a clock time only together with the day flag that follows it.
  h.timeValue = r.f64();
  h.day = r.boolean();
  h.moon = r.i32();
  h.bloodMoon = r.boolean();
  h.eclipse = r.boolean();
  h.layout.DungeonX = r.i32();
  h.layout.DungeonY = r.i32();
  h.crimson = r.boolean();
}

// The pre-hardmode bosses and events, the first rescues, hardmode and the
// weather, up to the kill counts.
void readProgress(ByteReader& r, int v, HeaderRead& h) {
  // The comma operator evaluates from left to right, so several reads on one line still follow the
  // file's order. As arguments of one function call they would have no such guarantee.
  h.eye = r.boolean(), h.evil = r.boolean(), h.skeletron = r.boolean(), h.queenBee = r.boolean();
  h.destroyer = r.boolean(), h.twins = r.boolean(), h.prime = r.boolean();
  r.boolean();
  h.plantera = r.boolean(), h.golem = r.boolean(), h.kingSlime = r.boolean();
  h.goblinRescued = r.boolean(), h.wizardRescued = r.boolean(), h.mechanicRescued = r.boolean();
  h.goblinArmy = r.boolean();
  r.boolean();
  h.frostLegion = r.boolean(), h.pirates = r.boolean();
  r.boolean();
  r.boolean();
  r.u8();
  h.altars = r.i32();
  h.hardmode = r.boolean();
  // Present from version 257 on; older files go straight to the next field.
  if (v >= 257) r.boolean();
  r.skip(12);
  r.skip(8);
  r.skip(8);
  r.u8();
  h.rain = r.boolean();
  r.i32();
  r.i32();
  r.skip(12);
  r.skip(8);
  r.i32();
  r.i16();
  r.i32();
  int32_t names = r.i32();
  // A list of strings without a fixed limit. The failed() test ends the loop when the data runs
  // out, however large the count, and a negative count gives no rounds.
  for (int32_t i = 0; i < names && !r.failed(); i++) r.str();
  h.anglerRescued = r.boolean();
  r.i32();
  h.stylistRescued = r.boolean(), h.taxRescued = r.boolean(), h.golferRescued = r.boolean();
  r.i32();
  r.i32();
  // A negative count is recorded as an error and clamped to 0 for the skip, so it can't wrap to a
  // huge size. The values themselves take 4 bytes each and aren't kept.
  int16_t kills = r.i16();
  if (kills < 0) r.setError("bad count");
  r.skip(4 * static_cast<size_t>(std::max<int16_t>(kills, 0)));
  // A second counted list follows in newer formats, with 2 bytes per entry instead of 4.
  if (v >= 289) {
    int16_t n = r.i16();
    if (n < 0) r.setError("bad count");
    r.skip(2 * static_cast<size_t>(std::max<int16_t>(n, 0)));
  }
}

// The hardmode bosses and events, the Old One's Army and the later bosses.
// False when a counted list can't be read.
bool readLaterBosses(ByteReader& r, int v, HeaderRead& h) {
  r.boolean();
  h.fishron = r.boolean(), h.martians = r.boolean(), h.cultist = r.boolean(), h.moonLord = r.boolean();
  h.pumpking = r.boolean(), h.mourningWood = r.boolean(), h.iceQueen = r.boolean(), h.santa = r.boolean();
  h.everscream = r.boolean();
  h.solar = r.boolean(), h.vortex = r.boolean(), h.nebula = r.boolean(), h.stardust = r.boolean();
  r.skip(4);
  r.boolean();
  r.boolean();
  r.boolean();
  r.i32();
  // The count is read as an argument, so the reader already stands behind it when skipCounted
  // starts skipping.
  if (!skipCounted(r, r.i32(), 4)) return false;
  h.sandstorm = r.boolean();
  r.i32();
  r.i32();
  r.i32();
  h.tavernRescued = r.boolean();
  h.ooa1 = r.boolean(), h.ooa2 = r.boolean(), h.ooa3 = r.boolean();
  r.u8();
  r.u8();
  r.skip(3);
  r.boolean();
  r.i32();
  r.skip(3);
  if (!skipCounted(r, r.i32(), 4)) return false;
  r.boolean();
  r.boolean();
  r.skip(16);
  r.skip(3);
  // Below 223 the two stay empty, and deerclops does so below 240: a version 238 world knows the
  // first two but not the third.
  if (v >= 223) {
    h.empress = r.boolean();
    h.queenSlime = r.boolean();
  }
  if (v >= 240) h.deerclops = r.boolean();
  return true;
}

// What newer formats added: flags skipped, the later seeds, and the trailing
// data of the newest ones.
void readNewerFlags(ByteReader& r, int v, HeaderRead& h) {
  auto skipBools = [&](int n) {
    for (int i = 0; i < n; i++) r.boolean();
  };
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
  if (v >= 288) readSeed(r, h, "vampire");
  if (v >= 296) readSeed(r, h, "infected");
  // These tests follow the order of the file, not of the version numbers: the flag from 296 comes
  // before the two integers from 291. Sorting them by version would misread newer worlds.
  if (v >= 291) {
    r.i32();
    r.i32();
  }
  if (v >= 297) {
    readSeed(r, h, "teamSpawns");
    // One byte gives the number of entries and each takes 4 bytes, so the skip is at most 1020.
    r.skip(4 * static_cast<size_t>(r.u8()));
  }
  if (v >= 304) readSeed(r, h, "dualDungeons");
  if (v >= 323) {
    readSeed(r, h, "moreLightning");
    readSeed(r, h, "noLightning");
  }
  // Versions 299 to 312 alone have this integer; from 313 on it is gone.
  if (v >= 299 && v <= 312) r.i32();
  if (v >= 299) {
    // The block gives its own length. With a length of 500 and 20 bytes left, the error is set and
    // the skip is cut to 20, so it never asks for more than there is.
    uint64_t n = r.length();
    if (n > r.remaining()) r.setError("unexpected EOF");
    r.skip(static_cast<size_t>(std::min<uint64_t>(n, r.remaining())));
  }
}

// The world as Tamsell describes it, from what its header says.
void describeWorld(const HeaderRead& h, TerrariaWorld& w) {
  switch (h.mode) {
    case 0: w.Mode = "classic"; break;
    case 1: w.Mode = "expert"; break;
    case 2: w.Mode = "master"; break;
    case 3: w.Mode = "journey"; break;
    // An unknown mode leaves Mode as it was, and the rest of the world is still described.
    default: break;
  }
  w.Evil = h.crimson ? "crimson" : "corruption";
  // Walks a fixed list instead of the map, so the seeds come out in this order and not
  // alphabetically. Seeds that are missing or off are passed over.
  for (const char* name : {"drunk", "forTheWorthy", "tenthAnniversary", "theConstant", "notTheBees", "dontDigUp",
                           "noTraps", "zenith", "skyblock", "vampire", "infected", "teamSpawns", "dualDungeons",
                           "moreLightning", "noLightning"}) {
    auto it = h.seeds.find(name);
    if (it != h.seeds.end() && it->second) w.SpecialSeeds.push_back(name);
  }
  w.Hardmode = h.hardmode;
  w.AltarsSmashed = h.altars;
  w.Layout = h.layout;
  TerrariaTime t;
  t.Clock = terrariaClock(h.day, h.timeValue);
  t.Day = h.day;
  // The range test guards the table index; another value leaves the phase unset.
  if (h.moon >= 0 && h.moon < 8) t.MoonPhase = kMoonPhases[h.moon];
  t.BloodMoon = h.bloodMoon;
  t.Eclipse = h.eclipse;
  w.Time = t;
  w.Weather = TerrariaWeather{h.rain, h.sandstorm};

  // Lists every boss but counts just those the format has a flag for. For a version 238 world all
  // 17 are listed, while 16 count towards the total, because deerclops is empty.
  auto boss = [&](const char* key, std::optional<bool> downed) {
    w.Bosses.push_back({key, downed});
    if (downed) {
      w.BossesTotal++;
      if (*downed) w.BossesDowned++;
    }
  };
  boss("kingSlime", h.kingSlime);
  boss("eyeOfCthulhu", h.eye);
  boss("evilBoss", h.evil);
  boss("queenBee", h.queenBee);
  boss("skeletron", h.skeletron);
  boss("deerclops", h.deerclops);
  // No flag of its own is read for this boss; hardmode decides it.
  boss("wallOfFlesh", h.hardmode);
  boss("queenSlime", h.queenSlime);
  boss("destroyer", h.destroyer);
  boss("twins", h.twins);
  boss("skeletronPrime", h.prime);
  boss("plantera", h.plantera);
  boss("golem", h.golem);
  boss("dukeFishron", h.fishron);
  boss("empressOfLight", h.empress);
  boss("lunaticCultist", h.cultist);
  boss("moonLord", h.moonLord);

  // Events take one of several shapes: a plain downed flag, a tier, a list of bosses or a flag for
  // each part. Each event below fills in one of them, and toJson writes the ones it finds.
  auto downed = [](const char* key, bool d) {
    TerrariaEvent e;
    e.Key = key;
    e.Downed = d;
    return e;
  };
  w.Events.push_back(downed("goblinArmy", h.goblinArmy));
  w.Events.push_back(downed("frostLegion", h.frostLegion));
  w.Events.push_back(downed("pirates", h.pirates));
  w.Events.push_back(downed("martians", h.martians));
  TerrariaEvent ooa;
  ooa.Key = "oldOnesArmy";
  // Tested from the top, so the highest tier beaten wins: with the first two flags set the result
  // is 2, with none it is 0.
  ooa.Tier = h.ooa3 ? 3 : h.ooa2 ? 2 : h.ooa1 ? 1 : 0;
  w.Events.push_back(ooa);
  TerrariaEvent pumpkin;
  pumpkin.Key = "pumpkinMoon";
  pumpkin.Bosses = std::vector<TerrariaFlag>{{"mourningWood", h.mourningWood}, {"pumpking", h.pumpking}};
  w.Events.push_back(pumpkin);
  TerrariaEvent frost;
  frost.Key = "frostMoon";
  frost.Bosses =
      std::vector<TerrariaFlag>{{"everscream", h.everscream}, {"santaNK1", h.santa}, {"iceQueen", h.iceQueen}};
  w.Events.push_back(frost);
  TerrariaEvent pillars;
  pillars.Key = "pillars";
  pillars.DownedEach = std::vector<TerrariaFlag>{
      {"solar", h.solar}, {"vortex", h.vortex}, {"nebula", h.nebula}, {"stardust", h.stardust}};
  w.Events.push_back(pillars);

  std::pair<const char*, bool> rescued[] = {{"goblinTinkerer", h.goblinRescued}, {"wizard", h.wizardRescued},
                                            {"mechanic", h.mechanicRescued},    {"angler", h.anglerRescued},
                                            {"stylist", h.stylistRescued},      {"taxCollector", h.taxRescued},
                                            {"golfer", h.golferRescued},        {"tavernkeep", h.tavernRescued}};
  for (const auto& [name, on] : rescued) {
    if (on) w.Rescued.push_back(name);
  }
}

// The rest of the world header after the basic fields, read in the order the
// format lays it out, then described. Returns false when it cannot be read
// exactly.
bool parseRest(ByteReader& r, int v, TerrariaWorld& w) {
  HeaderRead h;
  readCreation(r, v, h);
  readLayout(r, v, h);
  readProgress(r, v, h);
  if (!readLaterBosses(r, v, h)) return false;
  readNewerFlags(r, v, h);
  if (r.failed()) return false;
  describeWorld(h, w);
  return true;
}

}  // namespace

// Views the static table, so the span stays valid for as long as the program runs.
std::span<const TerrariaRelease> terrariaReleases() { return kReleases; }

// Returns a pointer into the static table, which the caller must not free, or null for a version
// not listed.
const TerrariaRelease* terrariaRelease(int save) {
  for (const auto& r : kReleases) {
    if (r.save == save) return &r;
  }
  return nullptr;
}

// t counts seconds from the start of the day at 4:30 (minute 270) or of the night at 19:30 (minute
// 1170). Day with 27000 gives 450 + 270 = 720, or "12:00"; night with 16200 gives 270 + 1170 =
// 1440, which wraps to "00:00".
std::string terrariaClock(bool day, double t) {
  // NaN is tested by name because it passes both comparisons, and converting it to int would be
  // undefined. Values out of range give an empty string.
  if (std::isnan(t) || t < 0 || t > 100000) return "";
  int minutes = (static_cast<int>(t / 60) + (day ? 270 : 1170)) % 1440;
  return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
}

// .NET stores the first three groups with the low byte first and the last eight bytes in order.
// The bytes 00 to 0f come out as 03020100-0504-0706-0809-0a0b0c0d0e0f. Any length but 16 gives an
// empty string.
std::string dotnetGUID(std::string_view b) {
  if (b.size() != 16) return "";
  // Goes through uint8_t first: where char is signed, a byte such as 0xff would otherwise spread
  // its sign over all 32 bits.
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

// Has three outcomes: no world and false when the basic fields are unusable, a Partial world and
// false when just those could be read, and the full world with true. The second value therefore
// tells whether the details are there.
std::pair<std::optional<TerrariaWorld>, bool> parseTerrariaFlags(std::string_view section, int version) {
  ByteReader r(section);
  TerrariaWorld w;
  w.WorldName = r.str();
  w.Save.Seed = r.str();
  r.skip(8);
  w.Save.GUID = dotnetGUID(r.bytes(16));
  w.Save.WorldID = r.i32();
  r.skip(16);
  // The height comes before the width in the file.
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
  // GameVersion stays unset for a version the table lacks, which toJson writes as null.
  if (const TerrariaRelease* rel = terrariaRelease(version)) w.Save.GameVersion = rel->name;

  if (version <= kNewestFormat) {
    // The details go into a copy, so a failed attempt can fall back to w with its basic fields.
    TerrariaWorld full = w;
    // Bytes left over count as failure too: they show that the fields didn't line up with this
    // version's layout, so the values can't be relied on.
    if (parseRest(r, version, full) && !r.failed() && r.atEnd()) return {std::move(full), true};
  }
  w.Partial = true;
  return {std::move(w), false};
}

// Returns a town when both of its lists end properly, and nothing otherwise, never a shortened
// town. Each record is preceded by a true flag, and a false one closes the list.
std::optional<TerrariaTown> parseTerrariaNPCs(std::string_view section, int version) {
  ByteReader r(section);
  // From version 268 a counted list of 4-byte values comes before the NPCs.
  if (version >= 268) {
    if (!skipCounted(r, r.i32(), 4)) return std::nullopt;
  }
  TerrariaTown town;
  while (r.boolean()) {
    TerrariaNPC npc;
    npc.ID = r.i32();
    npc.Name = r.str();
    r.skip(8);
    npc.Homeless = r.boolean();
    r.skip(8);
    // The lowest bit of this byte tells whether an integer follows.
    if (r.u8() & 1) r.i32();
    if (version >= 315) r.boolean();
    // Tested for each record before it is stored, so a record cut off by the section's end isn't
    // added.
    if (r.failed()) return std::nullopt;
    if (town.NPCs.size() >= kMaxNPCs) return std::nullopt;
    if (npc.ID != kOldMan) town.NPCs.push_back(std::move(npc));
  }
  while (r.boolean()) r.skip(12);
  // Both lists have been read by now, and nothing may remain in the section.
  if (r.failed() || !r.atEnd()) return std::nullopt;
  town.Count = static_cast<int>(town.NPCs.size());
  return town;
}

// Sets an error and no world when the file can't be used, but both when just the footer is wrong,
// so a caller has to look at the error even if it gets a world. in must stay readable for the
// calls made here; the result keeps copies and offsets.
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
  // Tested before the version, so that a file of another kind is called no world instead of a
  // world too old.
  if (r.failed() || magic != "relogic" || kind != 2) return notWorld();
  if (version <= 224) {
    out.error = Error(kTerrariaTooOld);
    return out;
  }
  int16_t count = r.i16();
  // At least ten sections, since offsets up to index 5 and the last one are used below without
  // further checks.
  if (r.failed() || count < 10 || count > 64) return notWorld();
  std::vector<int64_t> offsets;
  for (int i = 0; i < count; i++) {
    int64_t off = r.i32();
    // Each offset must lie above the one before and none past the end of the file. This makes the
    // section lengths computed below positive.
    if (r.failed() || off > size || (!offsets.empty() && off <= offsets.back())) return notWorld();
    offsets.push_back(off);
  }
  int16_t frames = r.i16();
  if (frames < 0) return notWorld();
  // One bit per tile type, rounded up to whole bytes: 693 types take (693 + 7) / 8 = 87 bytes.
  std::string_view framed = r.bytes((static_cast<size_t>(frames) + 7) / 8);
  // The opening fields must end exactly where the first section starts; a gap or an overlap means
  // that the counts or offsets are wrong.
  if (r.failed() || static_cast<int64_t>(r.pos()) != offsets[0]) return notWorld();
  out.sections = offsets;
  out.tileTypes = frames;
  // Copied, because the view points into head, which ends with this function.
  out.framed = std::string(framed);

  // A range inside the first block is taken from it rather than read again.
  auto range = [&](int64_t offset, int64_t n) -> Result<std::string> {
    // The whole range must fit: one that starts in the first block but runs past its end is read
    // afresh.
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
  // Covers newer versions as well as a known version whose header didn't parse exactly. Neither is
  // an error, and reading goes on.
  if (!complete) {
    logf("terraria: {:?} (save version {}): details need a Tamsell update", world->WorldName, version);
  }
  world->Save.Revision = revision;

  // Left out for a partial world. A town that can't be parsed stays empty without an error,
  // whereas a failed read ends the function.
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
  // The footer repeats the world's name and ID and must end on the last byte of the file. A save
  // cut short, or one with data after it, fails one of these tests.
  bool footerOK = !f.failed() && marker && name == world->WorldName && id == world->Save.WorldID &&
                   static_cast<int64_t>(offsets.back() + f.pos()) == size;
  if (!footerOK) out.error = Error(kTerrariaFooter);
  // Set even when the footer is wrong, so the caller still learns which world it is.
  out.world = std::move(world);
  return out;
}

namespace {

// One key per flag, so the names in a list have to differ or the last one wins.
Json flagsJson(const std::vector<TerrariaFlag>& flags) {
  Json j = Json::object();
  for (const auto& f : flags) j[f.name] = f.on;
  return j;
}

}  // namespace

// Optional parts without a value are left out, so a reader of the JSON must take a missing key as
// unknown and not as false.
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
      // A boss the format has no flag for is listed by its key alone.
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
      // The same key holds either one boolean or an object with a flag for each part, depending on
      // the event.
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
  // Written as null when unknown, unlike the optional fields above, so the key is present in every
  // world.
  save["gameVersion"] = w.Save.GameVersion ? Json(*w.Save.GameVersion) : Json(nullptr);
  save["seed"] = w.Save.Seed;
  save["revision"] = w.Save.Revision;
  j["save"] = save;
  return j;
}

}  // namespace tamsell::games
