/*
 * Tests the world readers on bytes made by the vtest encoders. A WorldSpec starts out as a valid
 * world; a test changes the fields it cares about, encodes it and compares the parsed values or
 * the error. The tests follow the data upwards: single values, metadata, world data, chunk list
 * and versions, then the details record, its label and its JSON form. Errors are compared by their
 * full text, so rewording a message or its prefix breaks a test here.
 */
#include "games/valheim/world_reader.h"

#include <gtest/gtest.h>

#include "games/valheim/binary.h"
#include "testing/games/valheim/encoder.h"

namespace tamsell::games {
namespace {

using vtest::Enc;
using vtest::WorldSpec;

// Success gives an empty string, so one EXPECT_EQ checks both that a call failed and why.
std::string errorOf(const Status& s) { return s ? "" : s.error().message; }
template <typename T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message;
}

// Covers the limits of the three length-prefixed forms. Strings stop at 4096 bytes and lists at 1
// << 20 entries, and each kind of failure has its own message.
TEST(ValheimBinary, StringsCountsAndBlobs) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // String lengths are stored 7 bits at a time, lowest first, with the high bit meaning "more
  // follows": 0x81 0x20 is 1 + 32 * 128 = 4097. The 0x80 0x20 below is 4096, the longest allowed.
  std::string longLen = Enc().u8(0x81).u8(0x20).bytes;  // 4097
  std::vector<Case> cases = {
      {"five length bytes with the high bit", std::string(5, '\xff'), kValheimBadStringLength},
      {"length 4097", longLen + std::string(4097, 'a'), kValheimStringTooLong},
      {"length 4096 fits", Enc().u8(0x80).u8(0x20).bytes + std::string(4096, 'a'), ""},
      {"string longer than the data", Enc().u8(5).bytes + "abc", kValheimCutShort},
      {"empty", "", kValheimCutShort},
  };
  for (const auto& c : cases) {
    ValheimReader r(c.bytes);
    std::string s = r.str();
    EXPECT_EQ(r.ok() ? "" : r.error()->message, c.want) << c.name;
    // A failed read must hand back an empty string, not the part that was there, such as "abc".
    if (!r.ok()) {
      EXPECT_EQ(s, "") << c.name;
    }
  }
  // The values just outside both ends of the allowed range.
  for (int32_t n : {-1, (1 << 20) + 1}) {
    std::string bytes = Enc().i32(n).bytes;
    ValheimReader r(bytes);
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.error()->message, kValheimBadListLength) << n;
  }
  std::string bigBytes = Enc().i32(1 << 20).bytes, negBytes = Enc().i32(-3).bytes + "abc";
  ValheimReader big(bigBytes);
  // The limit itself is accepted though no entries follow: count() checks the number, not the data
  // behind it.
  EXPECT_EQ(big.count(), 1 << 20);
  ValheimReader neg(negBytes);
  // A negative blob length is reported as missing data, not as a bad list length.
  neg.blob();
  EXPECT_EQ(neg.error()->message, kValheimCutShort);
}

TEST(ValheimBinary, FirstErrorSticksAndLaterReadsAreZero) {
  std::string bytes = Enc().i32(-1).i32(77).i64(5).bytes;
  ValheimReader r(bytes);
  r.count();
  EXPECT_EQ(r.i32(), 0);  // 77 is there, but the reader has failed
  EXPECT_EQ(r.i64(), 0);
  EXPECT_EQ(r.str(), "");
  // Skipping past the end would be an error of its own; the message below must still be the one
  // from count().
  r.skip(1000);
  EXPECT_EQ(r.error()->message, kValheimBadListLength);
}

