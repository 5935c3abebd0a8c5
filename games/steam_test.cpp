// Steam's library lists, Steam's folders, and finding each game's saves
// folders over fake file systems laid out the ways Linux players have them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/random.h"
#include "games/discover.h"
#include "games/registry.h"
#include "games/vdf.h"
#include "testing/base/files.h"
#include "testing/games/terraria/build.h"

namespace tamsell::games {
namespace {

// ---- the key-value reader --------------------------------------------------------------------

// A parse result written compactly: key=value, key{...}, separated by ";".
std::string shape(const std::vector<VdfNode>& nodes) {
  // Blocks get braces and values an equals sign, so an empty block (apps{}) can't be mistaken for
  // an empty value (label=). Children go through the same function, so one string checks the whole
  // tree, its order included.
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ";";
    out += n.key;
    out += n.block ? "{" + shape(n.children) + "}" : "=" + n.value;
  }
  return out;
}

// Each text is parsed and compared in its compact form. The strings are C++ literals around VDF
// escapes: in the raw-string case the file holds two backslashes and the value one, while an
// unknown escape such as \q keeps its backslash.
TEST(Vdf, ReadsWhatSteamWrites) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"a library list as Steam writes it",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/deck/.local/share/Steam\"\n"
       "\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"8214063342431213520\"\n\t\t\"totalsize\"\t\t\"0\"\n"
       "\t\t\"apps\"\n\t\t{\n\t\t\t\"413150\"\t\t\"654321987\"\n\t\t}\n\t}\n"
       "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/run/media/mmcblk0p1\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n}\n",
       "libraryfolders{0{path=/home/deck/.local/share/Steam;label=;contentid=8214063342431213520;totalsize=0;"
       "apps{413150=654321987}};1{path=/run/media/mmcblk0p1;apps{}}}"},
      {"escapes", R"("k" { "win" "C:\\Program Files (x86)\\Steam" "q" "say \"hi\"" "nl" "a\nb\tc" "odd" "\q" })",
       "k{win=C:\\Program Files (x86)\\Steam;q=say \"hi\";nl=a\nb\tc;odd=\\q}"},
      {"odd spacing, CRLF and tabs", "\xEF\xBB\xBF  \"a\"{\"b\"\"c\"\r\n\r\n\t\t\"d\"   \t{}}\"e\"\t\"f\"",
       "a{b=c;d{}};e=f"},
      {"comments, not inside quotes", "// made by hand\n\"a\" // the root\n{\n  \"url\" \"http://x//y\" // kept\n}\n",
       "a{url=http://x//y}"},
      {"bare words and a quoted text across lines", "root { key value \"two\nlines\" x }", "root{key=value;two\nlines=x}"},
      {"an empty file", "  \n// nothing\n", ""},
  };
  for (const auto& c : cases) {
    auto got = parseVdf(c.text);
    // The result is dereferenced on the next line, so a failed parse must end the test here; the
    // cases after it are then not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(shape(*got), c.want) << c.name;
  }
}

TEST(Vdf, RefusesDamagedFiles) {
  std::string deep;
  // The loop runs to kMaxVdfDepth inclusive, so it opens one block more than allowed. The braces
  // are balanced by the next loop, which leaves the depth as the reason for refusal.
  for (int i = 0; i <= kMaxVdfDepth; i++) deep += "\"k\" { ";
  for (int i = 0; i <= kMaxVdfDepth; i++) deep += "} ";
  // The zero-byte text is built with its length, 9, because a std::string made from a bare literal
  // would stop at the zero. The oversized text passes the limit by 6 bytes: the quoted key, the
  // space and the value's two quotes.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"a quote never closed", "\"a\" { \"path\" \"/home/u\n}\n", "line 1: a quoted text is never closed"},
      {"a block never closed", "\"a\"\n{\n\"b\" \"c\"\n", "line 4: the block opened on line 2 is never closed"},
      {"a closing brace too many", "\"a\" { } }", "line 1: a closing brace with no block open"},
      {"a key without a value at the end", "\"a\" { \"b\" \"c\" }\n\"d\"", "line 2: the key \"d\" has no value"},
      {"a key without a value in a block", "\"a\" { \"b\" }", "line 1: the key \"b\" has no value"},
      {"a block without a key", "{ \"a\" \"b\" }", "line 1: a block without a key"},
      {"a zero byte", std::string("\"a\" \"b\0c\"", 9), "line 1: a zero byte inside quotes"},
      {"nested too deeply", deep, "line 1: blocks are nested too deeply"},
      {"too large", "\"a\" \"" + std::string(kMaxVdfBytes, 'x') + "\"", "the file is too large"},
  };
  for (const auto& c : cases) {
    auto got = parseVdf(c.text);
    ASSERT_FALSE(got) << c.name << ": " << shape(*got);
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
  // Just inside the limit is fine.
  std::string inside;
  // Exactly kMaxVdfDepth blocks, one fewer than in the refused text, so the two together pin the
  // limit from both sides.
  for (int i = 0; i < kMaxVdfDepth; i++) inside += "\"k\" { ";
  for (int i = 0; i < kMaxVdfDepth; i++) inside += "} ";
  EXPECT_TRUE(parseVdf(inside));
}

