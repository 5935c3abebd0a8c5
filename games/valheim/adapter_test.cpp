/*
 * Drives Valheim's game adapter over worlds built by the vtest generators, either written under a
 * folder or held in memory, and compares what listing, validation, summaries, placement,
 * characters and version detection say. The aliases of ValheimFolder give each group its own suite
 * name while all of them share one fixture. Most tests start from a default WorldSpec, change one
 * thing and check the exact result or the exact sentence shown to the user. The last test goes
 * through the registry instead, to check which capabilities the game offers.
 */
#include <sys/stat.h>

#include <fstream>

#include "base/log.h"
#include "base/sha256.h"
#include "local/world.h"
#include "games/registry.h"
#include "games/valheim/character_reader.h"
#include "testing/games/valheim/fixture.h"

namespace tamsell::games {
namespace {

using vtest::WorldSpec;

using AdapterList = ValheimFolder;

// Generations 3 and 4 are complete and 5 lacks its .ok file, so the listing must describe 4 alone:
// neither the older complete one nor the newer unfinished one.
TEST_F(AdapterList, NewestCompleteGenerationOnly) {
  WorldSpec w;
  vtest::writeGeneration(worlds / "Midgard", w, 3);
  vtest::writeGeneration(worlds / "Midgard", w, 4);
  WorldSpec next = w;
  // The extra chunk gives generation 5 a file that generation 4 doesn't have, so a mix-up would
  // show in both the size and the file list.
  next.chunks.push_back({5, 5, 5, 5});
  vtest::writeGeneration(worlds / "Midgard", next, 5, false);  // left by a crash
  // generation() also names the .ok file that was left unwritten, hence the exists check. Chunk
  // names carry no generation number, so this later time also lands on chunks that generation 4
  // uses.
  for (const auto& [name, bytes] : vtest::generation(next, 5)) {
    if (fs::exists(worlds / "Midgard" / name)) setTime(worlds / "Midgard" / name, 1700000100);
  }
  // Files that Windows leaves in folders must not count: they are absent from the size and the
  // file list below, and readWorld still accepts the world.
  vtest::writeFile(worlds / "Midgard" / "Thumbs.db", "x");
  vtest::writeFile(worlds / "Midgard" / "desktop.ini", "x");
  // The listed time must be this one, although shared chunks were just set 100 seconds later: the
  // .ok file marks when the save was finished.
  setTime(worlds / "Midgard" / "_main.4.ok", 1700000000);

  auto listed = game.List(saves);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  const LocalWorld& lw = listed->front();
  EXPECT_EQ(lw.ID, "valheim-midgard-89abcdef");
  EXPECT_EQ(lw.UID, std::to_string(w.uid));
  EXPECT_EQ(lw.LocalName, "Midgard");
  EXPECT_EQ(lw.Name, "Midgard");
  EXPECT_EQ(unixSeconds(lw.ModTime), 1700000000);
  // The expected size is the sum over generation 4's files only. Adding generation 3, the
  // unfinished 5 or the two Windows files would make it too large.
  int64_t size = 0;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : vtest::generation(w, 4)) {
    size += static_cast<int64_t>(bytes.size());
    names.push_back(name);
  }
  EXPECT_EQ(lw.Size, size);

