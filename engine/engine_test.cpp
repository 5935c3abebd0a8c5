#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/work.h"

namespace tamsell::engine {
namespace {

using namespace std::chrono_literals;

// A tiny real adapter: each file in the folder is a world whose content is
// "<year> <season> <day>".
class DiskGame : public games::Game {
 public:
  // settle is how long a world must stay unchanged before an automatic upload; every is the
  // minimum spacing between uploads while the game runs, and 0 means no spacing.
  DiskGame(std::string id, std::chrono::seconds settle, std::chrono::seconds every = 0s) {
    meta_.ID = std::move(id);
    meta_.Name = meta_.ID == "stardew" ? "Stardew Valley" : "Terraria";
    meta_.Noun = meta_.ID == "stardew" ? "farm" : "world";
    meta_.SettleFor = settle;
    meta_.UploadEvery = every;
  }
  const games::GameMeta& Meta() const override { return meta_; }
  std::vector<fs::path> SaveDirs() const override { return {"/nonexistent"}; }
  Result<std::vector<games::LocalWorld>> List(const fs::path& dir) const override {
    std::error_code ec;
    std::vector<games::LocalWorld> out;
    if (afterListing) {
      // Listed (the folder as it is now), but not handed back yet; once.
      auto hook = std::exchange(afterListing, nullptr);
      // The hook was swapped out for null first, so this inner call takes the plain path below
      // instead of recursing forever. The result is fixed before the hook runs, so whatever the
      // hook lets happen to the folder is missing from what is returned.
      auto listed = List(dir);
      hook();
      return listed;
    }
    // With a folder that can't be opened the iterator is already at its end, so the loop is
    // skipped and the error set here is returned after it.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      games::LocalWorld w;
      w.LocalName = e.path().filename().string();
      // A Stardew world's ID is its file name. A Terraria ID ends in seven zeros and the name's
      // last letter: Alpha becomes terraria-Alpha-0000000a.
      w.ID = meta_.ID == "stardew" ? w.LocalName : meta_.ID + "-" + w.LocalName + "-0000000" + w.LocalName.back();
      w.Name = w.LocalName;
      // File times use their own clock with its own epoch, so they are converted to system time
      // before they can be stored as the engine's Time.
      w.ModTime = std::chrono::time_point_cast<Clock::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(e.path())));
      w.Size = static_cast<int64_t>(fs::file_size(e.path()));
      out.push_back(w);
    }
    if (ec) return fail(ec.message());
    return out;
  }
  std::vector<games::WorldFile> Files(const fs::path& dir, const games::LocalWorld& w) const override {
    return {{"main", dir / w.LocalName}};
  }
  Status Validate(const games::Files& f) const override {
    return f.count("main") ? ok() : fail("save file is incomplete (game may still be writing it)");
  }
  Result<games::SaveInfo> Summary(const games::Files& f) const override {
    auto bytes = f.at("main")->Bytes();
    if (!bytes) return fail(bytes.error());
    // Reads three fields separated by spaces and ignores the rest: "1 spring 4 and on" gives year
    // 1, spring, day 4. Tests can therefore pad the content to change a file's size without
    // changing its date.
    std::istringstream in{std::string(*bytes)};
    games::SaveInfo s;
    in >> s.Year >> s.Season >> s.Day;
    // The prefix makes the summary's name differ from the file name and the save ID, so a test can
    // tell which of them an activity entry used.
    s.FarmName = "Farm " + f.at("main")->path().filename().string();
    return s;
  }
  Result<games::WorldDetails> Details(const games::Files&, const std::string&) const override {
    return fail("no details");
  }
  Result<Placed> Placement(const fs::path&, const std::string&, const games::Manifest&, const TakenFn&) const override {
    return fail("no placement");
  }
  // Called between a listing and its return (tests hold a scan there).
  mutable std::function<void()> afterListing;

 private:
  games::GameMeta meta_;
};

