// What a user meets after the program was killed, an answer was lost, or the
// settings file was damaged: the engine puts things right instead of leaving
// the user stuck or told something untrue.
#include <atomic>

#include "base/random.h"
#include "local/placement.h"
#include "testing/base/stallserver.h"
#include "testing/engine/sync.h"
#include "testing/games/terraria/build.h"

namespace tamsell::engine {
namespace {

using namespace synctest;

// ---- a download killed while its files are renamed into place -----------------------------

// In a forked child: a download that stops for good once `stopAt` files are in place.
int downloadUntilKilled(const fs::path& data, const std::string& group, const std::string& id, int stopAt, int fd) {
  games::Registry reg({std::make_shared<testkit::KitStardew>()});
  int placed = 0;
  // The hook is a global, but it is set after the fork, so the engines of the parent process don't
  // see it. With stopAt 2 the first file passes and the second stops the program.
  local::afterPlacingFile = [&](const fs::path&) {
    if (++placed < stopAt) return;
    // The byte tells the killing side that the wanted point is reached. The loop keeps the process
    // there, because pause() returns after a handled signal.
    char c = 'p';
    (void)::write(fd, &c, 1);
    for (;;) ::pause();  // killed here
  };
  Status st = childEngine(data, reg)->Download(group, id, false);
  if (!st) std::fprintf(stderr, "download in the child: %s\n", st.error().display().c_str());
  return st ? 0 : 1;
}

// Each case puts Bo back on a synced copy, lets Ann upload a newer one and kills Bo's download at
// a chosen file. The restart must finish both halves, the files and the bookkeeping: new files
// with an old record would look like progress of Bo's own.
TEST_F(SyncTest, ADownloadKilledWhilePlacingIsFinishedAtTheNextStart) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  Bytes synced = hostedBy(farm, "222").bytes();  // Bo's copy, as his bookkeeping says
  auto config = readFile(configPath(bo.data));
  ASSERT_TRUE(config);

  struct Case {
    const char* name;
    int stopAt;  // files in place when the program dies
    bool mixed;  // what the folder holds then
  } cases[] = {
      {"between the two files", 1, true},
      {"after both, before the bookkeeping is saved", 2, false},
  };
  int day = 20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Ann saves a new day; Bo's copy is the synced one.
    const Bytes before = synced;
    // The day moves on and every farmer's money with it, so both files change.
    Farm annPlayed = farm.onDay(day++);
    // The search resumes at the same position and still moves on, because the new amount no longer
    // matches. onDay() gets the old day and the amount the increased one: first 20 and 5021, then
    // 21 and 5022. 19 is the length of the searched text.
    for (size_t at = 0; (at = annPlayed.main.find("<money>5000</money>", at)) != std::string::npos;) {
      annPlayed.main.replace(at, 19, "<money>" + std::to_string(5000 + day) + "</money>");
    }
    ann.write(annPlayed);
    ann.rescan();
    ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
    int64_t version = ann.state(farm.id)->baseVersion;
    const Bytes after = hostedBy(annPlayed, "222").bytes();
    // Bo's engine is stopped before its folder and settings are replaced, and before the child
    // runs another engine on the same data.
    bo.stop();
    bo.write(withBytes(farm, before));
    ASSERT_TRUE(writeAtomic(configPath(bo.data), *config));
    ASSERT_TRUE(writeAtomic(v2CopyPath(bo.data), *config));

    bool stopped =
        killAtStep([&](int fd) { return downloadUntilKilled(bo.data, bo.group, farm.id, tc.stopAt, fd); });
    ASSERT_TRUE(stopped) << "the download never placed its files";

    Bytes now = worldFiles(bo.farmBytes(farm.id));
    // After one of two files the folder matches neither version. After both it already equals the
    // new one, and only the saved version and hash are behind.
    EXPECT_EQ(now != before && now != after, tc.mixed) << "the folder right after the kill";

