#include "shell/loginitem.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "engine/config.h"

namespace tamsell::shell {

namespace {

// One argument of an Exec line: quoted, with the characters that are special
// inside quotes escaped, then written as a desktop-file string (backslashes
// doubled) with "%" doubled so it isn't a field code.
std::string execArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

fs::path loginItemPath() {
  fs::path base = userConfigDir();
  if (base.empty()) base = ".config";
  return base / "autostart" / "tamsell.desktop";
}

Result<std::string> loginItemText(const fs::path& exe, const std::string& homeOverride) {
  std::string path = exe.string();
  if (path.find_first_of("\n\r") != std::string::npos || homeOverride.find_first_of("\n\r") != std::string::npos) {
    return fail("the path of Tamsell or of its data folder has a line break, which a login item can't carry");
  }
  std::string exec = execArg(path);
  if (!homeOverride.empty()) exec = "env " + execArg("TAMSELL_HOME=" + homeOverride) + " " + exec;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tamsell\n"
         "Comment=Keeps a shared Stardew Valley co-op farm in sync between friends.\n"
         "Exec=" + exec + "\n"
         "Icon=tamsell\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("cannot find executable path");
  return exe;
}

Status setLoginItem(bool on) {
  fs::path file = loginItemPath();
  if (!on) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(ioError("remove", file, errno));
    return ok();
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  auto text = loginItemText(*exe, engine::homeOverride());
  if (!text) return fail(text.error());
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ioError("create", file.parent_path(), ec.value()));
  if (auto st = writeAtomic(file, *text); !st) return st;
  fs::permissions(file, fs::perms(0644), ec);
  return ok();
}

}  // namespace tamsell::shell
