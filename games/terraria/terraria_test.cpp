/*
 * Checks the Terraria adapter from outside, through the game object the registry hands out and the
 * free functions declared beside it. Worlds and players are built by the testbuild helpers or
 * unpacked from fixtures, then passed as in-memory entries or written to a temporary folder and
 * read back from disk. The listing, version and cloud caches outlive a single test, so the tests
 * that depend on them empty them first. Those that look under the home folder do it through
 * FakeHome, which redirects HOME and clears the caches on both ends.
 */
#include "games/terraria/terraria.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "games/registry.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"

namespace tamsell::games {
namespace {

using testbuild::WorldSpec;

// Owns a fresh folder for the life of one test; the random suffix keeps runs at the same time
// apart.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("tamsell-terraria-" + randomID(8))) { fs::create_directories(path_); }
  ~TempDir() {
    // The error goes into ec because a destructor must not throw; a folder that can't be removed
    // is left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // A fatal assertion needs a function returning void, and it ends only this helper: the calling
  // test goes on after a failed write.
  ASSERT_TRUE(writeFile(p, bytes));
}

// Sets access and modification time to a whole second. The zero nanoseconds matter: two calls with
// the same value give exactly the same time, which the cache test relies on.
void setModTime(const fs::path& p, int64_t unixSecs) {
  struct timespec times[2] = {{unixSecs, 0}, {unixSecs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One byte repeated 16 times reads the same in any byte order, so the expected UID is easy to
// write down: '\x11' becomes 11111111-1111-1111-1111-111111111111. Worlds given the same byte
// count as copies of each other.
WorldSpec worldWithGUID(const std::string& name, char guidByte) {
  WorldSpec s;
  s.name = name;
  s.guid = std::string(16, guidByte);
  return s;
}

// Needs "terraria" to be registered as a TerrariaGame, since a failed pointer cast gives null and
// the result is dereferenced unchecked.
const TerrariaGame& game() { return *dynamic_cast<const TerrariaGame*>(gameByID("terraria")); }

// The key must be the archive entry name the adapter looks up, the value of kTerrariaEntry.
Files inMemory(const std::string& bytes) { return {{"world.wld", File::inMemory(bytes)}}; }

TEST(TerrariaAdapter, RegisteredWithItsCapabilities) {
  const Game* g = gameByID("terraria");
  ASSERT_NE(g, nullptr);
  EXPECT_NE(g->as<BeforeWriter>(), nullptr);
  EXPECT_NE(g->as<SteamCloudScanner>(), nullptr);
  EXPECT_NE(g->as<CharacterSource>(), nullptr);
  EXPECT_NE(g->as<Versioned>(), nullptr);
  // Asking for a capability the game doesn't have gives null, which is how callers tell the
  // difference.
  EXPECT_EQ(g->as<FolderReplacer>(), nullptr);
  EXPECT_EQ(g->Meta().SettleFor, std::chrono::seconds(10));
}

// Nine entries go into the folder and three worlds come out: the two files with one GUID are
// folded, the unfinished and the old world stay listed, and the garbage, hidden, wrongly suffixed
// and folder entries are dropped.
TEST(TerrariaList, FoldsCopiesAndSkipsWhatIsNotAWorld) {
  clearTerrariaCaches();
  TempDir dir;
  WorldSpec shared = worldWithGUID("Shared World", '\x11');
  put(dir / "b_copy.wld", testbuild::buildWorld(shared));
  put(dir / "A_Shared.wld", testbuild::buildWorld(shared));
  WorldSpec writing = worldWithGUID("Half Done", '\x22');
  // Without its footer the world can still be named and identified, so it is listed, but Validate
  // refuses it further down.
  writing.footer = false;
  put(dir / "Half_Done.wld", testbuild::buildWorld(writing));
  WorldSpec old;
  old.version = 200;
  put(dir / "Old_Times.wld", testbuild::buildWorld(old));
  put(dir / "garbage.wld", "not a world at all");
  put(dir / ".hidden.wld", testbuild::buildWorld(worldWithGUID("Hidden", '\x33')));
  put(dir / "notes.txt", "x");
  put(dir / "Shared.wld.bak", testbuild::buildWorld(shared));
  // A folder whose name ends in ".wld" must not be taken for a world file.
  fs::create_directories(dir / "folder.wld");

  auto worlds = game().List(dir.path());
  ASSERT_TRUE(worlds) << worlds.error().message;
  ASSERT_EQ(worlds->size(), 3u);
  const LocalWorld& a = (*worlds)[0];
  // A_Shared stands for the pair although b_copy was written first, so creation order doesn't
  // decide; the other file's base name goes into Copies.
  EXPECT_EQ(a.LocalName, "A_Shared");
  EXPECT_EQ(a.Name, "Shared World");
  EXPECT_EQ(a.UID, "11111111-1111-1111-1111-111111111111");
  // The ID is the game, the world's name in lower case with underscores, and the first eight hex
  // digits of the UID.
  EXPECT_EQ(a.ID, "terraria-shared_world-11111111");
  EXPECT_EQ(a.Copies, std::vector<std::string>{"b_copy"});
  EXPECT_EQ(a.Size, static_cast<int64_t>(fs::file_size(dir / "A_Shared.wld")));

  const LocalWorld& half = (*worlds)[1];
  EXPECT_EQ(half.Name, "Half Done");
  EXPECT_EQ(half.ID, "terraria-half_done-22222222");

  const LocalWorld& o = (*worlds)[2];
  EXPECT_EQ(o.LocalName, "Old_Times");
  EXPECT_EQ(o.Name, "Old Times");
  EXPECT_EQ(o.UID, "");
  // A world without a UID gets its suffix from the hash of its file name instead, so the ID stays
  // the same between listings but changes when the file is renamed.
  EXPECT_EQ(o.ID, worldID("terraria", "Old_Times", sha256Hex("Old_Times").substr(0, 8)));

  // Both are shown, and neither can be shared.
  auto read = [&](const LocalWorld& w) {
    auto files = game().Files(dir.path(), w);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].ZipName, "world.wld");
    EXPECT_EQ(files[0].Path, dir / (w.LocalName + ".wld"));
    return Files{{"world.wld", diskFile(files[0].Path, static_cast<int64_t>(fs::file_size(files[0].Path)))}};
  };
  EXPECT_EQ(game().Validate(read(half)).error().message, "world file is incomplete (Terraria may still be writing it)");
  EXPECT_EQ(game().Validate(read(o)).error().message,
            "this world was saved by an old Terraria. Open it in a current Terraria first");
  EXPECT_TRUE(game().Validate(read(a)));

  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(game().List(dir / "missing"));
}

TEST(TerrariaList, UnchangedFilesComeFromTheCache) {
  clearTerrariaCaches();
  TempDir dir;
  for (int i = 0; i < 50; i++) {
    // The bytes run from 1 to 50, all different, so no two of these worlds are folded into one.
    WorldSpec s = worldWithGUID(fmt::format("World {:02}", i), static_cast<char>(i + 1));
    fs::path p = dir / fmt::format("World_{:02}.wld", i);
    put(p, testbuild::buildWorld(s));
    setModTime(p, 1700000000);
  }
  auto first = game().List(dir.path());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 50u);

  // Same sizes and times: the files are not read again, whatever they hold now.
  for (int i = 0; i < 50; i++) {
    fs::path p = dir / fmt::format("World_{:02}.wld", i);
    // The size is read while building the argument, before put overwrites the file, so the new
    // content has exactly the old length.
    put(p, std::string(fs::file_size(p), 'x'));
    setModTime(p, 1700000000);
  }
  auto second = game().List(dir.path());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 50u);
  for (size_t i = 0; i < 50; i++) {
    EXPECT_EQ((*second)[i].ID, (*first)[i].ID);
    // The names can only come from the cache here, as the files now hold nothing but x characters.
    EXPECT_EQ((*second)[i].Name, fmt::format("World {:02}", i));
  }

