#include "games/steam.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "games/vdf.h"

namespace tamsell::games {

namespace {

// More than anyone mounts; a longer list is cut here.
constexpr size_t kMaxLibraries = 64;
constexpr size_t kMaxPathBytes = 4096;

fs::path cleaned(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A small file read whole, refused (empty) above `cap` bytes or when not a
// plain file (a link, a FIFO: see openPlain).
std::optional<std::string> readSmall(const fs::path& path, size_t cap) {
  struct stat st {};
  auto opened = openPlain(path, &st);
  if (!opened) return std::nullopt;
  int fd = *opened;
  std::optional<std::string> out;
  if (static_cast<uint64_t>(st.st_size) <= cap) {
    std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == buf.size()) break;
    }
    if (got < buf.size()) {  // grown meanwhile: refused
      buf.resize(got);
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

// What a folder is, for telling two names of one folder apart: its device and
// inode, or its cleaned path when it can't be examined.
std::string identity(const fs::path& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0) return fmt::format("{}:{}", st.st_dev, st.st_ino);
  return "path:" + cleaned(real).string();
}

// A library path as a library list writes it, made a named path; empty when
// it isn't a whole, clean path on this system (a Windows drive, a relative path).
fs::path libraryPath(const std::string& written) {
  if (written.empty() || written.size() > kMaxPathBytes || written.front() != '/' ||
      written.find('\0') != std::string::npos) {
    return {};
  }
  fs::path p = cleaned(written);
  for (const auto& part : p) {
    if (part == "..") return {};
  }
  return p;
}

// Whether `path` lies inside `dir` (component by component).
bool inside(const fs::path& path, const fs::path& dir, fs::path* rest) {
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  fs::path r;
  for (; p != path.end(); ++p) r /= *p;
  *rest = r;
  return true;
}

}  // namespace

fs::path Places::real(const fs::path& named) const {
  if (root.empty() || root == "/") return named;
  return root / cleaned(named).relative_path();
}

Places Places::here() {
  Places p;
  p.home = homeDir();
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') p.configHome = x;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') p.dataHome = x;
  return p;
}

std::vector<SteamRoot> steamRoots(const Places& places) {
  std::vector<SteamRoot> out;
  if (places.home.empty()) return out;
  const fs::path& h = places.home;
  std::pair<fs::path, bool> candidates[] = {{h / ".local/share/Steam", false},
                                            {h / ".steam/steam", false},
                                            {h / kFlatpakSteamHome / ".local/share/Steam", true}};
  std::set<std::string> seen;
  for (const auto& [named, flatpak] : candidates) {
    fs::path real = places.real(named);
    if (!isDir(real) || !seen.insert(identity(real)).second) continue;
    out.push_back(SteamRoot{real, named, flatpak});
  }
  return out;
}

std::vector<SteamLibrary> steamLibraryFolders(const Places& places) {
  std::vector<SteamLibrary> out;
  std::set<std::string> seen;
  auto add = [&](SteamLibrary lib) {
    if (seen.insert(identity(lib.dir)).second) out.push_back(std::move(lib));
  };
  for (const auto& root : steamRoots(places)) {
    add(SteamLibrary{root.dir, root.named, root.flatpak, true});
    fs::path list = root.dir / "steamapps" / "libraryfolders.vdf";
    auto text = readSmall(list, kMaxVdfBytes);
    if (!text) continue;
    auto paths = libraryFolderPaths(*text);
    if (!paths) {
      logf("steam: {} isn't readable: {}", list.string(), paths.error().message);
      continue;
    }
    size_t taken = 0;
    for (const auto& written : *paths) {
      fs::path named = libraryPath(written);
      if (named.empty() || taken++ >= kMaxLibraries) continue;
      fs::path real = places.real(named);
      // Inside Flatpak's sandbox the home folder is Flatpak's own: a library
      // named under the home folder is first looked for there.
      fs::path rest;
      if (root.flatpak && inside(named, places.home, &rest)) {
        fs::path sandboxed = places.real(places.home / kFlatpakSteamHome / rest);
        if (isDir(sandboxed)) real = sandboxed;
      }
      add(SteamLibrary{real, named, root.flatpak, false});
    }
  }
  return out;
}

fs::path protonUserDir(const fs::path& library, int appID) {
  return library / "steamapps" / "compatdata" / std::to_string(appID) / "pfx" / "drive_c" / "users" / "steamuser";
}

}  // namespace tamsell::games
