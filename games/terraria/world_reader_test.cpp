/*
 * Checks the Terraria world reader against real saved worlds and against worlds that testbuild
 * assembles from a WorldSpec. A typical test changes a spec or a few bytes of a built file, passes
 * the bytes through readBytes, and compares the record, its JSON or the error text. Byte positions
 * used for patching follow the file header: save format at 0, magic at 4, file type at 11,
 * revision at 12, section count at 24, and the table of 4-byte section offsets from 26. The
 * section parsers, the clock and GUID helpers and ByteReader are also called directly. The last
 * test reads from disk through CountingAccess, which records how much is read and where.
 */
#include "games/terraria/world_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/random.h"
#include "games/terraria/binreader.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"

namespace tamsell::games {
namespace {

namespace fs = std::filesystem;
using testbuild::WorldSpec;

// The reader is a named variable because readTerrariaWorld takes it by non-const reference. The
// result owns its strings and vectors, so it can be used after the reader is gone.
TerrariaWorldRead readBytes(const std::string& bytes) {
  MemoryAccess in(bytes);
  return readTerrariaWorld(in, static_cast<int64_t>(bytes.size()));
}

// An absent error becomes the empty string, so comparing with an expected text also fails when
// there was no error at all.
std::string errorOf(const TerrariaWorldRead& r) { return r.error ? r.error->message : ""; }

// Reads a little-endian 32-bit value without a bounds check of its own, so at + 3 must lie inside
// b. The bytes 68 10 00 00 give 0x1068 = 4200.
int32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because char may be signed: a byte 0xff would otherwise widen
  // to 0xffffffff and set the bits of the higher bytes too.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

TEST(TerrariaWorldFixtures, RealWorldsOfOneFourZeroThree) {
  struct Case {
    const char* file;
    const char* name;
    const char* mode;
  } cases[] = {
      {"SM_Classic", "SM_Classic", "classic"},
      {"SM_Expert", "SM_Expert", "expert"},
      {"SM_Master", "SM_Master", "master"},
      {"SM_Journey", "SM_Journey", "journey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = testdata::gunzipped(std::string("tedit-1.4.0.3/") + c.file + ".wld.gz");
    // An ASSERT leaves the whole test function, so a fixture that is missing or too short stops
    // here instead of failing in le32 or the field checks.
    ASSERT_GT(bytes.size(), 1000000u);
    TerrariaWorldRead r = readBytes(bytes);
    ASSERT_TRUE(r.ok()) << errorOf(r);
    const TerrariaWorld& w = *r.world;
    EXPECT_FALSE(w.Partial);
    EXPECT_EQ(w.WorldName, c.name);
    EXPECT_EQ(w.Mode, c.mode);
    EXPECT_EQ(w.Size, "small");
    EXPECT_EQ(w.TilesW, 4200);
    EXPECT_EQ(w.TilesH, 1200);
    EXPECT_EQ(w.Save.SaveVersion, 227);
    EXPECT_EQ(w.Save.GameVersion, "1.4.0.3");
    // 32 hex digits and 4 hyphens.
    EXPECT_EQ(w.Save.GUID.size(), 36u);
    // The revision follows the 4-byte save format, the 7-byte magic and the file type byte: 4 + 7
    // + 1 = 12.
    EXPECT_EQ(w.Save.Revision, static_cast<uint32_t>(le32(bytes, 12)));
    EXPECT_EQ(w.BossesTotal, 16);  // no Deerclops flag before format 240
    ASSERT_TRUE(w.Town.has_value());
    // 37 is the Old Man's ID, which the reader leaves out of the town.
    for (const auto& npc : w.Town->NPCs) EXPECT_NE(npc.ID, 37);
    EXPECT_EQ(toJson(w)["save"]["gameVersion"], "1.4.0.3");
  }
}

TEST(TerrariaWorldFixtures, OneThreeWorldIsTooOldButItsHeaderSectionReads) {
  std::string bytes = testdata::gunzipped("terraria-world-parser/194-t3.wld.gz");
  ASSERT_FALSE(bytes.empty());
  TerrariaWorldRead r = readBytes(bytes);
  EXPECT_FALSE(r.world);
  EXPECT_EQ(errorOf(r), kTerrariaTooOld);
  // The identity fields are laid out as in later formats; the rest is not.
  int32_t first = le32(bytes, 26), second = le32(bytes, 30);
  // Calls the section parser directly, since readTerrariaWorld refuses format 194 before it gets
  // this far. The header section runs from the first table entry up to the second.
  auto [w, complete] = parseTerrariaFlags(std::string_view(bytes).substr(first, second - first), 194);
  ASSERT_TRUE(w);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(w->Partial);
  EXPECT_EQ(w->WorldName, "jhv");
  EXPECT_EQ(w->Size, "small");
  EXPECT_EQ(w->Save.GameVersion, std::nullopt);
}

TEST(TerrariaWorldFixtures, CutFilesFailCleanly) {
  std::string bytes = testdata::gunzipped("tedit-1.4.0.3/SM_Classic.wld.gz");
  ASSERT_FALSE(bytes.empty());
  int32_t headerAt = le32(bytes, 26);
  // Length 10 ends inside the magic (bytes 4 to 10). Length 40 ends inside the fourth table entry,
  // which takes bytes 38 to 41. The third case has a whole table whose offsets now point past the
  // end of the data. The last loses one byte of the footer's world ID, after the header section
  // has been read, so the world is still returned with the error.
  struct Case {
    const char* where;
    size_t length;
    const char* error;
    bool world;
  } cases[] = {
      {"in the file header", 10, kNotTerrariaWorld, false},
      {"in the section table", 40, kNotTerrariaWorld, false},
      {"inside the header section", static_cast<size_t>(headerAt) + 20, kNotTerrariaWorld, false},
      {"one byte short of the footer", bytes.size() - 1, kTerrariaFooter, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TerrariaWorldRead r = readBytes(bytes.substr(0, c.length));
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_EQ(r.world.has_value(), c.world);
    if (c.world) {
      EXPECT_EQ(r.world->WorldName, "SM_Classic");
    }
  }
}

TEST(TerrariaWorldReader, HeaderAndSectionTableChecks) {
  std::string good = testbuild::buildWorld(WorldSpec{});
  ASSERT_TRUE(readBytes(good).ok()) << errorOf(readBytes(good));
  // Works on a copy of the good file and overwrites as many bytes as it is given, so nothing after
  // the patch moves and the other cases are unaffected.
  auto patched = [&](size_t at, std::string bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  auto i32 = [](int32_t v) {
    testbuild::Writer w;
    w.i32(v);
    return w.b;
  };
  auto i16 = [](int16_t v) {
    testbuild::Writer w;
    w.i16(v);
    return w.b;
  };
  // The first section has to start right where the table ends, so moving this offset by a single
  // byte must be refused.
  int32_t firstOffset = le32(good, 26);
  // The built file has 11 sections, so its last offset is at 26 + 4 * 10 = 66. The "equal offsets"
  // case copies the second entry over the third, which breaks the rule that offsets increase.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"magic", patched(4, "relogik"), kNotTerrariaWorld},
      {"file type", patched(11, "\x03"), kNotTerrariaWorld},
      {"format 224", patched(0, i32(224)), kTerrariaTooOld},
      {"9 sections", patched(24, i16(9)), kNotTerrariaWorld},
      {"65 sections", patched(24, i16(65)), kNotTerrariaWorld},
      {"offset beyond the file", patched(26 + 4 * 10, i32(static_cast<int32_t>(good.size()) + 1)), kNotTerrariaWorld},
      {"equal offsets", patched(26 + 4 * 2, i32(le32(good, 26 + 4))), kNotTerrariaWorld},
      {"first offset not after the table", patched(26, i32(firstOffset + 1)), kNotTerrariaWorld},
      {"shorter than the last offset", good.substr(0, le32(good, 26 + 40) - 1), kNotTerrariaWorld},
      {"empty", "", kNotTerrariaWorld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerrariaWorldRead r = readBytes(c.bytes);
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_FALSE(r.world);
  }
  // 225 is the lowest format accepted, the other side of the 224 case above.
  WorldSpec oldest;
  oldest.version = 225;
  EXPECT_TRUE(readBytes(testbuild::buildWorld(oldest)).ok());
}

TEST(TerrariaWorldReader, FooterMustRepeatTheHeaderAndEndTheFile) {
  WorldSpec name, id, after, missing;
  name.footerName = "Other World";
  after.afterFooter = "x";
  missing.footer = false;
  std::string idBytes = testbuild::buildWorld(id);
  // The ID is little-endian, so its last byte is the highest one: flipping bit 0 turns 123456 into
  // 123456 + 16777216 = 16900672.
  idBytes[idBytes.size() - 1] ^= 1;  // last byte of the footer's world ID
  for (const std::string& bytes : {testbuild::buildWorld(name), idBytes, testbuild::buildWorld(after),
                                   testbuild::buildWorld(missing)}) {
    TerrariaWorldRead r = readBytes(bytes);
    EXPECT_EQ(errorOf(r), kTerrariaFooter);
    // A failed footer doesn't discard what was read before it: the name, the mode and the town are
    // all still there.
    ASSERT_TRUE(r.world);
    EXPECT_EQ(r.world->WorldName, "Test World");
    EXPECT_EQ(r.world->Mode, "expert");
    EXPECT_TRUE(r.world->Town);
  }
}

TEST(TerrariaWorldReader, SizesFromWidth) {
  // The name needs an exact width: 4201 is "custom", not rounded to "small".
  std::pair<int32_t, const char*> cases[] = {
      {4200, "small"}, {4201, "custom"}, {6400, "medium"}, {8400, "large"}, {100, "custom"}};
  for (auto [width, size] : cases) {
    WorldSpec s;
    s.width = width;
    TerrariaWorldRead r = readBytes(testbuild::buildWorld(s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.world->Size, size) << width;
    EXPECT_EQ(r.world->TilesW, width);
  }
  // A zero dimension makes the file invalid; it doesn't count as a custom size.
  WorldSpec zero;
  zero.height = 0;
  EXPECT_EQ(errorOf(readBytes(testbuild::buildWorld(zero))), kNotTerrariaWorld);
}

TEST(TerrariaWorldReader, UnknownFormatOrInexactHeaderGivesPartialWorld) {
  // Two ways to the same result: 327 is one past the newest known format, and the extra byte
  // leaves a known format's header section not fully consumed. In both cases the later fields
  // can't be relied on, so just the identity and size are kept.
  WorldSpec newer, extra;
  newer.version = 327;
  extra.headerExtra = "\x01";
  for (const WorldSpec& s : {newer, extra}) {
    TerrariaWorldRead r = readBytes(testbuild::buildWorld(s));
    ASSERT_TRUE(r.ok()) << errorOf(r);
    const TerrariaWorld& w = *r.world;
    EXPECT_TRUE(w.Partial);
    EXPECT_EQ(w.WorldName, "Test World");
    EXPECT_EQ(w.Save.GUID, "00112233-4455-6677-8899-aabbccddeeff");
    Json j = toJson(w);
    // Fields that weren't read are left out of the JSON, so a default such as false can't be
    // mistaken for a value from the file.
    for (const char* key : {"mode", "time", "town", "hardmode", "bosses", "events", "evil"}) {
      EXPECT_FALSE(j.contains(key)) << key;
    }
  }
  EXPECT_TRUE(toJson(*readBytes(testbuild::buildWorld(newer)).world)["save"]["gameVersion"].is_null());
}

// In format 260 drunk and dontDigUp together imply zenith. In 267 zenith has a flag of its own, so
// the same pair no longer adds it. The 326 case shows that the result has a fixed order:
// noLightning is switched on first but listed last.
TEST(TerrariaWorldReader, SpecialSeedsByFormat) {
  struct Case {
    int version;
    std::vector<std::string> on;
    std::vector<std::string> want;
  } cases[] = {
      {260, {"drunk", "dontDigUp"}, {"drunk", "dontDigUp", "zenith"}},
      {260, {"drunk"}, {"drunk"}},
      {267, {"drunk", "dontDigUp"}, {"drunk", "dontDigUp"}},
      {267, {"zenith"}, {"zenith"}},
      {248, {"drunk", "dontDigUp"}, {"drunk"}},  // no dontDigUp flag yet
      {326, {"noLightning", "skyblock", "vampire", "teamSpawns", "dualDungeons"},
       {"skyblock", "vampire", "teamSpawns", "dualDungeons", "noLightning"}},
  };
  for (const auto& c : cases) {
    WorldSpec s;
    s.version = c.version;
    for (const auto& f : c.on) s.on[f] = true;
    TerrariaWorldRead r = readBytes(testbuild::buildWorld(s));
    ASSERT_TRUE(r.ok()) << c.version;
    EXPECT_FALSE(r.world->Partial) << c.version;
    EXPECT_EQ(r.world->SpecialSeeds, c.want) << c.version;
  }
}

// A field read in the wrong format shifts everything after it, and the header then doesn't end
// exactly at the section's end. Partial being false for each format from 225 to 326 therefore
// checks the layout as well as the outcome.
TEST(TerrariaWorldReader, EveryKnownFormatReadsCompletely) {
  for (int v = 225; v <= 326; v++) {
    WorldSpec s;
    s.version = v;
    TerrariaWorldRead r = readBytes(testbuild::buildWorld(s));
    ASSERT_TRUE(r.ok()) << v << ": " << errorOf(r);
    EXPECT_FALSE(r.world->Partial) << v;
    ASSERT_TRUE(r.world->Town) << v;
    EXPECT_EQ(r.world->Town->Count, 2) << v;
  }
}

TEST(TerrariaWorldReader, RecordFromHeaderFlags) {
  WorldSpec s;
  s.mode = 2;
  // Seconds since night began at 19:30, so 3600 gives the 20:30 expected below.
  s.time = 3600;
  s.day = false;
  s.moon = 4;
  s.altars = 6;
  for (const char* f : {"crimson", "hardmode", "eye", "kingSlime", "deerclops", "goblin", "tavern", "angler", "ooa2",
                        "pumpking", "santa", "vortex", "rain", "sandstorm", "bloodMoon", "pirates"}) {
    s.on[f] = true;
  }
  TerrariaWorldRead r = readBytes(testbuild::buildWorld(s));
  ASSERT_TRUE(r.ok()) << errorOf(r);
  Json j = toJson(*r.world);
  // The four bosses downed are King Slime, the Eye, Deerclops and the Wall of Flesh. The last has
  // no flag in the list above: it follows from hardmode. "goblin" is the rescued tinkerer, not the
  // army, so goblinArmy stays false.
  Json want = Json::parse(R"({
    "v": 1, "game": "terraria", "worldName": "Test World", "size": "small", "tiles": {"w": 4200, "h": 1200},
    "mode": "master", "evil": "crimson", "hardmode": true,
    "time": {"clock": "20:30", "day": false, "moonPhase": "New Moon", "bloodMoon": true, "eclipse": false},
    "weather": {"rain": true, "sandstorm": true},
    "bosses": [{"key": "kingSlime", "downed": true}, {"key": "eyeOfCthulhu", "downed": true},
      {"key": "evilBoss", "downed": false}, {"key": "queenBee", "downed": false},
      {"key": "skeletron", "downed": false}, {"key": "deerclops", "downed": true},
      {"key": "wallOfFlesh", "downed": true}, {"key": "queenSlime", "downed": false},
      {"key": "destroyer", "downed": false}, {"key": "twins", "downed": false},
      {"key": "skeletronPrime", "downed": false}, {"key": "plantera", "downed": false},
      {"key": "golem", "downed": false}, {"key": "dukeFishron", "downed": false},
      {"key": "empressOfLight", "downed": false}, {"key": "lunaticCultist", "downed": false},
      {"key": "moonLord", "downed": false}],
    "bossesDowned": 4, "bossesTotal": 17,
    "events": [{"key": "goblinArmy", "downed": false}, {"key": "frostLegion", "downed": false},
      {"key": "pirates", "downed": true}, {"key": "martians", "downed": false},
      {"key": "oldOnesArmy", "tier": 2},
      {"key": "pumpkinMoon", "bosses": {"mourningWood": false, "pumpking": true}},
      {"key": "frostMoon", "bosses": {"everscream": false, "santaNK1": true, "iceQueen": false}},
      {"key": "pillars", "downed": {"solar": false, "vortex": true, "nebula": false, "stardust": false}}],
    "rescued": ["goblinTinkerer", "angler", "tavernkeep"],
    "altarsSmashed": 6,
    "town": {"count": 2, "npcs": [{"id": 22, "name": "Andrew", "homeless": false},
                                  {"id": 17, "name": "Bill", "homeless": true}]},
    "save": {"guid": "00112233-4455-6677-8899-aabbccddeeff", "worldId": 123456, "saveVersion": 279,
             "gameVersion": "1.4.4.9", "seed": "424242", "revision": 7}
  })");
  EXPECT_EQ(j, want) << j.dump(2);

  // Before format 240 Deerclops has no flag: listed without "downed".
  s.version = 225;
  r = readBytes(testbuild::buildWorld(s));
  ASSERT_TRUE(r.ok());
  // Deerclops keeps its row but leaves both counts: 17 rows, 16 in the total, and 3 downed instead
  // of 4, although the spec still switches it on.
  EXPECT_EQ(r.world->BossesTotal, 16);
  EXPECT_EQ(r.world->BossesDowned, 3);
  EXPECT_EQ(r.world->Bosses.size(), 17u);
  // This tests whether the optional holds a value, not the value itself; a stored false would fail
  // here.
  EXPECT_FALSE(r.world->Bosses[5].Downed);  // deerclops
}

TEST(TerrariaWorldReader, NPCSectionLimits) {
  WorldSpec many;
  many.npcs.clear();
  for (int i = 0; i < 201; i++) many.npcs.push_back({17, "N", false});
  // The builder writes the section for the spec's own format, so the version passed to the parser
  // has to match it: 279, the default.
  std::string section = testbuild::npcSection(many);
  EXPECT_FALSE(parseTerrariaNPCs(section, 279));
  many.npcs.pop_back();
  many.npcs.push_back({37, "Old Man", false});  // the 201st is skipped but still counts toward the limit
  EXPECT_FALSE(parseTerrariaNPCs(testbuild::npcSection(many), 279));
  many.npcs.pop_back();
  auto town = parseTerrariaNPCs(testbuild::npcSection(many), 279);
  ASSERT_TRUE(town);
  EXPECT_EQ(town->Count, 200);
  // The section must be consumed exactly, so one trailing byte refuses the whole town.
  EXPECT_FALSE(parseTerrariaNPCs(testbuild::npcSection(WorldSpec{}) + "x", 279));  // bytes left over
}

// Day counts seconds from 04:30 and night from 19:30. Night at 32400 is 9 hours on and wraps past
// midnight to 04:30. 100000, the highest value accepted, is 27:46:40 after 04:30, which is
// 32:16:40, or 08:16 once a day is taken off and the seconds dropped. NaN needs care because every
// ordered comparison with it is false.
TEST(TerrariaWorldReader, Clock) {
  struct Case {
    bool day;
    double t;
    const char* want;
  } cases[] = {
      {true, 0, "04:30"},       {false, 0, "19:30"}, {true, 54000, "19:30"}, {false, 32400, "04:30"},
      {true, -1, ""},           {true, 100001, ""},  {true, std::nan(""), ""}, {true, 100000, "08:16"},
  };
  for (const auto& c : cases) EXPECT_EQ(terrariaClock(c.day, c.t), c.want) << c.day << " " << c.t;
}

TEST(TerrariaWorldReader, GUIDText) {
  // The length is given because the fourth byte is zero and would end a C string. The first three
  // fields (4, 2 and 2 bytes) are stored little-endian and come out reversed; the last 8 bytes
  // keep their order.
  std::string b("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  EXPECT_EQ(dotnetGUID(b), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(dotnetGUID(b.substr(0, 15)), "");
}

TEST(TerrariaByteReader, StringsAndStickyErrors) {
  // The length prefix holds 7 bits per byte, lowest first, with the top bit meaning that more
  // follow: 80 02 is 0 + 2 * 128 = 256, the longest string allowed, and 81 02 is 257. Literals
  // such as "\x03" "abc" are split because a, b and c would otherwise be taken as further hex
  // digits.
  struct Case {
    std::string bytes;
    std::string want;
    const char* error;
  } cases[] = {
      {"\x03" "abc", "abc", ""},
      {std::string("\x80\x02", 2) + std::string(256, 'a'), std::string(256, 'a'), ""},
      {std::string("\x81\x02", 2) + std::string(257, 'a'), "", "string too long"},
      {"\xff\xff\xff\xff\xff\x01", "", "bad string length"},
      {"\x02\xc3\x28", "", "bad string"},
      {"\x02\xc3\xa9", "\xc3\xa9", ""},
      {"\x03" "ab", "", "unexpected EOF"},
      {"\xed\xa0\x80", "", "unexpected EOF"},  // the length byte 0xed wants more bytes
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    EXPECT_EQ(r.str(), c.want);
    EXPECT_EQ(r.error(), c.error);
  }
  // 02 is neither 0 nor 1. The four bytes after it would read as 5, so the 0 below and the
  // position staying at 1 show that the error stopped the second read.
  ByteReader r(std::string_view("\x02\x05\x00\x00\x00", 5));
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.error(), "bad bool");
  EXPECT_EQ(r.i32(), 0);  // nothing is read after the first error
  EXPECT_EQ(r.pos(), 1u);
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(validUTF8("\xc0\xaf"));      // overlong
}

// Counts the bytes read and remembers whether any read touched a range.
class CountingAccess : public RandomAccess {
 public:
  // The avoided range is half-open, from avoidFrom up to but not including avoidTo. The inner
  // reader is held by reference and must outlive this object.
  CountingAccess(RandomAccess& inner, int64_t avoidFrom, int64_t avoidTo)
      : inner_(inner), from_(avoidFrom), to_(avoidTo) {}
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override {
    auto got = inner_.readAt(offset, buf, n);
    if (got) {
      bytes += static_cast<int64_t>(*got);
      reads++;
      // Overlap is judged by the bytes returned, not the bytes asked for, and a read that ends
      // exactly at from_ doesn't count.
      if (offset < to_ && offset + static_cast<int64_t>(*got) > from_) touched = std::max(touched, offset);
    }
    return got;
  }
  int64_t bytes = 0;
  int reads = 0;
  // Starts at -1, which no real offset can equal, so a touch at offset 0 would still show.
  int64_t touched = -1;

 private:
  RandomAccess& inner_;
  int64_t from_, to_;
};

TEST(TerrariaWorldReader, ReadsLittleOfAHugeWorld) {
  constexpr int64_t KiB = 1024;
  // Identity only: a format this build doesn't know gives a partial world, so
  // only the first block and the footer are read.
  WorldSpec identity;
  identity.version = 327;
  // The whole record with the largest sections allowed: a header section of
  // nearly 1 MiB and an NPC section of nearly 64 KiB.
  WorldSpec largest;
  largest.version = 326;
  // Leaves 24 KiB below the 1 MiB limit for the other header fields.
  largest.blob = std::string(1000 * KiB, 'b');
  largest.npcs.clear();
  for (int i = 0; i < 200; i++) largest.npcs.push_back({17, std::string(250, 'n'), false});
  ASSERT_LT(testbuild::npcSection(largest).size(), 64 * KiB);
  ASSERT_LT(testbuild::headerSection(largest).size(), 1024 * KiB);
  // Each limit adds up the first 64 KiB block, any further sections that may need reading, and 1
  // KiB for the footer. The largest comes to 1153 KiB, against a tile section of 200 MiB.
  struct Case {
    const char* what;
    WorldSpec spec;
    int64_t limit;
  } cases[] = {
      {"identity", identity, 64 * KiB + 1 * KiB},
      {"typical", WorldSpec{}, 64 * KiB + static_cast<int64_t>(testbuild::npcSection(WorldSpec{}).size()) + 1 * KiB},
      {"largest sections", largest, 64 * KiB + 1024 * KiB + 64 * KiB + 1 * KiB},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spec.tileBytes = 200LL * 1024 * 1024;
    testbuild::WorldParts parts = testbuild::buildWorldParts(c.spec);
    fs::path path = fs::temp_directory_path() / ("tamsell-padded-" + randomID(6) + ".wld");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A sparse file: the tile section is a hole.
    ASSERT_EQ(::pwrite(fd, parts.head.data(), parts.head.size(), 0), static_cast<ssize_t>(parts.head.size()));
    // Writing the tail this far past the head leaves a gap that takes part in the file's size and
    // reads as zeros, without 200 MiB being written.
    int64_t tailAt = static_cast<int64_t>(parts.head.size()) + parts.tileBytes;
    ASSERT_EQ(::pwrite(fd, parts.tail.data(), parts.tail.size(), tailAt), static_cast<ssize_t>(parts.tail.size()));
    ::close(fd);
    int64_t size = tailAt + static_cast<int64_t>(parts.tail.size());
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(path)), size);

    // With a small head the first 64 KiB block runs on into the tile section, which is expected.
    // That is why the avoided range below starts at 64 KiB or the head's end, whichever is later.
    auto file = FileAccess::open(path);
    ASSERT_TRUE(file);
    // Past the first 64 KiB and the header section, nothing of the tile section may be read.
    CountingAccess counted(**file, std::max<int64_t>(64 * KiB, static_cast<int64_t>(parts.head.size())), tailAt);
    TerrariaWorldRead r = readTerrariaWorld(counted, size);
    // Removed before the checks, because a failed ASSERT returns at once and would leave the file
    // behind.
    fs::remove(path);
    ASSERT_TRUE(r.ok()) << errorOf(r);
    EXPECT_EQ(r.world->WorldName, "Test World");
    EXPECT_EQ(r.world->Partial, c.spec.version > 326);
    EXPECT_LE(counted.bytes, c.limit);
    EXPECT_EQ(counted.touched, -1) << "read inside the tile section at " << counted.touched;
  }
}

}  // namespace
}  // namespace tamsell::games
