// The cost of an idle pass of the run loop: three games enabled, 50 Stardew
// Valley farms on disk, nothing changed, one group whose listing has every
// farm. The pass runs every 3 seconds for as long as the application runs, so
// its CPU time is what an idle Tamsell costs. Measured next to the floor: a
// plain stat of the same farms' files, in the same run.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "engine/engine.h"
#include "engine/groupconn.h"

using namespace tamsell;
namespace fs = std::filesystem;

namespace {

constexpr int kFarms = 50;
constexpr int kPasses = 100;
constexpr int kStatRounds = 1000;
constexpr double kTargetMs = 2.0;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int processCount() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tamsell-bench-idle-" + randomID(8));
  fs::path saves = root / "Saves";
  fs::path fixture = fs::path(TAMSELL_SOURCE_DIR) / "testdata/stardew/Coop_123456789";
  auto farmFile = readFile(fixture / "Coop_123456789");
  auto info = readFile(fixture / "SaveGameInfo");
  if (!farmFile || !info) {
    std::fprintf(stderr, "bench_idle: fixture missing under %s\n", fixture.c_str());
    return 1;
  }
  std::vector<fs::path> files;
  for (int i = 0; i < kFarms; i++) {
    std::string name = fmt::format("Farm{:02}_{}", i, 100000000 + i);
    fs::create_directories(saves / name);
    for (auto [file, bytes] : {std::pair{saves / name / name, &*farmFile}, {saves / name / "SaveGameInfo", &*info}}) {
      if (!writeFile(file, *bytes)) return 1;
      files.push_back(file);
    }
  }
  fs::create_directories(root / "Worlds");
  fs::create_directories(root / "Valheim");

  engine::Config cfg;
  cfg.dir = root / "data";
  cfg.configVersion = 2;
  cfg.userName = "Bench";
  cfg.games = std::map<std::string, engine::GameConfig>{{"stardew", {true, saves.string(), false}},
                                                        {"terraria", {true, (root / "Worlds").string(), false}},
                                                        {"valheim", {true, (root / "Valheim").string(), false}}};
  engine::Group g = engine::newGroup("http://127.0.0.1:9", "token");
  for (const auto& f : fs::directory_iterator(saves)) {
    engine::SaveState s;
    s.autoUpload = true;
    s.baseVersion = 3;
    g.saves[f.path().filename().string()] = s;
  }
  cfg.groups.push_back(g);
  cfg.activeGroup = g.id;

  {
    // The real process check and adapters; no server: a pass never uses the network.
    engine::Engine e(cfg);
    {
      std::lock_guard lock(e.mu);
      auto c = e.connLocked(g.id);
      for (const auto& [id, s] : g.saves) {
        group::CloudSave cs;
        cs.id = id;
        cs.farmName = "Tamsell Acres";
        cs.latestVersion = 3;
        c->cloud[id] = cs;
      }
      c->cloudLoaded = true;
    }
    e.scanLocal(true);
    e.pass();  // settles the first scan's pending entries (no uploads are wired here)

    auto wall0 = std::chrono::steady_clock::now();
    double cpu0 = cpuSeconds();
    for (int i = 0; i < kPasses; i++) e.pass();
    double passMs = (cpuSeconds() - cpu0) * 1000 / kPasses;
    double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count() / kPasses;

    // Its two parts that touch the system: the process check and the rescan.
    std::vector<const games::Game*> enabled;
    {
      std::lock_guard lock(e.mu);
      enabled = e.enabledLocked();
    }
    cpu0 = cpuSeconds();
    for (int i = 0; i < kPasses; i++) games::listRunningGames(enabled);
    double processMs = (cpuSeconds() - cpu0) * 1000 / kPasses;
    cpu0 = cpuSeconds();
    for (int i = 0; i < kPasses; i++) e.scanLocal(false);
    double scanMs = (cpuSeconds() - cpu0) * 1000 / kPasses;

    cpu0 = cpuSeconds();
    for (int r = 0; r < kStatRounds; r++) {
      for (const auto& f : files) {
        struct stat st {};
        ::stat(f.c_str(), &st);
      }
    }
    double statMs = (cpuSeconds() - cpu0) * 1000 / kStatRounds;

    std::printf("bench_idle: %d farms, 3 games enabled, %d processes running, %d passes\n", kFarms, processCount(),
                kPasses);
    std::printf("  idle pass   %.3f ms CPU per pass (target %.1f ms), %.3f ms wall\n", passMs, kTargetMs, wallMs);
    std::printf("    of which  process check %.3f ms, rescan %.3f ms\n", processMs, scanMs);
    std::printf("  stat floor  %.3f ms CPU per round (%zu files)   ratio %.1f\n", statMs, files.size(),
                passMs / statMs);
  }
  fs::remove_all(root);
  return 0;
}
