// tModLoader: Terraria's worlds in a game of their own, each world's .twld
// travelling with its .wld.
#include "games/tmodloader/tmodloader.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "games/registry.h"
#include "testing/games/terraria/build.h"

namespace tamsell::games {
namespace {

class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("tamsell-tml-" + randomID(8))) { fs::create_directories(path_); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  void put(const std::string& name, const std::string& bytes) const {
    fs::create_directories((path_ / name).parent_path());
    ASSERT_TRUE(writeFile(path_ / name, bytes));
  }

 private:
  fs::path path_;
};

const Game& tml() { return *gameByID("tmodloader"); }

std::string world(const std::string& name, char guid) {
  testbuild::WorldSpec s;
  s.name = name;
  s.guid = std::string(16, guid);
  return testbuild::buildWorld(s);
}

// Mod data as tModLoader writes it is its own (compressed) format; any bytes do here.
const std::string kModData("\x1f\x8b\x08\x00mods-data\x00\x01\x02", 16);

TEST(TModLoader, AGameOfItsOwnWithTerrariasCapabilities) {
  const GameMeta& m = tml().Meta();
  EXPECT_EQ(m.Name, "Terraria (tModLoader)");
  EXPECT_EQ(m.SteamAppID, 1281930);
  EXPECT_EQ(m.DirLabel, "Worlds");
  EXPECT_NE(tml().as<BeforeWriter>(), nullptr);
  EXPECT_NE(tml().as<CharacterSource>(), nullptr);
  EXPECT_NE(tml().as<Versioned>(), nullptr);
  EXPECT_EQ(tml().as<FolderReplacer>(), nullptr);
  EXPECT_EQ(tml().as<CharacterSource>()->CharacterDir("/h/.local/share/Terraria/tModLoader/Worlds"),
            "/h/.local/share/Terraria/tModLoader/Players");
}

// One folder listed as both games (a user may point both at it): the same
// world file is a different world to each, so neither replaces the other.
TEST(TModLoader, WorldsCarryTheirOwnGamesIDs) {
  clearTerrariaCaches();
  Folder dir;
  dir.put("Modded.wld", world("Modded World", '\x61'));
  dir.put("Modded.twld", kModData);
  auto mine = tml().List(dir.path());
  auto theirs = gameByID("terraria")->List(dir.path());
  ASSERT_TRUE(mine && theirs);
  ASSERT_EQ(mine->size(), 1u);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, "tmodloader-modded_world-61616161");
  EXPECT_EQ((*mine)[0].Game, "tmodloader");
  EXPECT_EQ((*theirs)[0].ID, "terraria-modded_world-61616161");
  EXPECT_EQ((*mine)[0].UID, (*theirs)[0].UID);

  auto files = tml().Files(dir.path(), (*mine)[0]);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].ZipName, "world.wld");
  EXPECT_EQ(files[0].Path, dir / "Modded.wld");
  EXPECT_EQ(files[1].ZipName, "world.twld");
  EXPECT_EQ(files[1].Path, dir / "Modded.twld");
  EXPECT_EQ(gameByID("terraria")->Files(dir.path(), (*theirs)[0]).size(), 1u);

  // The mods' data changing alone changes the world as the scan sees it.
  dir.put("Modded.twld", kModData + "more");
  auto again = tml().List(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Size, (*mine)[0].Size + 4);
  EXPECT_EQ(gameByID("terraria")->List(dir.path())->at(0).Size, (*theirs)[0].Size);

  auto d = tml().Details({{"world.wld", File::inMemory(world("Modded World", '\x61'))}, {"world.twld", File::inMemory(kModData)}},
                         "tmodloader-modded_world-61616161");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Game, "tmodloader");
  EXPECT_EQ(d->FarmName, "Modded World");
  // The bosses and town come from the .wld alone, and the record says the
  // mods' part isn't listed; a plain Terraria world's record says nothing.
  Json j = toJson(*d);
  ASSERT_TRUE(j["terraria"].is_object());
  EXPECT_EQ(j["terraria"]["modContentListed"], false);
  EXPECT_TRUE(j["terraria"].contains("bosses") || j["terraria"].contains("npcs")) << j["terraria"].dump();
  auto plain = gameByID("terraria")->Details({{"world.wld", File::inMemory(world("Modded World", '\x61'))}}, "x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(toJson(*plain)["terraria"].contains("modContentListed"));
  // The server's copy keeps it.
  EXPECT_EQ(toJson(worldDetailsFromJson(j))["terraria"]["modContentListed"], false);
}

