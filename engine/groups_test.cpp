// The list of groups and the group information, on engines with real data
// folders; the server-backed cases talk to the real group server on workerd.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "testing/group/servers.h"

namespace tamsell::engine {
namespace {

// Checks how an engine adds, finds, orders, leaves, names and refreshes groups. A test fills cfg
// through addGroup, has make() build an engine from it, calls the engine, and then compares the
// results, the state in memory and the config read back from the folder. The order matters: groups
// go into cfg before make(), and tests that look straight into the engine's groups, connections or
// pending work hold its mu while they do. Most cases need no server, since their addresses are
// only compared or stored; the last test starts a real one.
class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own folder, so no test reads a config that another one
    // left behind.
    root = fs::temp_directory_path() / ("tamsell-groups-" + randomID(8));
    fs::create_directories(root);
    cfg.dir = root;
    cfg.configVersion = 2;
    // The real-server test expects this name back as updatedBy.
    cfg.userName = "Ana";
  }
  void TearDown() override {
    // The engine goes before its folder, so no engine is alive on a directory that has been
    // removed.
    engine.reset();
    fs::remove_all(root);
  }
  // Adds a configured group with the given local ID (no server behind it).
  Group& addGroup(const std::string& id, const std::string& url = "http://127.0.0.1:1") {
    Group g = newGroup(url, "token-" + id);
    // Replaces the ID from newGroup with a readable one. The token is built from the same ID,
    // which is why the joined() cases can ask for "token-g_a".
    g.id = id;
    cfg.groups.push_back(g);
    // The reference points into the cfg.groups vector. The next addGroup may move the elements, so
    // finish using it, or copy what is needed, before adding another group.
    return cfg.groups.back();
  }
  // Replaces the engine of an earlier call. The new one is built before the old one is destroyed,
  // and references from the earlier call are invalid afterwards.
  Engine& make() {
    engine = std::make_unique<Engine>(cfg);
    return *engine;
  }
  // Takes mu itself, so tests call it before they take the lock, not while holding it.
  std::vector<std::string> order() {
    std::lock_guard lock(engine->mu);
    std::vector<std::string> ids;
    for (const auto& g : engine->cfg.groups) ids.push_back(g.id);
    return ids;
  }
  // Loads the config afresh from the folder, so a check on it shows that a change was saved and
  // not just made in memory.
  Config onDisk() { return loadConfigFrom(root, false); }

  fs::path root;
  Config cfg;
  std::unique_ptr<Engine> engine;
};