TEST(ValheimMeta, ReadsEachVersionsLayout) {
  // The versions lie on both sides of each layout change checked below: world generation appears
  // after 25, starting keys at 32 and vikings after 40.
  for (int v : {25, 26, 29, 30, 31, 32, 40, 41, 42}) {
    WorldSpec w;
    w.metaVersion = v;
    w.startingKeys = {"preset casual", "nomap"};
    // The second field is the name, trimmed, and the third is used only when the second is blank.
    // So the first entry gives "Ragna" and not "ignored", the second "Bjorn".
    w.vikings = {{"x", " Ragna ", "ignored", "y"}, {"x", "", "Bjorn", "y"}};
    auto m = readValheimMeta(vtest::encodeMeta(w), false);
    ASSERT_TRUE(m) << v << ": " << m.error().message;
    EXPECT_EQ(m->Version, v);
    EXPECT_EQ(m->Name, "Midgard");
    EXPECT_EQ(m->SeedName, "Gr4ssL4nd");
    EXPECT_EQ(m->UID, w.uid);
    EXPECT_EQ(m->WorldGen, v > 25 ? 2 : 0) << v;
    EXPECT_EQ(m->StartingKeys.size(), v >= 32 ? 2u : 0u) << v;
    EXPECT_EQ(m->Vikings, v > 40 ? std::vector<std::string>({"Ragna", "Bjorn"}) : std::vector<std::string>{}) << v;
  }
}

// Leftover bytes and missing bytes are both errors in full mode. Header-only mode ignores what
// follows the UID but still needs the whole blob to be there.
TEST(ValheimMeta, RefusesWhatItCannotAccountFor) {
  WorldSpec w;
  std::string good = vtest::encodeMeta(w);
  w.metaExtra = "x";
  EXPECT_EQ(errorOf(readValheimMeta(vtest::encodeMeta(w), false)), kValheimMetaTooMuch);
  // The header alone does not look at the rest.
  EXPECT_TRUE(readValheimMeta(vtest::encodeMeta(w), true));

  // One byte too few inside the blob (its length adjusted to match).
  std::string inner = good.substr(4, good.size() - 5);
  EXPECT_EQ(errorOf(readValheimMeta(Enc().blob(inner).bytes, false)),
            "reading Valheim world metadata: Valheim file is cut short");
  // A blob longer than the file.
  EXPECT_EQ(errorOf(readValheimMeta(good.substr(0, good.size() - 1), true)), kValheimMetaCutShort);
  EXPECT_EQ(errorOf(readValheimMeta("", true)), kValheimMetaCutShort);
}

// Version 43 is one above the newest known. The full read fails, yet name and UID must be left in
// soFar; the header-only read succeeds and reports 43.
TEST(ValheimMeta, NewerVersionKeepsTheHeader) {
  WorldSpec w;
  w.metaVersion = 43;
  w.metaExtra = "future fields";
  ValheimMeta soFar;
  auto m = readValheimMeta(vtest::encodeMeta(w), false, &soFar);
  EXPECT_EQ(errorOf(m), kValheimNewerDetails);
  EXPECT_EQ(soFar.Name, "Midgard");
  EXPECT_EQ(soFar.UID, w.uid);
  auto header = readValheimMeta(vtest::encodeMeta(w), true);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Version, 43);
}

TEST(ValheimMeta, VikingsTakenOnceAndAtMostTwenty) {
  WorldSpec w;
  w.vikings.push_back({"a", "", "  ", "b"});  // no name at all
  for (int i = 0; i < 25; i++) w.vikings.push_back({"id", "Viking" + std::to_string(i), "", "z"});
  // Position 2 is right after "Viking0", behind the nameless entry. Of the 27 entries the nameless
  // one and this repeat are dropped, and the cap of 20 then ends the list at "Viking19".
  w.vikings.insert(w.vikings.begin() + 2, {"id", "VIKING0", "", "z"});  // same name, other case
  auto m = readValheimMeta(vtest::encodeMeta(w), false);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->Vikings.size(), 20u);
  EXPECT_EQ(m->Vikings.front(), "Viking0");
  EXPECT_EQ(m->Vikings[1], "Viking1");
  EXPECT_EQ(m->Vikings.back(), "Viking19");
}

// The keys come back exactly as stored, with "Preset Hard" keeping its capitals; matching without
// regard to case happens later, in the details.
TEST(ValheimDB, ReadsHeadAndZoneData) {
  WorldSpec w;
  w.globalKeys = {"defeated_gdking", "Preset Hard"};
  w.event = "army_eikthyr";
  auto db = readValheimDB(vtest::encodeDB(w));
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(db->Version, 42);
  EXPECT_EQ(db->NetTime, 54000);
  EXPECT_EQ(db->Zones, 120);
  EXPECT_EQ(db->GlobalKeys, w.globalKeys);
  EXPECT_EQ(db->Event, "army_eikthyr");
}