// In the newer form an entry is a block with a path inside, and one without a path (entry 1 here)
// is skipped. In the older form the numbered key holds the path itself, and keys that aren't
// numbers, such as ContentStatsID, are not taken for libraries.
TEST(Vdf, LibraryPathsInBothForms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"several libraries, keys in any case",
       "\"LibraryFolders\" { \"0\" { \"PATH\" \"/home/u/.local/share/Steam\" }"
       " \"contentstatsid\" \"-4\" \"1\" { \"label\" \"no path\" }"
       " \"2\" { \"path\" \"/mnt/games/Steam\\\\Library\" \"apps\" { \"105600\" \"1\" } } }",
       {"/home/u/.local/share/Steam", "/mnt/games/Steam\\Library"}},
      {"the older form: numbered values",
       "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1655212134\"\n\t\"ContentStatsID\"\t\t\"-77\"\n"
       "\t\"1\"\t\t\"/media/games/SteamLibrary\"\n}\n",
       {"/media/games/SteamLibrary"}},
  };
  for (const auto& c : cases) {
    auto got = libraryFolderPaths(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // This text is valid VDF but has no library list at its top, so it gets an error of its own
  // instead of an empty list.
  EXPECT_EQ(libraryFolderPaths(R"("path" "/x")").error().message, "not a list of Steam libraries");
  // The outer block is never closed, so no path is returned, not even the complete one before the
  // damage.
  EXPECT_FALSE(libraryFolderPaths("\"libraryfolders\" { \"0\" { \"path\" \"/x\" }"));
}

// ---- fake file systems ----------------------------------------------------------------------

class FakeRoot {
 public:
  // The random part of the name keeps tests that run at the same time out of each other's folders.
  FakeRoot() : dir_(fs::temp_directory_path() / ("tamsell-root-" + randomID(8))) { fs::create_directories(dir_); }
  ~FakeRoot() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program. Links inside the tree are removed as links, without touching what they point
    // to.
    fs::remove_all(dir_, ec);
  }
  // The places of a user `user` on this fake system.
  Places places(const std::string& user = "u") const {
    // configHome and dataHome stay empty, so the defaults under the home folder apply whatever the
    // XDG variables of the machine running the test say.
    Places p;
    p.root = dir_;
    p.home = "/home/" + user;
    return p;
  }
  // The real path of a named one, and the other way round.
  fs::path operator[](const fs::path& named) const { return dir_ / named.relative_path(); }
  // Works on the text alone and follows no links, so a folder reached through a link keeps the
  // link's name. With the fake root at /tmp/r, /tmp/r/home/u becomes /home/u.
  std::string named(const fs::path& real) const { return "/" + real.lexically_relative(dir_).string(); }
  void put(const fs::path& named, const std::string& bytes) const {
    // Parent folders are made on the way, so putting a file deep inside a Steam folder also brings
    // that Steam folder into being.
    fs::create_directories((*this)[named].parent_path());
    // ASSERT_TRUE leaves only this function when it fails; the failure is recorded, but the
    // calling test goes on.
    ASSERT_TRUE(writeFile((*this)[named], bytes));
  }
  void mkdir(const fs::path& named) const { fs::create_directories((*this)[named]); }
  // A symbolic link at `named` to the folder `to` (both named).
  void link(const fs::path& named, const fs::path& to) const {
    fs::create_directories((*this)[named].parent_path());
    // The link holds the real path of its target. A named path would lead out of the fake root to
    // the computer's own folders.
    fs::create_directory_symlink((*this)[to], (*this)[named]);
  }
  // Paths are written as given, without escaping, so a caller who wants a backslash in the list
  // must pass it already doubled for VDF. The position in the vector becomes the entry's key,
  // starting at 0.
  void libraries(const fs::path& steam, const std::vector<std::string>& paths) const {
    std::string vdf = "\"libraryfolders\"\n{\n";
    for (size_t i = 0; i < paths.size(); i++) {
      vdf += fmt::format("\t\"{}\"\n\t{{\n\t\t\"path\"\t\t\"{}\"\n\t\t\"label\"\t\t\"\"\n\t}}\n", i, paths[i]);
    }
    put(steam / "steamapps/libraryfolders.vdf", vdf + "}\n");
  }
  // A farm is a folder holding a file of the same name, such as Saves/Hill_1/Hill_1; the short
  // content is enough to be counted as a world.
  void farm(const fs::path& saves, const std::string& id) const { put(saves / id / id, "<SaveGame/>"); }
  void terrariaWorld(const fs::path& worlds, const std::string& name, char guid) const {
    testbuild::WorldSpec s;
    s.name = name;
    // The one character is repeated to fill 16 bytes, so worlds given different characters have
    // different GUIDs.
    s.guid = std::string(16, guid);
    put(worlds / (name + ".wld"), testbuild::buildWorld(s));
  }

 private:
  fs::path dir_;
};