// Joining an address that is already in the list updates that entry: the token is replaced, while
// the member ID and the saves' bookkeeping stay. It also becomes the active group, so activeGroup
// goes from g_second to g_first.
TEST_F(GroupsTest, AddingAKnownServerKeepsTheMembership) {
  Group& g = addGroup("g_first", "https://a.example");
  g.saves["Farm_1"] = SaveState{.baseVersion = 3, .autoUpload = true};
  // Copied now, because the next addGroup may leave g dangling.
  std::string memberId = g.memberId;
  addGroup("g_second", "https://b.example");
  cfg.activeGroup = "g_second";
  Engine& e = make();

  auto [id, saved] = e.AddGroup("https://a.example", "new-token", false, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(id, "g_first");
  Config c = onDisk();
  ASSERT_EQ(c.groups.size(), 2u);
  EXPECT_EQ(c.groups[0].token, "new-token");
  EXPECT_EQ(c.groups[0].memberId, memberId);
  EXPECT_EQ(c.groups[0].saves.at("Farm_1").baseVersion, 3);
  EXPECT_EQ(c.activeGroup, "g_first");

  // A new address is a new membership with group information taken over.
  Json info{{"id", "srv-1"}, {"name", "Pals"}, {"color", "lake"}, {"emoji", ""}};
  auto [id2, saved2] = e.AddGroup("https://c.example", "t", true, info);
  ASSERT_TRUE(saved2);
  c = onDisk();
  ASSERT_EQ(c.groups.size(), 3u);
  EXPECT_EQ(c.groups[2].id, id2);
  EXPECT_EQ(c.groups[2].serverId, "srv-1");
  EXPECT_TRUE(c.groups[2].setUpHere);
  ASSERT_TRUE(c.groups[2].info);
  // The info passed in has no settings, yet the stored copy holds an empty object for them.
  EXPECT_EQ((*c.groups[2].info)["settings"], Json::object());
  EXPECT_EQ(c.activeGroup, id2);
  // Asking again without "set up here" never clears it.
  e.AddGroup("https://c.example", "t", false, std::nullopt);
  EXPECT_TRUE(onDisk().groups[2].setUpHere);
}

// Every case starts with g_a at a.example and g_b at b.example, then joins with a new token.
// Whether the join succeeds or is refused, there must still be exactly these two groups, in the
// same order and with the bookkeeping intact.
TEST_F(GroupsTest, JoiningAgainNeverMakesASecondCopyOfAGroup) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<Json> info;
    // Passed as AddGroup's last argument: true when the user asked for the group to move to the
    // new address.
    bool move;
    // An empty refusal means the join must succeed; otherwise it is the error code expected.
    std::string wantUrl, wantToken, refusal;
  } cases[] = {
      {"with a trailing slash", "https://a.example/", std::nullopt, false, "https://a.example", "fresh-token", ""},
      {"with doubled slashes", "https://a.example//", std::nullopt, false, "https://a.example", "fresh-token", ""},
      // A server's word that it is this group never moves it (its uploads
      // and token would follow): only the user does.
      {"at a new address, same server", "https://moved.example", Json{{"id", "srv-a"}}, false, "https://a.example",
       "old-token", "group-moved"},
      {"moved there by the user", "https://moved.example", Json{{"id", "srv-a"}}, true, "https://moved.example",
       "fresh-token", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cfg.groups.clear();
    Group& g = addGroup("g_a", "https://a.example");
    g.serverId = "srv-a";
    g.token = "old-token";
    g.saves["Farm_1"] = SaveState{.baseVersion = 2, .autoUpload = true};
    addGroup("g_b", "https://b.example");
    Engine& e = make();
    auto [id, saved] = e.AddGroup(tc.url, "fresh-token", false, tc.info, tc.move);
    if (tc.refusal.empty()) {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(id, "g_a");
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code, tc.refusal);
      // The error's subject carries the local ID of the group that is already there, and its
      // message names the host of the new address.
      EXPECT_EQ(saved.error().subject, "g_a");
      EXPECT_NE(saved.error().message.find("(moved.example)"), std::string::npos) << saved.error().message;
    }
    EXPECT_EQ(order(), (std::vector<std::string>{"g_a", "g_b"}));
    std::lock_guard lock(e.mu);
    const Group* now = e.cfg.findGroup("g_a");
    EXPECT_EQ(now->token, tc.wantToken);
    EXPECT_EQ(now->saves.at("Farm_1").baseVersion, 2);
    EXPECT_EQ(e.connsLocked().size(), 2u) << "one connection (and live session) per server";
    EXPECT_EQ(now->serverUrl.substr(0, tc.wantUrl.size()), tc.wantUrl);
  }
}

// Plain http is refused for a public host name but accepted for a private network address. A
// refused join returns an empty ID along with the error.
TEST_F(GroupsTest, AGroupOnTheInternetIsOnlyJoinedOverHttps) {
  Engine& e = make();
  struct Case {
    const char* url;
    bool joined;
  } cases[] = {
      {"http://groups.example.com", false},
      {"https://groups.example.com", true},
      {"http://192.168.1.20:8787", true},  // a server at home
  };
  for (const auto& tc : cases) {
    auto [id, saved] = e.AddGroup(tc.url, "t", false, std::nullopt);
    EXPECT_EQ(bool(saved), tc.joined) << tc.url;
    EXPECT_EQ(id.empty(), !tc.joined) << tc.url;
    if (!tc.joined) {
      EXPECT_NE(saved.error().message.find("https"), std::string::npos) << saved.error().message;
    }
  }
  // Two of the three cases may join, so a third entry would mean that the refused one was stored
  // all the same.
  EXPECT_EQ(order().size(), 2u);
}

