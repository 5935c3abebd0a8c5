// The Tamsell application. For now it runs the engine headless on the user's
// data folder, logging to the data folder's log and to stderr, until
// interrupted.
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "engine/config.h"
#include "engine/datalock.h"
#include "engine/engine.h"

int main() {
  using namespace tamsell;
  // SIGINT and SIGTERM are taken by sigwait below, in this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // One program at a time on a data folder; the lock file creates the folder,
  // so an older release's folder is moved into place first.
  std::filesystem::path dir = engine::appDir();
  engine::migrateAppDir(dir);
  auto dataLock = engine::lockDataFolder(dir);
  if (!dataLock) {
    std::fprintf(stderr, "%s\n", dataLock.error().message.c_str());
    return 1;
  }

  engine::Config cfg = engine::loadConfig();
  initLog(cfg.dir / "tamsell.log", true);
  logf("Tamsell starting; data folder {}", cfg.dir.string());
  if (!cfg.readOnly.empty()) {
    std::fprintf(stderr, "%s\n", cfg.readOnly.c_str());
    logf("config: {}", cfg.readOnly);
  }

  engine::Engine eng(std::move(cfg));
  std::jthread loop([&](std::stop_token st) { eng.run(st); });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logf("Tamsell stopping ({})", sig == SIGINT ? "interrupted" : "terminated");
  loop.request_stop();
  loop.join();
  eng.stopConns();
  return 0;
}
