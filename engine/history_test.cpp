// History and restore between two computers on the real group server: kept
// versions and backups listed, put back on this computer or for everyone, and
// refused in a download's words before anything is written.
#include "engine/history.h"

#include <gmock/gmock.h>

#include "base/random.h"
#include "engine/view.h"
#include "testing/engine/sync.h"

namespace tamsell::engine {
namespace {

using namespace synctest;
using ::testing::StartsWith;

const SaveView* rowOf(const View& v, const std::string& id) {
  for (const auto& s : v.saves) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Three ages of one Terraria world, each with some progress over the last.
std::vector<std::string> agesOf(const std::string& name) {
  std::vector<std::string> v{testkit::terrariaWorld(name, 1 << 14)};
  for (int i = 1; i < 3; i++) {
    std::string next = v.back();
    next[next.size() / 2 + static_cast<size_t>(i)] ^= 0x01;
    v.push_back(std::move(next));
  }
  return v;
}

std::string worldHash(const std::string& bytes) {
  games::Files f;
  f["world.wld"] = games::File::inMemory(bytes);
  return local::hashFiles(f).value();
}

Bytes backupEntries(const fs::path& zip) {
  Bytes b = testkit::zipEntries(zip);
  b.erase("tamsell.json");
  return b;
}

class History : public SyncTest {
 protected:
  // Ann shares the world in its three ages (versions 1 to 3).
  std::string shareAges(Computer& ann, const std::vector<std::string>& ages) {
    std::string id;
    for (const auto& bytes : ages) {
      ann.writeTerraria("Ages", bytes);
      ann.rescan();
      if (id.empty()) id = terrariaID(ann, "Ages");
      EXPECT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
    }
    return id;
  }
};

TEST_F(History, AnOldVersionRestoredForEveryoneBecomesTheNewestAndTheRestStay) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  auto ages = agesOf("Ages " + randomID(5));
  std::string id = shareAges(ann, ages);
  ASSERT_FALSE(id.empty());
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");

  auto h = bo.e().History(bo.group, id);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->error, "");
  EXPECT_EQ(h->latestVersion, 3);
  std::vector<int64_t> numbers;
  for (const auto& e : h->entries) {
    ASSERT_EQ(e.kind, "version") << "Bo has replaced nothing yet, so he has no backup";
    numbers.push_back(e.version);
    EXPECT_EQ(e.by, "Ann");
    EXPECT_EQ(e.current, e.version == 3);
    EXPECT_EQ(e.here, e.version == 3);
    EXPECT_GT(e.size, 0);
  }
  EXPECT_EQ(numbers, (std::vector<int64_t>{3, 2, 1}));

