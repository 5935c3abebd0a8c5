// tamsell_tray_icons <folder>: writes the tray icon as the application draws
// it for a light panel and for a dark one (tamsell-tray-light.png,
// tamsell-tray-dark.png), for the icon theme `make install` and the package
// fill. A build step, not shipped.
#include <cstdio>

#include "base/files.h"
#include "shell/tray.h"

using namespace tamsell;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsell_tray_icons <folder>\n");
    return 2;
  }
  std::string plain = shell::trayIcon("trayTemplate@2x.png");
  if (plain.empty()) return 1;
  fs::path dir = argv[1];
  for (bool dark : {false, true}) {
    fs::path file = dir / (dark ? "tamsell-tray-dark.png" : "tamsell-tray-light.png");
    if (auto st = writeFile(file, shell::badgedIcon(shell::trayIdle, plain, dark)); !st) {
      std::fprintf(stderr, "%s\n", st.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