TEST(TModLoader, AWorldNeedsItsModData) {
  auto files = [](std::optional<std::string> twld) {
    Files f{{"world.wld", File::inMemory(world("W", '\x62'))}};
    if (twld) f["world.twld"] = File::inMemory(*twld);
    return f;
  };
  EXPECT_TRUE(tml().Validate(files(kModData)));
  EXPECT_EQ(tml().Validate(files(std::nullopt)).error().message,
            "world is missing its .twld file (the mods' part of a tModLoader world)");
  EXPECT_EQ(tml().Validate(files("")).error().message,
            "world's .twld file is empty (tModLoader may still be writing it)");
  EXPECT_EQ(tml().Validate({{"world.twld", File::inMemory(kModData)}}).error().message,
            "world is missing its .wld file");
  EXPECT_EQ(tml().Summary(files(kModData))->FarmName, "W");
}

TEST(TModLoader, PlacesAndBacksUpBothFiles) {
  Folder dir;
  dir.put("Taken.twld.bak", "x");  // tModLoader's own backup of a world's mod data
  Manifest m;
  m.Game = "tmodloader";
  m.LocalName = "Taken";
  auto p = tml().Placement(dir.path(), "tmodloader-taken-12345678", m, nullptr);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->LocalName, "Taken_2");
  ASSERT_EQ(p->Files.size(), 2u);
  EXPECT_EQ(p->Files[0].Path, dir / "Taken_2.wld");
  EXPECT_EQ(p->Files[1].ZipName, "world.twld");
  EXPECT_EQ(p->Files[1].Path, dir / "Taken_2.twld");
  // Terraria's own worlds don't keep mod data backups: the name is free to it.
  EXPECT_EQ(gameByID("terraria")->Placement(dir.path(), "terraria-taken-12345678", m, nullptr)->LocalName, "Taken");

  dir.put("W.wld", "old world");
  dir.put("W.twld", "old mods");
  ASSERT_TRUE(tml().as<BeforeWriter>()->BeforeWrite(tml().Files(dir.path(), LocalWorld{.LocalName = "W"})));
  EXPECT_EQ(readFile(dir / "W.wld.bak").value(), "old world");
  EXPECT_EQ(readFile(dir / "W.twld.bak").value(), "old mods");
}

// Terraria's installed release says nothing about tModLoader: its worlds are
// judged by its own player files.
TEST(TModLoader, VersionFromItsOwnPlayers) {
  clearTerrariaCaches();
  Folder home;
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  home.put(".local/share/Steam/steamapps/common/Terraria/changelog.txt", "Version 1.4.4.9\n");
  testbuild::PlayerSpec player;
  player.version = 279;
  home.put("tml/Players/a.plr", testbuild::encryptPlayer(testbuild::playerPlain(player)));
  GameVersion v = tml().as<Versioned>()->LocalVersion(home / "tml/Worlds");
  GameVersion vanilla = gameByID("terraria")->as<Versioned>()->LocalVersion(home / "tml/Worlds");
  setenv("HOME", old.c_str(), 1);
  clearTerrariaCaches();
  EXPECT_EQ(v.Save, 279);
  EXPECT_FALSE(v.Exact);
  EXPECT_TRUE(vanilla.Exact);  // the same folder, asked as Terraria: from the changelog
}

}  // namespace
}  // namespace tamsell::games
