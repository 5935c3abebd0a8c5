/*
 * Checks what Engine::View shows by running a real engine over a temporary folder tree. A test
 * puts fixture saves on disk, builds the engine with make(), scans, then plants server listings
 * and tracking records directly in the engine's state before it reads the resulting rows, groups
 * and JSON. The order matters: cfg is filled before make() hands it over, and hashes can be read
 * only after a scan. Later changes go to the engine's own state under its mutex. View isn't a pure
 * read, because it can adopt a world and write that to the configuration file, which some tests
 * check.
 */
#include "engine/view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/files.h"
#include "base/random.h"
#include "engine/groupconn.h"
#include "games/terraria/terraria.h"
#include "group/cloudflare.h"
#include "testing/games/terraria/data.h"

namespace tamsell::engine {
namespace {

using namespace std::chrono_literals;

// Fixtures are found through a path fixed at build time, so the tests don't depend on the working
// directory.
const fs::path kSource = TAMSELL_SOURCE_DIR;

// A missing fixture is recorded as a failure and read as empty text. EXPECT is used because the
// fatal ASSERT macros can't be used in a function that returns a value.
std::string fixture(const std::string& rel) {
  auto bytes = readFile(kSource / "testdata" / rel);
  EXPECT_TRUE(bytes) << rel;
  return bytes ? *bytes : "";
}

// The ASSERT returns only from this helper: after a failed write the calling test is marked as
// failed but runs on.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(writeFile(p, bytes));
}

// Replaces the first occurrence only. Text that isn't found fails the test, so a changed fixture
// can't silently turn an edit into a no-op.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The co-op fixture as a farm that was never played: one farmer, Year 1, Spring 1.
std::string unplayedCoop() {
  std::string s = fixture("stardew/Coop_123456789/Coop_123456789");
  s = replaced(s, "<currentSeason>summer</currentSeason><year>2</year><dayOfMonth>14</dayOfMonth>",
               "<currentSeason>spring</currentSeason><year>1</year><dayOfMonth>1</dayOfMonth>");
  s = replaced(s, "<unsignedInt>41</unsignedInt>", "<unsignedInt>0</unsignedInt>");
  // The cut starts at the opening tag and ends behind the closing one. The search gives where the
  // closing tag begins, hence the added strlen. An empty element takes the place of the block,
  // which leaves the main farmer alone.
  size_t from = s.find("<farmhands>"), to = s.find("</farmhands>");
  s.replace(from, to + std::strlen("</farmhands>") - from, "<farmhands />");
  return s;
}

// Gives each test its own saves folders, home folder and configuration, and reaches into the
// engine's members to set up states that would otherwise need a server. Helpers that touch those
// members take engine->mu themselves, so tests call them without holding it.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("tamsell-view-" + randomID(8));
    stardewDir = root / "saves" / "stardew";
    terrariaDir = root / "home" / ".local/share/Terraria/Worlds";
    fs::create_directories(stardewDir);
    fs::create_directories(terrariaDir);
    // Steam and the installed games are looked up under the home folder.
    if (const char* h = std::getenv("HOME")) oldHome = h;
    // Set before the engine exists, so lookups can't find games installed on the machine that runs
    // the tests.
    setenv("HOME", (root / "home").c_str(), 1);
    // What an earlier test in this process found under its own home folder must not carry over.
    games::clearTerrariaCaches();