  // A new time: read again, and no longer a world.
  setModTime(dir / "World_07.wld", 1700000001);
  // Only World_07 has a new time, so it alone is read again and drops out: 50 - 1 = 49. The other
  // 49 are just as broken but still come from the cache.
  EXPECT_EQ(game().List(dir.path())->size(), 49u);
}

TEST(TerrariaWorld, SummaryDetailsAndVersion) {
  WorldSpec s;
  s.on = {{"hardmode", true}, {"eye", true}, {"kingSlime", true}};
  Files files = inMemory(testbuild::buildWorld(s));
  auto info = game().Summary(files);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->FarmName, "Test World");
  // The hardmode flag counts as a boss too: eye and kingSlime make two, hardmode the third. With
  // the flags cleared at the end of the test the count is 0.
  EXPECT_EQ(info->Label, "Hardmode \u00b7 3/17 bosses");
  EXPECT_EQ(info->SaveVersion, 279);
  EXPECT_TRUE(info->Farmers.empty());
  EXPECT_TRUE(info->Unplayed.empty());

  auto d = game().Details(files, "terraria-test_world-00112233");
  ASSERT_TRUE(d);
  Json j = toJson(*d);
  EXPECT_EQ(j["game"], "terraria");
  EXPECT_EQ(j["farmName"], "Test World");
  EXPECT_EQ(j["label"], "Hardmode \u00b7 3/17 bosses");
  EXPECT_EQ(j["farmType"], "");
  // A game without farmers gives null in the JSON, not an empty array.
  EXPECT_TRUE(j["farmers"].is_null());
  EXPECT_EQ(j["save"], Json::parse(R"({"id": "terraria-test_world-00112233", "gameVersion": "1.4.4.9"})"));
  EXPECT_EQ(j["terraria"]["save"]["id"], "terraria-test_world-00112233");
  EXPECT_EQ(j["terraria"]["mode"], "expert");
  EXPECT_FALSE(j.contains("valheim"));