// Turns each library into its name with its flags behind it, always root before flatpak, so that
// one comparison covers names, flags and order.
std::vector<std::string> named(const std::vector<SteamLibrary>& libs) {
  std::vector<std::string> out;
  for (const auto& l : libs) {
    out.push_back(l.named.string() + (l.root ? " (root)" : "") + (l.flatpak ? " (flatpak)" : ""));
  }
  return out;
}

// Seven entries in the first list yield two libraries. The first is the Steam folder itself with a
// slash at the end; the Windows path and the relative one are not whole paths here; the one with
// ".." and the linked card add nothing new; the last loses its extra slashes.
TEST(SteamLibraries, EveryFolderOnceFromEverySteam) {
  FakeRoot root;
  const fs::path steam = "/home/u/.local/share/Steam";
  const fs::path flatpak = "/home/u/.var/app/com.valvesoftware.Steam/.local/share/Steam";
  root.mkdir("/run/media/mmcblk0p1/steamapps");
  root.mkdir("/mnt/games/SteamLibrary/steamapps");
  root.link("/media/sdcard", "/run/media/mmcblk0p1");  // the card, also reached through a link
  root.libraries(steam, {steam.string() + "/", "/run/media/mmcblk0p1", "D:\\\\Games\\\\Steam", "relative/Steam",
                         "/mnt/../run/media/mmcblk0p1", "/media/sdcard", "/mnt/games//SteamLibrary/"});
  root.link("/home/u/.steam/steam", steam);  // the older name of the same folder
  // Flatpak's Steam names its own folder as the sandbox sees it, under the home folder.
  root.libraries(flatpak, {steam.string(), "/run/media/mmcblk0p1", "/home/u/Games/Flatpak Library"});
  // This library exists only under Flatpak's own home, not at the path the list gives.
  root.mkdir("/home/u/.var/app/com.valvesoftware.Steam/Games/Flatpak Library");

  // Flatpak's entry for its own folder adds nothing, and the card is already there from the first
  // Steam, so it keeps its place and carries no flatpak mark.
  EXPECT_EQ(named(steamLibraryFolders(root.places())),
            (std::vector<std::string>{steam.string() + " (root)", "/run/media/mmcblk0p1", "/mnt/games/SteamLibrary",
                                      flatpak.string() + " (root) (flatpak)",
                                      "/home/u/Games/Flatpak Library (flatpak)"}));
  auto libs = steamLibraryFolders(root.places());
  EXPECT_EQ(libs[1].dir, root["/run/media/mmcblk0p1"]);
  // The name stays as listed while dir leads to the folder inside Flatpak's home, so the two
  // differ by more than the fake root.
  EXPECT_EQ(libs.back().dir, root["/home/u/.var/app/com.valvesoftware.Steam/Games/Flatpak Library"]);

  auto roots = steamRoots(root.places());
  // Stops before the indexing below if the count is off. Two are expected because ~/.steam/steam
  // is a link to the first folder.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].named, steam);
  EXPECT_TRUE(roots[1].flatpak);
}