  std::vector<std::string> files;
  for (const auto& wf : game.Files(saves, lw)) {
    files.push_back(wf.ZipName);
    EXPECT_EQ(wf.Path, worlds / "Midgard" / wf.ZipName);
  }
  // The order is fixed: metadata, data, chunk list and .ok first, then the chunks sorted by name.
  // The unfinished generation's extra chunk must not appear.
  std::vector<std::string> want = {"_main.4.fwl2", "_main.4.db2", "_main.4.chunks", "_main.4.ok",
                                   "00_01__0_3.chunk", "01_02__1_3.chunk", "ff_fe__2_3.chunk"};
  EXPECT_EQ(files, want);
  // Reads the world through the common local path as well, which shows that the leftovers of
  // generation 5 don't make a listed world unreadable.
  auto read = local::readWorld(game, saves, lw);
  ASSERT_TRUE(read) << read.error().message;
}

// Worlds are grouped by the UID in their metadata, not by folder name, so three folders with one
// UID become one entry with two copies.
TEST_F(AdapterList, WhichFoldersAndFilesAreWorlds) {
  WorldSpec midgard;
  vtest::writeGeneration(worlds / "Midgard", midgard, 2);
  vtest::writeGeneration(worlds / "midgard copy", midgard, 2);  // renamed on disk: still the same world
  WorldSpec renamed = midgard;
  renamed.name = "MIDGARD_2";
  vtest::writeGeneration(worlds / "Midgard_2", renamed, 2);  // same UID: a copy
  WorldSpec other;
  other.name = "Asgard";
  other.uid = 12;
  vtest::writeGeneration(worlds / "Asgard", other, 1);
  // This folder and the next hold complete saves but are skipped for their names: one is marked as
  // a backup, the other is hidden by its leading dot.
  vtest::writeGeneration(worlds / "Asgard_backup_1", other, 1);
  vtest::writeGeneration(worlds / ".Asgard", other, 1);
  WorldSpec unsaved = other;
  unsaved.name = "Unsaved";
  unsaved.uid = 13;
  // Without an .ok file there is no complete generation, so this folder isn't listed at all.
  vtest::writeGeneration(worlds / "Unsaved", unsaved, 1, false);
  vtest::writeFile(worlds / "Old World.fwl", "legacy");
  // A legacy .fwl is listed only when no world folder has its name. The match ignores case:
  // asgard.fwl gives way to Asgard, while Old World.fwl has no folder and stays.
  vtest::writeFile(worlds / "asgard.fwl", "legacy beside its folder");

  auto listed = game.List(saves);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> got;
  // Flattens each world to one string, its name followed by "+" and each copy, so that a single
  // comparison covers the order of worlds and of copies.
  for (const auto& w : *listed) {
    std::string copies;
    for (const auto& c : w.Copies) copies += "+" + c;
    got.push_back(w.LocalName + copies);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Asgard", "Midgard+Midgard_2+midgard copy", "Old World"}));
  const LocalWorld& legacy = listed->back();
  // With no UID to build the ID from, the first 8 hex digits of the name's SHA-256 take its place,
  // so the ID stays the same from one scan to the next.
  EXPECT_EQ(legacy.ID, worldID("valheim", "Old World", sha256Hex("Old World").substr(0, 8)));
  EXPECT_EQ(legacy.UID, "");  // "legacy" isn't metadata
  auto files = game.Files(saves, legacy);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].ZipName, "Old World.fwl");

  // A missing saves folder is an error, not an empty list, so a caller can tell "no worlds" from
  // "nowhere to look".
  EXPECT_FALSE(game.List(root / "nowhere"));
  // The name ".." would lead out of the worlds folder, so Files answers with nothing instead of
  // the parent's contents.
  LocalWorld climbing;
  climbing.LocalName = "..";
  EXPECT_TRUE(game.Files(saves, climbing).empty());
}

using AdapterValidate = ValheimFolder;