    // View may save the configuration; this keeps the written file inside the temporary tree.
    cfg.dir = root / "data";
    cfg.configVersion = 2;
    cfg.userName = "Ann";
    // The gaps are deliberate: tmodloader has no entry and the Valheim folder is never created.
    // SettingsGamesAndGroupFeatures expects the first to show as disabled and the second as not
    // found.
    cfg.games = std::map<std::string, GameConfig>{
        {"stardew", {true, stardewDir.string(), true}},
        {"terraria", {true, terrariaDir.string(), false}},
        {"valheim", {true, (root / "no-valheim").string(), false}}};
    addGroup("g_one");
    cfg.activeGroup = "g_one";
  }
  void TearDown() override {
    // The engine goes first, while its folders and the changed HOME are still in place.
    engine.reset();
    setenv("HOME", oldHome.c_str(), 1);
    games::clearTerrariaCaches();
    fs::remove_all(root);
  }

  // Changes cfg, not a running engine, so call it before make(). The ID set here replaces the one
  // from newGroup, which lets tests refer to groups by fixed names.
  void addGroup(const std::string& id) {
    Group g = newGroup("http://127.0.0.1:1/" + id, "token");
    g.id = id;
    cfg.groups.push_back(g);
  }

  Engine& make() {
    EngineOptions o;
    // Reports no game as running, whatever runs on the test machine.
    o.listRunning = [](const std::vector<const games::Game*>&) { return std::map<std::string, bool>{}; };
    // The clock stands still, so results can't depend on when or how fast a test runs.
    o.now = [] { return fromUnixSeconds(1'750'000'000); };
    engine = std::make_unique<Engine>(cfg, o);
    return *engine;
  }

  // A copy of the co-op fixture (or other main-file bytes) as the farm folder `name`.
  void putFarm(const std::string& name, const std::string& main = "") {
    // The folder and its main file share one name, and that name is the save ID the tests use
    // later. Empty `main` means the unchanged fixture.
    fs::path folder = stardewDir / name;
    put(folder / name, main.empty() ? fixture("stardew/Coop_123456789/Coop_123456789") : main);
    put(folder / "SaveGameInfo", fixture("stardew/Coop_123456789/SaveGameInfo"));
  }
  // A real Terraria world; its save ID after a scan.
  fs::path putWorld(const fs::path& dir, const std::string& fixtureName) {
    // The file lands directly in `dir`, so the same fixture can be put in the saves folder and in
    // a Steam Cloud folder. The return value is the file's path; the world's ID comes from
    // terrariaID() after a scan.
    fs::path p = dir / (fixtureName + ".wld");
    put(p, games::testdata::gunzipped("tedit-1.4.0.3/" + fixtureName + ".wld.gz"));
    return p;
  }

  // Takes the lock for connLocked, so it must not be called with engine->mu already held. That is
  // why list() calls it before locking.
  std::shared_ptr<GroupConn> conn(const std::string& group) {
    std::lock_guard lock(engine->mu);
    return engine->connLocked(group);
  }
  // Lists a save in a group (under the lock), latest version `version` with `hash`.
  group::CloudSave& list(const std::string& group, const std::string& id, int64_t version, const std::string& hash,
                         const std::string& game = "stardew") {
    auto c = conn(group);
    std::lock_guard lock(engine->mu);
    group::CloudSave cs;
    cs.id = id;
    cs.farmName = "Listed " + id;
    cs.game = game;
    cs.latestVersion = version;
    group::VersionInfo v;
    v.version = version;
    v.hash = hash;
    v.uploadedBy = "Bo";
    // Only Stardew Valley saves get a host and farmers. "-111" is the host, and the default claim
    // below gives it to Ann, the configured user, so a listed farm counts as hosted by the user
    // unless a test changes the claims.
    if (game == "stardew") {
      v.hostId = "-111";
      v.hostName = "Ann";
      v.farmers = {{"-111", "Ann"}, {"222", "Bo"}, {"333", "Cy"}};
    }
    cs.latest = v;
    cs.claims = Json{{"-111", "Ann"}};
    // Returns the stored entry, not the local `cs`, so a test can still adjust the claims, name or
    // save format before it calls View.
    return c->cloud[id] = cs;
  }
  // Records that the local copy of `id` was last in step with version `base`, whose content had
  // `hash`. The group must exist. An earlier record for the same ID is overwritten.
  SaveState& track(const std::string& group, const std::string& id, int64_t base, const std::string& hash) {
    std::lock_guard lock(engine->mu);
    SaveState s;
    s.autoUpload = true;
    s.baseVersion = base;
    s.baseHash = hash;
    return engine->cfg.findGroup(group)->saves[id] = s;
  }
  // Needs a scan that found the world; an empty hash fails the test, so two missing worlds can't
  // pass as equal.
  std::string hashOf(const std::string& id) {
    std::string h = engine->localState(id).Hash;
    EXPECT_FALSE(h.empty()) << id;
    return h;
  }
  // Returns the first Terraria world of the scan, which is enough while a test has one such world.
  // Empty when there is none.
  std::string terrariaID() {
    std::lock_guard lock(engine->mu);
    for (const auto& [id, w] : engine->local) {
      if (w.Game == "terraria") return id;
    }
    return "";
  }

  // The group is part of the key because a save listed in two groups has two rows. An empty group
  // finds worlds that belong to none. The pointer leads into `v`, so the view must be kept in a
  // variable for as long as it is used.
  static const SaveView* rowOf(const View& v, const std::string& group, const std::string& id) {
    for (const auto& r : v.saves) {
      if (r.groupId == group && r.id == id) return &r;
    }
    return nullptr;
  }
  static const GroupView* groupOf(const View& v, const std::string& id) {
    for (const auto& g : v.groups) {
      if (g.id == id) return &g;
    }
    return nullptr;
  }

  fs::path root, stardewDir, terrariaDir;
  std::string oldHome;
  // The starting configuration for make(). Afterwards tests read and change engine->cfg instead.
  Config cfg;
  std::unique_ptr<Engine> engine;
};

// Each row isolates one rule; the rules before it are made not to apply and the
// ones after it are made to apply where they can, so the order is checked too.
TEST_F(ViewTest, StatusWordsInOrderOfPrecedence) {
  // The last four rows compare versions and hashes. Coop_5 has base 2, listed 3 and an unchanged
  // hash: only the server moved on, so "cloud-newer". Coop_6 differs in both, which is a conflict
  // even without a mark. Coop_7 has base 3, listed 3 and another hash: only the local copy moved
  // on, so "local-newer". Coop_8 differs in neither and is "synced".
  struct Case {
    const char* id;
    bool onDisk;
    int64_t listed;    // latest listed version; 0: not listed
    int64_t base;      // SaveState's baseVersion; -1: untracked
    bool sameHash;     // the SaveState's baseHash is the local hash
    bool hostByOther;  // the host farmer is claimed by someone else and the user has no pick
    bool marked;       // the engine's conflict mark
    const char* want;
  } cases[] = {
      {"Coop_1", true, 0, 3, false, true, true, "local-only"},
      {"Coop_2", false, 3, 2, false, true, true, "cloud-only"},
      {"Coop_3", true, 3, 2, false, true, true, "wrong-host"},
      {"Coop_4", true, 3, 3, true, false, true, "conflict"},
      {"Coop_5", true, 3, 2, true, false, false, "cloud-newer"},
      {"Coop_6", true, 3, 2, false, false, false, "conflict"},
      {"Coop_7", true, 3, 3, false, false, false, "local-newer"},
      {"Coop_8", true, 3, 3, true, false, false, "synced"},
  };
  // Files must be there before the scan. Coop_2 gets none, which makes it "cloud-only" although it
  // also has a tracking record and a conflict mark.
  for (const auto& c : cases) {
    if (c.onDisk) putFarm(c.id);
  }
  Engine& e = make();
  e.scanLocal(false);
  for (const auto& c : cases) {
    if (c.listed) {
      auto& cs = list("g_one", c.id, c.listed, "listed-" + std::to_string(c.listed));
      // Bo takes over the claim that list() gave to Ann, so no farmer of this save is known to be
      // the user's.
      if (c.hostByOther) cs.claims = Json{{"-111", "Bo"}};
    }
    if (c.base >= 0) track("g_one", c.id, c.base, c.sameHash ? hashOf(c.id) : "older");
    // Locked only here, after list(), track() and hashOf() have released the mutex they take
    // themselves.
    std::lock_guard lock(e.mu);
    if (c.marked) e.conflict[c.id] = true;
  }
  View v = e.View();
  for (const auto& c : cases) {
    const SaveView* row = rowOf(v, "g_one", c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(row->status, c.want) << c.id;
  }
  // The wrong-host row: the user's farmer is unknown and Bo hosts this copy.
  const SaveView* wrong = rowOf(v, "g_one", "Coop_3");
  EXPECT_EQ(wrong->myFarmer, "unknown");
  EXPECT_EQ(wrong->hostOwner, "Bo");
  EXPECT_FALSE(wrong->farmerConfirmed);
  // A row whose host is the user's own farmer.
  const SaveView* mine = rowOf(v, "g_one", "Coop_8");
  EXPECT_EQ(mine->myFarmer, "set");
  // No pick was recorded: the farmer follows from the claim under the user's name, Ann.
  EXPECT_EQ(mine->myFarmerId, "-111");
  EXPECT_EQ(mine->farmers.size(), 3u);
  EXPECT_TRUE(mine->characters);
  EXPECT_EQ(mine->localPath, (stardewDir / "Coop_8").string());
  EXPECT_EQ(mine->farmName, "Tamsell Acres");
  // Not on disk: the listing names it and nothing local is shown.
  const SaveView* gone = rowOf(v, "g_one", "Coop_2");
  EXPECT_EQ(gone->farmName, "Listed Coop_2");
  EXPECT_FALSE(gone->hasLocal);
  EXPECT_TRUE(gone->localPath.empty());
}

TEST_F(ViewTest, IdenticalWorldIsAdoptedAtTheListedVersion) {
  putFarm("Coop_1");
  putFarm("Coop_2");
  putFarm("Coop_3");
  Engine& e = make();
  e.scanLocal(false);
  std::string hash = hashOf("Coop_1");
  list("g_one", "Coop_1", 4, hash);             // untracked, identical
  list("g_one", "Coop_2", 6, hashOf("Coop_2"));  // tracked at an older version, identical
  // Auto-upload is switched off so the test can tell a record that is moved on from version 5 to 6
  // from one that is replaced, which would lose the choice.
  track("g_one", "Coop_2", 5, "older").autoUpload = false;
  list("g_one", "Coop_3", 4, "someone-elses-hash");  // untracked, different

  // This call does the adopting: there is no sync step between the listing and the checks.
  View v = e.View();
  const SaveView* adopted = rowOf(v, "g_one", "Coop_1");
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(adopted->status, "synced");
  EXPECT_TRUE(adopted->tracked);
  EXPECT_TRUE(adopted->autoUpload);
  EXPECT_EQ(rowOf(v, "g_one", "Coop_2")->status, "synced");
  EXPECT_FALSE(rowOf(v, "g_one", "Coop_2")->autoUpload);  // an existing choice is kept
  // With different content and no recorded base, nothing tells which side is newer, so the row is
  // a conflict and stays untracked.
  EXPECT_EQ(rowOf(v, "g_one", "Coop_3")->status, "conflict");
  EXPECT_FALSE(rowOf(v, "g_one", "Coop_3")->tracked);

  // Recorded and written to the configuration file.
  Config saved = loadConfigFrom(cfg.dir, false);
  const Group* g = saved.findGroup("g_one");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->saves.count("Coop_1"), 1u);
  EXPECT_EQ(g->saves.at("Coop_1").baseVersion, 4);
  EXPECT_EQ(g->saves.at("Coop_1").baseHash, hash);
  EXPECT_TRUE(g->saves.at("Coop_1").autoUpload);
  EXPECT_EQ(g->saves.at("Coop_1").game, "");  // Stardew Valley is the default game
  EXPECT_EQ(g->saves.at("Coop_2").baseVersion, 6);
  EXPECT_EQ(g->saves.count("Coop_3"), 0u);
}

TEST_F(ViewTest, SaveInTwoGroupsShowsLocallyOnlyInItsOwner) {
  addGroup("g_two");
  putFarm("Coop_1");
  Engine& e = make();
  e.scanLocal(false);
  std::string hash = hashOf("Coop_1");
  list("g_one", "Coop_1", 2, hash);
  // This record is what makes g_one the owner; the listing alone is the same in both groups.
  track("g_one", "Coop_1", 2, hash);
  list("g_two", "Coop_1", 7, hash);  // the same bytes: must not be adopted there

  View v = e.View();
  ASSERT_EQ(v.saves.size(), 2u);
  ASSERT_NE(rowOf(v, "g_one", "Coop_1"), nullptr);
  ASSERT_NE(rowOf(v, "g_two", "Coop_1"), nullptr);
  const SaveView& first = *rowOf(v, "g_one", "Coop_1");
  const SaveView& second = *rowOf(v, "g_two", "Coop_1");
  EXPECT_EQ(first.groupId, "g_one");
  EXPECT_EQ(first.status, "synced");
  EXPECT_TRUE(first.hasLocal);
  EXPECT_TRUE(first.local.has_value());
  EXPECT_EQ(first.alsoIn, std::vector<std::string>{"g_two"});
  EXPECT_EQ(first.boundTo, "g_one");

  EXPECT_EQ(second.groupId, "g_two");
  // The identical bytes on disk don't count for this group, because the local world is bound to
  // g_one. The row still names the owner in boundTo.
  EXPECT_EQ(second.status, "cloud-only");
  EXPECT_FALSE(second.hasLocal);
  EXPECT_FALSE(second.local.has_value());
  EXPECT_TRUE(second.localPath.empty());
  EXPECT_EQ(second.farmName, "Listed Coop_1");
  EXPECT_EQ(second.boundTo, "g_one");
  EXPECT_EQ(second.alsoIn, std::vector<std::string>{"g_one"});
  EXPECT_FALSE(second.tracked);
  std::lock_guard lock(e.mu);
  // An adoption would have left a record here with base version 7.
  EXPECT_EQ(e.cfg.findGroup("g_two")->saves.count("Coop_1"), 0u);
}

TEST_F(ViewTest, LocalWorldsNoGroupKnows) {
  putFarm("Fresh_1", unplayedCoop());
  putFarm("Fresh_2", unplayedCoop());
  putFarm("Coop_1");
  Engine& e = make();
  e.scanLocal(false);
  // Makes sure the edited fixture really is recognised as unplayed, which is the reason the row of
  // Fresh_1 must be missing below.
  ASSERT_FALSE(e.localState("Fresh_1").Info->Unplayed.empty());
  list("g_one", "Fresh_2", 1, "other");  // listed: shown although unplayed
  {
    std::lock_guard lock(e.mu);
    e.cfg.formerHost["Coop_1"] = "Bo";
  }
  View v = e.View();
  // Unplayed and in no group, so it gets no row. Fresh_2 has the same content but is listed, and
  // is shown.
  EXPECT_EQ(rowOf(v, "", "Fresh_1"), nullptr);
  EXPECT_NE(rowOf(v, "g_one", "Fresh_2"), nullptr);
  const SaveView* loose = rowOf(v, "", "Coop_1");
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(loose->status, "local-only");
  EXPECT_TRUE(loose->hasLocal);
  EXPECT_TRUE(loose->boundTo.empty());
  EXPECT_FALSE(loose->tracked);
  EXPECT_EQ(loose->hostOwner, "Bo");  // whose world it was before it left the group
  EXPECT_FALSE(loose->cloud.has_value());
}

TEST_F(ViewTest, TerrariaRowsHaveNoFarmersAndAVersionCheck) {
  // Installed release 1.4.4.9 (save format 279, exact).
  put(root / "home/.local/share/Steam/steamapps/common/Terraria/changelog.txt", "Version 1.4.4.9\n");
  fs::path onDisk = putWorld(terrariaDir, "SM_Classic");
  // The same world in a Steam Cloud folder.
  putWorld(root / "home/.local/share/Steam/userdata/42/105600/remote/worlds", "SM_Classic");
  Engine& e = make();
  e.scanLocal(false);
  std::string id = terrariaID();
  ASSERT_FALSE(id.empty());
  std::string hash = hashOf(id);
  // Taken from the scan instead of written out here, so the version check is compared with what
  // the engine itself read.
  int localFormat = e.localState(id).Info->SaveVersion;
  ASSERT_GT(localFormat, 0);
  auto& listed = list("g_one", id, 3, hash, "terraria");
  // A claim on a save without farmers: the row must still show no farmers and no farmer ID.
  listed.claims = Json{{"x", "Bo"}};
  listed.latest->saveVersion = localFormat;
  // Format 315 is above the installed game's 279, so this world must come out as "blocked".
  list("g_one", "terraria-elsewhere-12345678", 9, "h", "terraria").latest->saveVersion = 315;

  // The first view adopts the identical world (as a Terraria save).
  View first = e.View();
  ASSERT_NE(rowOf(first, "g_one", id), nullptr);
  EXPECT_EQ(rowOf(first, "g_one", id)->status, "synced");
  {
    std::lock_guard lock(e.mu);
    ASSERT_EQ(e.cfg.findGroup("g_one")->saves.count(id), 1u);
    EXPECT_EQ(e.cfg.findGroup("g_one")->saves.at(id).game, "terraria");
  }

  // The second view starts from the adopted record, so these checks cover an already tracked
  // world.
  View v = e.View();
  const SaveView* row = rowOf(v, "g_one", id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, "synced");
  EXPECT_EQ(row->game, "terraria");
  EXPECT_EQ(row->noun, "world");
  // With no farmers to choose from, the question counts as settled: "set" and confirmed, yet with
  // an empty ID.
  EXPECT_EQ(row->myFarmer, "set");
  EXPECT_TRUE(row->farmerConfirmed);
  EXPECT_TRUE(row->myFarmerId.empty());
  EXPECT_TRUE(row->farmers.empty());
  EXPECT_FALSE(row->characters);
  EXPECT_TRUE(row->linksCharacter);
  EXPECT_EQ(row->localPath, onDisk.string());
  EXPECT_TRUE(row->steamCloudCopy);
  ASSERT_TRUE(row->version.has_value());
  EXPECT_EQ(row->version->State, "ok");
  EXPECT_EQ(row->version->Save, localFormat);  // at the listed version: the local copy's format
  EXPECT_EQ(row->version->LocalGame, "1.4.4.9");
  EXPECT_TRUE(row->version->By.empty());

  // Only on the server, saved by a newer game than the installed one.
  const SaveView* far = rowOf(v, "g_one", "terraria-elsewhere-12345678");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->status, "cloud-only");
  EXPECT_EQ(far->myFarmer, "set");
  ASSERT_TRUE(far->version.has_value());
  EXPECT_EQ(far->version->State, "blocked");
  EXPECT_EQ(far->version->Game, "1.4.5.0");
  // The server's copy is the one checked here, so its uploader is named. For the row above the
  // local copy was checked and By stays empty.
  EXPECT_EQ(far->version->By, "Bo");
  EXPECT_FALSE(far->steamCloudCopy);

  ASSERT_EQ(v.steamCloud.size(), 1u);
  EXPECT_EQ(v.steamCloud[0].Game, "terraria");
  EXPECT_TRUE(v.steamCloud[0].AlsoLocal);
  // The configuration has three entries, but tmodloader is shown as well.
  ASSERT_EQ(v.games.size(), 4u);
  EXPECT_EQ(v.games[1].gameVersion, "1.4.4.9");
  EXPECT_TRUE(v.games[1].gameVersionExact);

  // A Stardew Valley row has none of these extras.
  putFarm("Coop_1");
  e.scanLocal(false);
  // A view is a snapshot: the new farm appears only after another scan and another View call.
  View withFarm = e.View();
  const SaveView* farm = rowOf(withFarm, "", "Coop_1");
  ASSERT_NE(farm, nullptr);
  EXPECT_FALSE(farm->version.has_value());
  EXPECT_FALSE(farm->linksCharacter);
  EXPECT_FALSE(farm->steamCloudCopy);
}