// Each test gets its own random folder, so tests running at once don't share worlds or data. SetUp
// only fills in the configuration; the engine exists once make has been called, which lets a test
// add files or running games first.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tamsell-engine-" + randomID(8));
    fs::create_directories(root / "stardew");
    fs::create_directories(root / "terraria");
    // The fixture keeps this pointer as well as registering it, so a test can set afterListing on
    // the very adapter the engine lists with.
    stardew = std::make_shared<DiskGame>("stardew", 5s);
    reg = games::Registry({stardew, std::make_shared<DiskGame>("terraria", 10s, 1800s)});
    cfg.dir = root / "data";
    cfg.configVersion = 2;
    cfg.games = std::map<std::string, GameConfig>{{"stardew", {true, (root / "stardew").string(), true}},
                                                  {"terraria", {true, (root / "terraria").string(), true}}};
    Group g = newGroup("http://127.0.0.1:1", "token");
    g.id = "g_one";
    cfg.groups.push_back(g);
    cfg.activeGroup = g.id;
    // Time stands still at this value until a test adds to it, so settle and retry limits can be
    // checked to the second without waiting.
    clock = fromUnixSeconds(1'750'000'000);
  }
  void TearDown() override {
    // The engine goes first because its destructor joins background tasks, which may still use
    // files under root.
    engine.reset();
    fs::remove_all(root);
  }

  // The engine gets its own copy of cfg, so later changes must go through engine->cfg. The
  // registry is passed by pointer and the callbacks capture the fixture, so both must outlive the
  // engine.
  Engine& make() {
    EngineOptions o;
    o.registry = &reg;
    o.now = [this] { return clock; };
    o.listRunning = [this](const std::vector<const games::Game*>& gs) {
      std::map<std::string, bool> m;
      // Every game asked about gets an entry, false when it isn't running, rather than being left
      // out.
      for (auto* g : gs) m[g->Meta().ID] = runningGames.count(g->Meta().ID) > 0;
      return m;
    };
    o.tick = 20ms;
    engine = std::make_unique<Engine>(cfg, o);
    // Replaces the real upload, so no server is needed. Each call is recorded before its result is
    // chosen, so uploads counts attempts, failed ones included. Results are taken from
    // uploadResults in order, and once that is empty every upload succeeds.
    engine->uploadFn = [this](const std::string& id, bool automatic, bool) -> Status {
      uploads.push_back(id);
      EXPECT_TRUE(automatic);
      if (!uploadResults.empty()) {
        Status st = uploadResults.front();
        uploadResults.erase(uploadResults.begin());
        if (!st) return st;
      }
      // What a successful upload records for a play session.
      std::lock_guard lock(engine->mu);
      // The end date is a fixed day 28, unlike any date the tests write, so "3->28" in ended
      // proves the session's end came from the upload and not from the world's file.
      if (auto s = engine->sessions.find(id); s != engine->sessions.end()) {
        s->second.uploaded = true;
        s->second.to = games::SaveDate{9, "fall", 28, ""};
      }
      return ok();
    };
    engine->cb.onSessionEnded = [this](const std::string& g, const std::string& save, const games::SaveDate& from,
                                       const games::SaveDate& to) {
      ended.push_back(g + " " + save + " " + std::to_string(from.Day) + "->" + std::to_string(to.Day));
    };
    return *engine;
  }

  // age sets the file's time back from the real clock, not from the test clock; the engine's
  // waiting times follow the latter.
  void writeWorld(const std::string& game, const std::string& name, const std::string& content,
                  fs::file_time_type::duration age = 0s) {
    fs::path p = root / game / name;
    ASSERT_TRUE(writeFile(p, content));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  // Needs make to have run, since it writes to the engine's copy of the configuration. Without
  // this entry the group has no bookkeeping for the save.
  void track(const std::string& id, const std::string& game = "") {
    SaveState s;
    s.autoUpload = true;
    s.baseVersion = 1;
    s.game = game;
    std::lock_guard lock(engine->mu);
    engine->cfg.groups[0].saves[id] = s;
  }

  fs::path root;
  std::shared_ptr<DiskGame> stardew;
  games::Registry reg;
  Config cfg;
  Time clock;
  std::set<std::string> runningGames;
  std::unique_ptr<Engine> engine;
  std::vector<std::string> uploads;
  std::vector<Status> uploadResults;
  std::vector<std::string> ended;
};