TEST_F(GroupsTest, JoinedMatchesAddressWithoutSlashesOrServerId) {
  Group& g = addGroup("g_a", "https://a.example//");
  g.serverId = "srv-a";
  Engine& e = make();
  struct Case {
    std::string url, serverId, token;
    std::string id;
    bool same;
  } cases[] = {
      {"https://a.example", "", "token-g_a", "g_a", true},
      {"https://a.example/", "", "other", "g_a", false},
      {"https://moved.example", "srv-a", "token-g_a", "g_a", true},
      {"https://moved.example", "srv-b", "token-g_a", "", false},
      {"https://moved.example", "", "token-g_a", "", false},
  };
  for (const auto& c : cases) {
    auto j = e.joined(c.url, c.serverId, c.token);
    EXPECT_EQ(j.id, c.id) << c.url << " " << c.serverId;
    // sameToken is true only if a group was found and its token is equal. In the last case the
    // token is equal, but the address differs and the server ID is empty, so nothing is found and
    // the flag stays false.
    EXPECT_EQ(j.sameToken, c.same) << c.url;
    if (!c.id.empty()) {
      EXPECT_EQ(j.name, "Your group");
    }
  }
}

// Known IDs move to the front in the order asked, and the rest follow in their old order. Asking
// for g_c, g_c, g_a, g_x puts g_c first, drops the repeat, adds g_a, drops the unknown g_x and
// appends g_b.
TEST_F(GroupsTest, ReorderPlacesGivenIdsFirstAndSkipsUnknown) {
  struct Case {
    std::vector<std::string> ask, want;
  } cases[] = {
      {{"g_b"}, {"g_b", "g_a", "g_c"}},
      {{"g_x", "g_y"}, {"g_a", "g_b", "g_c"}},
      {{"g_c", "g_c", "g_a", "g_x"}, {"g_c", "g_a", "g_b"}},
      {{}, {"g_a", "g_b", "g_c"}},
  };
  for (const auto& c : cases) {
    cfg.groups.clear();
    for (auto id : {"g_a", "g_b", "g_c"}) addGroup(id);
    Engine& e = make();
    // Unknown, repeated or missing IDs are not errors; the call succeeds in each of these cases.
    ASSERT_TRUE(e.ReorderGroups(c.ask));
    EXPECT_EQ(order(), c.want);
    std::vector<std::string> saved;
    for (const auto& g : onDisk().groups) saved.push_back(g.id);
    EXPECT_EQ(saved, c.want);
  }
}

TEST_F(GroupsTest, LeavingChoosesTheNextActiveGroup) {
  struct Case {
    std::vector<std::string> groups;
    std::string active, leave, wantActive;
  } cases[] = {
      {{"g_a", "g_b", "g_c"}, "g_b", "g_b", "g_c"},  // the one that moves into its place
      {{"g_a", "g_b", "g_c"}, "g_c", "g_c", "g_b"},  // the last leaves: the new last
      {{"g_a"}, "g_a", "g_a", ""},                   // none left
      {{"g_a", "g_b"}, "g_a", "g_b", "g_a"},         // another group stays active
  };
  for (const auto& c : cases) {
    cfg.groups.clear();
    for (const auto& id : c.groups) addGroup(id);
    cfg.activeGroup = c.active;
    Engine& e = make();
    ASSERT_TRUE(e.LeaveGroup(c.leave));
    Config disk = onDisk();
    EXPECT_EQ(disk.activeGroup, c.wantActive) << c.leave;
    EXPECT_EQ(disk.groups.size(), c.groups.size() - 1);
    std::lock_guard lock(e.mu);
    // Leaving drops the group's connection as well as its entry in the config.
    EXPECT_FALSE(e.connLocked(c.leave));
  }
  Engine& e = make();
  auto gone = e.LeaveGroup("g_nope");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Fixed::GroupGone));
  // An unknown ID is refused by these calls too, so a stale ID can't become the active group.
  EXPECT_FALSE(e.SetActiveGroup("g_nope"));
  EXPECT_FALSE(e.SetGroupMuted("g_nope", true));
}

