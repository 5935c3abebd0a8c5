// World folders as the game leaves them on disk: the minimap cache of a world
// hosted from the game, folders renamed by the player, saves in progress or
// abandoned, and worlds from before Valheim 1.0.
#include "base/sha256.h"
#include "local/world.h"
#include "games/registry.h"
#include "testing/games/valheim/fixture.h"

namespace tamsell::games {
namespace {

using vtest::WorldSpec;

int64_t secondsAgo(int64_t s) { return unixSeconds(Clock::now()) - s; }

// Every main file of generation n in folder gets the time t.
void ageGeneration(const fs::path& folder, int64_t n, int64_t t) {
  for (const char* ext : kValheimMainExts) {
    fs::path p = folder / valheimMainFile(n, ext);
    if (fs::exists(p)) setTime(p, t);
  }
}

std::vector<std::string> zipNames(const std::vector<WorldFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.ZipName);
  return out;
}

using WorldFolders = ValheimFolder;

TEST_F(WorldFolders, MinimapCacheOfAHostedWorldIsNotPartOfIt) {
  WorldSpec w;
  vtest::writeGeneration(worlds / "Midgard", w, 3);
  fs::path plain = root / "plain" / "worlds_local";
  vtest::writeGeneration(plain / "Midgard", w, 3);
  auto bare = game.List(root / "plain");
  ASSERT_TRUE(bare && bare->size() == 1u);
  auto bareFiles = local::readWorld(game, root / "plain", bare->front());
  ASSERT_TRUE(bareFiles) << bareFiles.error().message;

  vtest::writeMinimapCache(worlds / "Midgard");
  auto listed = game.List(saves);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const LocalWorld lw = listed->front();
  EXPECT_EQ(lw.Size, bare->front().Size);
  for (const auto& name : zipNames(game.Files(saves, lw))) EXPECT_FALSE(name.starts_with("cacheMinimap")) << name;
  auto files = local::readWorld(game, saves, lw);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(local::hashFiles(*files).value(), local::hashFiles(*bareFiles).value());
  EXPECT_TRUE(game.Summary(*files));
  EXPECT_TRUE(game.Details(*files, lw.ID));

  // The game rewriting its cache is no change to the world.
  vtest::writeFile(worlds / "Midgard" / "cacheMinimapMask", std::string(4096, 'm'));
  setTime(worlds / "Midgard" / "cacheMinimapMask", secondsAgo(-5));
  auto again = game.List(saves);
  ASSERT_TRUE(again && again->size() == 1u);
  EXPECT_EQ(again->front().ModTime, lw.ModTime);
  EXPECT_EQ(again->front().Size, lw.Size);

  // A folder holding only the cache (a Steam Cloud world's local shadow) is no world.
  vtest::writeMinimapCache(worlds / "Cloudy");
  ASSERT_EQ(game.List(saves)->size(), 1u);

  // A download replaces the folder; the cache goes with the old folder into
  // the backup, and the game builds it again.
  WorldSpec later = w;
  later.netTime += 1800;
  ASSERT_TRUE(game.ReplaceWorld(saves, "Midgard", inMemory(vtest::generation(later, 4)), backups));
  for (const auto& name : vtest::kMinimapCache) {
    EXPECT_FALSE(fs::exists(worlds / "Midgard" / name)) << name;
  }
  ASSERT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 1);
  fs::path backup = fs::directory_iterator(backups)->path() / "Midgard";
  for (const auto& name : vtest::kMinimapCache) EXPECT_TRUE(fs::exists(backup / name)) << name;
  EXPECT_TRUE(local::readWorld(game, saves, game.List(saves)->front()));
}

