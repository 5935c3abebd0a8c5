/*
 * Each test drives the command-line tool inside the test process: run() hands arguments and input
 * text to runCli and returns the exit code with whatever went to the two output streams. Tests
 * that need stored state create a DataDir first, and their runs then share one temporary folder,
 * so a later command sees the configuration an earlier one saved. Group tests also start a local
 * test server, join it with "group add" or "group setup", and check results both in the printed
 * JSON and on disk or on the server. Several tests are one long sequence in which the order of the
 * commands matters. Environment variables carry the folder, so these tests can't share a process
 * on parallel threads.
 */
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/version.h"
#include "engine/datalock.h"
#include "group/api.h"
#include "group/invite.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"
#include "testing/group/servers.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {
namespace {

struct CliRun {
  int code;
  std::string out, err;
};

// Every call gets fresh streams, so nothing carries over between runs except files and the
// environment. With the default input, a command that reads "-" meets the end of input at once
// instead of waiting on the terminal.
CliRun run(std::vector<std::string> args, const std::string& input = "") {
  std::ostringstream out, err;
  std::istringstream in(input);
  int code = runCli(args, out, err, in);
  return {code, out.str(), err.str()};
}

// A data folder of its own for one test, as TAMSELL_HOME.
struct DataDir {
  // The random suffix keeps test processes running at the same time out of each other's folder.
  // The initializer runs before the constructor's body, which relies on the finished path.
  fs::path path = fs::temp_directory_path() / ("tamsell-cli-" + randomID(8));
  DataDir() {
    fs::create_directories(path);
    // The final 1 replaces a value that is already set, so a developer's own TAMSELL_HOME isn't
    // used. The variable belongs to the whole process, so only one DataDir should exist at a time.
    setenv("TAMSELL_HOME", path.c_str(), 1);
  }
  ~DataDir() {
    unsetenv("TAMSELL_HOME");
    fs::remove_all(path);
  }
};

// Each bad command line must end with code 1, its exact message on the error stream and nothing on
// standard output, so a script reading the output never takes an error for a result. An unknown
// option is quoted as typed, "=g_x" included.
TEST(Cli, ParsingErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "tamsellctl doesn't know the command \"frobnicate\"; run \"tamsellctl help\" for the list.\n"},
      {{"config", "show", "extra"}, "usage: tamsellctl config show \n"},
      {{"games", "--force"}, "the option --force isn't known here.\n"},
      {{"group", "setup", "token-file", "--mode"}, "the option --mode needs a value.\n"},
      {{"group", "setup", "token-file", "--group=g_x"}, "the option --group=g_x isn't known here.\n"},
  };
  for (const auto& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Help that was asked for is a result, not an error: it ends with code 0 and goes to standard
  // output.
  CliRun help = run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("config show"), std::string::npos);
  // "<program> <version>" on one line, the form the manual page is made from.
  CliRun version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tamsellctl " + std::string(buildVersion()) + "\n");
  EXPECT_EQ(version.err, "");
}

// The manual page and the bash completion read the help: each command's row
// is its words and arguments, two spaces at least, then its description.
TEST(Cli, HelpRowsKeepTwoSpacesBeforeTheDescription) {
  std::istringstream help(usageText());
  std::string line;
  size_t row = 0;
  while (std::getline(help, line)) {
    // A command's row is indented by exactly two spaces; headings and deeper lines are passed
    // over. On a line of just two spaces, line[2] reads the string's terminating null, which
    // std::string allows.
    if (!line.starts_with("  ") || line[2] == ' ') continue;
    // This must stop the test before the next line indexes commands(). It fails when the help has
    // more rows than there are commands.
    ASSERT_LT(row, commands().size()) << line;
    // Rows are matched to commands by position, so the help has to keep the order of commands().
    const Command& c = commands()[row++];
    // The search starts after the indent, which would otherwise be found as the gap itself.
    size_t gap = line.find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << line;
    std::string words;
    // Each word gets a space after it, so "games" becomes "games " and can't match a longer word.
    // In a row without arguments, that space is the first of the two before the description.
    for (const auto& w : c.words) words += w + " ";
    EXPECT_EQ(line.substr(2, words.size()), words) << line;
    // The padding may be of any width, but the description must be the whole rest of the line.
    EXPECT_EQ(line.substr(line.find_first_not_of(' ', gap)), c.help) << line;
  }
  // Catches commands left out of the help, which the loop alone would not notice.
  EXPECT_EQ(row, commands().size());
}