// pending and conflict are keyed by save ID alone, with no group in the key. Leaving g_a therefore
// has to clear the entries of the saves that g_a tracked, and Farm_2 of g_b must survive.
TEST_F(GroupsTest, LeavingForgetsTheGroupsWorldsOnly) {
  Group& a = addGroup("g_a");
  a.saves["Farm_1"] = SaveState{.baseVersion = 2};
  a.unreadPosts["Farm_1"] = {"p1"};
  addGroup("g_b").saves["Farm_2"] = SaveState{.baseVersion = 1};
  Engine& e = make();
  {
    std::lock_guard lock(e.mu);
    e.pending["Farm_1"] = Time{};
    e.conflict["Farm_1"] = true;
    e.pending["Farm_2"] = Time{};
  }
  ASSERT_TRUE(e.LeaveGroup("g_a"));
  std::lock_guard lock(e.mu);
  EXPECT_FALSE(e.pending.count("Farm_1"));
  EXPECT_FALSE(e.conflict.count("Farm_1"));
  EXPECT_TRUE(e.pending.count("Farm_2"));
  EXPECT_EQ(e.cfg.groups.size(), 1u);
  EXPECT_TRUE(e.cfg.groups[0].saves.count("Farm_2"));
}

// A save is tracked by at most one group on a computer. stateLocked hands out the bookkeeping to
// the group that has it, creates it if no group does, and otherwise fails with "other-group".
TEST_F(GroupsTest, OnlyTheOwnerGroupGetsBookkeeping) {
  addGroup("g_a").saves["Farm_1"] = SaveState{.baseVersion = 2};
  addGroup("g_b");
  Engine& e = make();
  // Held to the end, because the Locked methods are called directly and the state they return is
  // read afterwards.
  std::lock_guard lock(e.mu);
  auto a = e.connLocked("g_a");
  auto b = e.connLocked("g_b");
  auto mine = e.stateLocked(*a, "Farm_1");
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)->baseVersion, 2);
  auto other = e.stateLocked(*b, "Farm_1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "other-group");
  EXPECT_EQ(other.error().message,
            "Farm_1 is shared with another of your groups on this computer, so it can't be added to this one too.");
  // A world nobody tracks gets fresh bookkeeping with automatic upload on.
  auto fresh = e.stateLocked(*b, "Farm_9");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->autoUpload);
  EXPECT_EQ((*fresh)->game, "");
}

TEST_F(GroupsTest, LookFallsBackToLocalNamesAndAStableColour) {
  addGroup("g_look");
  Engine& e = make();
  // Locks on each call, so it is used outside the blocks below that hold mu to change the group.
  auto look = [&] {
    std::lock_guard lock(e.mu);
    return e.lookLocked(*e.connLocked("g_look"));
  };
  auto plain = look();
  EXPECT_EQ(plain.name, "Your group");
  EXPECT_FALSE(plain.named);
  EXPECT_EQ(look().color, plain.color);  // the same default every time
  {
    std::lock_guard lock(e.mu);
    Group* cg = e.cfg.findGroup("g_look");
    cg->saves["Hazelnut"] = SaveState{};
    // Hazelnut is only tracked here, while Clover is in the group's listing. The fallback name is
    // made from Clover, and named stays false because it is still a default.
    e.connLocked("g_look")->cloud["Clover"] = group::CloudSave{.id = "Clover", .farmName = "Clover"};
  }
  auto byWorlds = look();
  EXPECT_EQ(byWorlds.name, "Clover group");
  EXPECT_FALSE(byWorlds.named);
  {
    std::lock_guard lock(e.mu);
    Group* cg = e.cfg.findGroup("g_look");
    // The empty name lets localName show, and localColor goes before the colour given here. The
    // emoji has no local counterpart set, so it comes from this record.
    cg->info = Json{{"id", "s"}, {"name", ""}, {"color", "purple"}, {"emoji", "🌱"}};
    cg->localName = "Locals";
    cg->localColor = "fjord";
  }
  auto local = look();
  EXPECT_EQ(local.name, "Locals");
  EXPECT_TRUE(local.named);
  EXPECT_EQ(local.color, "fjord");
  EXPECT_EQ(local.emoji, "🌱");
  {
    std::lock_guard lock(e.mu);
    // With no local colour left, only "purple" from the group's record remains. It isn't one of
    // the six palettes, so the look must fall back to one that is.
    e.cfg.findGroup("g_look")->localColor = "";
  }
  const std::array<std::string, 6> palettes = {"clearSky", "harvest", "lake", "cavern", "heather", "fjord"};
  EXPECT_TRUE(std::find(palettes.begin(), palettes.end(), look().color) != palettes.end());
}