TEST(SteamLibraries, DamagedOrOversizedListsAddNothing) {
  FakeRoot root;
  const fs::path steam = "/home/u/.steam/steam";  // only the older name exists
  root.mkdir("/mnt/lib");
  // The first list lacks its last brace. The second is complete but padded with spaces past the
  // size limit, so its size is what rules it out.
  for (std::string vdf : {std::string("\"libraryfolders\" { \"0\" { \"path\" \"/mnt/lib\" }"),
                          "\"libraryfolders\" { \"0\" { \"path\" \"/mnt/lib\" } }" + std::string(kMaxVdfBytes, ' ')}) {
    root.put(steam / "steamapps/libraryfolders.vdf", vdf);
    EXPECT_EQ(named(steamLibraryFolders(root.places())), std::vector<std::string>{steam.string() + " (root)"});
  }
  // The same list, whole and small, does add the library, which shows that the damage and the size
  // kept it out above.
  root.put(steam / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"/mnt/lib\" } }");
  EXPECT_EQ(named(steamLibraryFolders(root.places())),
            (std::vector<std::string>{steam.string() + " (root)", "/mnt/lib"}));
}

// A list that is a link or a FIFO is not read (and never waited on).
TEST(SteamLibraries, ListsThatAreLinksOrFifosAddNothing) {
  FakeRoot root;
  const fs::path steam = "/home/u/.local/share/Steam";
  const fs::path list = steam / "steamapps/libraryfolders.vdf";
  root.mkdir("/mnt/lib");
  // The list behind the link is valid, so /mnt/lib would turn up in the result if the link were
  // followed.
  root.put("/elsewhere/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"/mnt/lib\" } }");
  root.mkdir(steam / "steamapps");
  fs::create_symlink(root["/elsewhere/libraryfolders.vdf"], root[list]);
  EXPECT_EQ(named(steamLibraryFolders(root.places())), std::vector<std::string>{steam.string() + " (root)"});

  // Removes the link, not its target, and frees the name for the FIFO.
  fs::remove(root[list]);
  ASSERT_TRUE(testing::makeFifo(root[list]));
  std::vector<SteamLibrary> libs;
  // An ordinary open of a FIFO for reading waits until something opens it for writing, and nothing
  // here does. The time limit turns such a wait into a failure.
  EXPECT_TRUE(testing::returnsWithin(testing::kNeverBlocks, {root[list]},
                                     [&] { libs = steamLibraryFolders(root.places()); }));
  EXPECT_EQ(named(libs), std::vector<std::string>{steam.string() + " (root)"});
}

// ---- saves folders --------------------------------------------------------------------------

struct Found {
  std::string dir;  // named
  std::string source;
  std::string kind;
  int worlds;
  // EXPECT_EQ on the vectors compares their elements with this, so every field has to match.
  bool operator==(const Found&) const = default;
};
// Lets a failed comparison print the folders in readable form.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{" << f.dir << ", " << f.source << ", " << f.kind << ", " << f.worlds << "}";
}

// The layout is spelled out here instead of taken from protonUserDir, so the expected paths don't
// rest on that function. It takes named and real library paths alike.
std::string protonDir(const std::string& library, int app, const std::string& rel) {
  return fmt::format("{}/steamapps/compatdata/{}/pfx/drive_c/users/steamuser/{}", library, app, rel);
}