// The first scan alone must not open a session; that is left to the pass that first sees the game
// running, which takes the start date from the world on disk.
TEST_F(EngineTest, GameRunningAtStartOpensSessionsAtFirstTick) {
  writeWorld("stardew", "Hill_1", "1 spring 3");
  runningGames = {"stardew"};
  Engine& e = make();
  e.scanLocal(true);
  {
    std::lock_guard lock(e.mu);
    EXPECT_TRUE(e.sessions.empty());
  }
  e.pass();
  std::lock_guard lock(e.mu);
  ASSERT_EQ(e.sessions.count("Hill_1"), 1u);
  EXPECT_EQ(e.sessions["Hill_1"].from.Day, 3);
  EXPECT_EQ(e.sessions["Hill_1"].from.Season, "spring");
  EXPECT_TRUE(e.playing["stardew"]);
  EXPECT_FALSE(e.playing["terraria"]);
}

// A game that has stopped won't write again, so the rest of the settle time is dropped. The upload
// must also come before the session is closed within that pass, or the session would end without
// its new date.
TEST_F(EngineTest, StopMakesPendingWorldsDueInTheSamePass) {
  writeWorld("stardew", "Hill_1", "1 spring 3", 60s);
  runningGames = {"stardew"};
  Engine& e = make();
  track("Hill_1");
  e.scanLocal(true);
  // Exactly the 5 s settle time of this adapter, so the world becomes due at the limit itself.
  clock += 5s;
  e.pass();  // game seen running: session opened; the first-scan upload is due
  ASSERT_EQ(uploads.size(), 1u);
  uploads.clear();
  ended.clear();

  // The game writes the world, then quits within its settle time.
  writeWorld("stardew", "Hill_1", "1 spring 4 ");
  e.pass();
  EXPECT_TRUE(uploads.empty()) << "uploaded before the world settled";
  clock += 1s;
  runningGames.clear();
  // Only 1 s of the 5 s has passed since the change was seen, so the upload here can come only
  // from the game having stopped.
  e.pass();
  EXPECT_EQ(uploads, std::vector<std::string>{"Hill_1"});
  // Day 3 was read when the session opened and isn't moved by the later save of day 4.
  EXPECT_EQ(ended, std::vector<std::string>{"g_one Hill_1 3->28"});
  std::lock_guard lock(e.mu);
  EXPECT_TRUE(e.sessions.empty());
  EXPECT_EQ(e.closedAt["stardew"], clock);
}

// The held scan has seen 10 bytes and the file then grows to 17. If the two scans could overlap,
// the newer would store 17 and the held one would then put 10 back. scanMu makes the second wait
// until the first has stored its listing.
TEST_F(EngineTest, AnEarlierListingNeverLandsAfterANewerOne) {
  // The run loop's scan and an operation's run at once: the one that listed
  // the folder first must not land last with what it saw.
  writeWorld("stardew", "Hill_1", "1 spring 3", 60s);
  Engine& e = make();
  e.scanLocal(false);
  std::promise<void> listed, go;
  stardew->afterListing = [&] {
    listed.set_value();
    go.get_future().wait();
  };
  std::jthread earlier([&] { e.scanLocal(false); });
  // Waits until the first scan has its listing and has cleared the hook, so the write below is
  // surely too late for it and the second scan isn't held.
  listed.get_future().wait();
  writeWorld("stardew", "Hill_1", "1 spring 4 and on");  // the game saves again
  std::jthread newer([&] { e.scanLocal(false); });
  std::this_thread::sleep_for(100ms);  // time enough for the newer scan to land first, were it let
  go.set_value();
  earlier.join();
  newer.join();
  std::lock_guard lock(e.mu);
  EXPECT_EQ(e.local.at("Hill_1").Size, 17);
}

// The save is never tracked and nothing marks the session uploaded. The session must still be
// removed, but without the callback, since there is no shared progress to report.
TEST_F(EngineTest, SessionWithoutUploadEndsSilently) {
  writeWorld("stardew", "Quiet_1", "2 summer 1");
  runningGames = {"stardew"};
  Engine& e = make();
  e.scanLocal(true);
  e.pass();
  runningGames.clear();
  e.pass();
  EXPECT_TRUE(ended.empty());
  std::lock_guard lock(e.mu);
  EXPECT_TRUE(e.sessions.empty());
}