// Copies of a world and an installed game whose version isn't certain.
TEST_F(ViewTest, CopiesAndUncertainInstalledVersions) {
  putWorld(terrariaDir, "SM_Expert");
  // Two files with the same content are one world: one row, with the second file's name, without
  // its extension, under `copies`.
  fs::copy_file(terrariaDir / "SM_Expert.wld", terrariaDir / "SM_Expert_old.wld");
  Engine& e = make();
  e.scanLocal(false);
  std::string id = terrariaID();
  ASSERT_FALSE(id.empty());
  list("g_one", id, 2, "h", "terraria").latest->saveVersion = 315;
  struct Case {
    const char* changelog;  // installed game, from Steam's files; nullptr: none found
    const char* state;
    const char* localGame;
  } cases[] = {{nullptr, "unknown", ""}, {"Version 1.4.4.9\n", "blocked", "1.4.4.9"}};
  // The case without a changelog has to run first, because the file written for the second one
  // stays on disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    if (c.changelog) put(root / "home/.local/share/Steam/steamapps/common/Terraria/changelog.txt", c.changelog);
    // Without this the second round could still see the first round's result, that no installed
    // game was found.
    games::clearTerrariaCaches();
    View v = e.View();
    const SaveView* row = rowOf(v, "g_one", id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->copies, std::vector<std::string>{"SM_Expert_old"});
    EXPECT_EQ(toJson(*row)["copies"], Json::array({"SM_Expert_old"}));
    ASSERT_TRUE(row->version);
    EXPECT_EQ(row->version->State, c.state);
    EXPECT_EQ(row->version->Save, 315) << "behind the server's latest: its copy is checked";
    EXPECT_EQ(row->version->LocalGame, c.localGame);
    EXPECT_FALSE(row->character) << "nothing linked";
    EXPECT_TRUE(row->players.empty());
  }
}