TEST_F(WorldFolders, RenamedFolderIsListedUnderItsNameAsTheSameWorld) {
  WorldSpec w;  // stores the name "Midgard"
  vtest::writeGeneration(worlds / "Home base", w, 2);
  auto listed = game.List(saves);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const LocalWorld renamed = listed->front();
  EXPECT_EQ(renamed.LocalName, "Home base");
  EXPECT_EQ(renamed.Name, "Midgard");
  EXPECT_EQ(renamed.UID, std::to_string(w.uid));
  // The ID comes from the stored name and UID, as on a friend's computer
  // where the folder still has the world's name.
  fs::path friendSaves = root / "friend";
  vtest::writeGeneration(friendSaves / "worlds_local" / "Midgard", w, 2);
  auto theirs = game.List(friendSaves);
  ASSERT_TRUE(theirs && theirs->size() == 1u);
  EXPECT_EQ(renamed.ID, theirs->front().ID);
  EXPECT_EQ(renamed.ID, "valheim-midgard-89abcdef");

  auto files = local::readWorld(game, saves, renamed);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(game.Summary(*files)->FarmName, "Midgard");
  // Its upload names both, and a download of it lands in a folder of the
  // uploader's name that is listed again as the same world.
  Manifest m;
  m.Name = "Midgard";
  m.LocalName = renamed.LocalName;
  for (const auto& [name, f] : *files) m.Files.push_back(name);
  fs::path third = root / "third";
  auto placed = game.Placement(third, renamed.ID, m, [](const std::string&) { return false; });
  ASSERT_TRUE(placed) << placed.error().message;
  ASSERT_TRUE(game.ReplaceWorld(third, placed->LocalName, *files, backups));
  auto there = game.List(third);
  ASSERT_TRUE(there && there->size() == 1u);
  EXPECT_EQ(there->front().LocalName, "Home base");
  EXPECT_EQ(there->front().ID, renamed.ID);
}

TEST_F(WorldFolders, NewestCompleteSaveAndSavesInProgress) {
  fs::path folder = worlds / "Midgard";
  WorldSpec w;
  vtest::writeGeneration(folder, w, 4);
  ageGeneration(folder, 4, secondsAgo(600));
  WorldSpec next = w;
  next.netTime += 1800;
  vtest::writeGeneration(folder, next, 5);
  fs::remove(folder / "_main.5.db2");  // the newest .ok without its .db2
  ageGeneration(folder, 5, secondsAgo(300));

  auto expectReads = [&](int64_t n, const std::string& why) {
    SCOPED_TRACE(why);
    auto listed = game.List(saves);
    ASSERT_TRUE(listed && listed->size() == 1u);
    EXPECT_EQ(zipNames(game.Files(saves, listed->front())).front(), valheimMainFile(n, "fwl2"));
    auto files = local::readWorld(game, saves, listed->front());
    ASSERT_TRUE(files) << files.error().message;
    auto d = game.Details(*files, "x");
    ASSERT_TRUE(d && d->Valheim);
    EXPECT_EQ(d->Valheim->at("saveNumber"), n);
  };
  auto expectHeld = [&](int64_t partial, const std::string& why) {
    SCOPED_TRACE(why);
    std::string saving = valheimStillSaving(partial);
    auto listed = game.List(saves);
    ASSERT_TRUE(listed && listed->size() == 1u);
    auto files = local::readWorld(game, saves, listed->front());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message, saving);
    WorldSpec theirs = w;
    theirs.netTime += 3600;
    EXPECT_EQ(message(game.ReplaceWorld(saves, "Midgard", inMemory(vtest::generation(theirs, 9)), backups)), saving);
    EXPECT_TRUE(fs::exists(folder / "_main.4.ok"));
    EXPECT_FALSE(fs::exists(folder / "_main.9.ok"));
  };

  // Left five minutes ago by a crash: ignored, the complete save 4 is read.
  expectReads(4, "abandoned .ok without .db2");
  Time okTime = game.List(saves)->front().ModTime;
  EXPECT_EQ(unixSeconds(okTime), secondsAgo(600));

  // While the game runs, the partial save is being written.
  setValheimRunningCheck([] { return true; });
  expectHeld(5, "game running");
  setValheimRunningCheck([] { return false; });
  expectReads(4, "game stopped");

  // Without the game, a partial save counts as being written for a minute
  // after its newest file; the listing shows that file's time meanwhile, so
  // the world is looked at again when the minute has passed.
  int64_t fresh = secondsAgo(20);
  setTime(folder / "_main.5.fwl2", fresh);
  expectHeld(5, "written 20 s ago");
  EXPECT_EQ(unixSeconds(game.List(saves)->front().ModTime), fresh);
  setTime(folder / "_main.5.fwl2", secondsAgo(90));
  expectReads(4, "written 90 s ago");
  EXPECT_EQ(game.List(saves)->front().ModTime, okTime);

  // The game writes the .ok last: a save with no .ok yet holds the world too.
  fs::remove(folder / "_main.5.ok");
  vtest::writeFile(folder / "_main.5.db2", vtest::encodeDB(next));
  expectHeld(5, "no .ok yet");
  // Once complete, it is the save read.
  vtest::writeFile(folder / "_main.5.ok", vtest::encodeOk(next));
  expectReads(5, "save 5 complete");
  // A partial save older than the newest complete one never holds anything.
  vtest::writeFile(folder / "_main.3.fwl2", vtest::encodeMeta(w));
  expectReads(5, "older partial");
}