  ASSERT_EQ(text(bo.e().RestoreVersion(bo.group, id, 1, true)), "ok");
  EXPECT_EQ(testkit::folderBytes(bo.terrariaDir).at("Ages.wld"), ages[0]);
  // The server's newest is version 1's world, sent by Bo; nothing was dropped.
  auto rec = ann.api().record(id);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->latestVersion, 4);
  ASSERT_EQ(rec->versions.size(), 4u);
  EXPECT_EQ(rec->versions[0].uploadedBy, "Bo");
  EXPECT_FALSE(rec->versions[0].forced) << "sent on the newest version, it settles no conflict";
  EXPECT_EQ(rec->versions[0].restoredFrom, 1) << "the new version says which one it puts back";
  EXPECT_EQ(rec->versions[1].restoredFrom, 0);
  ann.refresh();
  ASSERT_TRUE(ann.listed(id) && ann.listed(id)->latest);
  EXPECT_EQ(ann.listed(id)->latest->restoredFrom, 1) << "a friend's listing shows it as a restore";
  EXPECT_EQ(rec->versions[0].hash, worldHash(ages[0]));
  EXPECT_EQ(rec->versions[3].hash, worldHash(ages[0]));
  EXPECT_EQ(rec->versions[1].hash, worldHash(ages[2]));
  auto work = local::newWork(ann.data);
  ASSERT_TRUE(work);
  local::WorkDir dir(*work);
  auto third = ann.api().download(id, dir.path(), 3);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->version, 3) << "the version the restore replaced is still there";
  // Bo's copy before the restore is in his backups, and in his history.
  auto backup = newestBackup(bo.backups(id));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backupEntries(*backup), (Bytes{{"world.wld", ages[2]}}));
  auto after = bo.e().History(bo.group, id);
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->entries.empty());
  EXPECT_EQ(after->entries.front().version, 4);
  EXPECT_TRUE(after->entries.front().here);
  size_t backups = 0;
  for (const auto& e : after->entries) backups += e.kind == "backup" && e.file == backup->filename().string();
  EXPECT_EQ(backups, 1u);
  EXPECT_EQ(bo.e().View().saves.empty(), false);
  EXPECT_EQ(rowOf(bo.e().View(), id)->status, "synced");

  // Ann sees a newer version from Bo, which is her version 1 again.
  ann.refresh();
  View v = ann.e().View();
  ASSERT_TRUE(rowOf(v, id));
  EXPECT_EQ(rowOf(v, id)->status, "cloud-newer");
  ASSERT_TRUE(ann.listed(id) && ann.listed(id)->latest);
  EXPECT_EQ(ann.listed(id)->latest->uploadedBy, "Bo");
  ASSERT_EQ(text(ann.e().Download(ann.group, id, false)), "ok");
  EXPECT_EQ(testkit::folderBytes(ann.terrariaDir).at("Ages.wld"), ages[0]);
}

// A restore for everyone says which version it puts back, even from a
// computer that hasn't heard yet what the group's server can do (a Stardew
// farm's upload needs no features of its own).
TEST_F(History, AFarmRestoredForEveryoneSaysWhichVersionItPutsBack) {
  Computer& ann = kit.computer("Ann");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ann.write(farm.onDay(15));
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
  ann.refresh();
  ASSERT_EQ(text(ann.e().RestoreVersion(ann.group, farm.id, 1, true)), "ok");
  auto rec = ann.api().record(farm.id);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_EQ(rec->latestVersion, 3);
  EXPECT_EQ(rec->versions[0].restoredFrom, 1);
  EXPECT_EQ(rec->versions[0].hash, hashOf(farm));
}