// A group without a look shows every member the same colour: it comes from
// the server (its group ID, else its address), never from this computer's ID.
TEST_F(GroupsTest, AGroupWithoutALookLooksTheSameToEveryMember) {
  struct Member {
    std::string localID, url, serverID;
  };
  // Each inner list is one group as several members' computers hold it. The first differs only in
  // letter case and trailing slashes of the address; the second has different addresses but one
  // server ID.
  std::vector<std::vector<Member>> sameGroup = {
      {{"g_ann", "https://pals.example", ""}, {"g_bo", "HTTPS://pals.example/", ""}, {"g_cy", "https://pals.example//", ""}},
      {{"g_ann", "https://a.example", "srv-7"}, {"g_bo", "https://b.example", "srv-7"}},
  };
  for (const auto& members : sameGroup) {
    // Equal colours collapse in the set, so a size of 1 means that all members agree.
    std::set<std::string> colours;
    for (const auto& m : members) {
      cfg.groups.clear();
      addGroup(m.localID, m.url).serverId = m.serverID;
      Engine& e = make();
      // Released at the end of each round, before the next make() destroys this engine and its mu.
      std::lock_guard lock(e.mu);
      colours.insert(e.lookLocked(*e.connLocked(m.localID)).color);
    }
    EXPECT_EQ(colours.size(), 1u) << members[0].url;
  }
}