TEST_F(EngineTest, SettlingRetriesAndRefusals) {
  writeWorld("stardew", "Hill_1", "1 spring 3", 60s);
  Engine& e = make();
  track("Hill_1");
  e.scanLocal(false);  // seen first after start: not pending
  e.pass();
  EXPECT_TRUE(uploads.empty());

  // Saved every 2 s: never uploaded while the saving goes on.
  for (int i = 0; i < 5; i++) {
    // One more space each time, 11 to 15 bytes, so the change shows in the size even if two file
    // times were equal. Each change starts the 5 s wait again, and 2 s steps never reach it.
    writeWorld("stardew", "Hill_1", "1 spring 3" + std::string(i + 1, ' '));
    clock += 2s;
    e.pass();
  }
  EXPECT_TRUE(uploads.empty());
  clock += 5s;
  e.pass();
  EXPECT_EQ(uploads.size(), 1u);

  // A failing server: retries after 15, 30, 60 s with one error entry.
  uploads.clear();
  for (int i = 0; i < 4; i++) uploadResults.push_back(fail("connection refused"));
  writeWorld("stardew", "Hill_1", "1 spring 5");
  e.pass();  // seen changed: pending from now
  clock += 5s;
  e.pass();
  ASSERT_EQ(uploads.size(), 1u);
  // Each pair is a clock step and the attempts expected after it. The steps stop 1 s short of a
  // retry and then reach it: 14 + 1 = 15 s, 29 + 1 = 30 s and 59 + 1 = 60 s, each counted from the
  // failure before.
  for (auto [wait, attempts] : {std::pair{14s, 1u}, {1s, 2u}, {29s, 2u}, {1s, 3u}, {59s, 3u}, {1s, 4u}}) {
    clock += wait;
    e.pass();
    EXPECT_EQ(uploads.size(), attempts) << "after " << wait.count();
  }
  // Reading the state also caches the world's summary, from which later entries take the farm's
  // name. The error entry logged earlier keeps the name it was written with, as the checks below
  // show.
  EXPECT_EQ(e.localState("Hill_1").Info->FarmName, "Farm Hill_1");  // names entries from now on
  e.note("Hill_1", "info", "named");
  {
    std::lock_guard lock(e.mu);
    EXPECT_EQ(e.retries["Hill_1"], 4);
    int errors = 0;
    for (const auto& a : e.activity) errors += a.kind == "error";
    // Four failures leave a single entry, so a long outage doesn't fill the log.
    EXPECT_EQ(errors, 1);
    ASSERT_GE(e.activity.size(), 2u);
    EXPECT_EQ(e.activity[e.activity.size() - 2].msg,
              "Couldn't save to the cloud (connection refused). Tamsell will keep trying.");
    EXPECT_EQ(e.activity[e.activity.size() - 2].farm, "Hill_1");
    EXPECT_EQ(e.activity.back().farm, "Farm Hill_1");
  }
  // Wake makes it due at once; a coded refusal is a warning and clears the retries.
  uploadResults = {fail(codedError(wire::Code::TooBig, "this farm is too big to share"))};
  e.Wake();
  e.pass();
  // The clock hasn't moved since the fourth failure, so this fifth attempt is due to Wake alone.
  EXPECT_EQ(uploads.size(), 5u);
  std::lock_guard lock(e.mu);
  EXPECT_FALSE(e.retries.count("Hill_1"));
  EXPECT_FALSE(e.pending.count("Hill_1"));
  EXPECT_EQ(e.activity.back().kind, "warn");
  EXPECT_EQ(e.activity.back().msg, "this farm is too big to share");
}

// A world in pending without a retry count is still settling, and making it due could upload a
// half-written save. A retrying one gets the zero time, which is before any clock value and so due
// at the next pass.
TEST_F(EngineTest, WakeOnlyAdvancesRetries) {
  Engine& e = make();
  {
    std::lock_guard lock(e.mu);
    e.pending["waiting"] = clock;
    e.pending["retrying"] = clock + 100s;
    e.retries["retrying"] = 2;
  }
  e.Wake();
  std::lock_guard lock(e.mu);
  EXPECT_EQ(e.pending["waiting"], clock);
  EXPECT_EQ(e.pending["retrying"], Time{});
}