TEST_F(ViewTest, SettingsGamesAndGroupFeatures) {
  addGroup("g_two");
  addGroup("g_three");
  addGroup("g_four");
  cfg.groups[0].info = Json{{"id", "srv1"}, {"name", "Valley"}, {"settings", {{"quiet", true}}}};
  // The same stored information as g_one, so any difference between the two groups comes from the
  // server's features alone.
  cfg.groups[1].info = cfg.groups[0].info;
  // Two unread posts in one save and one in another add up to the 3 expected for the group and for
  // the whole view.
  cfg.groups[1].unreadPosts = {{"a", {"p1", "p2"}}, {"b", {"p3"}}};
  cfg.groups[2].local = {{"collapsed", true}};
  Engine& e = make();
  {
    std::lock_guard lock(e.mu);
    e.connLocked("g_one")->features = {"feed", "live", "games"};
    // The full feature list, so this server lacks nothing and isn't behind.
    e.connLocked("g_two")->features = group::helloFeatures();
    e.connLocked("g_three")->features = {};  // not heard from yet
    e.connLocked("g_four")->features = {"feed"};
    e.connLocked("g_four")->cloudErr = "server error 500: boom";
  }
  View v = e.View();
  EXPECT_TRUE(v.notifications);   // never set
  EXPECT_FALSE(v.launchAtLogin);  // never set
  EXPECT_TRUE(v.configured);
  // No postAs is set, so the user name stands in for it.
  EXPECT_EQ(v.postAs, "Ann");
  EXPECT_EQ(v.unreadTotal, 3);
  // The top-level folder and launch setting are those of Stardew Valley.
  EXPECT_EQ(v.savesDir, stardewDir.string());
  EXPECT_TRUE(v.savesDirFound);
  EXPECT_TRUE(v.launchViaSteam);
  ASSERT_EQ(v.games.size(), 4u);
  EXPECT_EQ(v.games[0].id, "stardew");
  EXPECT_TRUE(v.games[0].steam);
  EXPECT_EQ(v.games[2].id, "tmodloader");
  // A game without an entry is still listed, so the front end can offer it.
  EXPECT_FALSE(v.games[2].enabled);  // not in the configuration: off
  EXPECT_EQ(v.games[3].id, "valheim");
  EXPECT_FALSE(v.games[3].savesDirFound);

  ASSERT_EQ(v.groups.size(), 4u);
  struct Case {
    const char* id;
    bool games, info, behind;
    Json settings;
  } cases[] = {
      {"g_one", true, false, true, Json::object()},  // information kept, but the server can't serve it
      {"g_two", true, true, false, Json{{"quiet", true}}},
      {"g_three", false, false, false, Json::object()},
      {"g_four", false, false, true, Json::object()},
  };
  // g_three has an empty feature set and isn't called behind, whereas g_four, with one known
  // feature, is. An unheard server must not be reported as outdated.
  for (const auto& c : cases) {
    const GroupView* g = groupOf(v, c.id);
    ASSERT_NE(g, nullptr) << c.id;
    EXPECT_EQ(g->serverGames, c.games) << c.id;
    EXPECT_EQ(g->groupInfoAvailable, c.info) << c.id;
    EXPECT_EQ(g->serverBehind, c.behind) << c.id;
    EXPECT_EQ(g->settings, c.settings) << c.id;
  }
  EXPECT_EQ(groupOf(v, "g_two")->unreadTotal, 3);
  // The stored name is used even though this server's group information is unavailable and its
  // settings are hidden.
  EXPECT_EQ(groupOf(v, "g_one")->name, "Valley");
  EXPECT_EQ(groupOf(v, "g_three")->local.at("collapsed"), true);
  EXPECT_EQ(groupOf(v, "g_four")->cloudError, "server error 500: boom");

  {
    std::lock_guard lock(e.mu);
    e.cfg.notifications = false;
    e.cfg.launchAtLogin = true;
    e.cfg.postAs = "Annie";
  }
  View set = e.View();
  EXPECT_FALSE(set.notifications);
  EXPECT_TRUE(set.launchAtLogin);
  EXPECT_EQ(set.postAs, "Annie");
}