  EXPECT_EQ(game().SaveVersion(files), 279);
  EXPECT_EQ(game().VersionName(279), "1.4.4.9");
  // A save number without a known release has an empty name, never a guess at the nearest one.
  EXPECT_EQ(game().VersionName(280), "");

  // A partial world has no label and no release name.
  s.version = 400;
  Files partial = inMemory(testbuild::buildWorld(s));
  EXPECT_EQ(game().Summary(partial)->Label, "");
  d = game().Details(partial, "x");
  ASSERT_TRUE(d);
  EXPECT_FALSE(toJson(*d)["save"].contains("gameVersion"));
  EXPECT_EQ(game().SaveVersion(partial), 400);
  s.on.clear();
  s.version = 279;
  EXPECT_EQ(game().Summary(inMemory(testbuild::buildWorld(s)))->Label, "Pre-Hardmode \u00b7 0/17 bosses");
}

TEST(TerrariaWorld, ReadErrors) {
  EXPECT_EQ(game().Validate(Files{}).error().message, "world is missing its .wld file");
  EXPECT_EQ(game().Validate(inMemory("junk")).error().message, "not a Terraria world file");
  // Zero means the version is unknown. The world without a footer below also gives 0, although its
  // header could be read.
  EXPECT_EQ(game().SaveVersion(inMemory("junk")), 0);
  WorldSpec s;
  s.footer = false;
  EXPECT_EQ(game().SaveVersion(inMemory(testbuild::buildWorld(s))), 0);
  // The entry promises 100 bytes but nothing is on disk, so the failure comes up when reading. The
  // message must name the path.
  Files gone{{"world.wld", diskFile("/nonexistent/tamsell/world.wld", 100)}};
  auto err = game().Validate(gone);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("/nonexistent/tamsell/world.wld"), std::string::npos);
}