// Without the "group" feature, name and colour are kept in localName and localColor on this
// computer. An emoji or a group setting has no such local place and is refused.
TEST_F(GroupsTest, OldServerKeepsNameAndColourLocally) {
  addGroup("g_old");
  Engine& e = make();
  // Without the "group" feature an emoji can't be kept: nothing changes.
  auto refused = e.UpdateGroup("g_old", {.name = "Crew", .emoji = "🐟"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "server-outdated: update your group's server to share this with the group");
  {
    std::lock_guard lock(e.mu);
    // The refusal covers the whole patch: the name sent along with the emoji isn't stored either.
    EXPECT_EQ(e.cfg.groups[0].localName, "");
  }

  // The name is trimmed before it is stored, which is also why a name of three spaces counts as
  // empty below.
  ASSERT_TRUE(e.UpdateGroup("g_old", {.name = "  Crew  ", .color = "heather"}));
  EXPECT_EQ(onDisk().groups[0].localName, "Crew");
  EXPECT_EQ(onDisk().groups[0].localColor, "heather");
  EXPECT_FALSE(e.SetGroupSetting("g_old", "nextUp", true));

  struct Bad {
    // A field left out of a patch differs from an empty one: the case with only a colour gets the
    // colour message, not the one about the name.
    Engine::GroupPatch p;
    std::string msg;
  } bad[] = {
      {{.name = "   "}, "please use a name of 1 to 40 characters"},
      {{.name = std::string(41, 'x')}, "please use a name of 1 to 40 characters"},
      {{.color = "purple"}, "that color isn't one of the choices"},
  };
  for (const auto& b : bad) {
    auto st = e.UpdateGroup("g_old", b.p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, b.msg);
  }
  // 40 code points of a two-byte letter are fine.
  std::string forty;
  // The result is 80 bytes long, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 40; i++) forty += "é";
  EXPECT_TRUE(e.UpdateGroup("g_old", {.name = forty}));
}

// Local settings are stored per key as any JSON value, here a number and an object. Setting a key
// to null removes it rather than storing null, and the other keys stay.
TEST_F(GroupsTest, LocalSettingsStoreJsonAndNullRemoves) {
  addGroup("g_loc");
  Engine& e = make();
  ASSERT_TRUE(e.SetGroupLocal("g_loc", "sort", 3));
  ASSERT_TRUE(e.SetGroupLocal("g_loc", "view", Json{{"compact", true}}));
  EXPECT_EQ(onDisk().groups[0].local.at("sort"), 3);
  ASSERT_TRUE(e.SetGroupLocal("g_loc", "sort", nullptr));
  auto local = onDisk().groups[0].local;
  EXPECT_FALSE(local.count("sort"));
  EXPECT_EQ(local.at("view"), (Json{{"compact", true}}));
}

// At most 50 groups on a computer: the 51st is refused and the 50 stay.
TEST_F(GroupsTest, TheFiftyFirstGroupIsRefused) {
  // The addresses use ports 2 to 50, so ports 60 and 61 below are new groups and not known ones
  // joined again.
  for (int i = 1; i <= 49; i++) addGroup(fmt::format("g_{:02}", i), fmt::format("http://127.0.0.1:{}", 1 + i));
  Engine& e = make();
  auto [fiftieth, saved] = e.AddGroup("http://127.0.0.1:60", "token-50", false, std::nullopt);
  EXPECT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(fiftieth.empty());
  auto [more, refused] = e.AddGroup("http://127.0.0.1:61", "token-51", false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "You're in 50 groups on this computer, the most Tamsell keeps. Leave one to join another.");
  Config disk = onDisk();
  EXPECT_EQ(disk.groups.size(), 50u);
  // The last entry is still the fiftieth, so the refused join left nothing behind.
  EXPECT_EQ(disk.groups.back().serverUrl, "http://127.0.0.1:60");
}

// Gone is missing from two successful listings and is removed at the second. Fresh and Busy are
// missing just as often but stay: Fresh was never synced, and Busy has work under way. Kept is
// listed each time.
TEST_F(GroupsTest, ListingRemovesATrackedSaveOnlyAfterTwoListingsWithoutIt) {
  Group& g = addGroup("g_list");
  g.saves["Gone"] = SaveState{.baseVersion = 2, .autoUpload = true};
  g.saves["Fresh"] = SaveState{.autoUpload = true};  // never synced
  g.saves["Busy"] = SaveState{.baseVersion = 1};
  g.saves["Kept"] = SaveState{.baseVersion = 1};
  Engine& e = make();
  Result<std::vector<group::CloudSave>> answer = std::vector<group::CloudSave>{group::CloudSave{.id = "Kept"}};
  // Captures answer by reference, so assigning to it below changes what the next refresh receives.
  e.listSaves = [&](const Group&) { return answer; };
  std::vector<std::string> removed;
  e.cb.onFarmRemoved = [&](const std::string& gid, const std::string& id, const std::string& name,
                           const std::string& by) {
    EXPECT_EQ(gid, "g_list");
    EXPECT_EQ(name, id);
    EXPECT_EQ(by, "");
    removed.push_back(id);
  };
  auto c = *e.conn("g_list");
  {
    std::lock_guard lock(e.mu);
    e.busy["Busy"] = "uploading";
  }
  auto tracked = [&] {
    std::lock_guard lock(e.mu);
    std::vector<std::string> ids;
    // The saves come in key order, which the expected lists follow, and not in the order they were
    // added above.
    for (const auto& [id, s] : e.cfg.findGroup("g_list")->saves) ids.push_back(id);
    return ids;
  };
  e.refreshGroup(*c);
  // One listing without Gone isn't enough, so everything is still tracked.
  EXPECT_EQ(tracked(), (std::vector<std::string>{"Busy", "Fresh", "Gone", "Kept"}));
  // A failed listing neither counts nor forgets the previous one.
  answer = std::unexpected(Error("server error 500: boom"));
  // The error is noted in cloudErr, and the saves from the last good listing stay in cloud.
  e.refreshGroup(*c);
  {
    std::lock_guard lock(e.mu);
    EXPECT_EQ(c->cloudErr, "server error 500: boom");
    EXPECT_TRUE(c->cloud.count("Kept"));
  }
  EXPECT_TRUE(removed.empty());
  answer = std::vector<group::CloudSave>{group::CloudSave{.id = "Kept"}};
  // The second good listing without Gone: the failed one in between neither removed it nor reset
  // the count.
  e.refreshGroup(*c);
  EXPECT_EQ(removed, std::vector<std::string>{"Gone"});
  EXPECT_EQ(tracked(), (std::vector<std::string>{"Busy", "Fresh", "Kept"}));
  // Taken only after the last call of tracked(), which locks mu itself.
  std::lock_guard lock(e.mu);
  EXPECT_TRUE(c->cloudErr.empty());
  ASSERT_FALSE(e.activity.empty());
  EXPECT_EQ(e.activity.back().kind, "info");
  EXPECT_EQ(e.activity.back().msg, "This farm was removed from the group. Your save on this computer is kept.");
}

// Against the real group server: the group record is read, changed and named.
TEST_F(GroupsTest, GroupInformationOnTheRealServer) {
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(server) << server.error().message;
  addGroup("g_srv", (*server)->url());
  // Replaces the made-up token from addGroup with the one this server was started with.
  cfg.groups[0].token = (*server)->token();
  Engine& e = make();
  std::vector<std::string> updated;
  e.cb.onGroupUpdated = [&](const std::string& id) { updated.push_back(id); };
  auto c = *e.conn("g_srv");
  {
    std::lock_guard lock(e.mu);
    // Set by hand, since UpdateGroup and SetGroupSetting depend on the "group" feature; without it
    // they behave as in the old-server test.
    c->features = {"games", "group", "live"};
  }
  e.loadInfo(*c);
  Config disk = onDisk();
  ASSERT_TRUE(disk.groups[0].info);
  std::string serverId = (*disk.groups[0].info)["id"];
  EXPECT_FALSE(serverId.empty());
  // Loading the record also copies its ID into serverId, by which joined() can find the group at
  // another address.
  EXPECT_EQ(disk.groups[0].serverId, serverId);

  ASSERT_TRUE(e.UpdateGroup("g_srv", {.name = "Valley Pals", .color = "lake", .emoji = "🐔"}));
  disk = onDisk();
  EXPECT_EQ((*disk.groups[0].info)["name"], "Valley Pals");
  EXPECT_EQ((*disk.groups[0].info)["updatedBy"], "Ana");
  // An empty colour clears it on the server (sent as null).
  ASSERT_TRUE(e.UpdateGroup("g_srv", {.color = ""}));
  EXPECT_EQ((*onDisk().groups[0].info)["color"], "");
  ASSERT_TRUE(e.SetGroupSetting("g_srv", "nextUp", true)) ;
  // The server tests the keys; its refusal arrives unchanged and nothing is stored.
  auto bad = e.SetGroupSetting("g_srv", "no such setting", 1);
  EXPECT_FALSE(bad);
  {
    std::lock_guard lock(e.mu);
    Engine::Look look = e.lookLocked(*c);
    EXPECT_EQ(look.name, "Valley Pals");
    EXPECT_TRUE(look.named);
  }
  // Names a group in one step. The name is trimmed here as well, so the server's record reads
  // "Night Owls".
  e.nameNewGroup("g_srv", "  Night Owls  ", "cavern");
  disk = onDisk();
  EXPECT_EQ((*disk.groups[0].info)["name"], "Night Owls");
  EXPECT_EQ((*disk.groups[0].info)["color"], "cavern");
  EXPECT_GE(updated.size(), 4u);

  // A live "group.updated" event is stored the same way.
  Json ev{{"group", Json{{"id", serverId}, {"name", "From Live"}, {"color", "harvest"}, {"emoji", ""}}},
          {"activity", Json{{"type", "group.renamed"}}}};
  std::vector<Json> acts;
  e.cb.onActivity = [&](const std::string&, const std::string& save, const Json& a) {
    EXPECT_EQ(save, "");
    acts.push_back(a);
  };
  // The group part replaces the stored record, and the activity part goes on to onActivity with an
  // empty save ID, as it concerns no single save.
  e.groupUpdated(*c, ev);
  EXPECT_EQ((*onDisk().groups[0].info)["name"], "From Live");
  EXPECT_EQ(acts.size(), 1u);
  e.groupUpdated(*c, Json{{"activity", nullptr}});  // no group: ignored
  EXPECT_EQ((*onDisk().groups[0].info)["name"], "From Live");
}

}  // namespace
}  // namespace tamsell::engine