TEST(Cli, ConfigShowMigratesWithoutWritingAndHidesTokens) {
  DataDir data;
  const fs::path& dir = data.path;
  // The older layout: one server and its token at the top level, with no configVersion and no list
  // of groups.
  ASSERT_TRUE(writeFile(dir / "config.json", R"({"serverUrl":"https://old.example","token":"SECRET-T0KEN",)"
                                             R"("saves":{"Farm_1":{"baseVersion":2}}})"));
  CliRun r = run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole output is searched because the token could appear twice, in the group and in the
  // top-level mirror. Both are checked for "(hidden)" below.
  EXPECT_EQ(r.out.find("SECRET-T0KEN"), std::string::npos) << r.out;
  Json j = parseJson(r.out).value();
  ASSERT_EQ(j["groups"].size(), 1u);
  EXPECT_EQ(j["groups"][0]["serverUrl"], "https://old.example");
  EXPECT_EQ(j["groups"][0]["token"], "(hidden)");
  EXPECT_EQ(j["token"], "(hidden)");
  EXPECT_EQ(j["groups"][0]["saves"]["Farm_1"]["baseVersion"], 2);
  EXPECT_EQ(j["configVersion"], 2);
  EXPECT_EQ(j["serverUrl"], "https://old.example");  // the mirror, as saving would write it
  EXPECT_FALSE(pathExists(dir / "config.v1.json"));
  EXPECT_FALSE(pathExists(dir / "config.v2.json"));
  // The first 14 characters are still {"serverUrl":" as written above, so showing the migrated
  // form left the old file in place.
  EXPECT_EQ(readFile(dir / "config.json").value().substr(0, 14), R"({"serverUrl":")");
}

