// FIFOs and links among Terraria's and tModLoader's save files: listing never
// waits on one, and a world whose .wld or .twld is a link (or a FIFO) is
// refused, never read through it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "local/archive.h"
#include "games/registry.h"
#include "games/terraria/terraria.h"
#include "testing/games/saves.h"
#include "testing/games/terraria/build.h"

namespace tamsell::games {
namespace {

using namespace testsaves;

// Mod data as tModLoader writes it is its own format; any bytes do here.
const std::string kModData("\x1f\x8b\x08\x00mods-data\x00\x01\x02", 16);

std::string world(const std::string& name, char guid) {
  testbuild::WorldSpec s;
  s.name = name;
  s.guid = std::string(16, guid);
  return testbuild::buildWorld(s);
}

// A Worlds folder holding "Good" (with its .twld), and a private folder beside it.
struct Saves : Scratch {
  Saves() : Scratch("tamsell-trfiles-") {
    fs::create_directories(dir);
    EXPECT_TRUE(writeFile(dir / "Good.wld", world("Good", '\x42')));
    EXPECT_TRUE(writeFile(dir / "Good.twld", kModData));
    clearTerrariaCaches();
  }

  fs::path dir = root / "Worlds";
};

const Game& terraria() { return *gameByID("terraria"); }
const Game& tml() { return *gameByID("tmodloader"); }

TEST(TerrariaSaveFiles, FifosAreNeverWaitedOn) {
  struct Case {
    const char* name;
    const Game& game;
    const char* fifo;
    Scanned want;
  } cases[] = {
      {"a .wld beside a world", terraria(), "Evil.wld", {{"Good", ""}}},
      {"a .wld beside a tModLoader world", tml(), "Evil.wld", {{"Good", ""}}},
      {"a world's .wld", terraria(), "Good.wld", {}},
      {"a tModLoader world's .twld", tml(), "Good.twld", {{"Good", refused("Good.twld", "a named pipe")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saves saves;
    fifoAt(saves.dir / c.fifo);
    EXPECT_EQ(scan(c.game, saves.dir, {saves.dir / c.fifo}), c.want);
  }
}

// The players beside the worlds and Terraria's changelog in a Steam library:
// a FIFO in either place holds neither the version check (which reads the
// changelog, else every player's head) nor the character's own reading.
TEST(TerrariaSaveFiles, FifosForPlayersOrTheChangelogAreNotWaitedOn) {
  Saves saves;
  // A home whose Steam has a FIFO for a changelog: the players decide.
  struct Home {
    explicit Home(const fs::path& at) {
      if (const char* h = std::getenv("HOME")) kept = h;
      setenv("HOME", at.c_str(), 1);
    }
    ~Home() {
      setenv("HOME", kept.c_str(), 1);
      clearTerrariaCaches();
    }
    std::string kept;
  } home(saves.root);
  fs::path players = saves.root / "Players";
  fs::create_directories(players);
  testbuild::PlayerSpec p;
  p.version = 279;
  ASSERT_TRUE(writeFile(players / "Ann.plr", testbuild::encryptPlayer(testbuild::playerPlain(p)), 0644));
  fifoAt(players / "Evil.plr");
  const fs::path changelog = saves.root / ".local/share/Steam/steamapps/common/Terraria/changelog.txt";
  fifoAt(changelog);
  const auto* versioned = terraria().as<Versioned>();
  const auto* characters = terraria().as<CharacterSource>();
  GameVersion v;
  Result<LocalCharacter> evil = fail("not read");
  EXPECT_TRUE(testing::returnsWithin(testing::kNeverBlocks, {players / "Evil.plr", changelog}, [&] {
    v = versioned->LocalVersion(saves.dir);
    evil = characters->Character(players / "Evil.plr", nullptr);
  }));
  EXPECT_EQ(v.Save, 279);
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().message,
            "Tamsell won't open " + (players / "Evil.plr").string() + ": it is a named pipe, not a plain file");
}

TEST(TerrariaSaveFiles, LinkedFilesAreRefused) {
  struct Case {
    const char* name;
    const Game& game;
    const char* link;  // linked to a private copy of itself
    Scanned want;
  } cases[] = {
      // Listed by its file name (its header isn't read through the link).
      {"a world's .wld", terraria(), "Good.wld", {{"Good", refused("Good.wld", "a link")}}},
      {"a tModLoader world's .wld", tml(), "Good.wld", {{"Good", refused("Good.wld", "a link")}}},
      {"a tModLoader world's .twld", tml(), "Good.twld", {{"Good", refused("Good.twld", "a link")}}},
      {"a .twld, to Terraria", terraria(), "Good.twld", {{"Good", ""}}},  // not Terraria's file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saves saves;
    fs::path at = saves.dir / c.link;
    linkTo(at, saves.secret(), readFile(at).value());
    EXPECT_EQ(scan(c.game, saves.dir), c.want);
  }
}

// A download never replaces a world file that is a link, nor copies one to
// the .bak it keeps: neither the link nor the file it leads to changes.
TEST(TerrariaSaveFiles, ALinkedFileIsNotReplaced) {
  Saves saves;
  linkTo(saves.dir / "Good.twld", saves.secret(), "private bytes");
  LocalWorld w;
  w.LocalName = "Good";
  auto targets = tml().Files(saves.dir, w);

  auto before = tml().as<BeforeWriter>()->BeforeWrite(targets);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message,
            "Tamsell won't open " + (saves.dir / "Good.twld").string() + ": it is a link, not a plain file");
  EXPECT_FALSE(pathExists(saves.dir / "Good.twld.bak"));

  Files fresh{{"world.wld", File::inMemory(world("Good", '\x42'))}, {"world.twld", File::inMemory("new mods")}};
  auto st = local::writeWorld(targets, fresh);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, refused("Good.twld", "a link"));
  EXPECT_TRUE(fs::is_symlink(saves.dir / "Good.twld"));
  EXPECT_EQ(readFile(saves.secret()).value(), "private bytes");
}

}  // namespace
}  // namespace tamsell::games
