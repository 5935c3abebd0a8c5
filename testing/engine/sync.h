// What the tests that share worlds between computers have in common: the
// fixture (the real group server, a kit of computers) and small helpers.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "local/work.h"
#include "local/world.h"
#include "testing/engine/kit.h"
#include "testing/games/valheim/encoder.h"

namespace tamsell::engine::synctest {

using namespace std::chrono_literals;
using testkit::Bytes;
using testkit::Computer;
using testkit::Farm;
using testkit::Proxy;

inline std::string text(const Status& s) { return s ? "ok" : s.error().display(); }

inline Bytes bytesOf(const games::Files& files) {
  Bytes out;
  for (const auto& [name, f] : files) out[name] = std::string(f->Bytes().value());
  return out;
}

// The same farm with other content (as read from some computer's disk).
inline Farm withBytes(const Farm& f, const Bytes& b) {
  Farm out = f;
  out.main = b.at(f.id);
  out.info = b.at("SaveGameInfo");
  return out;
}

// What a computer whose user plays `farmer` should hold of a farm.
inline Farm hostedBy(const Farm& f, const std::string& farmer) {
  auto swapped = testkit::KitStardew().MakeHost(f.files(), farmer);
  EXPECT_TRUE(swapped) << swapped.error().message;
  return swapped ? withBytes(f, bytesOf(*swapped)) : f;
}

inline std::string hashOf(const Farm& f) { return local::hashFiles(f.files()).value(); }

// The world files of a folder, leaving out the staged and kept files of interrupted writes.
inline Bytes worldFiles(const Bytes& folder) {
  Bytes out;
  for (const auto& [name, b] : folder) {
    if (!name.ends_with(".sync-tmp") && !name.ends_with(".sync-old")) out[name] = b;
  }
  return out;
}

// The newest backup of a save.
inline std::optional<fs::path> newestBackup(const fs::path& dir) {
  std::vector<fs::path> zips;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".zip") zips.push_back(e.path());
  }
  if (zips.empty()) return std::nullopt;
  std::sort(zips.begin(), zips.end());
  return zips.back();
}

inline size_t workFolders(const fs::path& data) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(local::tmpRoot(data), ec)) {
    n += e.path().filename().string().starts_with("work-");
  }
  return n;
}

inline std::string terrariaID(Computer& c, const std::string& localName) { return c.idOf("terraria", localName); }

// A world's bookkeeping in a computer's group as its config.json on disk holds it.
inline std::optional<SaveState> savedState(const Computer& c, const std::string& id) {
  Config disk = loadConfigFrom(c.data, false);
  const Group* g = disk.findGroup(c.group);
  if (!g) return std::nullopt;
  auto it = g->saves.find(id);
  if (it == g->saves.end()) return std::nullopt;
  return it->second;
}

// A Valheim world of a fresh name and UID, its generation n written on c and
// uploaded; its save ID, empty when that failed.
inline std::string shareValheim(Computer& c, vtest::WorldSpec& world, int64_t n) {
  world.name = "Mid" + randomID(6);
  randomBytes(&world.uid, sizeof world.uid);
  vtest::writeGeneration(c.valheimDir / "worlds_local" / world.name, world, n);
  c.rescan();
  std::string id = c.idOf("valheim", world.name);
  if (id.empty() || !c.e().Upload(c.group, id, false, false)) return "";
  return id;
}

// Runs `child` in a forked process that writes a byte to the descriptor it
// is given once it reaches the step to stop at; the parent then waits `delay`
// and kills it (SIGKILL). Returns whether the child reached the step.
inline bool killAtStep(const std::function<int(int fd)>& child, std::chrono::microseconds delay = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(child(fds[1]));
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  bool reached = ::poll(&p, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1;
  if (reached) std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return reached;
}

// In a forked child: an engine of its own on a data folder, with these games
// and none of them running.
inline std::unique_ptr<Engine> childEngine(const fs::path& data, const games::Registry& reg) {
  EngineOptions o;
  o.registry = &reg;
  o.listRunning = [](const std::vector<const games::Game*>&) { return std::map<std::string, bool>{}; };
  auto e = std::make_unique<Engine>(loadConfigFrom(data, false), o);
  e->scanLocal(false);
  return e;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testkit::server();
    ASSERT_TRUE(s) << "no group server: " << s.error().message;
  }

  // The user of c shares a farm they host.
  static void share(Computer& c, const Farm& f) {
    c.write(f);
    c.rescan();
    ASSERT_EQ(text(c.e().Upload(c.group, f.id, false, false)), "ok");
  }
  // The user of c picks a farmer and downloads the farm.
  static void take(Computer& c, const Farm& f, const std::string& farmer) {
    c.refresh();
    ASSERT_EQ(text(c.e().SetCharacter(c.group, f.id, farmer)), "ok");
    ASSERT_EQ(text(c.e().Download(c.group, f.id, false)), "ok");
  }
  // One pass that notices changes, then one after the settle time.
  static void settle(Computer& c, std::chrono::seconds s = 5s) {
    c.e().pass();
    c.advance(s);
    c.e().pass();
  }

  testkit::Kit kit;
};

}  // namespace tamsell::engine::synctest