TEST_F(ViewTest, GroupAttentionIsItsMostUrgentRow) {
  addGroup("g_two");
  addGroup("g_three");
  addGroup("g_four");
  for (const char* id : {"One_1", "One_2", "One_3", "Two_1", "Two_2", "Three_1", "Four_1"}) putFarm(id);
  Engine& e = make();
  e.scanLocal(false);
  auto synced = [&](const std::string& g, const std::string& id) {
    list(g, id, 2, hashOf(id));
    track(g, id, 2, hashOf(id));
  };
  // The local copy still matches base 2 while the server has 3, which gives "cloud-newer" and so
  // the group's "new".
  auto newer = [&](const std::string& g, const std::string& id) {
    list(g, id, 3, "newer");
    track(g, id, 2, hashOf(id));
  };
  newer("g_one", "One_1");
  synced("g_one", "One_2");
  synced("g_one", "One_3");
  newer("g_two", "Two_1");
  synced("g_two", "Two_2");
  list("g_three", "Three_1", 2, hashOf("Three_1"));
  // The recorded hash differs from the local one, so the waiting upload has something to save: the
  // row is pending and the group "busy".
  track("g_three", "Three_1", 2, "before this play");
  synced("g_four", "Four_1");
  {
    std::lock_guard lock(e.mu);
    // Gives g_one a newer version, a conflict and an upload at once, and the conflict must win.
    // g_two has the newer version and an upload, where "new" wins.
    e.conflict["One_2"] = true;
    e.busy["One_3"] = "uploading";
    e.busy["Two_2"] = "uploading";
    e.pending["Three_1"] = e.now();
    e.pending["Four_1"] = e.now();  // waiting, as at every start, but unchanged: nothing to save
    e.busy["Four_1"] = "downloading";  // not what "busy" means here
  }
  View v = e.View();
  EXPECT_EQ(groupOf(v, "g_one")->attention, "conflict");
  EXPECT_EQ(groupOf(v, "g_two")->attention, "new");
  EXPECT_EQ(groupOf(v, "g_three")->attention, "busy");
  EXPECT_EQ(groupOf(v, "g_four")->attention, "");
  EXPECT_TRUE(rowOf(v, "g_three", "Three_1")->pending);
  // The engine holds a pending entry for this save too; the row drops it because the content
  // matches the base.
  EXPECT_FALSE(rowOf(v, "g_four", "Four_1")->pending);
  EXPECT_EQ(rowOf(v, "g_four", "Four_1")->busy, "downloading");
}

