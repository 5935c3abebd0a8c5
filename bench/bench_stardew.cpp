// Large Stardew Valley farms (modded 1.6 farms grow to hundreds of MB) against
// the tools measured in the same run:
// - the summary (scanSave + parseSaveInfo) and the details (parseWorld), read
//   from disk, against reading and SHA-256-hashing the same bytes;
// - `tamsellctl archive pack stardew` against sha256sum + zip -6 (time and peak memory);
// - `tamsellctl sync download` of the farm through the group server on
//   workerd, host swap included, against curl of the same archive + unzip.
// Each side runs in a child process so its time and peak memory are its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "bench/measure.h"
#include "engine/config.h"
#include "games/stardew/details.h"
#include "games/stardew/savefile.h"
#include "testing/group/servers.h"

using namespace tamsell;
using namespace tamsell::bench;
namespace fs = std::filesystem;

namespace {

// tamsellctl itself (not through a shell), with the data folder given.
Measure ctl(std::vector<std::string> args, const fs::path& home, bool quiet = true) {
  // freopen in the child flushes the buffer it inherited to the old stdout, so lines still
  // buffered here would come out twice.
  std::fflush(nullptr);
  // The clock starts before fork, so starting the process and loading the program count towards
  // its time.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Set in the child alone, so the benchmark's own environment and later children keep theirs.
    // An empty home leaves whatever value was inherited.
    if (!home.empty()) setenv("TAMSELL_HOME", home.c_str(), 1);
    if (quiet) {
      FILE* f = std::freopen("/dev/null", "w", stdout);
      (void)f;
    }
    // execv takes a null-terminated array of mutable pointers. They point into self and args,
    // which stay alive until the new program replaces this process.
    std::vector<char*> argv;
    std::string self = TAMSELL_CTL;
    argv.push_back(self.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    // Reached only when execv fails. 127 is also the shell's status for a command it can't find,
    // and _exit skips the exit handlers and buffers copied from the parent.
    _exit(127);
  }
  return waitFor(pid, t0);
}

// ---- a generated farm -------------------------------------------------------------------------

struct Rand {
  // The xorshift state must not be 0, since shifting and xoring 0 gives 0 for good.
  uint64_t x;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  // The remainder is taken unsigned, before the cast, so the result lies in 0 to n - 1. n must be
  // positive, as 0 would divide by zero.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// item() picks with below(16), so that number has to follow the length of this list. The names go
// into the XML unescaped and so can't hold & or <.
const char* kNames[] = {"Stone", "Wood", "Fiber", "Coal", "Copper Ore", "Iron Ore", "Gold Bar", "Parsnip", "Melon",
                        "Ancient Fruit", "Starfruit", "Hardwood", "Clay", "Sap", "Mixed Seeds", "Pale Ale"};

// x and y are drawn once because they appear twice: as the tile, and times 64 as the bounding box,
// so tile 10 gives 640. `big` changes nothing but bigCraftable.
std::string item(Rand& r, bool big) {
  const char* name = kNames[r.below(16)];
  int x = r.below(80), y = r.below(65);
  return fmt::format(
      "<Item xsi:type=\"Object\"><isLostItem>false</isLostItem><category>{}</category><hasBeenInInventory>{}"
      "</hasBeenInInventory><name>{}</name><parentSheetIndex>{}</parentSheetIndex><itemId>{}</itemId><specialItem>"
      "false</specialItem><SpecialVariable>0</SpecialVariable><DisplayName>{}</DisplayName><Name>{}</Name><Stack>{}"
      "</Stack><tileLocation><X>{}</X><Y>{}</Y></tileLocation><owner>0</owner><type>{}</type><canBeSetDown>true"
      "</canBeSetDown><canBeGrabbed>true</canBeGrabbed><isSpawnedObject>false</isSpawnedObject><questItem>false"
      "</questItem><isOn>true</isOn><fragility>0</fragility><price>{}</price><edibility>{}</edibility><quality>{}"
      "</quality><bigCraftable>{}</bigCraftable><boundingBox><X>{}</X><Y>{}</Y><Width>64</Width><Height>64</Height>"
      "</boundingBox><minutesUntilReady>{}</minutesUntilReady></Item>",
      -r.below(99), r.below(2) ? "true" : "false", name, r.below(900), r.below(900), name, name, 1 + r.below(999), x,
      y, r.below(2) ? "Basic" : "Crafting", r.below(5000), r.below(600) - 300, r.below(5), big ? "true" : "false",
      x * 64, y * 64, r.below(4000));
}

// Returns only the inner elements, so that the caller can wrap them in <player> or <Farmer>. The
// id "-111" lives in the FarmHouse and any other id in a Cabin; name and id are inserted
// unescaped.
std::string farmer(const std::string& name, const std::string& id, Rand& r, int items) {
  std::string s = fmt::format(
      "<name>{}</name><farmName>Bench Acres</farmName><money>{}</money><totalMoneyEarned>{}</totalMoneyEarned>"
      "<UniqueMultiplayerID>{}</UniqueMultiplayerID><homeLocation>{}</homeLocation><houseUpgradeLevel>2"
      "</houseUpgradeLevel><daysUntilHouseUpgrade>-1</daysUntilHouseUpgrade><lastSleepLocation>FarmHouse"
      "</lastSleepLocation><lastSleepPoint><X>9</X><Y>10</Y></lastSleepPoint><sleptInTemporaryBed>false"
      "</sleptInTemporaryBed><slotCanHost>true</slotCanHost><useSeparateWallets>false</useSeparateWallets>"
      "<deepestMineLevel>120</deepestMineLevel><millisecondsPlayed>98765432</millisecondsPlayed>"
      "<experiencePoints><int>15000</int><int>6900</int><int>4800</int><int>10000</int><int>2150</int><int>0</int>"
      "</experiencePoints><friendshipData>",
      name, r.below(10'000'000), r.below(100'000'000), id, id == "-111" ? "FarmHouse" : "Cabin");
  for (const char* npc : {"Abigail", "Sebastian", "Robin", "Lewis", "Gus", "Pam", "Linus", "Emily", "Haley", "Leah"}) {
    s += fmt::format(
        "<item><key><string>{}</string></key><value><Friendship><Points>{}</Points><GiftsThisWeek>0</GiftsThisWeek>"
        "<Status>Friendly</Status></Friendship></value></item>",
        npc, r.below(2500));
  }
  s += "</friendshipData><questLog><Quest xsi:type=\"ItemDeliveryQuest\"><_currentObjective>Bring Pam a pale ale."
       "</_currentObjective><_questTitle>Pam Is Thirsty</_questTitle><completed>false</completed><destroy>false"
       "</destroy><daysLeft>2</daysLeft></Quest></questLog><mailReceived><string>ccDoorUnlock</string><string>"
       "ccPantry</string><string>willyBoatFixed</string></mailReceived><items>";
  for (int i = 0; i < items; i++) s += item(r, false);
  return s + "</items><saveTime>30</saveTime>";
}

// A co-op farm of about `size` bytes: Ann hosts, Bo (222) and Cy (333) are
// farmhands; most of the bytes are chests full of items on the farm.
void generateFarm(const fs::path& folder, const std::string& id, size_t size) {
  fs::create_directories(folder);
  // A fixed seed gives the same farm on each run of the same build, so figures from two runs can
  // be compared.
  Rand r{0x9E3779B97F4A7C15ULL};
  FILE* f = std::fopen((folder / id).c_str(), "wb");
  // The file starts with a UTF-8 byte order mark, which readingFigures has to skip before it calls
  // scanSave.
  std::string head = std::string("\xEF\xBB\xBF") + R"(<?xml version="1.0" encoding="utf-8"?>)" + "\r\n" +
                     R"(<SaveGame xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)";
  // The head ends inside an open <objects>, which the tail closes first, so the chests written
  // between them become objects of the Farm location. The references 222 and 333 must match the
  // farmhands' ids in the tail.
  head += "<player>" + farmer("Ann", "-111", r, 200) + "</player><locations><GameLocation xsi:type=\"Farm\"><name>Farm"
          "</name><buildings><Building><buildingType>Cabin</buildingType><indoors xsi:type=\"Cabin\"><farmhandReference>"
          "222</farmhandReference></indoors></Building><Building><buildingType>Cabin</buildingType><indoors "
          "xsi:type=\"Cabin\"><farmhandReference>333</farmhandReference></indoors></Building></buildings><objects>";
  // Built before the chests because its length has to be known to hit the wanted size.
  std::string tail =
      "</objects></GameLocation><GameLocation xsi:type=\"CommunityCenter\"><areasComplete><boolean>true</boolean>"
      "<boolean>false</boolean><boolean>false</boolean><boolean>false</boolean><boolean>false</boolean><boolean>false"
      "</boolean></areasComplete><bundles><item><key><int>0</int></key><value><ArrayOfBoolean><boolean>true</boolean>"
      "</ArrayOfBoolean></value></item></bundles></GameLocation></locations><currentSeason>summer</currentSeason>"
      "<dayOfMonth>12</dayOfMonth><year>4</year><whichFarm>1</whichFarm><weatherForTomorrow>Sun</weatherForTomorrow>"
      "<bundleData><item><key><string>Pantry/0</string></key><value><string>Spring Crops/O 465 20/24 1 0 188 1 0/0"
      "</string></value></item></bundleData><cellarAssignments><item><key><int>1</int></key><value><long>-111</long>"
      "</value></item></cellarAssignments><farmhands><Farmer>" +
      farmer("Bo", "222", r, 200) + "</Farmer><Farmer>" + farmer("Cy", "333", r, 200) +
      "</Farmer></farmhands><stats><Values><item><key><string>daysPlayed</string></key><value><unsignedInt>400"
      "</unsignedInt></value></item></Values></stats><mine_lowestLevelReached>200</mine_lowestLevelReached>"
      "<gameVersion>1.6.14</gameVersion></SaveGame>";
  std::fwrite(head.data(), 1, head.size(), f);
  // Head and tail are counted in advance and chests are written whole, so the file passes `size`
  // by less than one chest. A size smaller than head and tail together gives a farm without
  // chests.
  size_t written = head.size() + tail.size();
  std::string buf;
  while (written < size) {
    buf.clear();
    int x = r.below(80), y = r.below(65);
    buf += fmt::format("<item><key><Vector2><X>{}</X><Y>{}</Y></Vector2></key><value><Object xsi:type=\"Chest\">"
                       "<name>Chest</name><items>",
                       x, y);
    // The first of a chest's 36 items is the one marked bigCraftable.
    for (int i = 0; i < 36; i++) buf += item(r, i == 0);
    buf += "</items></Object></value></item>";
    std::fwrite(buf.data(), 1, buf.size(), f);
    written += buf.size();
  }
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::fclose(f);
  std::string info = std::string("\xEF\xBB\xBF") + R"(<?xml version="1.0" encoding="utf-8"?><Farmer>)" +
                     farmer("Ann", "-111", r, 10) + "</Farmer>";
  (void)writeFile(folder / "SaveGameInfo", info);
}

// ---- the reading figures ---------------------------------------------------------------------

void readingFigures(const char* label, const fs::path& main, int repeat) {
  // Runs the work `repeat` times in one child and reads the file anew each time. The first failed
  // read or parse ends the child with status 1, and its time then covers only the runs up to that
  // point.
  auto time = [&](const std::function<bool(std::string_view)>& work) {
    return inChild([&] {
      for (int i = 0; i < repeat; i++) {
        auto bytes = readFile(main);
        if (!bytes || !work(*bytes)) return 1;
      }
      return 0;
    });
  };
  // The yardstick for the ratios: one pass over all the bytes, with the same reading cost as the
  // parsers have.
  Measure ref = time([](std::string_view b) { return !sha256Hex(b).empty(); });
  // scanSave is handed the text after the byte order mark, while parseSaveInfo and parseWorld
  // below get the file as it is.
  Measure scan = time([](std::string_view b) { return games::stardew::scanSave(games::stardew::skipBOM(b)).has_value(); });
  Measure summary = time([](std::string_view b) { return games::stardew::parseSaveInfo(b).has_value(); });
  Measure details = time([](std::string_view b) { return games::stardew::parseWorld(b, "Bench_1").has_value(); });
  double mb = static_cast<double>(fs::file_size(main)) / 1048576.0;
  std::printf("\n%s (%.1f MB, %d run%s each, file read every time)\n", label, mb, repeat, repeat > 1 ? "s" : "");
  std::printf("  read + SHA-256            %.3f s\n", ref.seconds);
  // Both times cover `repeat` runs, so the ratio needs no correction, but the throughput does: 50
  // runs over 2 MB in 0.25 s make 400 MB/s.
  std::printf("  read + scanSave           %.3f s   %.2fx   (%.0f MB/s)\n", scan.seconds, scan.seconds / ref.seconds,
              mb * repeat / scan.seconds);
  std::printf("  read + parseSaveInfo      %.3f s   %.2fx   (goal at most 3x)   [status %d]\n", summary.seconds,
              summary.seconds / ref.seconds, summary.status);
  std::printf("  read + parseWorld         %.3f s   %.2fx   (goal at most 3x)   [status %d]\n", details.seconds,
              details.seconds / ref.seconds, details.status);
}

// ---- packing ----------------------------------------------------------------------------------

void packFigures(const fs::path& saves, const std::string& id, const fs::path& scratch) {
  fs::path ours = scratch / "ours.zip", theirs = scratch / "theirs.zip";
  // Brings both files into the page cache, since the reference runs first and would otherwise pay
  // for the disk reads alone.
  shell("cat '" + (saves / id).string() + "'/* > /dev/null");
  // zip runs inside the save's folder, so its entries have bare file names. With && a failure of
  // cd or sha256sum becomes the status and zip is not started.
  Measure ref = shell("cd '" + (saves / id).string() + "' && sha256sum * > /dev/null && zip -q -6 '" + theirs.string() +
                      "' *");
  // The empty home leaves TAMSELL_HOME alone; the folders, the id and the archive all go in as
  // arguments.
  Measure pack = ctl({"archive", "pack", "stardew", saves.string(), id, ours.string()}, {});
  double mainMB = static_cast<double>(fs::file_size(saves / id / id)) / 1048576.0;
  // The memory limit is the main file's size plus 64 MB, so a 200 MB farm gets 264 MB. It is
  // printed for comparison and not enforced.
  std::printf("\npack stardew: tamsellctl %.2f s (peak %ld MB, limit %.0f MB)   sha256sum+zip -6 %.2f s (peak %ld MB)"
              "   ratio %.2f (goal at most 0.8)   [status %d/%d]\n",
              pack.seconds, pack.maxRssMB, mainMB + 64, ref.seconds, ref.maxRssMB, pack.seconds / ref.seconds,
              pack.status, ref.status);
  std::printf("  archive sizes: ours %.1f MB, zip %.1f MB\n", fs::file_size(ours) / 1048576.0,
              fs::file_size(theirs) / 1048576.0);
}

// ---- downloading ------------------------------------------------------------------------------

// A data folder whose Stardew saves folder is `saves`, joined to the server.
void member(const fs::path& data, const fs::path& saves, const std::string& user, group::TestServer& server) {
  fs::create_directories(data);
  fs::create_directories(saves);
  engine::Config cfg;
  cfg.dir = data;
  cfg.configVersion = 2;
  cfg.userName = user;
  cfg.onboarded = true;
  cfg.games = std::map<std::string, engine::GameConfig>{{"stardew", {true, saves.string(), false}}};
  // Ann and each Bo build their group from the same address and token, which is what lets one
  // download what the other uploaded. activeGroup has to name the group that is pushed into the
  // list.
  engine::Group g = engine::newGroup(server.url(), server.token());
  cfg.activeGroup = g.id;
  cfg.groups.push_back(g);
  (void)cfg.save();
}

void downloadFigures(const fs::path& saves, const std::string& id, const fs::path& scratch, int runs) {
  // The server belongs to this local variable, so the upload and all the runs below talk to the
  // same one.
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR);
  if (!server) {
    // Without a server only this section is dropped; main still goes on to its clean-up.
    std::printf("\ndownload: no group server (%s)\n", server.error().message.c_str());
    return;
  }
  fs::path a = scratch / "ann";
  // Ann's saves folder is the generated one itself, so the farm needn't be copied before the
  // upload.
  member(a, saves, "Ann", **server);
  // Has to come before the loop, as both the download and curl fetch the version stored here.
  Measure up = ctl({"sync", "upload", id}, a);
  std::printf("\ndownload through the group server on workerd (upload by Ann: %.2f s, status %d)\n", up.seconds,
              up.status);
  // curl reads its header from this file through -H @file, so the token isn't part of the command
  // line.
  fs::path header = scratch / "auth";
  (void)writeFile(header, "Authorization: Bearer " + (*server)->token() + "\n");
  std::vector<double> ratios;
  for (int i = 0; i < runs; i++) {
    // Each run gets a new data folder and an empty saves folder, so no download finds a farm left
    // by the run before.
    fs::path b = scratch / fmt::format("bo{}", i), bSaves = scratch / fmt::format("bo{}-saves", i);
    member(b, bSaves, "Bo", **server);
    // 222 is Bo's id in the generated farm. The choice is made before the download, which includes
    // the host swap; its time stays out of the ratio and only its status is printed.
    Measure pick = ctl({"sync", "farmer", id, "222"}, b);
    fs::path out = scratch / "unzipped", zip = scratch / "ref.zip";
    // `out` has the same name in each run, so it is emptied for unzip to write all its files anew.
    fs::remove_all(out);
    // -f makes curl fail on an HTTP error, so unzip is skipped and the status shows it, instead of
    // an error page being unpacked.
    Measure ref = shell("curl -sf -H @'" + header.string() + "' '" + (*server)->url() + "/api/saves/" + id +
                        "/versions/latest' -o '" + zip.string() + "' && unzip -q -o '" + zip.string() + "' -d '" +
                        out.string() + "'");
    Measure down = ctl({"sync", "download", id}, b);
    ratios.push_back(down.seconds / ref.seconds);
    std::printf("  run %d: tamsellctl sync download %.2f s (peak %ld MB)   curl+unzip %.2f s (peak %ld MB)   ratio %.2f"
                "   [status %d/%d/%d]\n",
                i + 1, down.seconds, down.maxRssMB, ref.seconds, ref.maxRssMB, ratios.back(), pick.status, down.status,
                ref.status);
    // Copies go after each run, so the scratch folder doesn't grow by a farm per run.
    fs::remove_all(b);
    fs::remove_all(bSaves);
    fs::remove(zip);
  }
  // Sorted, three ratios have their median at index 1 and the worst at the end. An even number of
  // runs would give the upper of the middle two, and there must be at least one run.
  std::sort(ratios.begin(), ratios.end());
  std::printf("  median ratio %.2f, worst %.2f (goal at most 1.25)\n", ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument names the scratch folder. It is removed at the end with all it holds, even
  // if it existed before, unless the keep variable is set.
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tamsell-bench-" + randomID(8));
  // The second argument is in MB: 200 << 20 is 209,715,200 bytes. Text that isn't a number reads
  // as 0 and gives a farm without chests.
  size_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200) << 20;
  fs::create_directories(scratch);
  fs::path saves = scratch / "saves";
  // The main file has the same name as its folder, hence the path saves / id / id below.
  const std::string id = "Bench_123456789";
  generateFarm(saves / id, id, size);
  std::printf("bench_stardew: cores %u, generated farm %.1f MB\n", std::thread::hardware_concurrency(),
              fs::file_size(saves / id / id) / 1048576.0);
  // Warms the page cache, so the hash, which is measured first, isn't charged for the disk.
  shell("cat '" + (saves / id / id).string() + "' > /dev/null");
  readingFigures("generated farm", saves / id / id, 1);
  fs::path real = fs::path(TAMSELL_SOURCE_DIR) / "testdata/stardew/Rey_1458536597/Rey_1458536597";
  // Fifty reads in one child add up to a time long enough to compare; the ratios stay per read.
  readingFigures("largest real save (Rey, game 1.0)", real, 50);
  packFigures(saves, id, scratch);
  downloadFigures(saves, id, scratch, 3);
  // TAMSELL_BENCH_KEEP=1 leaves the generated farm for a closer look.
  if (const char* keep = std::getenv("TAMSELL_BENCH_KEEP"); !keep || std::string_view(keep) != "1") {
    fs::remove_all(scratch);
  }
  return 0;
}