TEST(ValheimDB, VersionsAndDamagedZoneData) {
  WorldSpec w;
  // 39 and 43 lie just outside the accepted range of 40 to 42, and each has its own message.
  w.dbVersion = 39;
  EXPECT_EQ(errorOf(readValheimDB(vtest::encodeDB(w))), kValheimDBBeforeOne);
  w.dbVersion = 43;
  EXPECT_EQ(errorOf(readValheimDB(vtest::encodeDB(w))), kValheimNewerDetails);
  // The version alone is acceptable, so the reader goes on and fails at the missing net time.
  EXPECT_EQ(errorOf(readValheimDB(Enc().i32(42).bytes)), "reading Valheim world data: Valheim file is cut short");

  // A gzip stream without its trailer still counts.
  auto withZone = [](const std::string& zone) {
    // Writes the data by hand so the zone blob can be damaged: version, net time, blob, an int32,
    // the event name, an int32 and 12 bytes.
    return Enc().i32(42).f64(100).blob(zone).i32(0).str("").i32(0).zeros(12).bytes;
  };
  std::string zone = Enc().i32(2).zeros(8).i32(0).strs({"nomap"}).bytes;
  std::string gz = vtest::gzip(zone);
  // The last 8 bytes of a gzip stream hold its checksum and length. The compressed data before
  // them is complete, so the key can still be read.
  auto early = readValheimDB(withZone(gz.substr(0, gz.size() - 8)));
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->GlobalKeys, std::vector<std::string>{"nomap"});
  // Not gzip at all.
  EXPECT_EQ(errorOf(readValheimDB(withZone("plain bytes, no gzip header"))),
            "reading Valheim world data: the zone data isn't valid gzip");
  // The keys lie beyond the 8 MiB that are read.
  std::vector<std::string> keys(2200, std::string(4000, 'k'));
  std::string huge = vtest::gzip(Enc().i32(0).i32(0).strs(keys).bytes);
  EXPECT_EQ(errorOf(readValheimDB(withZone(huge))), "reading Valheim world data: Valheim file is cut short");
}

TEST(ValheimChunks, ListNamesAndHeads) {
  WorldSpec w;
  auto c = readValheimChunks(vtest::encodeChunks(w));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Version, 42);
  EXPECT_EQ(c->Objects, 5000);
  ASSERT_EQ(c->Chunks.size(), 3u);
  EXPECT_EQ(c->Chunks[0].fileName(), "00_01__0_3.chunk");
  EXPECT_EQ(c->Chunks[1].fileName(), "01_02__1_3.chunk");
  // Index bytes ff and fe are -2 in the signed 16-bit field, so this also checks that a negative
  // index is still written as two plain hex bytes.
  EXPECT_EQ(c->Chunks[2].fileName(), "ff_fe__2_3.chunk");
  for (const auto& spec : w.chunks) {
    EXPECT_TRUE(std::any_of(c->Chunks.begin(), c->Chunks.end(),
                            [&](const ValheimChunk& x) { return x.fileName() == vtest::chunkName(spec); }));
  }
  // A single byte after the last chunk is enough to refuse the list.
  w.chunksExtra = "\x01";
  EXPECT_EQ(errorOf(readValheimChunks(vtest::encodeChunks(w))), kValheimChunksTooMuch);
  std::string list = vtest::encodeChunks(WorldSpec{});
  EXPECT_EQ(errorOf(readValheimChunks(list.substr(0, list.size() - 1))),
            "reading the world's chunk list: Valheim file is cut short");

  // A chunk head is 2 bytes followed by a 4-byte object count. Five bytes are too few, and a
  // negative count gets the same message.
  EXPECT_EQ(valheimChunkObjects(Enc().u16(1).i32(120).bytes).value(), 120);
  EXPECT_EQ(errorOf(valheimChunkObjects(Enc().u16(1).i32(120).bytes.substr(0, 5))), kValheimChunkCutShort);
  EXPECT_EQ(errorOf(valheimChunkObjects(Enc().u16(1).i32(-1).bytes)), kValheimChunkCutShort);
}