    // The next start finishes the placement and records it.
    bo.restart();
    EXPECT_EQ(worldFiles(bo.farmBytes(farm.id)), after);
    EXPECT_EQ(bo.farmBytes(farm.id).size(), 2u) << "nothing staged or kept is left beside the farm";
    EXPECT_FALSE(fs::exists(bo.data / "placing") && !fs::is_empty(bo.data / "placing"));
    auto st = bo.state(farm.id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->baseVersion, version);
    EXPECT_EQ(st->baseHash, hashOf(withBytes(farm, after)));
    // Nothing reads as progress of Bo's own: the next download needs no force.
    bo.rescan();
    bo.refresh();
    EXPECT_EQ(text(bo.e().Download(bo.group, farm.id, false)), "ok");
    EXPECT_EQ(bo.farmBytes(farm.id), after);
    config = readFile(configPath(bo.data));  // the next round starts from here
    synced = after;
  }
}

// ---- an upload whose answer never arrived -----------------------------------------------------

TEST_F(SyncTest, AnUploadWhoseAnswerWasLostIsRecognisedOnTheRetry) {
  // The server stores the upload but the answer is lost, so the engine reports a failure. The
  // retry offers the same bytes and has to end as if the first answer had arrived: same version
  // number, hash, farmer and claim, with no warning and no conflict.
  struct Case {
    const char* name;
    bool firstShare;
    bool listedBeforeRetry;  // the group's listing was refreshed in between
  } cases[] = {
      {"a first share, retried at once", true, false},
      {"a first share, retried after a listing", true, true},
      {"a later version, retried at once", false, false},
      {"a later version, retried after a listing", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the proxy, whose function keeps a reference to it, and atomic because that
    // function may run on another thread.
    std::atomic<bool> swallow{false};
    Proxy proxy(kit.url());
    proxy.cut = [&swallow](const std::string& method, const std::string& path) -> std::optional<size_t> {
      // 0 lets none of the answer through, while nullopt leaves an answer whole. The request
      // itself still reaches the server.
      if (swallow && method == "POST" && path.ends_with("/versions")) return 0;
      return std::nullopt;
    };
    testkit::Kit own;  // a computer of its own for each case
    Computer& ann = own.computer("Ann", proxy.url());
    Farm farm = testkit::coopFarm();
    if (!tc.firstShare) {
      ASSERT_NO_FATAL_FAILURE(share(ann, farm));
      farm = farm.onDay(22);
    }
    ann.write(farm);
    ann.rescan();
    swallow = true;
    Status lost = ann.e().Upload(ann.group, farm.id, false, false);
    swallow = false;
    ASSERT_FALSE(lost) << "the answer was cut, so the upload can't know it went through";
    int64_t stored = tc.firstShare ? 1 : 2;
    if (tc.listedBeforeRetry) ann.refresh();

    // Forgets the requests so far, so the count below covers the retry alone.
    proxy.clear();
    ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
    // After a listing the engine finds its own bytes in the latest version and sends nothing.
    // Without one it posts once more, and the server adds no new version.
    EXPECT_EQ(proxy.count("/versions"), tc.listedBeforeRetry ? 0u : 1u);
    ann.refresh();
    auto listed = ann.listed(farm.id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->latestVersion, stored) << "no second copy of the same bytes";
    EXPECT_EQ(ann.state(farm.id)->baseVersion, stored);
    EXPECT_EQ(ann.state(farm.id)->baseHash, hashOf(farm));
    EXPECT_EQ(ann.state(farm.id)->myFarmerId, "-111");
    EXPECT_EQ(claimsOf(listed->claims), (Claims{{"-111", "Ann"}})) << "the sharer's claim the lost answer would have made";
    EXPECT_TRUE(ann.activityOf("warn").empty());
    std::lock_guard lock(ann.e().mu);
    EXPECT_FALSE(ann.e().conflict.count(farm.id));
  }
}

// ---- a settings file that can't be read ---------------------------------------------------------

TEST_F(SyncTest, AnUnreadableSettingsFileNeverCostsTheGroups) {
  Computer& ann = kit.computer("Ann");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  std::string group = ann.group;
  ann.stop();
  const std::string copy = readFile(v2CopyPath(ann.data)).value();

  // A folder or a link to itself can't be read as a file even by root, which permission bits
  // wouldn't stop. The link's target is the bare file name, resolved in the link's own folder, so
  // following it leads back to the link.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;  // makes config.json unreadable
    bool copyIntact;
  } cases[] = {
      {"a folder, copy intact", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"a folder, no copy", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a link to itself, copy intact", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, true},
      {"a link to itself, copy unreadable", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(configPath(ann.data));
    tc.damage(configPath(ann.data));
    fs::remove_all(v2CopyPath(ann.data));
    if (tc.copyIntact) {
      ASSERT_TRUE(writeFile(v2CopyPath(ann.data), copy));
    } else {
      fs::create_directory(v2CopyPath(ann.data));
    }

    Config c = loadConfigFrom(ann.data);
    if (tc.copyIntact) {
      EXPECT_EQ(c.readOnly, "");
      ASSERT_EQ(c.groups.size(), 1u);
      EXPECT_EQ(c.groups[0].id, group);
      EXPECT_EQ(c.groups[0].saves.at(farm.id).baseVersion, 1);
      EXPECT_EQ(c.userName, "Ann");
      continue;
    }
    // With neither file readable the groups may still exist, so the empty configuration is marked
    // read-only and save() refuses with the same sentence. Saving it would replace the user's
    // groups by nothing.
    EXPECT_TRUE(c.groups.empty());
    EXPECT_TRUE(c.readOnly.starts_with("Tamsell can't read its settings file " + configPath(ann.data).string()))
        << c.readOnly;
    Status saved = c.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.readOnly);
    EXPECT_TRUE(fs::is_directory(v2CopyPath(ann.data)) && fs::is_empty(v2CopyPath(ann.data)));
    // The order counts: is_directory() follows links and throws on one that leads to itself, so
    // is_symlink() has to answer first.
    EXPECT_TRUE(fs::is_symlink(configPath(ann.data)) || fs::is_directory(configPath(ann.data)));
  }
}

// ---- a download cut part-way ------------------------------------------------------------------

TEST_F(SyncTest, ADownloadCutPartWayGoesOnWhereItStopped) {
  std::atomic<int> cuts{1};
  Proxy proxy(kit.url());
  proxy.cut = [&cuts](const std::string& method, const std::string& path) -> std::optional<size_t> {
    // The first matching request sees 1 and is cut after 1000 bytes; the next sees 0 and passes
    // whole. The count comes last in the condition, so other requests don't use it up.
    if (method == "GET" && path.ends_with("/versions/latest") && cuts-- > 0) return 1000;
    return std::nullopt;
  };
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo", proxy.url());
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  EXPECT_EQ(bo.farmBytes(farm.id), hostedBy(farm, "222").bytes());
  auto gets = proxy.seen();
  std::erase_if(gets, [](const std::string& r) { return r.find("/versions/latest") == std::string::npos; });
  ASSERT_EQ(gets.size(), 2u) << "one cut request, then the rest of it";
  // Bytes 0 to 999 had arrived, so the second request asks from 1000 on.
  EXPECT_TRUE(gets[1].ends_with("[bytes=1000-]")) << gets[1];
}

// ---- a server that stops answering ------------------------------------------------------------

TEST_F(SyncTest, ASilentServerCostsACommandOneWait) {
  Computer& ann = kit.computer("Ann");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ann.write(farm.onDay(24));
  ann.stop();
  // The group's server now takes requests and never answers.
  StallServer silent;
  Config cfg = loadConfigFrom(ann.data, false);
  cfg.groups.at(0).serverUrl = silent.url();
  games::Registry reg({std::make_shared<testkit::KitStardew>()});
  EngineOptions o;
  o.registry = &reg;
  o.listRunning = [](const std::vector<const games::Game*>&) { return std::map<std::string, bool>{}; };
  o.serverTimeLimit = 2s;
  o.oneCommand = true;  // as tamsellctl runs it: a listing, then the upload
  Engine e(cfg, o);
  e.scanLocal(true);
  auto start = std::chrono::steady_clock::now();
  e.refreshCloud();
  // The transfer's own clock ends the wait, a little apart from this one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  std::string listed;
  {
    std::lock_guard lock(e.mu);
    listed = e.connLocked(cfg.groups[0].id)->cloudErr;
  }
  ASSERT_FALSE(listed.empty());

  start = std::chrono::steady_clock::now();
  Status up = e.Upload(cfg.groups[0].id, farm.id, false, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the upload waited for the silent server again";
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message, listed);
  EXPECT_EQ(silent.requests().size(), 1u) << "nothing more was sent to it";
}

// ---- a backup cut short -------------------------------------------------------------------------

// A download's backup of the local copy, the program killed while it writes
// it: what it left never counts as a backup, and can't be restored.
TEST_F(SyncTest, ABackupCutShortIsNeverABackup) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  // One world (one name and GUID) small as shared, and large (48 MB of
  // tiles that don't compress) as Bo played it on, so its backup takes a while.
  games::testbuild::WorldSpec spec;
  spec.name = "Cut " + randomID(6);
  spec.guid.resize(16);
  randomBytes(spec.guid.data(), spec.guid.size());
  auto withTiles = [&](int64_t bytes) {
    spec.tileBytes = bytes;
    auto parts = games::testbuild::buildWorldParts(spec);
    std::string tiles(static_cast<size_t>(bytes), '\0');
    randomBytes(tiles.data(), tiles.size());
    return parts.head + tiles + parts.tail;
  };
  ann.writeTerraria("Cut", withTiles(4096));
  ann.rescan();
  const std::string id = terrariaID(ann, "Cut");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  const std::string played = withTiles(48 << 20);
  bo.writeTerraria("Cut", played);
  bo.rescan();
  ASSERT_EQ(bo.idOf("terraria", "Cut"), id);
  const fs::path backups = bo.backups(id);
  ASSERT_TRUE(testkit::folderBytes(backups).empty());
  bo.stop();

  // In a child: keeping the group's version over his, which backs his up
  // first; killed as soon as the backup's first bytes are on disk.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    (void)::nice(19);  // on a busy machine the watching parent still comes first
    games::Registry reg({std::make_shared<testkit::KitTerraria>()});
    auto e = childEngine(bo.data, reg);
    char c = 'd';
    (void)::write(fds[1], &c, 1);
    Status st = e->Download(bo.group, id, true);
    ::_exit(st ? 0 : 1);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  ASSERT_TRUE(::poll(&p, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1);
  ::close(fds[0]);
  std::vector<std::string> cut;  // what the backup folder held when the program died
  for (auto until = std::chrono::steady_clock::now() + 60s; cut.empty() && std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups, ec)) {
      if (e.is_regular_file(ec) && e.file_size(ec) > 0) cut.push_back(e.path().filename().string());
    }
    if (cut.empty()) std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(cut.size(), 1u) << "the backup was never started";

  bo.restart();
  EXPECT_EQ(readFile(bo.terrariaDir / "Cut.wld").value(), played) << "his copy wasn't replaced";
  auto h = bo.e().History(bo.group, id);
  ASSERT_TRUE(h) << h.error().message;
  for (const auto& e : h->entries) EXPECT_NE(e.kind, "backup") << e.file;
  std::string name = cut[0].ends_with(".part") ? cut[0].substr(0, cut[0].size() - 5) : cut[0];
  for (const std::string& n : {cut[0], name}) {
    EXPECT_NE(text(bo.e().RestoreBackup(bo.group, id, n, false)), "ok") << n;
  }
  EXPECT_EQ(readFile(bo.terrariaDir / "Cut.wld").value(), played);
  EXPECT_TRUE(testkit::folderBytes(backups).empty()) << "nothing of it is left";
}