// The spacing is 1800 s, or 30 minutes: 10 minutes after an upload is too soon, 31 is not. It
// applies only while the game runs, so the same 10 minutes don't hold the world back before
// playing is set.
TEST_F(EngineTest, TerrariaUploadsAreSpacedWhileRunning) {
  Engine& e = make();
  std::lock_guard lock(e.mu);
  e.local["terraria-w-1"] = games::LocalWorld{"terraria", "terraria-w-1"};
  e.uploaded["terraria-w-1"] = clock - 10min;
  EXPECT_FALSE(e.spacedOutLocked("terraria-w-1"));  // game not running
  e.playing["terraria"] = true;
  EXPECT_TRUE(e.spacedOutLocked("terraria-w-1"));
  e.uploaded["terraria-w-1"] = clock - 31min;
  EXPECT_FALSE(e.spacedOutLocked("terraria-w-1"));
}

TEST_F(EngineTest, ActivityLogAndBusyMarkers) {
  Engine& e = make();
  int changes = 0;
  e.cb.onChange = [&] { changes++; };
  // One more than kMaxActivity, so the oldest entry is dropped and the log starts at entry 2,
  // while onChange is still called for all 101.
  for (int i = 1; i <= 101; i++) e.notef("Farm_9", "info", "entry {}", i);
  {
    std::lock_guard lock(e.mu);
    ASSERT_EQ(e.activity.size(), 100u);
    EXPECT_EQ(e.activity.front().msg, "entry 2");
    EXPECT_EQ(e.activity.back().msg, "entry 101");
    EXPECT_EQ(e.activity.back().farm, "Farm_9");  // no summary, no listing: the save ID
    EXPECT_TRUE(parseRFC3339(e.activity.back().time).has_value());
  }
  EXPECT_EQ(changes, 101);
  ASSERT_TRUE(e.setBusy("Farm_9", "uploading"));
  // A save holds one marker at a time. The refusal names the work already under way, not the one
  // asked for, and the marker stays until clearBusy.
  auto second = e.setBusy("Farm_9", "downloading");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "already uploading");
  e.clearBusy("Farm_9");
  EXPECT_TRUE(e.setBusy("Farm_9", "switching"));
}

// Neither save is on disk, so the answers come from the group's listing. A listed Stardew save
// still yields a local world, because its ID is also its local name; a Terraria ID doesn't tell
// the file's name, so there is none. A save nobody lists counts as Stardew.
TEST_F(EngineTest, LookupsForSavesNotOnDisk) {
  Engine& e = make();
  {
    std::lock_guard lock(e.mu);
    auto conn = e.connLocked("g_one");
    ASSERT_TRUE(conn);
    group::CloudSave cs;
    cs.id = "terraria-far-12345678";
    cs.game = "terraria";
    cs.farmName = "Far Away";
    conn->cloud[cs.id] = cs;
    cs.id = "Listed_2";
    cs.game = "stardew";
    conn->cloud[cs.id] = cs;
  }
  std::lock_guard lock(e.mu);
  auto sv = e.localWorldLocked("Listed_2");
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->Game, "stardew");
  EXPECT_EQ(sv->LocalName, "Listed_2");
  EXPECT_FALSE(e.localWorldLocked("terraria-far-12345678"));
  EXPECT_EQ(e.worldGameLocked("terraria-far-12345678"), "terraria");
  EXPECT_EQ(e.worldGameLocked("nobody-knows"), "stardew");
  EXPECT_EQ(e.farmNameLocked("terraria-far-12345678"), "Far Away");
  EXPECT_EQ(e.settleForLocked("terraria-far-12345678"), 10s);
}