TEST(ValheimVersions, AcceptedRefusedAndNamed) {
  EXPECT_EQ(errorOf(valheimKnownVersion(39)), kValheimBeforeOne);
  for (int v : {40, 41, 42}) EXPECT_TRUE(valheimKnownVersion(v)) << v;
  EXPECT_EQ(errorOf(valheimKnownVersion(43)),
            "this world was saved by a newer Valheim (world version 43) than this Tamsell knows, so it won't be "
            "shared or replaced. Check for a Tamsell update");
  EXPECT_EQ(valheimVersionName(42), "1.0.20");
  EXPECT_EQ(valheimVersionName(40), "1.0");
  EXPECT_EQ(valheimVersionName(41), "1.0");
  // Naming and accepting are separate: 45 is refused for sharing but still gets the general "1.0"
  // name, while 39 has none.
  EXPECT_EQ(valheimVersionName(45), "1.0");
  EXPECT_EQ(valheimVersionName(39), "");
}

// Encodes and parses all three files before building the details, so these tests cover the whole
// path. The 9 and 12345 are the save number and size that the JSON test expects back.
ValheimWorld detailsOf(const WorldSpec& w, bool withChunks = true) {
  auto m = readValheimMeta(vtest::encodeMeta(w), false).value();
  auto db = readValheimDB(vtest::encodeDB(w)).value();
  auto c = readValheimChunks(vtest::encodeChunks(w)).value();
  return valheimDetails(m, db, withChunks ? &c : nullptr, 9, 12345);
}

TEST(ValheimDetails, DayTimeAndExplored) {
  struct Case {
    double netTime;
    int zones;
    int64_t day;
    double shown;
    double percent;
    std::string label;
  };
  // A day is 1800 seconds. 3599.96 is still day 1 although its time is shown as 3600, so the day
  // must come from the unrounded value. Time 0 is day 0, but the label starts at "Day 1". One zone
  // of 84000 is about 0.001 percent and rounds to 0.
  for (const auto& c : std::vector<Case>{{0, 42000, 0, 0, 50, "Day 1"},
                                         {3599.96, 1, 1, 3600, 0, "Day 1"},
                                         {1800 * 12 + 5, 84000, 12, 21605, 100, "Day 12"}}) {
    WorldSpec w;
    w.globalKeys = {};
    w.netTime = c.netTime;
    w.zones = c.zones;
    ValheimWorld d = detailsOf(w);
    EXPECT_EQ(d.Day, c.day) << c.netTime;
    EXPECT_DOUBLE_EQ(d.NetTime, c.shown) << c.netTime;
    EXPECT_DOUBLE_EQ(d.ExploredPercent, c.percent) << c.zones;
    EXPECT_EQ(valheimLabel(d), c.label);
  }
}

TEST(ValheimDetails, Bosses) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> done;
    std::string suffix;
  };
  // Keys match after trimming and without regard to case, and "defeated_someday" marks "kall". In
  // the last case the queen comes before fader although the keys have them the other way round:
  // the result follows the fixed boss order.
  std::vector<Case> cases = {
      {{}, {}, ""},
      {{" Defeated_GDKing "}, {"elder"}, " · 1 boss"},
      {{"defeated_someday"}, {"kall"}, " · 1 boss"},
      {{"defeated_gdking", "defeated_someday"}, {"elder", "kall"}, " · 2 bosses"},
      {{"defeated_eikthyr", "defeated_fader", "defeated_queen"}, {"eikthyr", "queen", "fader"}, " · 3 bosses"},
  };
  for (const auto& c : cases) {
    WorldSpec w;
    w.globalKeys = c.keys;
    w.netTime = 1800 * 3;
    ValheimWorld d = detailsOf(w);
    std::vector<std::string> done;
    for (const auto& b : d.Bosses) {
      if (b.Done) done.push_back(b.ID);
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(d.BossesDone, static_cast<int>(c.done.size()));
    EXPECT_EQ(valheimLabel(d), "Day 3" + c.suffix);
    // Boss keys must not show up a second time among the other keys.
    EXPECT_TRUE(d.OtherKeys.empty());
  }
}