// Each row breaks one rule of a valid generation 7 and expects the exact refusal. An empty want
// means the world is accepted.
TEST_F(AdapterValidate, OneCompleteConsistentGeneration) {
  using Gen = std::map<std::string, std::string>;
  // Changes the spec before it is encoded, so the files still agree with each other and only the
  // chosen version or extra data is unusual.
  auto with = [](std::function<void(WorldSpec&)> change) {
    WorldSpec w;
    change(w);
    return vtest::generation(w, 7);
  };
  // Changes the encoded files afterwards, for faults that no spec could produce: missing,
  // shortened, stray or mismatched files.
  auto edit = [](std::function<void(Gen&)> change) {
    Gen g = vtest::generation(WorldSpec{}, 7);
    change(g);
    return g;
  };
  // The number in the sentence is the version found in the file. Metadata, data, chunk list and
  // .ok each trigger it at 43, one above the 42 that default worlds carry.
  std::string newer = "this world was saved by a newer Valheim (world version 43) than this Tamsell knows, so it "
                      "won't be shared or replaced. Check for a Tamsell update";
  // The common end of the refusals for unrecognised files. Each row puts the offending file's name
  // in front of it.
  std::string unknown = " in this world's folder, so it won't share or replace the world. A Valheim update may have "
                        "changed how worlds are saved: check for a Tamsell update";
  struct Case {
    std::string name;
    Gen files;
    std::string want;
  };
  // The version rows sit on the edges: 39 is too old, 40 or 41 is accepted, 43 is too new. Some
  // rows also fix which fault is reported first. With both .fwl2 and .db2 gone the message names
  // .fwl2, and of zz.txt and notes.txt it names notes.txt, the first by name.
  std::vector<Case> cases = {
      {"complete", vtest::generation(WorldSpec{}, 7), ""},
      {"metadata with more than is known", with([](WorldSpec& w) { w.metaExtra = "more"; }), ""},
      {"no .ok", edit([](Gen& g) { g.erase("_main.7.ok"); }), kValheimNoCompleteSave},
      {"two saves", edit([](Gen& g) { g["_main.6.ok"] = g["_main.7.ok"]; }), "this world holds more than one save"},
      {"no .db2", edit([](Gen& g) { g.erase("_main.7.db2"); }),
       "save 7 of this world is missing its .db2, so Tamsell won't share or replace it"},
      {"no .fwl2 nor .db2", edit([](Gen& g) { g.erase("_main.7.db2"); g.erase("_main.7.fwl2"); }),
       "save 7 of this world is missing its .fwl2, so Tamsell won't share or replace it"},
      {"metadata 39", with([](WorldSpec& w) { w.metaVersion = 39; }), kValheimBeforeOne},
      {"metadata 43", with([](WorldSpec& w) { w.metaVersion = 43; }), newer},
      {"metadata cut short", edit([](Gen& g) { g["_main.7.fwl2"].resize(10); }), kValheimMetaCutShort},
      {"data 40", with([](WorldSpec& w) { w.dbVersion = 40; }), ""},
      {"data 39", with([](WorldSpec& w) { w.dbVersion = 39; }), kValheimBeforeOne},
      {"data 43", with([](WorldSpec& w) { w.dbVersion = 43; }), newer},
      {"data of 3 bytes", edit([](Gen& g) { g["_main.7.db2"].resize(3); }), "this world's data (.db2) is cut short"},
      {"chunk list 41", with([](WorldSpec& w) { w.chunksVersion = 41; }), ""},
      {"chunk list 39", with([](WorldSpec& w) { w.chunksVersion = 39; }), kValheimBeforeOne},
      {"chunk list 43", with([](WorldSpec& w) { w.chunksVersion = 43; }), newer},
      {"chunk list with trailing bytes", with([](WorldSpec& w) { w.chunksExtra = "??"; }), kValheimChunksTooMuch},
      {".ok 43", with([](WorldSpec& w) { w.okVersion = 43; }), newer},
      {".ok of 5 bytes", edit([](Gen& g) { g["_main.7.ok"] += "x"; }),
       "save 7 of this world has an .ok file Tamsell doesn't recognise"},
      {"chunk listed but missing", edit([](Gen& g) { g.erase("01_02__1_3.chunk"); }),
       "save 7 of this world is missing 01_02__1_3.chunk, which its chunk list names"},
      {"chunk with other object count", edit([](Gen& g) { g["01_02__1_3.chunk"][2] = 9; }),
       "01_02__1_3.chunk doesn't match the world's chunk list (Valheim may still be saving)"},
      {"chunk cut short", edit([](Gen& g) { g["01_02__1_3.chunk"].resize(5); }), kValheimChunkCutShort},
      {"unknown files", edit([](Gen& g) { g["zz.txt"] = "?"; g["notes.txt"] = "?"; }), "Tamsell doesn't recognise notes.txt" + unknown},
      {"another generation's file", edit([](Gen& g) { g["_main.6.db2"] = "?"; }),
       "Tamsell doesn't recognise _main.6.db2" + unknown},
      {"a chunk the list doesn't name", edit([](Gen& g) { g["00_00__0_1.chunk"] = g["00_01__0_3.chunk"]; }),
       "Tamsell doesn't recognise 00_00__0_1.chunk" + unknown},
      {"legacy world", Gen{{"Old.fwl", "x"}},
       "Old was saved by Valheim before 1.0. Open it once in Valheim 1.0 and Tamsell can share it."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(game.Validate(inMemory(c.files))), c.want) << c.name;
}

// Runs the same checks against a real folder, where things can happen that an in-memory map can't
// show: subfolders, and files that vanish between listing and reading.
TEST_F(AdapterValidate, OnDisk) {
  WorldSpec w;
  vtest::writeGeneration(worlds / "Midgard", w, 4);
  auto listed = game.List(saves);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  vtest::writeFile(worlds / "Midgard" / "stray.bak", "x");
  EXPECT_EQ(message(game.Validate(diskFiles("Midgard"))),
            "Tamsell doesn't recognise stray.bak in this world's folder, so it won't share or replace the world. A "
            "Valheim update may have changed how worlds are saved: check for a Tamsell update");
  fs::remove(worlds / "Midgard" / "stray.bak");
  // A map of files has no entry for an empty folder, so this case goes through readWorld, which
  // looks at the disk itself and must refuse too.
  fs::create_directory(worlds / "Midgard" / "sub");
  EXPECT_EQ(local::readWorld(game, saves, listed->front()).error().message,
            "Tamsell doesn't recognise the folder sub in this world, so it won't share or replace the world");
  fs::remove(worlds / "Midgard" / "sub");

  // The file set is taken while the save is complete, and the .ok file is removed only afterwards.
  // Validate must then report that the world changed during reading, not that it has no complete
  // save.
  games::Files files = diskFiles("Midgard");
  EXPECT_TRUE(game.Validate(files));
  fs::remove(worlds / "Midgard" / "_main.4.ok");
  EXPECT_EQ(message(game.Validate(files)), "Valheim saved this world again while Tamsell was reading it");
}

using AdapterSummary = ValheimFolder;

TEST_F(AdapterSummary, SummaryDetailsProgress) {
  struct Case {
    std::string name;
    double netTime;
    std::vector<std::string> keys;
    std::string label;
    bool unplayed;
  };
  // Days are netTime divided by 1800, rounded down but at least 1: 1000 and 2100 both give Day 1,
  // and 54000 gives Day 30. Only "defeated_" keys count as bosses. A world is unplayed when its
  // time is low and it has no key besides modifiers, so KilledTroll at 1000 counts as play while
  // "nomap" doesn't.
  std::vector<Case> cases = {
      {"fresh", 1000, {}, "Day 1", true},
      {"a boss done", 1000, {"defeated_eikthyr"}, "Day 1 · 1 boss", false},
      {"another key", 1000, {"KilledTroll"}, "Day 1", false},
      {"a modifier is not play", 1000, {"nomap", "preset hard"}, "Day 1", true},
      {"played a while", 2100, {}, "Day 1", false},
      {"later", 1800 * 30, {"defeated_eikthyr", "defeated_gdking"}, "Day 30 · 2 bosses", false},
  };
  for (const auto& c : cases) {
    WorldSpec w;
    w.netTime = c.netTime;
    w.globalKeys = c.keys;
    auto files = inMemory(vtest::generation(w, 7));
    auto info = game.Summary(files);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message;
    EXPECT_EQ(info->FarmName, "Midgard") << c.name;
    EXPECT_EQ(info->SaveVersion, 42) << c.name;
    EXPECT_EQ(info->Label, c.label) << c.name;
    // Unplayed carries the whole sentence for the user. An empty string means there is nothing to
    // warn about.
    EXPECT_EQ(info->Unplayed, c.unplayed ? "Midgard hasn't been played yet, so it wasn't shared. Play it for a minute "
                                           "in Valheim first, or share it anyway."
                                         : "")
        << c.name;
  }

  WorldSpec w;
  // One unit past day 12: 21601 / 1800 rounds down to 12. The keys are left at the spec's default,
  // which is where the one boss in the label comes from.
  w.netTime = 1800 * 12 + 1;
  auto files = inMemory(vtest::generation(w, 7));
  auto d = game.Details(files, "valheim-midgard-89abcdef");
  ASSERT_TRUE(d) << d.error().message;
  Json j = toJson(*d);
  EXPECT_EQ(j["game"], "valheim");
  EXPECT_EQ(j["farmName"], "Midgard");
  EXPECT_EQ(j["label"], "Day 12 · 1 boss");
  EXPECT_EQ(j["save"]["id"], "valheim-midgard-89abcdef");
  EXPECT_EQ(j["valheim"]["saveNumber"], 7);
  EXPECT_EQ(j["valheim"]["sizeBytes"], totalSize(files));
  EXPECT_TRUE(j["farmers"].is_null());
  // Progress gives the day and whether it could be told. Details without Valheim's part yield 0
  // and false, so that 0 isn't taken for a real day.
  EXPECT_EQ(game.Progress(*d), std::make_pair(int64_t{12}, true));
  EXPECT_EQ(game.Progress(WorldDetails{}), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(game.SaveVersion(files), 42);
  // With no metadata file to read, the version is 0 rather than an error.
  EXPECT_EQ(game.SaveVersion(inMemory({{"_main.1.ok", ""}})), 0);

  // Unreadable details leave the summary without a label.
  for (auto change : std::vector<std::function<void(WorldSpec&)>>{[](WorldSpec& x) { x.metaExtra = "?"; },
                                                                    [](WorldSpec& x) { x.metaVersion = 43; },
                                                                    [](WorldSpec& x) { x.dbVersion = 43; }}) {
    WorldSpec bad;
    change(bad);
    auto badFiles = inMemory(vtest::generation(bad, 7));
    // Summary still succeeds where Details fails. It leaves Unplayed empty as well, since a world
    // that can't be read can't be called unplayed. Extra metadata bytes pass Validate but are
    // enough to stop Details.
    auto info = game.Summary(badFiles);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Label, "");
    EXPECT_EQ(info->Unplayed, "");
    EXPECT_FALSE(game.Details(badFiles, "x"));
  }
  // Too new and too old give different sentences, as the user has to do something different about
  // each.
  WorldSpec newer;
  newer.dbVersion = 43;
  EXPECT_EQ(game.Details(inMemory(vtest::generation(newer, 7)), "x").error().message, kValheimNewerDetails);
  WorldSpec old;
  old.metaVersion = 39;
  EXPECT_EQ(game.Details(inMemory(vtest::generation(old, 7)), "x").error().message, kValheimBeforeOne);
}

using AdapterPlacement = ValheimFolder;

TEST_F(AdapterPlacement, NamesAndCollisions) {
  EXPECT_TRUE(valheimSafeName("Midgard 2"));
  EXPECT_TRUE(valheimSafeName("Ödland"));
  EXPECT_TRUE(valheimSafeName(std::string(100, 'a')));
  // One name per rule: empty, outer spaces, a leading dot, separators and reserved characters, a
  // control character, length 101 against the allowed 100, and a backup mark in any case. A world
  // placed under a backup name would be skipped by the listing.
  for (std::string bad : std::vector<std::string>{"", " Midgard", "Midgard ", ".hidden", "a/b", "a\\b", "a:b", "a*", "a?", "a\"", "a<", "a>",
                          "a|", std::string("a\tb"), std::string(101, 'a'), "My_BACKUP_1"}) {
    EXPECT_FALSE(valheimSafeName(bad)) << bad;
  }

  // LocalName is still empty here, so the folder takes the world's Name. The files to place come
  // from the manifest, in its order.
  Manifest m;
  m.Name = "Midgard";
  m.Files = {"_main.1.fwl2", "_main.1.ok"};
  auto free = [](const std::string&) { return false; };
  auto p = game.Placement(saves, "id", m, free);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->LocalName, "Midgard");
  ASSERT_EQ(p->Files.size(), 2u);
  EXPECT_EQ(p->Files[1].Path, worlds / "Midgard" / "_main.1.ok");

  // Once set, LocalName wins over Name. If it is taken the placement is refused; no numbered name
  // is tried, unlike for tModLoader worlds.
  m.LocalName = "Home";
  EXPECT_EQ(game.Placement(saves, "id", m, free)->LocalName, "Home");
  EXPECT_EQ(game.Placement(saves, "id", m, [](const std::string& n) { return n == "Home"; }).error().message,
            "You already have a different world called Home. Rename or delete it in Valheim first");
  // The callback says the name is free, yet a plain file at that path is enough to refuse: the
  // disk is checked as well.
  vtest::writeFile(worlds / "Home", "a file is enough");
  EXPECT_EQ(game.Placement(saves, "id", m, free).error().message,
            "You already have a different world called Home. Rename or delete it in Valheim first");
  // A bad LocalName is refused outright. There is no falling back to Name, although "Midgard"
  // would be valid.
  m.LocalName = "Mid:gard";
  EXPECT_EQ(game.Placement(saves, "id", m, free).error().message, "Tamsell can't make a world folder called \"Mid:gard\"");
}