// Placement only picks a name and path; nothing is written. The side files below have no ".wld"
// beside them and must still block their base name, or a later write could mix with another
// world's backup or mod data.
TEST(TerrariaPlacement, FreeNames) {
  TempDir dir;
  put(dir / "My_World.wld.bak", "x");
  put(dir / "Taken.twld", "x");
  put(dir / "Bad.wld.bad", "x");
  fs::create_symlink(dir / "nowhere", dir / "Link.wld.bak2");  // a dangling link still takes the name
  auto place = [&](std::string localName, std::string name, Game::TakenFn taken = nullptr) {
    Manifest m;
    m.Game = "terraria";
    m.Name = std::move(name);
    m.LocalName = std::move(localName);
    return game().Placement(dir.path(), "terraria-x-12345678", m, taken);
  };
  // The local name is tried first, then the world's name, then "World". "?!*" cleans to nothing,
  // so "Pretty Name" is used and becomes Pretty_Name; with "***" as the name both are empty and
  // "World" is left. Device names reserved by Windows get the prefix "World_" in any letter case.
  // A blocked name gets a number starting at 2.
  struct Case {
    std::string localName, name, want;
  } cases[] = {
      {"", "My World", "My_World_2"},
      {"Fresh", "My World", "Fresh"},
      {"Taken", "", "Taken_2"},
      {"Bad", "", "Bad_2"},
      {"Link", "", "Link_2"},
      {"con", "", "World_con"},
      {"Lpt1", "", "World_Lpt1"},
      {"?!*", "Pretty Name", "Pretty_Name"},
      {"?!*", "***", "World"},
  };
  for (const auto& c : cases) {
    auto p = place(c.localName, c.name);
    ASSERT_TRUE(p) << c.localName;
    EXPECT_EQ(p->LocalName, c.want);
    ASSERT_EQ(p->Files.size(), 1u);
    EXPECT_EQ(p->Files[0].ZipName, "world.wld");
    EXPECT_EQ(p->Files[0].Path, dir / (c.want + ".wld"));
  }
  // Names can also be taken outside the folder, as told by the callback: Fresh and Fresh_2 are
  // refused, so the third try, Fresh_3, wins.
  auto taken = [](const std::string& n) { return n == "Fresh" || n == "Fresh_2"; };
  EXPECT_EQ(place("Fresh", "", taken)->LocalName, "Fresh_3");
  // When the callback refuses everything, the search must end with an error and not run forever.
  auto none = place("Fresh", "", [](const std::string&) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "couldn't find a free file name for this world");
}

