// Characters across computers through the real group server: a member links
// a character file, the others see the card; summaries go up after the quiet
// time, once per change, sooner when the game has just closed.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "engine/view.h"
#include "games/terraria/terraria.h"
#include "testing/engine/sync.h"
#include "testing/games/terraria/build.h"

namespace tamsell::engine {
namespace {

using namespace synctest;

// A file's modification time on the engine's clock.
void touch(const fs::path& p, Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

fs::path playersDir(Computer& c) { return c.root / "Terraria" / "Players"; }

// A Terraria character file written `age` ago on c's clock.
void putPlayer(Computer& c, const std::string& file, games::testbuild::PlayerSpec spec, std::chrono::seconds age) {
  fs::create_directories(playersDir(c));
  fs::path p = playersDir(c) / file;
  ASSERT_TRUE(writeFile(p, games::testbuild::encryptPlayer(games::testbuild::playerPlain(spec))));
  touch(p, c.now() - age);
}

games::testbuild::PlayerSpec hero(const std::string& name, uint8_t difficulty = 0, int64_t minutes = 60) {
  games::testbuild::PlayerSpec p;
  p.name = name;
  p.difficulty = difficulty;
  p.playTime = minutes * 600'000'000;
  return p;
}

// What a live session would have told: the server's features.
void learnFeatures(Computer& c) {
  auto hello = c.api().helloInfo();
  ASSERT_TRUE(hello);
  std::lock_guard lock(c.e().mu);
  c.e().connLocked(c.group)->features = getOr<std::vector<std::string>>(*hello, "features", {});
}

const SaveView* rowOf(const View& v, const std::string& group, const std::string& id) {
  for (const auto& r : v.saves) {
    if (r.groupId == group && r.id == id) return &r;
  }
  return nullptr;
}

// The player cards of a world in c's view, as "by:name:mine".
std::vector<std::string> cards(Computer& c, const std::string& id) {
  View v = c.e().View();
  const SaveView* row = rowOf(v, c.group, id);
  if (!row) return {"no row"};
  std::vector<std::string> out;
  for (const auto& p : row->players) {
    const Json& ch = p["character"];
    std::string name = ch.value("name", ch.value("character", "?"));  // Terraria's key, Valheim's
    out.push_back(p["by"].get<std::string>() + ":" + name + (p["mine"] ? ":mine" : ""));
  }
  return out;
}

Json linkOf(Computer& c, const std::string& id) {
  View v = c.e().View();
  const SaveView* row = rowOf(v, c.group, id);
  return row && row->character ? *row->character : Json();
}

class Characters : public SyncTest {
 protected:
  // Ann shares a Terraria world of its own (an expert world); Bo downloads it.
  std::string shareTerraria(Computer& ann, Computer& bo) {
    ann.writeTerraria("Chars", testkit::terrariaWorld("Chars " + randomID(6)));
    ann.rescan();
    std::string id = terrariaID(ann, "Chars");
    EXPECT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
    bo.refresh();
    EXPECT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
    learnFeatures(ann);
    learnFeatures(bo);
    return id;
  }
  size_t puts(Proxy& p, const std::string& id) { return p.count("PUT /api/saves/" + id + "/characters/"); }
};

TEST_F(Characters, ALinkedCharacterShowsOnTheOtherComputer) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  std::string id = shareTerraria(ann, bo);
  ASSERT_FALSE(id.empty());

  // Two of Ann's characters; the older one has a spawn point in this world.
  auto files = ann.e().worldFilesFor(ann.e().conn(ann.group)->get(), id);
  ASSERT_TRUE(files);
  auto world = games::terrariaRead(*files);
  ASSERT_TRUE(world);
  auto homed = hero("Homed");
  homed.spawns = {{world->Save.WorldID, world->WorldName}};
  putPlayer(ann, "Homed.plr", homed, std::chrono::seconds(3600));
  putPlayer(ann, "Hero.plr", hero("Hero"), std::chrono::seconds(60));
  auto local = ann.e().LocalCharacters(ann.group, id);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].File, "Hero.plr") << "newest first";
  EXPECT_FALSE(local[0].Suggested);
  EXPECT_TRUE(local[1].Suggested) << "the one that lives in this world";
  EXPECT_EQ(local[1].SpawnHere, true);

  // Linking refuses what can't be linked, and sends the summary at once.
  EXPECT_EQ(text(ann.e().LinkCharacter(ann.group, id, "../Hero.plr")), "that isn't a character file");
  EXPECT_EQ(text(ann.e().LinkCharacter(ann.group, id, "..")), "that isn't a character file");
  EXPECT_EQ(text(ann.e().LinkCharacter(ann.group, id, "Nobody.plr")), "couldn't find Nobody.plr");
  ann.writeTerraria("Unshared", testkit::terrariaWorld("Unshared"));
  ann.rescan();
  EXPECT_EQ(text(ann.e().LinkCharacter(ann.group, terrariaID(ann, "Unshared"), "Hero.plr")),
            "not-shared: Share or download this world first, then link your character.");
  ASSERT_EQ(text(ann.e().LinkCharacter(ann.group, id, "Hero.plr")), "ok");
  ann.e().waitBackground();
  EXPECT_EQ(ann.state(id)->characterFile, "Hero.plr");
  EXPECT_EQ(linkOf(ann, id), (Json{{"file", "Hero.plr"}, {"name", "Hero"}, {"difficulty", "softcore"}, {"journeyMismatch", false}}));
  EXPECT_EQ(cards(ann, id), std::vector<std::string>{"Ann:Hero:mine"});