using AdapterCharacters = ValheimFolder;

TEST_F(AdapterCharacters, FilesAndCharacter) {
  fs::path dir = game.CharacterDir(saves);
  EXPECT_EQ(dir, saves / "characters_local");
  // A folder whose name ends in .fch must not be taken for a character file.
  fs::create_directories(dir / "sub.fch");
  for (const char* name : {"ragna.fch", "bjorn.fch", ".hidden.fch", "ragna_backup_1.fch", "RAGNA_BACKUP.fch",
                           "notes.txt", "ragna.fch.old"}) {
    vtest::writeFile(dir / name, vtest::encodeCharacter(vtest::CharacterSpec{}));
  }
  // Only two names remain, sorted. Hidden files, backups in upper or lower case and other
  // extensions are dropped. A missing folder gives an empty list, where List gives an error.
  EXPECT_EQ(game.CharacterFiles(dir), (std::vector<std::string>{"bjorn.fch", "ragna.fch"}));
  EXPECT_TRUE(game.CharacterFiles(root / "nowhere").empty());

  setTime(dir / "ragna.fch", 1700000000);
  // Without a world to compare with, SpawnHere stays unset and the seconds are null, which differs
  // from the "no" given for a world the character never entered.
  auto alone = game.Character(dir / "ragna.fch", nullptr);
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(alone->File, "ragna.fch");
  EXPECT_EQ(alone->Name, "Ragna");
  EXPECT_EQ(alone->SavedAt, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(alone->SpawnHere.has_value());
  EXPECT_EQ(alone->Summary["updatedAt"], "2023-11-14T22:13:20Z");
  EXPECT_TRUE(alone->Summary["secondsInWorld"].is_null());

  WorldSpec w;  // its UID is in the character's worlds, and its name in the known worlds
  auto files = inMemory(vtest::generation(w, 3));
  auto here = game.Character(dir / "ragna.fch", &files);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->SpawnHere, true);
  EXPECT_EQ(here->Summary["secondsInWorld"], 7261);
  // Both fields must differ: the UID decides SpawnHere, and the name finds the time spent.
  // Changing only one would leave the other still matching.
  WorldSpec elsewhere;
  elsewhere.uid = 99;
  elsewhere.name = "Elsewhere";
  auto otherFiles = inMemory(vtest::generation(elsewhere, 3));
  auto there = game.Character(dir / "ragna.fch", &otherFiles);
  EXPECT_EQ(there->SpawnHere, false);
  EXPECT_TRUE(there->Summary["secondsInWorld"].is_null());

  // 17 MiB is refused without being read (a sparse file of zeros would
  // otherwise parse as a cut-short profile).
  {
    // The inner block closes the stream before the file is resized by its path.
    std::ofstream big(dir / "big.fch");
  }
  fs::resize_file(dir / "big.fch", 17 << 20);
  EXPECT_EQ(game.Character(dir / "big.fch", nullptr).error().message, "that isn't a Valheim character");
  vtest::writeFile(dir / "bad.fch", "xx");
  EXPECT_EQ(game.Character(dir / "bad.fch", nullptr).error().message, kValheimCharacterCutShort);
}