TEST(TerrariaPlacement, SafeFileNames) {
  // Separators and dots vanish, so a name can't lead out of the folder, while letters such as Ö
  // stay. The length limit counts characters, not bytes: 59 x and two é are 61 characters, cut to
  // 60, which is 61 bytes with the last é whole. An empty result is allowed here; Placement
  // supplies the fallback.
  std::pair<std::string, std::string> cases[] = {
      {"  My World!  ", "My_World"},
      {"../../etc/passwd", "etcpasswd"},
      {"a/b\\c:d", "abcd"},
      {"Ödland-Nord", "Ödland-Nord"},
      {std::string(59, 'x') + "éé", std::string(59, 'x') + "é"},
      {"NUL", "World_NUL"},
      {"nul1", "nul1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(terrariaFileName(in), want) << in;
}

TEST(TerrariaBeforeWrite, KeepsTheOldWorldAsBak) {
  TempDir dir;
  put(dir / "W.wld", "old world");
  put(dir / "W.wld.bak", "older world");
  // The missing target comes first on purpose: it must be skipped without an error and without
  // stopping the backup of the one after it.
  std::vector<WorldFile> targets{{"world.wld", dir / "Missing.wld"}, {"world.wld", dir / "W.wld"}};
  ASSERT_TRUE(game().BeforeWrite(targets));
  // The world is copied, not moved, so it stays in place until the new one is written, and the
  // older backup is replaced.
  EXPECT_EQ(readFile(dir / "W.wld").value(), "old world");
  EXPECT_EQ(readFile(dir / "W.wld.bak").value(), "old world");
  EXPECT_FALSE(pathExists(dir / "Missing.wld.bak"));
  EXPECT_FALSE(pathExists(dir / ".W.wld.bak.sync-tmp"));

  // A folder in the way of the copy: the error is returned and no temporary file stays.
  fs::create_directories(dir / ".W.wld.bak.sync-tmp");
  EXPECT_FALSE(game().BeforeWrite({{"world.wld", dir / "W.wld"}}));
}

// A fake home with a Steam folder, restored afterwards.
class FakeHome {
 public:
  FakeHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    setenv("HOME", dir_.path().c_str(), 1);
    // Results cached from the real home, or from an earlier test, would otherwise answer for this
    // one.
    clearTerrariaCaches();
  }
  ~FakeHome() {
    // Runs before dir_ is destroyed, so HOME no longer points at the folder when it is deleted.
    setenv("HOME", old_.c_str(), 1);
    clearTerrariaCaches();
  }
  fs::path steam() const { return dir_ / ".local/share/Steam"; }
  fs::path worlds() const { return dir_ / ".local/share/Terraria/Worlds"; }
  fs::path operator/(const std::string& p) const { return dir_ / p; }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(TerrariaVersion, SaveFormatOfARelease) {
  struct Case {
    const char* release;
    int save;
    bool exact;
  } cases[] = {
      {"1.4.4.9", 279, true}, {"1.4.5.1", 315, true},  {"1.4.5.8", 326, true}, {"1.4.5.8.0", 326, true},
      {"1.4.5.9", 326, false}, {"1.3.5.3", 0, false}, {"1.4.0.1", 225, true}, {"1.4.4.8.1", 278, true},
      {"1.4.4.8.2", 278, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terrariaSaveFor(c.release), std::make_pair(c.save, c.exact)) << c.release;
  }
  // A part that isn't a number becomes 0 and keeps its place, so the parts after it don't shift.
  EXPECT_EQ(versionParts("1.4.x.12"), (std::vector<int>{1, 4, 0, 12}));
}

TEST(TerrariaVersion, InstalledReleaseFromSteamLibraries) {
  FakeHome home;
  fs::path other = home / "Games/Steam Library";
  // The first entry is the Steam folder itself, written with a trailing slash. It must be
  // recognised as the same folder and appear once.
  put(home.steam() / "steamapps/libraryfolders.vdf",
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + home.steam().string() +
          "/\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + other.string() + "\"\n\t}\n}\n");
  EXPECT_EQ(steamLibraries(), (std::vector<fs::path>{home.steam(), other}));
  EXPECT_EQ(terrariaInstalledVersion(), "");

  // Blank space before "Version" is allowed, any other text is not. The file lies in the second
  // library, so the search has to go past the first.
  put(other / "steamapps/common/Terraria/changelog.txt", "  \n Version 1.4.4.9\nEverything fixed.\n");
  EXPECT_EQ(terrariaInstalledVersion(), "1.4.4.9");
  GameVersion v = game().LocalVersion(home.worlds());
  EXPECT_EQ(v.Name, "1.4.4.9");
  EXPECT_EQ(v.Save, 279);
  EXPECT_TRUE(v.Exact);

  // Kept for a minute for the same saves folder.
  put(other / "steamapps/common/Terraria/changelog.txt", "Version 1.4.5.8\n");
  EXPECT_EQ(game().LocalVersion(home.worlds()).Name, "1.4.4.9");
  // Another saves folder has its own cache entry, so this call reads the new changelog while the
  // first folder still gets the old answer.
  EXPECT_EQ(game().LocalVersion(home / "Elsewhere/Worlds").Name, "1.4.5.8");

  put(other / "steamapps/common/Terraria/changelog.txt", "Patch notes\nVersion 1.4.5.8\n");
  EXPECT_EQ(terrariaInstalledVersion(), "");  // only at the very start
}

// A library list names folders of this system: a Windows drive or a relative
// path (read from the list, so never opened relative to anything) is passed over.
TEST(TerrariaVersion, LibraryPathsMustBeWholePathsOfThisSystem) {
  FakeHome home;
  fs::path other = home / "Games/Steam Library";
  put(home.steam() / "steamapps/libraryfolders.vdf",
      R"("libraryfolders" { "0" { "path" "D:\\Games\\Steam" } "1" { "path" "Games/Steam Library" })"
      R"( "2" { "path" ")" + other.string() + R"(" } })");
  // The Steam folder comes first even though this list doesn't name it.
  EXPECT_EQ(steamLibraries(), (std::vector<fs::path>{home.steam(), other}));
}

TEST(TerrariaVersion, NewestPlayerFileDecidesWithoutAChangelog) {
  FakeHome home;
  fs::path players = home / ".local/share/Terraria/Players";
  auto player = [](int v) {
    testbuild::PlayerSpec p;
    p.version = v;
    return testbuild::encryptPlayer(testbuild::playerPlain(p));
  };
  // The highest save number wins, whatever the order of the names: 279 in the middle beats 270 and
  // 250. The file too short to hold a version is passed over.
  put(players / "a.plr", player(270));
  put(players / "b.plr", player(279));
  put(players / "c.plr", player(250));
  put(players / "short.plr", "tiny");
  GameVersion v = game().LocalVersion(home.worlds());
  EXPECT_EQ(v.Save, 279);
  EXPECT_EQ(v.Name, "1.4.4.9");
  // A version taken from a player file is never reported as exact.
  EXPECT_FALSE(v.Exact);
}

TEST(TerrariaSteamCloud, WorldsInEveryUsersRemoteFolder) {
  FakeHome home;
  put(home.steam() / "userdata/111/105600/remote/worlds/Cloud_One.wld",
      testbuild::buildWorld(worldWithGUID("Cloud One", '\x55')));
  // The folder is spelled with a capital here; both spellings must be found. The world under
  // 413150 below belongs to another app's folder and must not show up.
  put(home.steam() / "userdata/222/105600/remote/Worlds/Cloud_Two.wld",
      testbuild::buildWorld(worldWithGUID("Cloud Two", '\x66')));
  put(home.steam() / "userdata/333/413150/remote/worlds/Other_Game.wld",
      testbuild::buildWorld(worldWithGUID("Other", '\x77')));
  auto worlds = game().SteamCloudWorlds();
  ASSERT_EQ(worlds.size(), 2u);
  EXPECT_EQ(worlds[0].Game, "terraria");
  EXPECT_EQ(worlds[0].Name, "Cloud One");
  EXPECT_EQ(worlds[0].UID, "55555555-5555-5555-5555-555555555555");
  EXPECT_EQ(worlds[0].ID, "terraria-cloud_one-55555555");
  EXPECT_EQ(worlds[0].Path, (home.steam() / "userdata/111/105600/remote/worlds/Cloud_One.wld").string());
  EXPECT_EQ(worlds[1].Name, "Cloud Two");

  // Kept for 10 seconds.
  put(home.steam() / "userdata/444/105600/remote/worlds/Cloud_Three.wld",
      testbuild::buildWorld(worldWithGUID("Cloud Three", '\x12')));
  // The third user's world is on disk by now, but the answer is still the cached one.
  EXPECT_EQ(game().SteamCloudWorlds().size(), 2u);
}

TEST(TerrariaCharacters, FolderAndFiles) {
  EXPECT_EQ(game().CharacterDir("/h/.local/share/Terraria/Worlds"), "/h/.local/share/Terraria/Players");
  // With a trailing slash, a plain parent_path would give the Worlds folder itself, so the slash
  // has to be dealt with first.
  EXPECT_EQ(game().CharacterDir("/h/.local/share/Terraria/Worlds/"), "/h/.local/share/Terraria/Players");
  TempDir dir;
  put(dir / "b.plr", "x");
  put(dir / "a.plr", "x");
  put(dir / ".hidden.plr", "x");
  put(dir / "a.plr.bak", "x");
  fs::create_directories(dir / "folder.plr");
  EXPECT_EQ(game().CharacterFiles(dir.path()), (std::vector<std::string>{"a.plr", "b.plr"}));
  EXPECT_TRUE(game().CharacterFiles(dir / "missing").empty());
}

TEST(TerrariaCharacters, SpawnPointInTheConsideredWorld) {
  TempDir dir;
  testbuild::PlayerSpec p;
  p.name = "Guide";
  p.difficulty = 1;
  // A spawn entry is matched by world ID and name together: the first world below agrees in both,
  // the renamed one only in the ID.
  p.spawns = {{123456, "Test World"}};
  put(dir / "guide.plr", testbuild::encryptPlayer(testbuild::playerPlain(p)));
  setModTime(dir / "guide.plr", 1700000000);

  Files here = inMemory(testbuild::buildWorld(WorldSpec{}));
  WorldSpec renamed;
  renamed.name = "Other World";  // same world ID, another name
  Files there = inMemory(testbuild::buildWorld(renamed));

  auto c = game().Character(dir / "guide.plr", &here);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->File, "guide.plr");
  EXPECT_EQ(c->Name, "Guide");
  EXPECT_EQ(c->Difficulty, "mediumcore");
  // Taken from the file's modification time, in UTC: 1700000000 is this moment.
  EXPECT_EQ(c->SavedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(c->SpawnHere, true);
  EXPECT_EQ(c->Summary["hasSpawnHere"], true);
  EXPECT_EQ(c->Summary["savedAt"], "2023-11-14T22:13:20Z");

  EXPECT_EQ(game().Character(dir / "guide.plr", &there)->SpawnHere, false);
  // No value means unknown, as opposed to false, which means the world was checked and has no
  // spawn point. A world that can't be read gives unknown as well and doesn't fail the character.
  EXPECT_EQ(game().Character(dir / "guide.plr", nullptr)->SpawnHere, std::nullopt);
  Files broken = inMemory("junk");
  EXPECT_EQ(game().Character(dir / "guide.plr", &broken)->SpawnHere, std::nullopt);

  p.version = 319;  // no deep read: no spawn information
  put(dir / "newer.plr", testbuild::encryptPlayer(testbuild::playerPlain(p)));
  c = game().Character(dir / "newer.plr", &here);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SpawnHere, std::nullopt);
  // When unknown, the key is left out of the summary, not set to null.
  EXPECT_FALSE(c->Summary.contains("hasSpawnHere"));
}

TEST(TerrariaCharacters, RefusedFiles) {
  TempDir dir;
  // Larger than 4 MiB: refused without being read (a sparse file of zeros).
  {
    int fd = ::open((dir / "huge.plr").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 4194304 + 16 = 4194320 bytes, just over the limit.
    ASSERT_EQ(::ftruncate(fd, kMaxPlayerBytes + 16), 0);
    ::close(fd);
  }
  EXPECT_EQ(game().Character(dir / "huge.plr", nullptr).error().message, "not a Terraria character file");
  put(dir / "text.plr", "hello");
  EXPECT_EQ(game().Character(dir / "text.plr", nullptr).error().message, "not a Terraria character file");
  auto old = game().Character(testdata::terrariaPath("terraria-player-parser/sd.plr"), nullptr);
  ASSERT_FALSE(old);
  // An old but genuine player file gets its own message, unlike the files above that aren't
  // players at all.
  EXPECT_EQ(old.error().message, "world saved by Terraria older than 1.4.0.1");
  EXPECT_FALSE(game().Character(dir / "missing.plr", nullptr));
}

TEST(TerrariaFixtures, RealWorldsThroughTheAdapter) {
  TempDir dir;
  for (const char* name : {"SM_Classic", "SM_Expert", "SM_Master", "SM_Journey"}) {
    put(dir / (std::string(name) + ".wld"), testdata::gunzipped(std::string("tedit-1.4.0.3/") + name + ".wld.gz"));
  }
  put(dir / "jhv.wld", testdata::gunzipped("terraria-world-parser/194-t3.wld.gz"));
  auto worlds = game().List(dir.path());
  ASSERT_TRUE(worlds);
  ASSERT_EQ(worlds->size(), 5u);
  for (const auto& w : *worlds) {
    SCOPED_TRACE(w.LocalName);
    auto files = Files{{"world.wld", diskFile(dir / (w.LocalName + ".wld"), w.Size)}};
    // This world is listed but has no UID and can't be shared, so the checks below don't apply to
    // it.
    if (w.LocalName == "jhv") {
      EXPECT_TRUE(w.UID.empty());
      EXPECT_FALSE(game().Validate(files));
      continue;
    }
    EXPECT_EQ(w.Name, w.LocalName);
    // 32 hex digits and 4 hyphens.
    EXPECT_EQ(w.UID.size(), 36u);
    auto info = game().Summary(files);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->SaveVersion, 227);
    EXPECT_FALSE(info->Label.empty());
  }
}

}  // namespace
}  // namespace tamsell::games