TEST_F(ViewTest, RowsSortByFarmNameThenGroup) {
  addGroup("g_two");
  Engine& e = make();
  // Listed in reverse group order, so the tie between the two "apple" rows is broken by the group
  // ID and not by insertion.
  list("g_two", "Apple_1", 1, "h").farmName = "apple";
  list("g_one", "Apple_1", 1, "h").farmName = "apple";
  list("g_one", "Zed_1", 1, "h").farmName = "Zed";
  list("g_one", "Mid_9", 1, "h").farmName = "";  // named by its save ID
  View v = e.View();
  std::vector<std::string> order;
  for (const auto& r : v.saves) order.push_back(r.farmName + "/" + r.groupId);
  // Upper-case letters sort before lower-case ones here, which is why "Zed" comes before "apple".
  EXPECT_EQ(order, (std::vector<std::string>{"Mid_9/g_one", "Zed/g_one", "apple/g_one", "apple/g_two"}));
}

TEST_F(ViewTest, NextUpShowsThreeOpenPostsPinnedFirst) {
  Engine& e = make();
  list("g_one", "Coop_1", 1, "h");
  auto post = [](const char* id, const char* created, const char* pinned = "", const char* done = "",
                 const char* deleted = "") {
    group::Post p;
    p.id = id;
    p.kind = "next";
    p.createdAt = created;
    p.pinnedAt = pinned;
    p.doneAt = done;
    p.deletedAt = deleted;
    return p;
  };
  {
    std::lock_guard lock(e.mu);
    // The done and the deleted post drop out, the latter although it is pinned and the newest. Of
    // the four left, the pinned one leads despite its age, the others follow newest first, and the
    // limit of three cuts "oldest".
    e.connLocked("g_one")->next["Coop_1"] = {
        post("old-pinned", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"),
        post("newer", "2025-03-01T00:00:00Z"),
        post("done", "2025-05-01T00:00:00Z", "", "2025-05-02T00:00:00Z"),
        post("newest", "2025-04-01T00:00:00Z"),
        post("deleted", "2025-06-01T00:00:00Z", "2025-06-01T00:00:00Z", "", "2025-06-02T00:00:00Z"),
        post("oldest", "2024-12-01T00:00:00Z"),
    };
  }
  View v = e.View();
  const SaveView* row = rowOf(v, "g_one", "Coop_1");
  ASSERT_NE(row, nullptr);
  std::vector<std::string> ids;
  for (const auto& p : row->nextUp) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old-pinned", "newest", "newer"}));
}

TEST(LocalPath, ShownPathOfAWorld) {
  struct Case {
    const char* name;
    std::vector<games::WorldFile> files;
    std::string want;
  } cases[] = {
      {"no files", {}, ""},
      {"one file in the saves folder", {{"world.wld", "/s/Worlds/./A.wld"}}, "/s/Worlds/./A.wld"},
      {"one file in a subfolder", {{"world.wld", "/s/Worlds/sub/A.wld"}}, "/s/Worlds/sub"},
      {"a folder of files", {{"A", "/s/Saves/A_1/A_1"}, {"SaveGameInfo", "/s/Saves/A_1/SaveGameInfo"}}, "/s/Saves/A_1"},
      {"files in different folders", {{"a.db", "/s/Worlds/a.db"}, {"a.fwl", "/s/Other/a.fwl"}}, "/s/Worlds/"},
  };
  // The saves folder is passed with a trailing slash and one file path contains "./": both must
  // still be seen as the same folder, and the result keeps the spelling it was given.
  for (const auto& c : cases) EXPECT_EQ(localPath("/s/Worlds/", c.files), c.want) << c.name;
}

TEST_F(ViewTest, JsonKeysAndOmissions) {
  putFarm("Coop_1");
  Engine& e = make();
  e.scanLocal(false);
  list("g_one", "Gone_1", 1, "h");
  // Puts an entry in the activity list, for the check at the end.
  e.note("Coop_1", "info", "hello");
  Json j = toJson(e.View());
  // Collects the keys in the order they are stored, so the comparisons fail on a reordered key as
  // well as on an added or missing one.
  auto keys = [](const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(j), (std::vector<std::string>{"onboarded", "configured", "userName", "savesDir", "savesDirFound",
                                               "launchViaSteam", "launchAtLogin", "gameRunning", "games",
                                               "offlineQueued", "notifications", "version", "updateAvailable",
                                               "postAs", "unreadTotal", "groups", "activeGroup", "saves",
                                               "steamCloud", "activity"}));
  // gameVersion and gameVersionExact are left out here, as no installed version is known.
  EXPECT_EQ(keys(j["games"][0]), (std::vector<std::string>{"id", "name", "noun", "dirLabel", "saveHint", "enabled",
                                                           "savesDir", "launchViaSteam", "savesDirFound",
                                                           "savesDirProblem", "steam", "running"}));
  EXPECT_EQ(keys(j["groups"][0]),
            (std::vector<std::string>{"id", "name", "color", "emoji", "named", "muted", "serverUrl", "setUpHere", "live",
                                      "feedAvailable", "serverOutdated", "cloudLoaded", "cloudError", "serverGames",
                                      "discordAvailable", "groupInfoAvailable", "serverBehind", "settings", "local",
                                      "unreadTotal", "attention"}));
  // Has no transfer, version, character, players, copies or steamCloudCopy: those keys are omitted
  // when there is nothing to tell. `local` and `cloud` stay in and are null instead, so both rows
  // have the same keys.
  const std::vector<std::string> rowKeys = {
      "id",        "groupId",  "alsoIn",          "boundTo",  "farmName",   "hasLocal",  "local",
      "cloud",     "tracked",  "autoUpload",      "myFarmerId", "farmers",  "claims",    "status",
      "busy",      "pending",  "queued",          "unread",   "nextUp",     "myFarmer",  "farmerConfirmed",
      "noFarmer",  "hostOwner", "playAsHost",     "game",     "noun",       "characters", "label",
      "localPath", "linksCharacter"};
  ASSERT_EQ(j["saves"].size(), 2u);
  for (const auto& row : j["saves"]) EXPECT_EQ(keys(row), rowKeys) << row["id"];
  // Rows are picked by ID, so this test doesn't depend on the sort order.
  const Json& gone = j["saves"][0]["id"] == "Gone_1" ? j["saves"][0] : j["saves"][1];
  const Json& here = j["saves"][0]["id"] == "Coop_1" ? j["saves"][0] : j["saves"][1];
  EXPECT_TRUE(gone["local"].is_null());
  EXPECT_EQ(gone["cloud"]["latest"]["farmers"].size(), 3u);
  EXPECT_TRUE(here["cloud"].is_null());
  EXPECT_EQ(here["local"]["farmName"], "Tamsell Acres");
  EXPECT_TRUE(here["claims"].is_object());
  EXPECT_EQ(j["activity"].back()["msg"], "hello");
}

}  // namespace
}  // namespace tamsell::engine