TEST_F(History, RestoresAreRefusedInADownloadsWordsBeforeAnythingIsWritten) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  const std::string name = "Kept " + randomID(5);
  auto ages = agesOf(name);
  ann.writeTerraria("Ages", ages[0]);
  ann.rescan();
  std::string id = terrariaID(ann, "Ages");
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  ann.writeTerraria("Ages", ages[1]);
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");  // his copy of version 1 goes to a backup
  auto firstBackup = newestBackup(bo.backups(id));
  ASSERT_TRUE(firstBackup);
  const std::string backupName = firstBackup->filename().string();
  ASSERT_TRUE(writeFile(bo.backups(id) / "2000-01-01_00-00-00.zip", "not a zip at all", 0600));
  const Bytes before = testkit::folderBytes(bo.terrariaDir);
  const Bytes backupsBefore = testkit::folderBytes(bo.backups(id));

  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    std::function<Status()> act;
    std::string want;  // the whole text, or its start when it ends in "…"
  };
  std::vector<Case> cases = {
      {"the game is open", [&] { bo.setRunning("terraria", true); }, [&] { bo.setRunning("terraria", false); },
       [&] { return bo.e().RestoreBackup(bo.group, id, backupName, false); },
       "game-running: Terraria is open. Close it first, so the world isn't changed while you're playing"},
      {"a second copy on disk", [&] { bo.writeTerraria("Ages copy", ages[1]); bo.rescan(); },
       [&] { fs::remove(bo.terrariaDir / "Ages copy.wld"); bo.rescan(); },
       [&] { return bo.e().RestoreVersion(bo.group, id, 1, false); },
       "there are 2 copies of " + name + " on this computer. Remove the extra ones first"},
      {"an installed game too old", [&] { bo.terraria->installed = {"1.0.0.0", 1, true}; },
       [&, installed = bo.terraria->installed] { bo.terraria->installed = installed; },
       [&] { return bo.e().RestoreBackup(bo.group, id, backupName, false); }, "version-blocked: …"},
      {"a backup that isn't an archive", [] {}, [] {},
       [&] { return bo.e().RestoreBackup(bo.group, id, "2000-01-01_00-00-00.zip", false); },
       "the backup can't be used: …"},
      {"a path instead of a backup's name", [] {}, [] {},
       [&] { return bo.e().RestoreBackup(bo.group, id, "../../config.json", false); },
       "not-found: There's no backup called \"../../config.json\" of this world on this computer."},
      {"a version the server doesn't keep", [] {}, [] {},
       [&] { return bo.e().RestoreVersion(bo.group, id, 99, true); },
       "not-found: Version 99 of this world isn't kept on the group's server any more."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::string got = text(c.act());
    if (c.want.ends_with("…")) {
      EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(got, c.want);
    }
    c.undo();
    EXPECT_EQ(testkit::folderBytes(bo.terrariaDir), before);
    EXPECT_EQ(testkit::folderBytes(bo.backups(id)), backupsBefore) << "no backup was taken for a refused restore";
  }

  // Restored on this computer only: the group's newest stays newer, nothing is sent.
  ASSERT_EQ(text(bo.e().RestoreBackup(bo.group, id, backupName, false)), "ok");
  EXPECT_EQ(testkit::folderBytes(bo.terrariaDir).at("Ages.wld"), ages[0]);
  EXPECT_EQ(backupEntries(*newestBackup(bo.backups(id))), (Bytes{{"world.wld", ages[1]}}));
  EXPECT_EQ(bo.state(id)->baseVersion, 0);
  EXPECT_EQ(rowOf(bo.e().View(), id)->status, "cloud-newer");
  EXPECT_EQ(ann.api().record(id)->latestVersion, 2);
  EXPECT_EQ(bo.activityOf("download").back().msg.rfind("Restored the backup from ", 0), 0u);
}

TEST(Backups, OnlyFinishedBackupsByTheirPlainNames) {
  fs::path dir = fs::path(::testing::TempDir()) / ("backups-" + randomID(8));
  fs::create_directories(dir / "2026-01-02_10-00-00" / "Midgard");
  ASSERT_TRUE(writeFile(dir / "2026-01-02_10-00-00" / "Midgard" / "Midgard.fwl", "world", 0644));
  fs::create_directories(dir / "2026-01-03_10-00-00");  // an empty folder is no backup
  ASSERT_TRUE(writeFile(dir / "2026-01-01_10-00-00.zip", "zip", 0644));
  ASSERT_TRUE(writeFile(dir / "2026-01-04_10-00-00.zip.part", "cut", 0644));
  ASSERT_TRUE(writeFile(dir / "notes.txt", "not a backup", 0644));
  auto setTime = [&](const char* name, int day) {
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * (10 - day)));
  };
  setTime("2026-01-01_10-00-00.zip", 1);
  setTime("2026-01-02_10-00-00", 2);

  std::vector<std::string> names;
  for (const auto& b : listBackups(dir)) names.push_back(b.name + (b.folder ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"2026-01-02_10-00-00/", "2026-01-01_10-00-00.zip"}));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.zip", "2026-01-04_10-00-00.zip.part", "notes.txt",
                          std::string("2026-01-01_10-00-00.zip\0", 24)}) {
    EXPECT_FALSE(findBackup(dir, bad)) << bad;
  }
  EXPECT_TRUE(findBackup(dir, "2026-01-01_10-00-00.zip"));
  fs::remove_all(dir);
}