// ---- leftovers of killed programs ------------------------------------------------------------------

TEST_F(SyncTest, EveryStartClearsWhatKilledProgramsLeft) {
  Computer& ann = kit.computer("Ann");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  fs::path work = local::tmpRoot(ann.data) / "work-killed";
  fs::create_directories(work);
  ASSERT_TRUE(writeFile(work / "upload-abc.zip", std::string(1 << 20, 'z')));
  fs::path backups = ann.backups(farm.id);
  fs::create_directories(backups);
  ASSERT_TRUE(writeFile(backups / "2026-01-01_10-00-00.zip", "whole"));
  // ".part" marks a backup that was still being written. The start removes this one but keeps the
  // finished zip and the user's file, so it can't simply empty the folder.
  ASSERT_TRUE(writeFile(backups / "2026-01-01_10-00-01.zip.part", "cut"));
  ASSERT_TRUE(writeFile(backups / "notes.txt", "the user's own"));

  ann.restart();
  EXPECT_FALSE(fs::exists(local::tmpRoot(ann.data)));
  EXPECT_EQ(testkit::folderBytes(backups),
            (Bytes{{"2026-01-01_10-00-00.zip", "whole"}, {"notes.txt", "the user's own"}}));
}

}  // namespace
}  // namespace tamsell::engine