using AdapterVersions = ValheimFolder;

// The game's version is inferred from the newest metadata version among the saves, which is why
// Exact is false: 41 reads as 1.0 and 42 as 1.0.20.
TEST_F(AdapterVersions, LocalVersionIgnoresWhatTamsellPlaced) {
  WorldSpec a;
  a.metaVersion = 41;
  vtest::writeGeneration(worlds / "Midgard", a, 1);
  EXPECT_EQ(game.LocalVersion(saves).Save, 41);
  EXPECT_EQ(game.LocalVersion(saves).Name, "1.0");
  EXPECT_FALSE(game.LocalVersion(saves).Exact);

  // A downloaded world placed as generation 7 says nothing about the game.
  WorldSpec b;
  // This spec keeps the default metadata version 42, so the answer would rise from 41 if the
  // placed save were counted.
  b.name = "Asgard";
  b.uid = 5;
  ASSERT_TRUE(game.ReplaceWorld(saves, "Asgard", inMemory(vtest::generation(b, 7)), backups));
  EXPECT_EQ(game.LocalVersion(saves).Save, 41);
  // Until the game saves it again.
  vtest::writeGeneration(worlds / "Asgard", b, 8);
  EXPECT_EQ(game.LocalVersion(saves).Save, 42);
  EXPECT_EQ(game.LocalVersion(saves).Name, "1.0.20");
  // The record survives the process (a fresh load from the data folder).
  EXPECT_EQ(placedSave(worlds / "Asgard"), 7);
  // No folder means version 0. Among the names, 40 is the oldest version that has one, and 39
  // gives an empty string.
  EXPECT_EQ(game.LocalVersion(root / "nowhere").Save, 0);
  EXPECT_EQ(game.VersionName(40), "1.0");
  EXPECT_EQ(game.VersionName(39), "");
}