TEST_F(WorldFolders, WorldsFromBeforeOneAreListedWithTheirFiles) {
  WorldSpec old;
  old.name = "Old World";
  old.metaVersion = 34;
  old.uid = -77001234567LL;
  vtest::writeLegacyWorld(worlds, old);
  setTime(worlds / "Old World.fwl", 1600000000);
  setTime(worlds / "Old World.db", 1600000100);
  WorldSpec broken = old;
  broken.name = "Broken";
  vtest::writeLegacyWorld(worlds, broken);
  vtest::writeFile(worlds / "Broken.fwl", "not metadata");
  setTime(worlds / "Broken.fwl", 1600000200);
  setTime(worlds / "Broken.db", 1600000000);

  auto listed = game.List(saves);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  const LocalWorld& b = (*listed)[0];
  const LocalWorld& lw = (*listed)[1];
  EXPECT_EQ(lw.LocalName, "Old World");
  EXPECT_EQ(lw.Name, "Old World");
  EXPECT_EQ(lw.ID, worldID("valheim", "Old World", sha256Hex("Old World").substr(0, 8)));
  EXPECT_EQ(lw.UID, "-77001234567");
  EXPECT_EQ(lw.Size, static_cast<int64_t>(fs::file_size(worlds / "Old World.fwl") + fs::file_size(worlds / "Old World.db")));
  EXPECT_EQ(unixSeconds(lw.ModTime), 1600000100);
  // Unreadable metadata: no UID, but the files are still there.
  EXPECT_EQ(b.LocalName, "Broken");
  EXPECT_EQ(b.UID, "");
  EXPECT_EQ(b.Size, static_cast<int64_t>(12 + fs::file_size(worlds / "Broken.db")));
  EXPECT_EQ(unixSeconds(b.ModTime), 1600000200);

  auto read = local::readWorld(game, saves, lw);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "Old World was saved by Valheim before 1.0. Open it once in Valheim 1.0 and Tamsell can share it.");
}

TEST(ValheimLegacy, MetadataOfAWorldFromBeforeOne) {
  WorldSpec w;
  w.metaVersion = 31;
  w.uid = 4242;
  struct Case {
    std::string name;
    std::string bytes;
    std::string uid;
  } cases[] = {
      {"version 31", vtest::encodeMeta(w), "4242"},
      {"blob ends inside the UID", vtest::Enc().blob(vtest::Enc().i32(31).str("Midgard").str("seed").i32(1).i32(7).bytes).bytes,
       ""},
      {"blob ends after the UID", vtest::Enc().blob(vtest::Enc().i32(31).str("Midgard").str("seed").i32(1).i64(-9).bytes).bytes,
       "-9"},
      {"blob longer than the file", vtest::encodeMeta(w).substr(0, 20), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    ValheimListed l = valheimLegacyListed("Midgard", c.bytes);
    EXPECT_TRUE(l.legacy) << c.name;
    EXPECT_EQ(l.world.UID, c.uid) << c.name;
    EXPECT_EQ(l.world.ID, worldID("valheim", "Midgard", sha256Hex("Midgard").substr(0, 8))) << c.name;
  }
}

}  // namespace
}  // namespace tamsell::games