TEST(ValheimDetails, ModifiersAndOtherKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> global, starting;
    std::optional<std::string> preset;
    std::map<std::string, int64_t> values;
    std::vector<std::string> flags;
    std::vector<std::string> others;
  };
  // Preset, values and flags are each taken from the global keys, and from the starting keys only
  // if the global ones have none. So "nomap" keeps "noportals" out while the starting preset and
  // values still fill in. 87.5 rounds to 88 and -0.4 to 0. "raids 1." is no valid number and stays
  // an other key, whereas "defeated_x" is dropped even though it names no boss.
  std::vector<Case> cases = {
      {"global keys decide", {"preset hard", "EnemyDamage 150"}, {"preset normal"}, "hard", {{"enemydamage", 150}}, {}, {}},
      {"starting keys fill the empty parts",
       {"nomap", "KilledTroll"},
       {"preset  casual ", "playerdamage 87.5", "resources -0.4", "noportals", "Unknown"},
       "casual",
       {{"playerdamage", 88}, {"resources", 0}},
       {"nomap"},
       {"KilledTroll"}},
      {"later value replaces", {"raids 1", "raids 3", "teleportall", "nobuildcost"}, {}, std::nullopt, {{"raids", 3}},
       {"nobuildcost", "teleportall"}, {}},
      {"not a value", {"raids 1.", "raids x", "a1 2", "defeated_x"}, {}, std::nullopt, {}, {}, {"raids 1.", "raids x", "a1 2"}},
  };
  for (const auto& c : cases) {
    WorldSpec w;
    w.globalKeys = c.global;
    w.startingKeys = c.starting;
    ValheimWorld d = detailsOf(w);
    EXPECT_EQ(d.Modifiers.Preset, c.preset) << c.name;
    EXPECT_EQ(d.Modifiers.Values, c.values) << c.name;
    EXPECT_EQ(d.Modifiers.Flags, c.flags) << c.name;
    EXPECT_EQ(d.OtherKeys, c.others) << c.name;
  }
  WorldSpec many;
  many.globalKeys.clear();
  // Of 60 unknown keys the first 50 are kept, in their order.
  for (int i = 0; i < 60; i++) many.globalKeys.push_back("Key" + std::to_string(i));
  ValheimWorld d = detailsOf(many);
  ASSERT_EQ(d.OtherKeys.size(), 50u);
  EXPECT_EQ(d.OtherKeys.back(), "Key49");
}

TEST(ValheimDetails, PortalsObjectsAndJsonForm) {
  WorldSpec w;
  w.uid = -77;
  w.chunks = {{1, 0, 3, 4}, {1, 0, 4, 6}, {1, 1, 3, 99}};
  w.globalKeys = {};
  ValheimWorld d = detailsOf(w);
  // Two entries start with {1, 0}: the later one's 6 counts, not the first one's 4 or their sum.
  // The 99 under {1, 1} is ignored. The 5000 is the total stored in the list, not the chunk counts
  // added up.
  EXPECT_EQ(d.Portals, 6);  // the last portal chunk
  EXPECT_EQ(d.Objects, 5000);
  w.chunks = {{1, 1, 3, 99}, {2, 0, 3, 5}};
  EXPECT_EQ(detailsOf(w).Portals, 0);
  EXPECT_EQ(detailsOf(w, false).Objects, 0);

  Json j = toJson(d);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Compared as an ordered list, so moving a member in toJson fails here as well as adding or
  // removing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"worldVersion", "saveNumber", "seed", "worldGen", "day", "netTime",
                                            "bosses", "bossesDone", "modifiers", "otherKeys", "event", "explored",
                                            "objects", "portals", "vikings", "sizeBytes", "uid"}));
  // The UID is written as text with its sign, unlike the save number and size, which stay numbers.
  EXPECT_EQ(j["uid"], "-77");
  EXPECT_EQ(j["saveNumber"], 9);
  EXPECT_EQ(j["sizeBytes"], 12345);
  EXPECT_TRUE(j["event"].is_null());
  EXPECT_TRUE(j["modifiers"]["preset"].is_null());
  // Empty lists must be written as "[]" and not as null, while a missing event or preset is null.
  EXPECT_EQ(dumpJson(j["otherKeys"]), "[]");
  EXPECT_EQ(dumpJson(j["vikings"]), "[]");
  EXPECT_EQ(dumpJson(j["modifiers"]["flags"]), "[]");
  EXPECT_EQ(dumpJson(j["bosses"][7]), R"({"id":"kall","key":null,"done":false})");
  // 120 of 84000 zones is 0.143 percent, shown as 0.1.
  EXPECT_EQ(dumpJson(j["explored"]), R"({"zones":120,"percent":0.1})");
  w.event = "foresttrolls";
  EXPECT_EQ(dumpJson(toJson(detailsOf(w))["event"]), R"({"name":"foresttrolls"})");
}

}  // namespace
}  // namespace tamsell::games