// An old copy never undoes the group's newest version. Bo played to day 19
// (version 2); Ann put day 18 back for everyone (version 3). Bo's folder later
// holds his day-19 copy again: it is version 2, not new play, so nothing is
// uploaded and the newest shows as new from the group. A copy that is no kept
// version but older than the newest Bo had is a choice, not an upload.
TEST_F(History, AnOldCopyNeverUndoesTheGroupsNewestVersion) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm().onDay(18);
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  Farm played = hostedBy(farm.onDay(19), "222");
  bo.write(played);
  bo.rescan();
  ASSERT_EQ(text(bo.e().Upload(bo.group, farm.id, false, false)), "ok");
  ann.refresh();
  ASSERT_EQ(text(ann.e().RestoreVersion(ann.group, farm.id, 1, true)), "ok");
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, farm.id, false)), "ok");
  ASSERT_EQ(bo.state(farm.id)->baseVersion, 3);

  // Bo's folder holds his day-19 copy again.
  bo.write(played);
  settle(bo);
  settle(bo);
  auto rec = ann.api().record(farm.id);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->latestVersion, 3) << "Ann's restore is still the newest";
  ASSERT_TRUE(savedState(bo, farm.id));
  EXPECT_EQ(savedState(bo, farm.id)->baseVersion, 2) << "adopted in config.json, not only in memory";
  EXPECT_EQ(savedState(bo, farm.id)->baseHash, hashOf(played));
  bo.refresh();
  EXPECT_EQ(rowOf(bo.e().View(), farm.id)->status, "cloud-newer");
  EXPECT_THAT(text(bo.e().Upload(bo.group, farm.id, false, false)),
              StartsWith(farm.name + " on this computer is version 2 of the group's world, an older version than its "
                                     "newest (version 3), so it wasn't uploaded."));

  // A copy from day 17 (no version the group keeps) on top of the newest.
  ASSERT_EQ(text(bo.e().Download(bo.group, farm.id, false)), "ok");
  bo.write(hostedBy(farm.onDay(17), "222"));
  settle(bo);
  settle(bo);
  EXPECT_EQ(ann.api().record(farm.id)->latestVersion, 3);
  EXPECT_TRUE(bo.e().conflict[farm.id]) << "a choice for Bo to make";
  EXPECT_THAT(text(bo.e().Upload(bo.group, farm.id, false, false)),
              StartsWith(farm.name + " on this computer is from Year 2, Summer 17, an older version of the group's "
                                     "world than its newest (Year 2, Summer 18, version 3)"));
  // Keeping his copy anyway is his to decide.
  EXPECT_EQ(text(bo.e().Upload(bo.group, farm.id, true, false)), "ok");
  EXPECT_EQ(ann.api().record(farm.id)->latestVersion, 4);
}

// Which copy is older goes by the game's calendar, across seasons and years:
// on top of the newest version (Year 2, Spring 3), a copy from the same day
// with other bytes is new play and goes up; one from Year 1, Winter 20 is a
// choice for the user, and a manual upload says when each is from.
TEST_F(History, AnOlderCopyIsToldAcrossSeasonsAndYears) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm().onDate(2, "spring", 3);
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));

  bo.write(hostedBy(farm, "222").padded(farm.main.size() + 500));
  settle(bo);
  settle(bo);
  EXPECT_EQ(ann.api().record(farm.id)->latestVersion, 2) << "the same day with other bytes is new play";
  bo.refresh();
  EXPECT_EQ(rowOf(bo.e().View(), farm.id)->status, "synced");

  bo.write(hostedBy(farm.onDate(1, "winter", 20), "222"));
  settle(bo);
  settle(bo);
  EXPECT_EQ(ann.api().record(farm.id)->latestVersion, 2) << "an older copy isn't uploaded";
  bo.refresh();
  EXPECT_EQ(rowOf(bo.e().View(), farm.id)->status, "conflict");
  const std::string refusal = text(bo.e().Upload(bo.group, farm.id, false, false));
  EXPECT_THAT(refusal, ::testing::AllOf(::testing::HasSubstr("Year 1"), ::testing::HasSubstr("Winter"),
                                        ::testing::HasSubstr("20"), ::testing::HasSubstr("Year 2"),
                                        ::testing::HasSubstr("Spring"), ::testing::HasSubstr("3")));
  EXPECT_EQ(ann.api().record(farm.id)->latestVersion, 2);
}

}  // namespace
}  // namespace tamsell::engine
