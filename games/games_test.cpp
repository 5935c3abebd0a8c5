/*
 * Checks, without a running game, the registry and the saves folders it proposes, world IDs, the
 * lazily read and spliced files, the matching of process tables and the JSON form of the records.
 * Most tests feed in literal cases and compare whole results, so a change of order, wording or key
 * shows up here. Those that need the disk work under a randomly named path in the temp folder and
 * remove it as their last step. The folder test sets HOME and the XDG variables for the whole
 * process, and the long command line test starts a real child, so these depend on the system as
 * well as on the code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/readerat.h"
#include "games/process.h"
#include "games/registry.h"
#include "testing/base/files.h"

// Declared outside the namespace because a declaration inside it would name a different variable.
// The child process started below is given this environment.
extern char** environ;

namespace tamsell::games {
namespace {

// Pins the set of games as well as their order, so adding a game means changing the list here. An
// empty ID gives the default game, while an unknown one gives null.
TEST(Registry, OrderAndDefaultGame) {
  EXPECT_EQ(gameIDs(), (std::vector<std::string>{"stardew", "terraria", "tmodloader", "valheim"}));
  ASSERT_NE(gameByID(""), nullptr);
  EXPECT_EQ(gameByID("")->Meta().ID, "stardew");
  EXPECT_EQ(gameByID("minecraft"), nullptr);
  for (const auto& id : gameIDs()) {
    const Game* g = gameByID(id);
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(g->SaveDirs().empty()) << id;
    // The sample command lines below fetch these patterns with at(), which throws when a system
    // has no entry.
    EXPECT_TRUE(g->Meta().Processes.count("linux")) << id;
  }
  EXPECT_EQ(gameByID("terraria")->Meta().UploadEvery, std::chrono::minutes(30));
  // 1073741824 is 1024 * 1024 * 1024 bytes, one GiB.
  EXPECT_EQ(maxWorldBytes(gameByID("valheim")->Meta()), 1073741824);
}

TEST(Registry, LinuxFoldersComeFirst) {
  // A made-up home keeps the expected paths literal. The XDG variables are cleared because a value
  // from the caller's environment would take the place of the folders under HOME.
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(gameByID("stardew")->SaveDirs().front(), "/home/u/.config/StardewValley/Saves");
  EXPECT_EQ(gameByID("terraria")->SaveDirs().front(), "/home/u/.local/share/Terraria/Worlds");
  EXPECT_EQ(gameByID("valheim")->SaveDirs().front(), "/home/u/.config/unity3d/IronGate/Valheim");
  EXPECT_EQ(gameByID("tmodloader")->SaveDirs(),
            (std::vector<fs::path>{"/home/u/.local/share/Terraria/tModLoader/Worlds",
                                   "/home/u/Library/Application Support/Terraria/tModLoader/Worlds"}));
  // The same game object must answer differently after this, so the folders have to be worked out
  // from the environment at each call and not kept from the first.
  setenv("XDG_CONFIG_HOME", "/x", 1);
  EXPECT_EQ(gameByID("stardew")->SaveDirs().front(), "/x/StardewValley/Saves");
  unsetenv("XDG_CONFIG_HOME");
  // Nothing exists: the first candidate is still proposed.
  EXPECT_EQ(detectSavesDir(*gameByID("terraria")), "/home/u/.local/share/Terraria/Worlds");
  // The second candidate exists: it is chosen.
  fs::path home = fs::temp_directory_path() / ("tamsell-home-" + randomID(6));
  // Only the second candidate is made under this home; the first, .local/share/Terraria/Worlds,
  // stays absent, so detection has to pass over it.
  fs::create_directories(home / "Library/Application Support/Terraria/Worlds");
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(detectSavesDir(*gameByID("terraria")), home / "Library/Application Support/Terraria/Worlds");
  fs::remove_all(home);
}

// An ID is the game, the cleaned name and the lower-cased suffix, joined by "-". In the first case
// the outer spaces go, the inner one becomes "_" and "!" is dropped, which leaves My_World. A name
// with nothing left becomes "world". The limit is 40 characters, not bytes: 39 x's and "éé" keep
// one whole "é", 41 bytes in all.
TEST(WorldID, Slugs) {
  struct Case {
    const char* game;
    std::string name;
    const char* suffix;
    std::string want;
  } cases[] = {
      {"terraria", "  My World!  ", "ABCDEF12", "terraria-My_World-abcdef12"},
      {"terraria", "!!!???", "abcdef12", "terraria-world-abcdef12"},
      {"terraria", "!!! ???", "abcdef12", "terraria-_-abcdef12"},  // the space becomes "_" first
      {"valheim", std::string(50, 'a'), "0000ffff", "valheim-" + std::string(40, 'a') + "-0000ffff"},
      {"valheim", "Ödland Ñ", "12345678", "valheim-Ödland_Ñ-12345678"},
      {"terraria", std::string(45, 'x') + "é", "aa", "terraria-" + std::string(40, 'x') + "-aa"},
      {"terraria", std::string(39, 'x') + "éé", "aa", "terraria-" + std::string(39, 'x') + "é-aa"},
  };
  for (const auto& c : cases) {
    std::string got = worldID(c.game, c.name, c.suffix);
    // Letters outside ASCII keep their case here; ASCII is lower-cased.
    std::string want = c.want;
    // The bytes of a UTF-8 letter such as "Ö" lie outside A to Z, so this loop leaves them as they
    // are.
    for (char& ch : want) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(File, LazyReadIsKept) {
  fs::path p = fs::temp_directory_path() / ("tamsell-file-" + randomID(6));
  ASSERT_TRUE(writeFile(p, "first"));
  // The 5 is only the size known before reading. Once the contents are read, Size() follows them
  // and gives 6.
  FilePtr f = diskFile(p, 5);
  ASSERT_TRUE(writeFile(p, "second"));  // changed before the first read: the read sees it
  EXPECT_EQ(f->Bytes().value(), "second");
  EXPECT_EQ(f->Size(), 6);
  ASSERT_TRUE(writeFile(p, "third!!"));
  EXPECT_EQ(f->Bytes().value(), "second");  // kept
  auto r = f->Open().value();
  char buf[16];
  EXPECT_EQ(r->read(buf, sizeof buf).value(), 6u);  // Open after Bytes reads from memory
  EXPECT_EQ(std::string(buf, 6), "second");
  fs::remove(p);
  // Making a file for a path that doesn't exist succeeds; the error comes from the first read or
  // open.
  FilePtr missing = diskFile(p, 3);
  EXPECT_FALSE(missing->Bytes().has_value());
  EXPECT_FALSE(missing->Open().has_value());
  FilePtr mem = File::inMemory("abc");
  EXPECT_EQ(totalSize(Files{{"a", mem}, {"b", File::inMemory("de")}}), 5);
}

// A save file is read only when it is a plain file: a link is not followed,
// a FIFO not waited on, whichever way the file is read (a listing may name a
// plain file that is swapped for one before it is read).
TEST(File, OnlyPlainFilesAreRead) {
  fs::path dir = fs::temp_directory_path() / ("tamsell-file-" + randomID(6));
  fs::create_directories(dir);
  // The text is 13 bytes long, the size passed to diskFile below, so a refusal can't be put down
  // to a wrong size.
  ASSERT_TRUE(writeFile(dir / "secret", "private bytes", 0600));
  fs::create_symlink(dir / "secret", dir / "link");
  ASSERT_TRUE(testing::makeFifo(dir / "fifo"));
  // The socket gets its place in the folder from bind; nothing needs to listen on it.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, (dir / "socket").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir / "folder");
  for (const auto& [name, kind] : {std::pair{"link", "a link"}, std::pair{"fifo", "a named pipe"},
                                   std::pair{"socket", "a socket"}, std::pair{"folder", "a folder"}}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    const std::string want = fmt::format("Tamsell won't open {}: it is {}, not a plain file", p.string(), kind);
    std::vector<std::string> got;
    // Opening a FIFO to read normally waits for a writer, so a reader that lost its check would
    // hang the test. The time limit turns that into a failure.
    EXPECT_TRUE(testing::returnsWithin(testing::kNeverBlocks, {dir / "fifo"}, [&] {
      auto message = [&](const auto& r) { got.push_back(r ? "read" : r.error().message); };
      message(diskFile(p, 13)->Bytes());
      message(diskFile(p, 13)->Open());
      message(diskFile(p, 13)->Tail(4));
      message(FileReaderAt::open(p));
      message(readPlainFile(p));
    }));
    // Each of the five ways to read must give the same message. A read that got through would
    // leave "read" in the list.
    EXPECT_EQ(got, std::vector<std::string>(5, want));
  }
  ::close(sock);
  fs::remove_all(dir);
}

// A spliced file reads the same whole, piece by piece (in reads of any size)
// and from its end, whichever kind of file its source is.
TEST(File, SplicedReadsAsItsEdits) {
  fs::path p = fs::temp_directory_path() / ("tamsell-splice-" + randomID(6));
  ASSERT_TRUE(writeFile(p, "0123456789"));
  struct Case {
    // Each splice replaces the bytes from its first offset up to, but not including, its second.
    // Offsets count in the source, not in the result: {2, 4} and {8, 10} leave "01" and "4567"
    // standing, however long the first replacement is.
    std::vector<File::Splice> splices;
    std::string want;
  } cases[] = {
      {{}, "0123456789"},
      {{{0, 2, "ab"}}, "ab23456789"},
      {{{2, 4, "longer piece"}, {8, 10, ""}}, "01longer piece4567"},  // grows, then shrinks at the end
      {{{1, 9, "x"}}, "0x9"},
      {{{0, 4, ""}, {8, 10, "end"}}, "4567end"},  // shrinks first, then an edit near the source's end
      {{{3, 3, "+"}, {3, 5, "-"}}, "012+-56789"},  // an insertion, then a replacement at the same place
  };
  for (const auto& c : cases) {
    for (FilePtr source : {File::inMemory("0123456789"), File::owned(p, 10), diskFile(p, 10)}) {
      FilePtr f = File::spliced(source, c.splices).value();
      EXPECT_EQ(f->Size(), static_cast<int64_t>(c.want.size()));
      // One byte at a time stops at every join between pieces, three bytes make reads meet joins
      // midway, and 64 is more than the longest result.
      for (size_t chunk : {1u, 3u, 64u}) {
        auto r = f->Open().value();
        std::string got, buf(chunk, '\0');
        // A read may return fewer bytes than asked for, so only n are appended; zero marks the
        // end.
        for (size_t n; (n = r->read(buf.data(), chunk).value()) > 0;) got.append(buf, 0, n);
        EXPECT_EQ(got, c.want) << chunk;
      }
      // A tail longer than the file is the whole file, as with "0x9".
      EXPECT_EQ(f->Tail(4).value(), c.want.substr(c.want.size() - std::min<size_t>(4, c.want.size())));
      EXPECT_EQ(f->Bytes().value(), c.want);
      // A splice of a splice, as a second host swap makes.
      FilePtr again = File::spliced(f, {{0, 1, "#"}}).value();
      EXPECT_EQ(again->Bytes().value(), "#" + c.want.substr(1));
    }
  }
  // An edit that ends before it begins, one past the source's 10 bytes, and two that overlap (2 to
  // 6, then 5 to 7) are refused when the splice is made, before any reading.
  for (auto bad : std::vector<std::vector<File::Splice>>{{{4, 2, ""}}, {{0, 11, ""}}, {{2, 6, ""}, {5, 7, ""}}}) {
    EXPECT_FALSE(File::spliced(File::inMemory("0123456789"), bad).has_value());
  }
  fs::remove(p);
}

TEST(ProcessMatch, SampleCommandLines) {
  auto pats = [](const char* game, const char* sys) { return gameByID(game)->Meta().Processes.at(sys); };
  struct Case {
    const char* game;
    const char* system;
    // Text as the system's process list gives it: on Linux one process a line with its arguments
    // joined by spaces, on Windows quoted fields. A Windows pattern is sought with its quotes, so
    // a bare path ending in valheim.exe doesn't match.
    const char* table;
    bool want;
  } cases[] = {
      {"stardew", "linux", "/usr/bin/bash\n/home/u/.steam/steam/steamapps/common/Stardew Valley/StardewValley\n", true},
      {"stardew", "linux", "/home/u/GOG Games/Stardew Valley/game/StardewValley.bin.x86_64\n", true},
      {"stardew", "linux", "/usr/bin/vim /home/u/notes/stardew.txt\n", false},
      {"stardew", "darwin", "/Applications/Stardew Valley.app/Contents/MacOS/StardewValley\n", true},
      {"terraria", "linux", "/home/u/.steam/steam/steamapps/common/Terraria/Terraria.bin.x86_64\n", true},
      {"terraria", "linux", "./TerrariaServer.bin.x86_64 -config serverconfig.txt\n", true},
      {"terraria", "linux", "/opt/Terraria/Terraria.bin.x86 \n", true},
      {"terraria", "linux", "/opt/Terraria/Terraria.bin.x86_64helper\n", false},
      {"terraria", "darwin", "/Users/u/Library/Terraria.app/Contents/MacOS/Terraria.bin.osx\n", true},
      {"valheim", "linux", "/home/u/.steam/steam/steamapps/common/Valheim/valheim.x86_64 -console\n", true},
      {"valheim", "linux", "/srv/valheim/VALHEIM_SERVER.X86_64 -name x\n", true},
      {"valheim", "linux", "/usr/bin/less valheim.x86_64.log\n", false},
      {"valheim", "windows", "\"VALHEIM.EXE\",\"4242\",\"Console\"\n", true},
      {"valheim", "windows", "C:\\Games\\Valheim\\valheim.exe\n", false},
      // The Windows games under Proton: Wine names the .exe by its Windows path.
      {"stardew", "linux", "Z:\\home\\u\\.local\\share\\Steam\\steamapps\\common\\Stardew Valley\\Stardew Valley.exe\n",
       true},
      {"stardew", "linux",
       "/home/u/.local/share/Steam/steamapps/common/Proton 9.0/dist/bin/wine c:\\windows\\system32\\steam.exe "
       "/run/media/mmcblk0p1/steamapps/common/Stardew Valley/Stardew Valley.exe -x\n",
       true},
      {"stardew", "linux", "/usr/bin/cat /tmp/Stardew Valley.exe.config\n", false},
      {"terraria", "linux", "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Terraria\\Terraria.exe\n", true},
      {"terraria", "linux", "Z:\\srv\\Terraria\\TerrariaServer.exe -world x\n", true},
      {"terraria", "linux", "/home/u/.local/share/Steam/steamapps/common/tModLoader/dotnet/dotnet tModLoader.dll\n", false},
      {"valheim", "linux", "Z:\\games\\Valheim\\valheim.exe -console\n", true},
      {"valheim", "linux", "/usr/bin/less valheim.exe.log\n", false},
      // tModLoader: its .NET program, or its launcher.
      {"tmodloader", "linux", "/home/u/.local/share/Steam/steamapps/common/tModLoader/dotnet/dotnet tModLoader.dll\n", true},
      {"tmodloader", "linux", "./tModLoader.dll -server -config serverconfig.txt\n", true},
      {"tmodloader", "linux", "/opt/tModLoader/tModLoader\n", true},
      {"tmodloader", "linux", "Z:\\Steam\\steamapps\\common\\tModLoader\\dotnet\\dotnet.exe tModLoader.dll\n", true},
      {"tmodloader", "linux", "/usr/bin/ls /home/u/.local/share/Terraria/tModLoader/Worlds\n", false},
      {"tmodloader", "linux", "/home/u/.local/share/Steam/steamapps/common/Terraria/Terraria.bin.x86_64\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processMatch(c.system, pats(c.game, c.system), c.table), c.want) << c.game << " " << c.table;
  }
  // A pattern that doesn't compile matches nothing, even text identical to it, and raises no
  // error.
  EXPECT_FALSE(processMatch("linux", {"(unclosed"}, "(unclosed"));
}

TEST(ProcessMatch, ListRunningGamesSeesThisProcess) {
  // The process table holds this test binary's own command line.
  EXPECT_NE(processTable().find("tamsell_games_tests"), std::string::npos);
  // Which games run depends on the machine, so only the count is checked: every game asked about
  // gets an entry, running or not.
  auto running = listRunningGames({gameByID("stardew"), gameByID("valheim")});
  EXPECT_EQ(running.size(), 2u);
}

TEST(ProcessMatch, LongCommandLinesAreReadWhole) {
  // sleep adds up its arguments: 30 seconds, then thousands of zeros, then a marker.
  std::vector<std::string> args = {"sleep", "30"};
  // With their separators the zeros take 40000 bytes, more than two of processTable's 16384-byte
  // buffers, so the marker at the end is reached only if it goes on reading.
  for (int i = 0; i < 20000; i++) args.push_back("0");
  args.push_back("0.000000000000424242");
  // These pointers lead into the strings of args, so args must be complete before this and stay
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  // The spawn returns while the new program's arguments are still being set up.
  for (int i = 0; i < 200; i++) {
    // An empty command line means the arguments aren't in place yet. The wait ends after about two
    // seconds (200 times 10 ms) at the latest.
    auto cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd && !cmd->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken while the child still lives, as a killed process has no command line left to read. The
  // child is then killed and reaped before any check, so a failed one leaves no sleep behind.
  std::string table = processTable();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  size_t at = table.find("sleep 30 0 0 0");
  ASSERT_NE(at, std::string::npos);
  std::string line = table.substr(at, table.find('\n', at) - at);
  // "sleep 30" is 8 characters and each zero adds 2, a space and the digit.
  EXPECT_EQ(line.size(), 8 + 20000 * 2 + std::strlen(" 0.000000000000424242"));
  EXPECT_TRUE(line.ends_with(" 0 0.000000000000424242"));
}

TEST(Records, JsonForms) {
  SaveInfo s;
  s.FarmName = "Hill";
  s.Farmers = {{"1", "Ann"}};
  s.Unplayed = "never serialised";
  // Compared as text, so the order of the keys counts too. The label and save version are left out
  // while unset, whereas empty strings and zeros of the other fields are written.
  EXPECT_EQ(dumpJson(toJson(s)),
            R"({"farmName":"Hill","hostId":"","hostName":"","farmers":[{"id":"1","name":"Ann"}],"year":0,"season":"","day":0,"daysPlayed":0})");
  s.Label = "Hardmode";
  s.SaveVersion = 279;
  Json j = toJson(s);
  EXPECT_EQ(j["label"], "Hardmode");
  EXPECT_EQ(saveInfoFromJson(j).SaveVersion, 279);

  // Whether the character spawns here has three states: unknown leaves the key out, while a known
  // false is written as false.
  LocalCharacter c{"a.plr", "Ann", "", "2025-03-01T09:30:00Z", std::nullopt, false, {}};
  EXPECT_FALSE(toJson(c).contains("spawnHere"));
  c.SpawnHere = false;
  EXPECT_EQ(toJson(c)["spawnHere"], false);

  WorldDetails d;
  d.Game = "terraria";
  d.SaveID = "terraria-x-1";
  d.Terraria = Json{{"name", "x"}};
  Json dj = toJson(d);
  // These keys are present even in details that hold almost nothing; the ones in the next list
  // appear only when there is something to tell.
  for (const char* key : {"v", "farmName", "farmType", "date", "daysPlayed", "playTimeMinutes", "sharedWallet", "money",
                          "farmers", "mines", "island", "animals", "pets", "buildings", "specialOrders", "save"}) {
    EXPECT_TRUE(dj.contains(key)) << key;
  }
  for (const char* key : {"label", "weatherTomorrow", "communityCenter", "museum", "valheim"}) {
    EXPECT_FALSE(dj.contains(key)) << key;
  }
  // An empty farmer list is written as null here, not as [], so a reader of this JSON must accept
  // null.
  EXPECT_TRUE(dj["farmers"].is_null());
  EXPECT_EQ(dumpJson(dj["save"]), R"({"id":"terraria-x-1"})");
  EXPECT_EQ(dumpJson(toJson(VersionCheck{"unknown", 0, "", "", ""})), R"({"state":"unknown"})");
}

}  // namespace
}  // namespace tamsell::games