// The checks go by index, so a new game, or a change in the order they are listed, means changing
// the count and the positions here.
TEST(Cli, GamesListsEveryRegisteredGame) {
  CliRun r = run({"games"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json j = parseJson(r.out).value();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["id"], "stardew");
  EXPECT_EQ(j[2]["id"], "tmodloader");
  EXPECT_EQ(j[3]["id"], "valheim");
  EXPECT_FALSE(j[1]["running"].get<bool>());
}

// The saves folders found for each game, with where each comes from and its worlds.
TEST(Cli, GamesPrintsTheFoldersFound) {
  DataDir data;
  fs::path home = data.path / "home", card = data.path / "card";
  // The value is copied into a string because setenv below may invalidate the pointer that getenv
  // returned. The null check covers an environment without HOME.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  // If set, this variable would take the place of ~/.config and lead the search away from the
  // test's own home.
  unsetenv("XDG_CONFIG_HOME");
  // A farm is a folder holding a file of the same name. ASSERT_TRUE returns only from the lambda
  // when it fails, so the test itself carries on.
  auto farm = [](const fs::path& saves, const std::string& id) {
    fs::create_directories(saves / id);
    ASSERT_TRUE(writeFile(saves / id / id, "<SaveGame/>"));
  };
  farm(home / ".config/StardewValley/Saves", "Hill_1");
  fs::path proton = card / "steamapps/compatdata/413150/pfx/drive_c/users/steamuser/AppData/Roaming/StardewValley/Saves";
  farm(proton, "Dale_2");
  farm(proton, "Vale_3");
  fs::create_directories(home / ".local/share/Steam/steamapps");
  // The card folder is outside the test's home, so it can only be found through this list of Steam
  // libraries. It stands for games installed on a second drive.
  ASSERT_TRUE(writeFile(home / ".local/share/Steam/steamapps/libraryfolders.vdf",
                        "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + card.string() + "\"\n\t}\n}\n"));
  CliRun r = run({"games"});
  // HOME is put back before the first assertion, because a failing ASSERT leaves the test at once
  // and later tests would run with the temporary home.
  setenv("HOME", oldHome.c_str(), 1);
  ASSERT_EQ(r.code, 0) << r.err;
  Json stardew = parseJson(r.out).value()[0];
  EXPECT_EQ(stardew["savesDir"], (home / ".config/StardewValley/Saves").string());
  ASSERT_EQ(stardew["candidates"].size(), 2u) << r.out;
  // Comparing the dumped text of the whole object also catches members that were added or have
  // changed type.
  EXPECT_EQ(dumpJson(stardew["candidates"][0]),
            dumpJson(Json{{"dir", (home / ".config/StardewValley/Saves").string()},
                          {"source", "Linux version"},
                          {"kind", "native"},
                          {"worlds", 1}}));
  // Dale_2 and Vale_3 share this folder, so they make one candidate with two worlds, not two
  // candidates.
  EXPECT_EQ(dumpJson(stardew["candidates"][1]), dumpJson(Json{{"dir", proton.string()},
                                                              {"source", "Steam library on " + card.string()},
                                                              {"kind", "proton"},
                                                              {"worlds", 2}}));
}

// Commands that need a group's token read it from a file or standard input,
// never from the command line, and never print it.
TEST(Cli, TokensComeFromAFileOrStandardInput) {
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(server) << server.error().message;
  const std::string url = (*server)->url();
  const std::string token = (*server)->token();
  DataDir data;
  fs::path file = data.path / "token";
  // Editors and echo end a file with a newline, so the token must be accepted with one. The
  // standard input case below does the same with "\r\n".
  ASSERT_TRUE(writeFile(file, token + "\n", 0600));
  fs::path empty = data.path / "empty";
  // A line break alone counts as no token: it is reported as such instead of an empty token being
  // sent to the server.
  ASSERT_TRUE(writeFile(empty, "\n", 0600));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;  // empty: succeeds
  };
  std::vector<Case> cases = {
      {"hello, token from a file", {"group", "hello", url, file.string()}, "", ""},
      {"hello, token from standard input", {"group", "hello", url, "-"}, token + "\r\n", ""},
      {"hello, a wrong token", {"group", "hello", url, "-"}, token + "x", "the server didn't accept this invite code\n"},
      {"hello, nothing on standard input", {"group", "hello", url, "-"}, "", "standard input holds no token\n"},
      {"hello, an empty file", {"group", "hello", url, empty.string()}, "", empty.string() + " holds no token\n"},
      {"invite, a public plain-text address", {"invite", "make", "http://crew.example.com", "-"}, token,
       "Tamsell only talks to a group's server over https, so that the group's token isn't sent in the clear; "
       "http://crew.example.com is only accepted for a server on this computer or your home network\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = run(c.args, c.input);
    // Comparing the error text exactly also proves that the token isn't in it. Standard output
    // varies, so it is searched for the token separately.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out.find(token), std::string::npos);
    if (c.err.empty()) {
      EXPECT_EQ(parseJson(r.out).value()["ok"], true);
    }
  }

  // A token that isn't a code makes a long invite, which carries it.
  CliRun invite = run({"invite", "make", url + "/", "-"}, "not a code\n");
  ASSERT_EQ(invite.code, 0) << invite.err;
  Json made = parseJson(invite.out).value();
  EXPECT_EQ(made["short"], false);
  auto back = group::parseInvite(made["invite"].get<std::string>(), "");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->serverUrl, url);
  EXPECT_EQ(back->token, "not a code");

  // Joining reads it the same way; the configuration keeps it, config show hides it.
  CliRun added = run({"group", "add", url, "-"}, token + "\n");
  ASSERT_EQ(added.code, 0) << added.err;
  // Makes the check on "config show" meaningful: the token really is in the file, so its absence
  // from the output comes from hiding it.
  EXPECT_NE(readFile(data.path / "config.json").value().find(token), std::string::npos);
  CliRun shown = run({"config", "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.find(token), std::string::npos);
  EXPECT_EQ(parseJson(shown.out).value()["groups"][0]["token"], "(hidden)");
}

// The saves folder is given on the command line and no group is involved, so this test needs
// neither a DataDir nor a server.
TEST(Cli, StardewDetailsOfAFarm) {
  const std::string saves = std::string(TAMSELL_SOURCE_DIR) + "/testdata/stardew";
  CliRun r = run({"world", "details", "stardew", saves, "Valley_987654321"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json j = parseJson(r.out).value();
  EXPECT_EQ(j["game"], "stardew");
  EXPECT_EQ(j["farmName"], "Willow Bend");
  EXPECT_EQ(j["farmers"].size(), 2u);
  EXPECT_EQ(j["communityCenter"]["rooms"].size(), 6u);
  EXPECT_EQ(j["save"]["id"], "Valley_987654321");
  CliRun missing = run({"world", "details", "stardew", saves, "Nope_1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "there is no world \"Nope_1\" in " + saves + "\n");
}

TEST(Cli, TerrariaWorldMapWritesAPng) {
  DataDir data;
  games::testbuild::WorldSpec s;
  s.width = 60;
  s.height = 40;
  s.surface = 10;
  s.rock = 20;
  // The column is ignored: rows 0 to 11 get type -1 and rows 12 to 39 type 1, so the picture has
  // two different areas.
  s.tiles = games::testbuild::tileSection(s, s.width, s.height, [](int32_t, int32_t y) {
    games::testbuild::Tile t;
    t.type = y >= 12 ? 1 : -1;
    return t;
  });
  const fs::path world = data.path / "Map_World.wld", png = data.path / "map.png";
  ASSERT_TRUE(writeFile(world, games::testbuild::buildWorld(s)));
  struct Case {
    std::vector<std::string> extra;
    int width, height;
  } cases[] = {{{}, 60, 40}, {{"--max-width", "30"}, 30, 20}, {{"--max-width=600"}, 60, 40}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"world", "map", "terraria", world.string(), png.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CliRun r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Json j = parseJson(r.out).value();
    EXPECT_EQ(j["width"], c.width);
    EXPECT_EQ(j["height"], c.height);
    std::string bytes = readFile(png).value();
    // Every case writes to the same path, so this also shows that a smaller map fully replaces the
    // larger one before it.
    EXPECT_EQ(j["bytes"], bytes.size());
    // The eight bytes that begin every PNG file.
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  CliRun bad = run({"world", "map", "terraria", world.string(), png.string(), "--max-width", "wide"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "--max-width takes a number of pixels, not \"wide\"\n");
  // Added as a character because a literal "\0" appended as a C string would add nothing.
  // buildWorld then writes the longer section into the file, and the command must refuse it rather
  // than draw it.
  s.tiles += '\0';  // a byte too many in the tile section
  ASSERT_TRUE(writeFile(world, games::testbuild::buildWorld(s)));
  CliRun damaged = run({"world", "map", "terraria", world.string(), png.string()});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.err, "not a Terraria world file\n");
}

// Linking a character on the data folder: the same lock as the sync
// commands, the summary sent before the command ends, the cards listed.
TEST(Cli, CharacterLinkAndList) {
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(server) << server.error().message;
  DataDir data;
  fs::path worlds = data.path / "Terraria" / "Worlds", players = data.path / "Terraria" / "Players";
  fs::create_directories(worlds);
  fs::create_directories(players);
  ASSERT_TRUE(writeFile(worlds / "SM_Classic.wld", games::testdata::gunzipped("tedit-1.4.0.3/SM_Classic.wld.gz")));
  games::testbuild::PlayerSpec hero;
  hero.name = "Hero";
  ASSERT_TRUE(writeFile(players / "Hero.plr", games::testbuild::encryptPlayer(games::testbuild::playerPlain(hero))));
  fs::last_write_time(players / "Hero.plr", fs::file_time_type::clock::now() - std::chrono::minutes(1));
  // Written before "group add", which adds the group to this configuration. The sync commands find
  // the world through savesDir, and "Ann" is the name expected on the card later.
  ASSERT_TRUE(writeFile(data.path / "config.json",
                        Json{{"configVersion", 2},
                             {"userName", "Ann"},
                             {"games", {{"terraria", {{"enabled", true}, {"savesDir", worlds.string()}}}}}}
                            .dump()));
  ASSERT_EQ(run({"group", "add", (*server)->url(), "-"}, (*server)->token()).code, 0);
  CliRun status = run({"sync", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  // The id isn't known beforehand, so it is taken from the status. The test has a single Terraria
  // world, so one row at most should match.
  std::string id;
  Json view = parseJson(status.out).value();
  for (const auto& row : view["saves"]) {
    if (row["game"] == "terraria") id = row["id"];
  }
  ASSERT_FALSE(id.empty());

  // Linking needs a world the group already has, so it must fail here and succeed only after the
  // upload below.
  EXPECT_EQ(run({"character", "link", id, "Hero.plr"}).err,
            "not-shared: Share or download this world first, then link your character.\n");
  ASSERT_EQ(run({"sync", "upload", id}).code, 0);
  // The argument is a plain file name within the players folder; a path leading out of it is
  // refused even though the name at its end exists.
  EXPECT_EQ(run({"character", "link", id, "../Hero.plr"}).err, "that isn't a character file\n");
  {
    // Stands for another Tamsell at work on this folder. The lock lasts until the end of this
    // block, which has to close before the next link can succeed.
    auto held = engine::lockDataFolder(data.path);
    ASSERT_TRUE(held);
    CliRun locked = run({"character", "link", id, "Hero.plr"});
    EXPECT_EQ(locked.code, 1);
    EXPECT_NE(locked.err.find("already running on this data folder"), std::string::npos) << locked.err;
  }
  CliRun linked = run({"character", "link", id, "Hero.plr"});
  ASSERT_EQ(linked.code, 0) << linked.err;
  // "sent" is true only because the command waits for its background work before it looks; without
  // that wait the summary might still be on its way.
  EXPECT_EQ(parseJson(linked.out).value(), (Json{{"save", id}, {"file", "Hero.plr"}, {"sent", true}}));

  CliRun list = run({"character", "list", id});
  ASSERT_EQ(list.code, 0) << list.err;
  Json j = parseJson(list.out).value();
  EXPECT_EQ(j["link"], (Json{{"file", "Hero.plr"}, {"name", "Hero"}, {"difficulty", "softcore"}, {"journeyMismatch", false}}));
  ASSERT_EQ(j["players"].size(), 1u);
  EXPECT_EQ(j["players"][0]["by"], "Ann");
  EXPECT_EQ(j["players"][0]["mine"], true);
  EXPECT_NE(j["players"][0]["at"], "") << "the server's copy";
  ASSERT_EQ(j["characters"].size(), 1u);
  EXPECT_EQ(j["characters"][0]["file"], "Hero.plr");
  EXPECT_EQ(j["characters"][0]["suggested"], true);

  ASSERT_EQ(run({"character", "unlink", id}).code, 0);
  // Listing refreshes the cards from the server, so the empty array reflects what the server holds
  // and not just the local link.
  Json after = parseJson(run({"character", "list", id}).out).value();
  EXPECT_EQ(after["link"], nullptr);
  EXPECT_EQ(after["players"], Json::array()) << "unlinking removed the card on the server";
}

TEST(Cli, DiscordOnTheActiveGroup) {
  auto standin = group::TestServer::startDiscordStandin(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(standin) << standin.error().message;
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR, "", {{"DISCORD_API_BASE", (*standin)->url()}});
  ASSERT_TRUE(server) << server.error().message;
  DataDir data;

  // Must run before "group add": it checks what is said when there is no active group.
  CliRun none = run({"discord", "show"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "there is no group on this computer yet: join one with tamsellctl group add\n");
  ASSERT_EQ(run({"group", "add", (*server)->url(), "-"}, (*server)->token()).code, 0);

  group::API control((*standin)->url(), "");
  Json hook = parseJson(control.exchange("POST", "/_control/webhooks", group::Body::of("{}")).value().body).value();
  const std::string secret = hook["token"].get<std::string>();
  fs::path good = data.path / "webhook", bad = data.path / "bad", empty = data.path / "empty";
  ASSERT_TRUE(writeFile(good, hook["url"].get<std::string>() + "\n", 0600));
  ASSERT_TRUE(writeFile(bad, "https://example.com/hook\n", 0600));
  ASSERT_TRUE(writeFile(empty, "", 0600));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;     // empty: succeeds
    std::string member;  // with success: a member of the printed JSON...
    Json value;          // ...and its value
  };
  // These cases are a script, not independent rows: each runs on the state the one before left.
  // Toggling must fail before connecting, and the second test message is refused only because it
  // follows the first at once, so don't reorder them or put slow ones between.
  std::vector<Case> cases = {
      {"show, nothing connected", {"discord", "show"}, "", "status", "off"},
      {"connect, no URL in the file", {"discord", "connect", empty.string()}, empty.string() + " holds no webhook URL\n"},
      {"connect, not a webhook URL", {"discord", "connect", bad.string()},
       "discord-bad-url: That isn't a Discord webhook URL. In Discord: channel settings → Integrations → Webhooks → "
       "Copy Webhook URL\n"},
      {"toggle before connecting", {"discord", "toggle", "notes", "on"}, "Discord isn't connected for this group any more\n"},
      {"connect", {"discord", "connect", good.string()}, "", "connected", true},
      {"toggle on", {"discord", "toggle", "notes", "on"}, "", "events", Json::object()},
      {"toggle an unknown kind", {"discord", "toggle", "shouting", "on"}, "unknown event type: shouting\n"},
      {"toggle neither on nor off", {"discord", "toggle", "notes", "maybe"}, "say on or off after the toggle's name\n"},
      {"test", {"discord", "test"}, "", "ok", true},
      {"test again at once", {"discord", "test"}, "Wait a few seconds before sending another test message.\n"},
      {"disconnect", {"discord", "disconnect"}, "", "disconnected", true},
      {"show, disconnected", {"discord", "show"}, "", "connected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    // A failed command has no JSON to parse.
    if (!c.err.empty() || c.member.empty()) continue;
    Json j = parseJson(r.out).value();
    // An object as the expected value is just a marker: the "toggle on" case then checks that
    // "notes" is on inside the member, so the other toggles can have any value.
    if (c.value.is_object()) {
      EXPECT_EQ(j[c.member]["notes"], true);
    } else {
      EXPECT_EQ(j[c.member], c.value);
    }
  }
}

// Against the Cloudflare stand-in: a group's server set up from an API token
// in a file leaves the data folder joined to it, and sync upload uses it.
TEST(Cli, GroupSetupJoinsAServerThatSyncUploadUsesAndUpgradeUpdates) {
  const std::string apiToken = "cf-" + randomID(20);
  auto cf = group::CloudflareStandin::start(TAMSELL_SOURCE_DIR, apiToken);
  ASSERT_TRUE(cf) << cf.error().message;
  DataDir data;
  fs::path saves = data.path / "Saves";
  fs::create_directories(saves);
  // Without the recursive option this copies the files directly in the folder but not its
  // subfolders.
  fs::copy(fs::path(TAMSELL_SOURCE_DIR) / "testdata/stardew/Coop_123456789", saves / "Coop_123456789");
  Json cfg{{"configVersion", 2}, {"userName", "Ann"}, {"onboarded", true},
           {"games", {{"stardew", {{"enabled", true}, {"savesDir", saves.string()}}}}}};
  ASSERT_TRUE(writeFile(data.path / "config.json", dumpJson(cfg), 0600));
  fs::path tokenFile = data.path / "cloudflare-token";
  ASSERT_TRUE(writeFile(tokenFile, apiToken + "\n", 0600));

  CliRun setup = run({"group", "setup", tokenFile.string()});
  ASSERT_EQ(setup.code, 0) << setup.err;
  // Progress goes to the error stream, in this order, which leaves standard output as a single
  // JSON document to parse.
  EXPECT_EQ(setup.err,
            "account: started\naccount: done\nstorage: started\nstorage: done\nserver: started\nserver: done\n"
            "online: started\nonline: done\n");
  Json made = parseJson(setup.out).value();
  std::string url = made["serverUrl"];
  EXPECT_THAT(url, ::testing::StartsWith("http://tamsell-"));
  Json saved = parseJson(readFile(data.path / "config.json").value()).value();
  ASSERT_EQ(saved["groups"].size(), 1u);
  EXPECT_EQ(saved["groups"][0]["serverUrl"], url);
  EXPECT_EQ(saved["groups"][0]["setUpHere"], true);
  // Setup creates this token and doesn't print it, so the configuration is the one place the test
  // can learn it from.
  std::string groupToken = saved["groups"][0]["token"];
  EXPECT_EQ(setup.out.find(groupToken), std::string::npos) << "the group token is never printed";
  EXPECT_EQ(setup.err.find(groupToken), std::string::npos);
  EXPECT_EQ(setup.out.find(apiToken), std::string::npos);

  CliRun upload = run({"sync", "upload", "Coop_123456789"});
  ASSERT_EQ(upload.code, 0) << upload.err;
  // Asks the server directly instead of trusting the command's own report of the upload.
  auto listed = group::API(url, groupToken).list();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "Coop_123456789");
  auto details = group::API(url, groupToken).getDetails("Coop_123456789");
  ASSERT_TRUE(details) << details.error().message;
  // There are two layers: the request can fail, and a request that succeeds can find no details.
  // The double dereference below goes through both.
  ASSERT_TRUE(details->has_value()) << "the command waits for the farm's details to go up";
  EXPECT_EQ((**details).details["farmName"], "Tamsell Acres");

  CliRun upgrade = run({"group", "upgrade", tokenFile.string()});
  ASSERT_EQ(upgrade.code, 0) << upgrade.err;
  EXPECT_EQ(parseJson(upgrade.out).value(), (Json{{"group", made["group"]}, {"upgraded", true}}));
  // The upgrade replaces the server's program but must keep its data: the uploaded farm is still
  // listed, and the old token still works.
  EXPECT_EQ(group::API(url, groupToken).list().value().size(), 1u);
  // The account already has the group from the first setup, so this run must stop after its first
  // step and not create a second server.
  CliRun again = run({"group", "setup", tokenFile.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, ::testing::StartsWith(
                            "account: started\nhas-groups: This Cloudflare account already runs a Tamsell group."));
}


// A world rolled back two versions from the command line, on this computer
// and then for everyone, with the history to pick from.
TEST(Cli, HistoryAndRestore) {
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(server) << server.error().message;
  DataDir data;
  fs::path worlds = data.path / "Terraria" / "Worlds";
  fs::create_directories(worlds);
  std::vector<std::string> ages{games::testdata::gunzipped("tedit-1.4.0.3/SM_Classic.wld.gz")};
  int32_t tiles = 0;
  // Copied byte by byte because the number sits at an offset that need not be aligned for an
  // int32_t.
  std::memcpy(&tiles, ages[0].data() + 30, 4);  // where the tile section starts
  for (int i = 1; i < 3; i++) {
    // Each age starts from the one before, so the changes add up: the byte is XORed with 1 for the
    // second and with 1 and then 2, that is 3, for the third. All three differ, and a restored
    // file can be told apart by its bytes.
    ages.push_back(ages.back());
    ages.back()[static_cast<size_t>(tiles) + 16] ^= static_cast<char>(i);
  }
  ASSERT_TRUE(writeFile(data.path / "config.json",
                        Json{{"configVersion", 2},
                             {"userName", "Ann"},
                             {"games", {{"terraria", {{"enabled", true}, {"savesDir", worlds.string()}}}}}}
                            .dump()));
  ASSERT_EQ(run({"group", "add", (*server)->url(), "-"}, (*server)->token()).code, 0);
  std::string id;
  // Uploading in turn makes ages[0] version 1, ages[1] version 2 and ages[2] version 3.
  for (const auto& bytes : ages) {
    ASSERT_TRUE(writeFile(worlds / "SM_Classic.wld", bytes));
    // The id can be looked up only once the world's file exists, so this happens in the first
    // round, after the write.
    if (id.empty()) {
      Json view = parseJson(run({"sync", "status"}).out).value();
      for (const auto& row : view["saves"]) {
        if (row["game"] == "terraria") id = row["id"];
      }
      ASSERT_FALSE(id.empty());
    }
    CliRun up = run({"sync", "upload", id});
    ASSERT_EQ(up.code, 0) << up.err;
  }

  CliRun listed = run({"history", id});
  ASSERT_EQ(listed.code, 0) << listed.err;
  Json h = parseJson(listed.out).value();
  ASSERT_EQ(h["entries"].size(), 3u);
  // The history runs from newest to oldest.
  EXPECT_EQ(h["entries"][0]["version"], 3);
  EXPECT_EQ(h["entries"][0]["current"], true);

  CliRun back = run({"restore", id, "1"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(readFile(worlds / "SM_Classic.wld").value(), ages[0]);
  h = parseJson(run({"history", id}).out).value();
  std::string backup;
  // The restore replaced version 3 on this computer, so the backup holds the bytes of ages[2].
  for (const auto& e : h["entries"]) {
    if (e["kind"] == "backup") backup = e["file"];
  }
  ASSERT_FALSE(backup.empty()) << "the copy before the restore is kept";

  // Version 3 again, from the backup, for everyone: a fourth version.
  CliRun again = run({"restore", id, backup, "--for-everyone"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(readFile(worlds / "SM_Classic.wld").value(), ages[2]);
  h = parseJson(run({"history", id}).out).value();
  // The first restore stayed on this computer and added no version. Only the one for everyone did,
  // taking the number from 3 to 4.
  EXPECT_EQ(h["latestVersion"], 4);
  EXPECT_EQ(h["entries"][0]["by"], "Ann");

  CliRun zero = run({"restore", id, "0"});
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(zero.err, "a version's number is 1 or more\n");
}
}  // namespace
}  // namespace tamsell::cli