using AdapterSteam = ValheimFolder;

TEST_F(AdapterSteam, WorldsInSteamCloudFolders) {
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  fs::path home = root / "home";
  setenv("HOME", home.c_str(), 1);
  fs::path remote = home / ".local" / "share" / "Steam" / "userdata" / "4711" / "892970" / "remote" / "worlds";
  vtest::writeGeneration(remote / "Midgard", WorldSpec{}, 2);
  vtest::writeFile(remote / "Old.fwl", "legacy");
  // A second account with no worlds folder must add nothing and must not stop the scan.
  fs::create_directories(home / ".local" / "share" / "Steam" / "userdata" / "4712" / "892970" / "remote");
  auto found = game.SteamCloudWorlds();
  // HOME is put back before the first assertion, since a failed ASSERT leaves the test at once and
  // later tests would run with the wrong home.
  setenv("HOME", oldHome.c_str(), 1);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(dumpJson(toJson(found[0])), dumpJson(Json{{"game", "valheim"},
                                                      {"id", "valheim-midgard-89abcdef"},
                                                      {"name", "Midgard"},
                                                      {"uid", std::to_string(WorldSpec{}.uid)},
                                                      {"path", (remote / "Midgard").string()},
                                                      {"alsoLocal", false}}));
  EXPECT_EQ(found[1].Path, (remote / "Old.fwl").string());
  // Within 10 seconds the same answer comes back without looking again.
  fs::remove_all(remote);
  // The folder is gone and HOME has changed back, so these two worlds can only come from the
  // remembered answer.
  EXPECT_EQ(game.SteamCloudWorlds().size(), 2u);
}

// as<> gives null for a capability the game lacks. Valheim replaces whole folders and has no
// BeforeWriter, the reverse of tModLoader.
TEST(ValheimRegistry, RegisteredWithItsCapabilities) {
  const Game* g = gameByID("valheim");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Meta().Name, "Valheim");
  EXPECT_EQ(g->SaveDirs().front().filename(), "Valheim");
  EXPECT_NE(g->as<FolderReplacer>(), nullptr);
  EXPECT_NE(g->as<Progressor>(), nullptr);
  EXPECT_NE(g->as<SteamCloudScanner>(), nullptr);
  EXPECT_NE(g->as<CharacterSource>(), nullptr);
  EXPECT_NE(g->as<Versioned>(), nullptr);
  EXPECT_EQ(g->as<HostSwapper>(), nullptr);
  EXPECT_EQ(g->as<BeforeWriter>(), nullptr);
}

}  // namespace
}  // namespace tamsell::games
