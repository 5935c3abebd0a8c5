// The Tamsell application. For now it runs the engine headless on the user's
// data folder, logging to the data folder's log and to stderr, until
// interrupted.
#include <csignal>
#include <thread>

#include "base/log.h"
#include "engine/config.h"
#include "engine/engine.h"

int main() {
  using namespace tamsell;
  // SIGINT and SIGTERM are taken by sigwait below, in this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  engine::Config cfg = engine::loadConfig();
  initLog(cfg.dir / "tamsell.log", true);
  logf("Tamsell starting; data folder {}", cfg.dir.string());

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