// Each case lays out a fake system and gives the complete list expected, in order: the native
// folder comes before Proton's wherever both are present.
TEST(SaveCandidates, EachWayLinuxPlayersKeepSaves) {
  const std::string stardewProton = "AppData/Roaming/StardewValley/Saves";
  const std::string terrariaProton = "Documents/My Games/Terraria/Worlds";
  const std::string steam = "/home/u/.local/share/Steam";
  const std::string flatpakHome = "/home/u/.var/app/com.valvesoftware.Steam";
  struct Case {
    const char* name;
    const char* game;
    std::function<void(const FakeRoot&)> layout;
    std::vector<Found> want;
  };
  std::vector<Case> cases = {
      {"nothing anywhere", "stardew", [](const FakeRoot&) {}, {}},
      {"the native game",
       "stardew",
       [](const FakeRoot& r) {
         r.farm("/home/u/.config/StardewValley/Saves", "Hill_1");
         r.mkdir("/home/u/.local/share/Steam");
       },
       {{"/home/u/.config/StardewValley/Saves", "Linux version", "native", 1}}},
      {"Flatpak's Steam, native game",
       "stardew",
       [&](const FakeRoot& r) {
         r.farm(flatpakHome + "/.config/StardewValley/Saves", "Hill_1");
         r.farm(flatpakHome + "/.config/StardewValley/Saves", "Dale_2");
       },
       {{flatpakHome + "/.config/StardewValley/Saves", "Steam (Flatpak)", "flatpak", 2}}},
      {"Proton in Steam's own folder, reached through both of its names",
       "stardew",
       [&](const FakeRoot& r) {
         // An existing but empty saves folder is still a candidate, with 0 worlds.
         r.mkdir("/home/u/.config/StardewValley/Saves");  // the native game ran once
         r.farm(protonDir(steam, 413150, stardewProton), "Hill_1");
         r.link("/home/u/.steam/steam", steam);
         // The prefix can now be reached through the Steam folder, the link to it and the list's
         // own entry, yet it is expected once.
         r.libraries(steam, {steam});
       },
       {{"/home/u/.config/StardewValley/Saves", "Linux version", "native", 0},
        {protonDir(steam, 413150, stardewProton), "Steam (Proton)", "proton", 1}}},
      {"Proton on a second library",
       "terraria",
       [&](const FakeRoot& r) {
         r.libraries(steam, {steam, "/mnt/games/SteamLibrary"});
         r.terrariaWorld(protonDir("/mnt/games/SteamLibrary", 105600, terrariaProton), "Far_Away", '\x41');
         r.terrariaWorld(protonDir("/mnt/games/SteamLibrary", 105600, terrariaProton), "Farther", '\x42');
         // The prefix exists but has no Terraria worlds folder, so it gives no candidate, unlike
         // an empty saves folder.
         r.mkdir(protonDir(steam, 105600, "Documents"));  // a prefix without worlds
       },
       {{protonDir("/mnt/games/SteamLibrary", 105600, terrariaProton), "Steam library on /mnt/games/SteamLibrary",
         "proton", 2}}},
      {"Steam Deck's SD card beside the native game",
       "terraria",
       [&](const FakeRoot& r) {
         r.terrariaWorld("/home/u/.local/share/Terraria/Worlds", "Home", '\x51');
         r.libraries(steam, {steam, "/run/media/mmcblk0p1"});
         r.terrariaWorld(protonDir("/run/media/mmcblk0p1", 105600, terrariaProton), "Card", '\x52');
       },
       {{"/home/u/.local/share/Terraria/Worlds", "Linux version", "native", 1},
        {protonDir("/run/media/mmcblk0p1", 105600, terrariaProton), "Steam library on /run/media/mmcblk0p1", "proton",
         1}}},
      {"Flatpak's Steam playing through Proton",
       "stardew",
       [&](const FakeRoot& r) {
         r.farm(protonDir(flatpakHome + "/.local/share/Steam", 413150, stardewProton), "Hill_1");
       },
       {{protonDir(flatpakHome + "/.local/share/Steam", 413150, stardewProton), "Steam (Flatpak, Proton)", "proton",
         1}}},
      {"Flatpak's Steam with a library outside its sandbox, reached at its own path",
       "stardew",
       [&](const FakeRoot& r) {
         // The shared library exists at the path listed and not under Flatpak's home, so its own
         // path is used and the source text names the library, not Flatpak.
         r.libraries(flatpakHome + "/.local/share/Steam", {steam, "/home/u/Games/Shared"});
         r.farm(protonDir("/home/u/Games/Shared", 413150, stardewProton), "Hill_1");
       },
       {{protonDir("/home/u/Games/Shared", 413150, stardewProton), "Steam library on /home/u/Games/Shared", "proton",
         1}}},
      {"the native folder a link to a Proton prefix's",
       "stardew",
       [&](const FakeRoot& r) {
         r.libraries(steam, {steam});
         r.farm(protonDir(steam, 413150, stardewProton), "Hill_1");
         // Both names lead to one folder. It is reported once, under the native name and kind,
         // because the native folder comes first.
         r.link("/home/u/.config/StardewValley/Saves", protonDir(steam, 413150, stardewProton));
       },
       {{"/home/u/.config/StardewValley/Saves", "Linux version", "native", 1}}},
      {"another game's prefix is not this game's",
       "stardew",
       [&](const FakeRoot& r) { r.farm(protonDir(steam, 105600, stardewProton), "Hill_1"); },
       {}},
  };
  for (const auto& c : cases) {
    // A new root for each case, removed at the end of the round, so no layout can leak into the
    // next.
    FakeRoot root;
    c.layout(root);
    std::vector<Found> got;
    for (const auto& f : saveCandidates(*gameByID(c.game), root.places())) {
      // Candidates hold real paths with a random folder in them; only the named form can be
      // compared with fixed text.
      got.push_back(Found{root.named(f.dir), f.source, f.kind, f.worlds});
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SaveCandidates, XdgFoldersComeFirst) {
  Places p;
  p.home = "/home/u";
  p.configHome = "/cfg";
  p.dataHome = "/data";
  // Nothing is laid out on disk: linuxSaveDirs lists the places to look whether or not they exist.
  // Stardew follows configHome and tModLoader dataHome, each with the default under the home
  // folder second.
  EXPECT_EQ(linuxSaveDirs(gameByID("stardew")->Meta(), p),
            (std::vector<fs::path>{"/cfg/StardewValley/Saves", "/home/u/.config/StardewValley/Saves"}));
  EXPECT_EQ(linuxSaveDirs(gameByID("tmodloader")->Meta(), p),
            (std::vector<fs::path>{"/data/Terraria/tModLoader/Worlds", "/home/u/.local/share/Terraria/tModLoader/Worlds"}));
  // With the XDG folder set to its default value both places are the same, and the path must
  // appear once.
  p.configHome = "/home/u/.config";
  EXPECT_EQ(linuxSaveDirs(gameByID("valheim")->Meta(), p),
            (std::vector<fs::path>{"/home/u/.config/unity3d/IronGate/Valheim"}));
}

class HomeAt {
 public:
  explicit HomeAt(const fs::path& home) {
    // The value is copied before setenv runs, since the pointer from getenv may not stay valid
    // after the variable changes.
    if (const char* h = std::getenv("HOME")) old_ = h;
    setenv("HOME", home.c_str(), 1);
    // With either variable set, the search could look outside the fake home.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  ~HomeAt() { setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// With one folder holding worlds, that is the one chosen, wherever it is.
TEST(SaveCandidates, TheFolderWithWorldsIsChosen) {
  FakeRoot root;
  fs::path home = root["/home/u"];
  // Declared after root, so it is destroyed first: HOME is put back before the folder it points to
  // is deleted.
  HomeAt at(home);
  const Game& stardew = *gameByID("stardew");
  fs::path native = home / ".config/StardewValley/Saves";
  // Paths in this test are real ones, because detectSavesDir takes no Places and finds the home
  // folder through HOME.
  fs::path proton = protonDir((home / ".local/share/Steam").string(), 413150, "AppData/Roaming/StardewValley/Saves");
  auto farm = [](const fs::path& saves, const std::string& id) {
    fs::create_directories(saves / id);
    ASSERT_TRUE(writeFile(saves / id / id, "<SaveGame/>"));
  };
  fs::create_directories(native);
  fs::create_directories(proton);
  EXPECT_EQ(detectSavesDir(stardew), native);  // no worlds anywhere: the first that exists, as before
  farm(proton, "Hill_1");
  // The native folder exists too and comes earlier, but it is empty, so holding worlds outweighs
  // the order.
  EXPECT_EQ(detectSavesDir(stardew), proton);
  farm(native, "Dale_2");
  EXPECT_EQ(detectSavesDir(stardew), native);  // both hold worlds: the native one, and the user may pick
}

}  // namespace
}  // namespace tamsell::games
