/*
 * Loads configurations from a throwaway folder, saves them, and compares both the Config in memory
 * and the bytes left on disk. Tests put a file in place, call loadConfigFrom() or save(), then
 * read the result back through the fixture's helpers. Together they pin the upgrade of a version-1
 * file to groups, the version-2 copy kept beside config.json, and the top-level mirror of the
 * first group. The environment variables belong to the whole process, so the fixture sets them
 * before each test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "engine/config.h"

namespace tamsell::engine {
namespace {

// Gives each test a folder with a random name and a HOME inside it, so no test sees another's
// files or the settings of the user running it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tamsell-config-" + randomID(8));
    fs::create_directories(dir);
    home = dir / "home";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(dir); }
  // ASSERT_TRUE returns from put() alone: a failed write marks the test failed, but the caller
  // runs on.
  void put(const char* name, const std::string& bytes) { ASSERT_TRUE(writeFile(dir / name, bytes)); }
  std::string get(const char* name) { return readFile(dir / name).value_or("<missing>"); }
  Json written() { return parseJson(get("config.json")).value(); }

  fs::path dir, home;
};

// Version 1 has no configVersion, one server at the top level and the saves of different games in
// one map, where an entry without "game" is Stardew's. savesDir and launchViaSteam differ from
// their defaults, so carried values can be told from defaulted ones.
const char* kV1 = R"({
  "userName": "Ann",
  "serverUrl": "https://old.example",
  "token": "TOKEN1",
  "savesDir": "/saves/custom",
  "launchViaSteam": false,
  "feedSeq": 12,
  "unreadPosts": {"Farm_1": ["p1"]},
  "saves": {
    "Farm_1": {"baseVersion": 3, "baseHash": "abc", "autoUpload": true, "myFarmerId": "42"},
    "terraria-w-1": {"baseVersion": 1, "baseHash": "def", "autoUpload": true, "game": "terraria"}
  }
})";

TEST_F(ConfigTest, FreshInstallWritesNothing) {
  Config c = loadConfigFrom(dir);
  EXPECT_EQ(c.configVersion, 2);
  EXPECT_TRUE(c.groups.empty());
  EXPECT_EQ(c.activeGroup, "");
  ASSERT_TRUE(c.games);
  ASSERT_EQ(c.games->size(), 4u);
  EXPECT_TRUE(c.games->at("stardew").enabled);
  EXPECT_FALSE(c.games->at("terraria").enabled);
  EXPECT_FALSE(c.games->at("tmodloader").enabled);
  EXPECT_FALSE(c.games->at("valheim").enabled);
  for (const auto& [id, g] : *c.games) {
    EXPECT_TRUE(g.launchViaSteam) << id;
    EXPECT_FALSE(g.savesDir.empty()) << id;
  }
  EXPECT_EQ(c.games->at("terraria").savesDir, (home / ".local/share/Terraria/Worlds").string());
  EXPECT_EQ(c.games->at("tmodloader").savesDir, (home / ".local/share/Terraria/tModLoader/Worlds").string());
  EXPECT_FALSE(pathExists(dir / "config.json"));
  EXPECT_FALSE(pathExists(dir / "config.v2.json"));
}

TEST_F(ConfigTest, VersionOneBecomesOneGroup) {
  put("config.json", kV1);
  Config c = loadConfigFrom(dir);
  ASSERT_EQ(c.groups.size(), 1u);
  const Group& g = c.groups[0];
  EXPECT_EQ(c.activeGroup, g.id);
  EXPECT_EQ(g.serverUrl, "https://old.example");
  EXPECT_EQ(g.token, "TOKEN1");
  EXPECT_EQ(g.feedSeq, 12);
  EXPECT_EQ(g.saves.size(), 2u);
  EXPECT_EQ(g.saves.at("Farm_1").baseVersion, 3);
  EXPECT_EQ(g.unreadPosts.at("Farm_1"), std::vector<std::string>{"p1"});
  EXPECT_EQ(c.games->at("stardew").savesDir, "/saves/custom");
  EXPECT_FALSE(c.games->at("stardew").launchViaSteam);
  EXPECT_TRUE(c.serverUrl.empty() && c.token.empty() && !c.saves && c.savesDir.empty());  // mirror cleared in memory
  EXPECT_EQ(get("config.v1.json"), kV1);
  struct stat st {};
  ASSERT_EQ(stat((dir / "config.v1.json").c_str(), &st), 0);
  // The backup holds the token too. The mask 0777 drops the file type bits, leaving 0600: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The rewritten file: version 2, the mirror of the first group's Stardew saves.
  EXPECT_EQ(get("config.json"), get("config.v2.json"));
  Json w = written();
  EXPECT_EQ(w["configVersion"], 2);
  EXPECT_EQ(w["serverUrl"], "https://old.example");
  EXPECT_EQ(w["token"], "TOKEN1");
  EXPECT_EQ(w["feedSeq"], 12);
  EXPECT_EQ(w["savesDir"], "/saves/custom");
  EXPECT_EQ(w["launchViaSteam"], false);
  EXPECT_TRUE(w["saves"].contains("Farm_1"));
  EXPECT_FALSE(w["saves"].contains("terraria-w-1"));
  // The expected order isn't alphabetical, so this passes only when the file is written in that
  // order and parsing keeps it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : w.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"configVersion", "userName", "onboarded", "games", "groups", "activeGroup",
                                            "serverUrl", "token", "saves", "feedSeq", "unreadPosts", "savesDir",
                                            "launchViaSteam"}));

  // Loading the written file again changes nothing.
  std::string before = get("config.json");
  Config again = loadConfigFrom(dir);
  EXPECT_EQ(again.encode(), before);
}

// Without a serverUrl there is nothing to make a group from, but the file still counts as version
// 1 and is backed up and rewritten.
TEST_F(ConfigTest, VersionOneWithoutServerStillBackedUp) {
  put("config.json", R"({"userName":"Bo","savesDir":"/s"})");
  Config c = loadConfigFrom(dir);
  EXPECT_TRUE(c.groups.empty());
  EXPECT_EQ(get("config.v1.json"), R"({"userName":"Bo","savesDir":"/s"})");
  EXPECT_EQ(written()["configVersion"], 2);
  EXPECT_TRUE(c.games->at("stardew").launchViaSteam);  // absent key means via Steam
}

// An older release has put a version-1 config.json beside a config.v2.json that still holds the
// groups. Loading takes appearance, other games and groups from the copy, then merges the
// top-level server, token and Stardew saves of config.json into the group with the same address,
// or into a new first group.
TEST_F(ConfigTest, RepairAfterOlderRelease) {
  Config v2;
  v2.dir = dir;
  v2.configVersion = 2;
  v2.userName = "Ann (v2)";
  v2.appearance = "dark";
  v2.games = std::map<std::string, GameConfig>{{"stardew", {true, "/v2/saves", true}},
                                               {"terraria", {true, "/v2/worlds", false}}};
  Group other = newGroup("https://other.example", "T2");
  Group same = newGroup("https://old.example", "STALE");
  same.feedSeq = 40;
  same.saves["Farm_1"] = SaveState{.baseVersion = 1, .baseHash = "old"};
  same.saves["Keep_2"] = SaveState{.baseVersion = 5, .baseHash = "k", .autoUpload = true};
  v2.groups = {other, same};
  v2.activeGroup = other.id;
  ASSERT_TRUE(v2.save());

  // The group counts follow from the two stored groups: 2 when the address matches one of them, 3
  // when "new.example" adds its own, and 1 when the copy is unusable and config.json alone
  // decides.
  struct Case {
    const char* name;
    std::string v1;
    std::string v2copy;  // empty: keep the valid copy
    size_t groups;
    bool restored;
  } cases[] = {
      {"merged into the group with that address", kV1, "", 2, true},
      {"new group placed first", std::string(kV1).replace(std::string(kV1).find("old.example"), 11, "new.example"), "",
       3, true},
      {"copy of version 1 is not used", kV1, R"({"configVersion":1,"groups":[]})", 1, false},
      {"undecodable copy falls back", kV1, "{broken", 1, false},
  };
  std::string validCopy = get("config.v2.json");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    put("config.v2.json", tc.v2copy.empty() ? validCopy : tc.v2copy);
    fs::remove(dir / "config.v1.json");
    put("config.json", tc.v1);
    Config c = loadConfigFrom(dir);
    ASSERT_EQ(c.groups.size(), tc.groups);
    EXPECT_EQ(c.userName, "Ann");  // kept from config.json
    if (!tc.restored) continue;
    EXPECT_EQ(c.appearance, "dark");
    EXPECT_EQ(c.games->at("terraria").savesDir, "/v2/worlds");
    const Group* g = nullptr;
    for (const auto& x : c.groups) {
      if (x.token == "TOKEN1") g = &x;
    }
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->saves.at("Farm_1").baseVersion, 3);          // version-1 entry replaces
    EXPECT_FALSE(g->saves.count("terraria-w-1"));             // other games are not merged
    EXPECT_EQ(g->unreadPosts.at("Farm_1").size(), 1u);
    if (tc.groups == 2) {
      EXPECT_EQ(g->id, same.id);
      EXPECT_EQ(g->saves.at("Keep_2").baseVersion, 5);
      EXPECT_EQ(g->feedSeq, 40);  // the larger of the two
      EXPECT_EQ(c.activeGroup, other.id);
    } else {
      // g points into c.groups, so equal addresses mean first place. That place matters because
      // the top-level mirror is taken from the first group.
      EXPECT_EQ(&c.groups.front(), g);
      EXPECT_EQ(g->feedSeq, 12);
    }
  }
}

// Text that isn't JSON is backed up byte for byte and the defaults take over. A version-2 file is
// read key by key, so one bad value doesn't cost the others.
TEST_F(ConfigTest, UndecodableAndUnknownKeys) {
  put("config.json", "{not json");
  Config c = loadConfigFrom(dir);
  EXPECT_EQ(c.configVersion, 2);
  EXPECT_TRUE(c.groups.empty());
  EXPECT_EQ(get("config.v1.json"), "{not json");

  put("config.json", R"({"configVersion":2,"userName":"Cy","futureKey":{"a":1},"onboarded":"yes",
    "groups":[{"id":"g_a","serverUrl":"https://s","token":"t","saves":{}}],"activeGroup":"g_gone"})");
  c = loadConfigFrom(dir);
  EXPECT_EQ(c.userName, "Cy");
  EXPECT_FALSE(c.onboarded);  // wrong type: default kept, the rest still read
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(c.activeGroup, "g_a");
  const std::string& m = c.groups[0].memberId;
  // The file gave no memberId, so loading made one: "m_" and 16 characters, 18 in all. The
  // alphabet leaves out 0, 1, i, l and o.
  ASSERT_EQ(m.size(), 18u);
  EXPECT_EQ(m.substr(0, 2), "m_");
  EXPECT_EQ(m.substr(2).find_first_not_of("23456789abcdefghjkmnpqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(c.encode().find("futureKey"), std::string::npos);
}

TEST_F(ConfigTest, WrittenMirrorAndOmissions) {
  Config c = loadConfigFrom(dir);
  Group a = newGroup("https://a", "TA");
  a.saves["Farm_1"] = SaveState{.myFarmerId = "7", .baseVersion = 2, .baseHash = "h", .autoUpload = true};
  a.saves["valheim-x-1"] = SaveState{.baseVersion = 1, .baseHash = "h2", .autoUpload = true, .game = "valheim"};
  Group b = newGroup("https://b", "TB");
  b.saves["Farm_9"] = SaveState{};
  c.groups = {a, b};
  // The second group is active, which shows that the mirror follows the first place and not
  // activeGroup.
  c.activeGroup = b.id;
  // With no Stardew entry the mirror still has both its keys: an empty savesDir and an explicit
  // false, as an absent launchViaSteam would be read as true.
  c.games->erase("stardew");
  std::string text = c.encode();
  Json w = parseJson(text).value();
  EXPECT_EQ(w["serverUrl"], "https://a");
  EXPECT_EQ(w["token"], "TA");
  EXPECT_EQ(w["saves"].size(), 1u);
  EXPECT_TRUE(w["saves"].contains("Farm_1"));
  EXPECT_EQ(w["savesDir"], "");
  EXPECT_EQ(w["launchViaSteam"], false);
  EXPECT_FALSE(w.contains("feedSeq"));
  EXPECT_FALSE(w.contains("launchAtLogin"));
  EXPECT_FALSE(w.contains("pendingSetup"));
  // Group members: saves always, omitted ones absent; SaveState keys.
  EXPECT_EQ(w["groups"][1]["saves"].dump(), R"({"Farm_9":{"baseVersion":0,"baseHash":"","autoUpload":false}})");
  EXPECT_FALSE(w["groups"][0].contains("unreadPosts"));
  EXPECT_FALSE(w["groups"][0].contains("setUpHere"));
  // Two-space indentation, sorted map keys.
  EXPECT_NE(text.find("\n  \"configVersion\": 2,"), std::string::npos);
  EXPECT_LT(text.find("\"Farm_1\""), text.find("\"valheim-x-1\""));
  c.launchAtLogin = false;
  EXPECT_EQ(parseJson(c.encode()).value()["launchAtLogin"], false);  // set to false is still written
}

TEST_F(ConfigTest, FailedCopyWriteLeavesConfigUntouched) {
  Config c = loadConfigFrom(dir);
  c.userName = "first";
  ASSERT_TRUE(c.save());
  std::string before = get("config.json");
  // A directory can't be opened as a file, so writing the copy fails. The save must end there,
  // before config.json is replaced, or the two files would disagree.
  fs::create_directories(dir / "config.v2.json.tmp" / "x");  // the copy's temporary name is blocked
  c.userName = "second";
  EXPECT_FALSE(c.save());
  EXPECT_EQ(get("config.json"), before);
}

// A non-empty TAMSELL_HOME comes first, then MEADOWLINK_HOME, and an empty value counts as unset:
// with "" and "/m" the result is "/m", with "/t" and "/m" it is "/t".
TEST_F(ConfigTest, DataFolderOverrides) {
  setenv("MEADOWLINK_HOME", "/m", 1);
  setenv("TAMSELL_HOME", "", 1);
  EXPECT_EQ(appDir(), "/m");
  setenv("TAMSELL_HOME", "/t", 1);
  EXPECT_EQ(appDir(), "/t");
  EXPECT_EQ(homeOverride(), "/t");
  unsetenv("TAMSELL_HOME");
  unsetenv("MEADOWLINK_HOME");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(appDir(), dir / "Tamsell");
  // The legacy folder beside it is renamed into place.
  fs::create_directories(dir / "Meadowlink");
  ASSERT_TRUE(writeFile(dir / "Meadowlink" / "config.json", R"({"configVersion":2,"userName":"Legacy"})"));
  Config c = loadConfig();
  EXPECT_EQ(c.userName, "Legacy");
  EXPECT_TRUE(isDir(dir / "Tamsell"));
  EXPECT_FALSE(pathExists(dir / "Meadowlink"));
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tamsell::engine
