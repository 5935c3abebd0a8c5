// tamsell: the application. On a desktop it lives in the tray with its two
// windows; without a display (or with TAMSELL_HEADLESS=1) it prints the
// address of its front end and serves it until interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/version.h"
#include "engine/config.h"
#include "engine/datalock.h"
#include "shell/app.h"
#include "shell/bridge/bridge.h"
#include "shell/platform/linux/desktop_linux.h"
#include "shell/service.h"

using namespace tamsell;

namespace {

constexpr const char* kHelp =
    "usage: tamsell [--help | --version]\n"
    "\n"
    "Keeps shared co-op game worlds (Stardew Valley, Terraria, Valheim) in sync between friends.\n"
    "On a desktop it lives in the tray, with a window for the worlds and settings. Without a\n"
    "display it runs headless and prints an address to open in a browser on this computer.\n"
    "\n"
    "options:\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "\n"
    "environment:\n"
    "  TAMSELL_HOME      the data folder (else $XDG_CONFIG_HOME/Tamsell, or ~/.config/Tamsell)\n"
    "  TAMSELL_HEADLESS  1: run without windows even on a desktop\n";

int runHeadless(shell::App& app, shell::Bridge& bridge) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started from here on too
  shell::HeadlessDesktop desktop([] { ::kill(::getpid(), SIGTERM); });
  app.setDesktop(&desktop);
  app.ServiceStartup();
  app.started();
  std::printf("open %s\n", bridge.startURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  logf("Tamsell stopping ({})", sig == SIGINT ? "interrupted" : "asked to quit");
  app.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tamsell %s\n", std::string(buildVersion()).c_str());
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::filesystem::path dir = engine::appDir();
  engine::migrateAppDir(dir);
  bool desktop = shell::linuxdesk::haveDisplay();
  // A second copy on a desktop hands over to the running one, which opens its
  // main window.
  if (desktop && shell::linuxdesk::handedOver(shell::instanceID())) return 0;
  if (desktop) shell::linuxdesk::prepareWebEngine();

  // One program at a time on a data folder; the lock file creates the folder,
  // so an older release's folder was moved into place first.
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

  shell::App app(std::move(cfg));
  shell::Service service(app);
  shell::Bridge bridge({.call = [&service](const std::string& m, const Json& a) { return service.call(m, a); },
                        .themeScript = [&app] { return shell::themeScript(app.GetTheme()); },
                        .map = [&app](const std::string& g, const std::string& s) {
                          return app.engine().MapPicture(g, s);
                        }});
  if (auto st = bridge.start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  app.setEmitter([&bridge](const std::string& event, const Json& payload) { bridge.emit(event, payload); });
  int status = desktop ? shell::linuxdesk::runDesktop(app, bridge, shell::instanceID()) : runHeadless(app, bridge);
  app.setEmitter(nullptr);
  bridge.stop();
  return status;
}