// No pass has run, so playing is still empty and the refusal must come from asking listRunning at
// that moment. The game's name and the word farm in the message come from the adapter's Meta.
TEST_F(EngineTest, RunningNowRefusesWithCode) {
  Engine& e = make();
  EXPECT_TRUE(e.runningNow("Hill_1"));
  runningGames = {"stardew"};
  auto st = e.runningNow("Hill_1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "game-running: Stardew Valley is open. Close it first, so the farm isn't changed while you're playing");
  EXPECT_EQ(Engine::unknownGame("minecraft").message, "this world is from minecraft, which needs a newer Tamsell");
}

// Two local worlds end in the tracked save's suffix, so one takes the shared ID and the other is
// listed as its copy. Where both sides have a UID, the suffix isn't enough and the UIDs must match
// too.
TEST_F(EngineTest, IdentificationAdoptsSharedSaveIDs) {
  writeWorld("terraria", "Alpha", "1 a 1");
  writeWorld("terraria", "Beta", "1 a 1");  // both get suffix ...a? no: last letter differs
  Engine& e = make();
  track("terraria-Shared-0000000a", "terraria");
  std::lock_guard lock(e.mu);
  std::vector<games::LocalWorld> scanned = {
      {"terraria", "terraria-alpha-0000000a", "", "Alpha"},
      {"terraria", "terraria-renamed-0000000a", "", "Renamed"},
      {"terraria", "terraria-other-0000000b", "UID-B", "Other"},
  };
  auto conn = e.connLocked("g_one");
  group::CloudSave listed;
  listed.id = "terraria-other-0000000b";
  listed.game = "terraria";
  listed.uid = "uid-x";  // differs from the local world's UID: not adopted
  conn->cloud[listed.id] = listed;
  auto got = e.identifyLocked(scanned);
  ASSERT_EQ(got.count("terraria-Shared-0000000a"), 1u);
  EXPECT_EQ(got["terraria-Shared-0000000a"].LocalName, "Renamed");
  EXPECT_EQ(got["terraria-Shared-0000000a"].Copies, std::vector<std::string>{"Alpha"});
  // The UIDs differ here, yet the world stays under this key because it is its own ID, not an
  // adopted one.
  EXPECT_EQ(got["terraria-other-0000000b"].LocalName, "Other");
  // A world of its own that only shares the shared save's suffix (another
  // UID) keeps its own ID: it is never taken for the shared save.
  scanned[2].ID = "terraria-mine-0000000b";
  got = e.identifyLocked(scanned);
  EXPECT_EQ(got.count("terraria-mine-0000000b"), 1u);
  EXPECT_EQ(got.count("terraria-other-0000000b"), 0u);
  conn->cloud[listed.id].uid = "uid-b";  // same ignoring case: adopted (same ID here)
  scanned[2].ID = "terraria-moved-0000000b";
  // UID-B and uid-b now match, so the world is filed under the listed ID although its own ID says
  // moved.
  EXPECT_EQ(e.identifyLocked(scanned).count("terraria-other-0000000b"), 1u);
}

// The leftover work folder is made before the engine starts, so its absence later shows that run
// cleaned up first. The counter is atomic because the callback isn't called on the test's thread.
TEST_F(EngineTest, RunLoopClearsWorkAndStops) {
  fs::create_directories(cfg.dir / "tmp" / "work-old");
  writeWorld("stardew", "Hill_1", "1 spring 3");
  Engine& e = make();
  std::atomic<int> worlds = 0;
  e.cb.onWorld = [&](const std::string&, const std::string&) { worlds++; };
  std::jthread loop([&](std::stop_token st) { e.run(st); });
  // Waits at most about a second, 200 times 5 ms, and stops as soon as the first world event
  // arrives.
  for (int i = 0; i < 200 && worlds == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(worlds, 1);
  EXPECT_FALSE(pathExists(local::tmpRoot(cfg.dir)));
  std::this_thread::sleep_for(60ms);  // a few passes
  loop.request_stop();
  // The loop has to be finished before the lock is taken and the engine torn down. running stays
  // true after a stop: it records that the loop was started.
  loop.join();
  std::lock_guard lock(e.mu);
  EXPECT_TRUE(e.running);
  EXPECT_TRUE(e.connLocked("g_one")->started);
}

}  // namespace
}  // namespace tamsell::engine
