/*
 * Writes or removes the autostart entry that runs this program at login, and tells how the running
 * copy was installed so the right update advice can be given. To switch on, setLoginItem resolves
 * the executable, has loginItemText fill the embedded entry's placeholder with a quoted command,
 * and writes the result under a name taken from the instance ID. inBuildFolder and
 * installedByPackage each examine an executable's path; their answers match the two flags of
 * updateAdvice. Nothing is kept in memory between calls: the files on disk are the only state.
 */
#include "shell/loginitem.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "engine/config.h"
#include "shell/assets.h"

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
  // The second pass runs over the result of the first, so a "$" ends up behind two backslashes:
  // a$b is first "a\$b", then "a\\$b".
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Status removeIfThere(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(ioError("remove", file, errno));
  return ok();
}

}  // namespace

std::string instanceID() { return engine::homeOverride().empty() ? "com.tamsell.app" : "com.tamsell.app.qa"; }

fs::path loginItemPath() {
  fs::path base = userConfigDir();
  if (base.empty()) base = ".config";
  return base / "autostart" / (instanceID() + ".desktop");
}

Result<std::string> loginItemText(const fs::path& exe, const std::string& homeOverride) {
  std::string path = exe.string();
  // Desktop files are read line by line: a line break would end Exec early and turn the rest of
  // the path into a line of its own.
  if (path.find_first_of("\n\r") != std::string::npos || homeOverride.find_first_of("\n\r") != std::string::npos) {
    return fail("the path of Tamsell or of its data folder has a line break, which a login item can't carry");
  }
  std::string exec = execArg(path);
  // The whole assignment is one quoted argument, so a folder with spaces stays in one piece: env
  // "TAMSELL_HOME=/my data" "/usr/bin/tamsell".
  if (!homeOverride.empty()) exec = "env " + execArg("TAMSELL_HOME=" + homeOverride) + " " + exec;
  auto entry = entryAsset("com.tamsell.app.desktop.in");
  if (!entry) return fail("this build carries no desktop entry");
  std::string text(*entry);
  size_t at = text.find("@EXEC@");
  if (at == std::string::npos) return fail("the desktop entry has no Exec line");
  // 6 is the length of "@EXEC@"; only the first occurrence is replaced.
  text.replace(at, 6, exec);
  // Without the line break the added key would run on from the template's last line. It joins
  // whichever group the template ends with.
  if (!text.ends_with("\n")) text += "\n";
  return text + "X-GNOME-Autostart-enabled=true\n";
}

Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("cannot find executable path");
  return exe;
}

Status setLoginItem(bool on) {
  fs::path file = loginItemPath();
  // Older releases named the entry after the program, for every copy.
  fs::path older = file.parent_path() / "tamsell.desktop";
  if (!on) {
    if (auto st = removeIfThere(older); !st) return st;
    return removeIfThere(file);
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  auto text = loginItemText(*exe, engine::homeOverride());
  if (!text) return fail(text.error());
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ioError("create", file.parent_path(), ec.value()));
  // The older entry goes only once the new one is written, so a failed write leaves it in place.
  if (auto st = writeAtomic(file, *text); !st) return st;
  fs::permissions(file, fs::perms(0644), ec);
  return removeIfThere(older);
}

bool inBuildFolder(const fs::path& exe) {
  std::error_code ec;
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
    // The root is its own parent, so without this the loop would never end for an absolute path; a
    // relative one ends when its parent is empty.
    if (dir == dir.root_path()) break;
  }
  return false;
}

bool installedByPackage(const fs::path& exe, const fs::path& infoDir) {
  // The list holds one path a line, a few dozen of them.
  fs::path file = infoDir / "tamsell.list";
  std::error_code ec;
  if (auto size = fs::file_size(file, ec); ec || size > (1u << 20)) return false;
  auto list = readFile(file);
  if (!list) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // Whole lines are compared, so a longer path that starts the same doesn't match. For a last
    // line without a line break, end is npos and substr takes all that is left.
    if (rest.substr(0, end) == exe.string()) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::string updateAdvice(bool builtInPlace, bool fromPackage) {
  if (builtInPlace) return "This copy was built from source; update it with git pull and make run.";
  if (fromPackage) return "This copy was installed from a package; update it by installing a newer Tamsell package.";
  return "This copy was installed from source; update it with git pull and make install.";
}

}  // namespace tamsell::shell