  // Bo's listing brings Ann's card; his own journey character in this expert
  // world is flagged.
  bo.refresh();
  bo.e().waitBackground();
  EXPECT_EQ(cards(bo, id), std::vector<std::string>{"Ann:Hero"});
  EXPECT_EQ(linkOf(bo, id), Json());
  putPlayer(bo, "Bob.plr", hero("Bob", 3), std::chrono::seconds(60));
  ASSERT_EQ(text(bo.e().LinkCharacter(bo.group, id, "Bob.plr")), "ok");
  bo.e().waitBackground();
  EXPECT_EQ(linkOf(bo, id), (Json{{"file", "Bob.plr"}, {"name", "Bob"}, {"difficulty", "journey"}, {"journeyMismatch", true}}));
  EXPECT_EQ(cards(bo, id), (std::vector<std::string>{"Bo:Bob:mine", "Ann:Hero"}));

  // A link whose file went away shows as missing; unlinking takes the card
  // off the server.
  fs::remove(playersDir(bo) / "Bob.plr");
  EXPECT_EQ(linkOf(bo, id), (Json{{"file", "Bob.plr"}, {"missing", true}}));
  ASSERT_EQ(text(ann.e().LinkCharacter(ann.group, id, "")), "ok");
  ann.e().waitBackground();
  EXPECT_EQ(linkOf(ann, id), Json());
  bo.e().refreshPlayers(*bo.e().conn(bo.group), id);
  EXPECT_EQ(cards(bo, id), std::vector<std::string>{"Bo:Bob:mine"}) << "his stays on the server";

  // A Stardew Valley farm has no characters.
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  EXPECT_TRUE(ann.e().LocalCharacters(ann.group, farm.id).empty());
  EXPECT_EQ(text(ann.e().LinkCharacter(ann.group, farm.id, "Hero.plr")), "this game has no characters to link");
}

TEST_F(Characters, SummariesGoUpOncePerChangeAfterTheQuietTime) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  Computer& bo = kit.computer("Bo");
  std::string id = shareTerraria(ann, bo);
  ASSERT_FALSE(id.empty());
  putPlayer(ann, "Hero.plr", hero("Hero"), std::chrono::seconds(60));
  ASSERT_EQ(text(ann.e().LinkCharacter(ann.group, id, "Hero.plr")), "ok");
  ann.e().waitBackground();
  ASSERT_EQ(puts(proxy, id), 1u);
  auto pass = [&] {
    ann.e().pass();
    ann.e().waitBackground();
  };

  // The game writes the file three times in a row: nothing while it is
  // being written, then one summary of the last state.
  ann.advance(std::chrono::seconds(301));
  for (int minutes : {61, 62, 63}) {
    putPlayer(ann, "Hero.plr", hero("Hero", 0, minutes), std::chrono::seconds(0));
    pass();
  }
  EXPECT_EQ(puts(proxy, id), 1u) << "modified less than 5 s ago";
  ann.advance(std::chrono::seconds(6));
  pass();
  pass();
  EXPECT_EQ(puts(proxy, id), 2u);
  bo.e().refreshPlayers(*bo.e().conn(bo.group), id);
  View v = bo.e().View();
  ASSERT_NE(rowOf(v, bo.group, id), nullptr);
  ASSERT_EQ(rowOf(v, bo.group, id)->players.size(), 1u);
  EXPECT_EQ(rowOf(v, bo.group, id)->players[0]["character"]["playTimeMinutes"], 63);

  // Rewritten with the same content within the same second (the summary
  // keeps the save time in whole seconds): the file is read again, but its
  // summary's hash is unchanged, so nothing is sent.
  ann.advance(std::chrono::seconds(301));
  fs::path file = playersDir(ann) / "Hero.plr";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  Time saved(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  putPlayer(ann, "Hero.plr", hero("Hero", 0, 63), std::chrono::seconds(0));
  touch(file, saved + std::chrono::nanoseconds(st.st_mtim.tv_nsec < 999'000'000 ? 1'000 : -1'000));
  pass();
  EXPECT_EQ(puts(proxy, id), 2u);

  // A change a minute after the last send waits for the spacing... unless the
  // game has just closed.
  putPlayer(ann, "Hero.plr", hero("Hero", 0, 64), std::chrono::seconds(10));
  pass();
  EXPECT_EQ(puts(proxy, id), 3u);
  ann.advance(std::chrono::seconds(60));
  putPlayer(ann, "Hero.plr", hero("Hero", 0, 65), std::chrono::seconds(10));
  pass();
  EXPECT_EQ(puts(proxy, id), 3u) << "sent a minute ago";
  ann.setRunning("terraria", true);
  pass();
  ann.setRunning("terraria", false);
  pass();
  EXPECT_EQ(puts(proxy, id), 4u) << "the game closed: sent on the next pass";
}

TEST_F(Characters, AValheimCharacterTravelsWithItsWorld) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  vtest::WorldSpec world;
  std::string id = shareValheim(ann, world, 3);
  ASSERT_FALSE(id.empty());
  learnFeatures(ann);
  learnFeatures(bo);

  vtest::CharacterSpec ragna;
  fs::path file = ann.valheimDir / "characters_local" / "ragna.fch";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(writeFile(file, vtest::encodeCharacter(ragna)));
  touch(file, ann.now() - std::chrono::seconds(60));
  ASSERT_EQ(text(ann.e().LinkCharacter(ann.group, id, "ragna.fch")), "ok");
  ann.e().waitBackground();
  EXPECT_EQ(linkOf(ann, id)["name"], "Ragna");

  // Bo sees the card before he has the world at all.
  bo.refresh();
  bo.e().waitBackground();
  EXPECT_EQ(cards(bo, id), std::vector<std::string>{"Ann:Ragna"});
  EXPECT_EQ(text(bo.e().LinkCharacter(bo.group, id, "ragna.fch")),
            "not-shared: Share or download this world first, then link your character.");
}

}  // namespace
}  // namespace tamsell::engine
