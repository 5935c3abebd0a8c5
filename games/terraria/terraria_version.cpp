// The installed game's version (from Steam's files or the newest player file)
// and the worlds in the Steam Cloud folders.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/regex.h"
#include "games/registry.h"
#include "games/steam.h"
#include "games/terraria/terraria.h"

namespace tamsell::games {

// Has to stay outside the unnamed namespace, or it would name a different function, local to this
// file, and fail to link.
void clearListingCache();  // terraria.cpp

namespace {

constexpr auto kVersionCacheFor = std::chrono::seconds(60);
constexpr auto kCloudCacheFor = std::chrono::seconds(10);
constexpr size_t kChangelogBytes = 256;

// mu guards the map. An entry counts while it is younger than kVersionCacheFor; older ones are
// overwritten on the next request for their key.
struct VersionCache {
  struct Entry {
    std::chrono::steady_clock::time_point at;
    GameVersion value;
  };
  std::mutex mu;
  std::map<std::string, Entry> bySavesDir;  // one per saves folder (Terraria's, tModLoader's)
};
// On reaching this many entries the whole map is emptied, which costs only a recomputation.
constexpr size_t kVersionsKept = 16;
VersionCache& versionCache() {
  static VersionCache c;
  return c;
}

// at and value mean something only while filled is true, so clearing the cache just resets the
// flag.
struct CloudCache {
  std::mutex mu;
  bool filled = false;
  std::chrono::steady_clock::time_point at;
  std::vector<SteamCloudWorld> value;
};
CloudCache& cloudCache() {
  static CloudCache c;
  return c;
}

// Up to n bytes from the start of a file, in one read.
std::string readHead(const fs::path& path, size_t n) {
  auto opened = openPlain(path);
  if (!opened) return "";
  int fd = *opened;
  std::string buf(n, '\0');
  ssize_t got;
  // A read interrupted by a signal is tried again; any other failure ends up as an empty string,
  // which callers can't tell from an empty file.
  do {
    got = ::read(fd, buf.data(), n);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

}  // namespace

void clearTerrariaCaches() {
  clearListingCache();
  {
    // The inner block releases this lock before the cloud cache's is taken, so the two are never
    // held together.
    auto& c = versionCache();
    std::lock_guard lock(c.mu);
    c.bySavesDir.clear();
  }
  auto& c = cloudCache();
  std::lock_guard lock(c.mu);
  c.filled = false;
}

// Returns at least one part: an empty text gives {0}, and "1.4.x.12" gives {1, 4, 0, 12}.
std::vector<int> versionParts(std::string_view text) {
  std::vector<int> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part must be a number that fits an int; "4b" or an overflow counts as 0.
    if (ec != std::errc() || end != part.data() + part.size()) v = 0;
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

namespace {

// Compares two versions part by part, the shorter padded with zeros.
int compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

}  // namespace

std::pair<int, bool> terrariaSaveFor(std::string_view release) {
  const TerrariaRelease* best = nullptr;
  const TerrariaRelease* newest = nullptr;
  for (const auto& r : terrariaReleases()) {
    if (!newest || r.save > newest->save) newest = &r;
    if (compareVersions(r.name, release) <= 0 && (!best || r.save > best->save)) best = &r;
  }
  if (!best) return {0, false};
  // A release newer than the newest known one may write a format not in the table.
  if (best == newest) return {best->save, compareVersions(release, best->name) == 0};
  return {best->save, true};
}

std::vector<fs::path> steamLibraries() {
  std::vector<fs::path> libs;
  for (const auto& lib : steamLibraryFolders(Places::here())) libs.push_back(lib.dir);
  return libs;
}

std::string terrariaInstalledVersion() {
  static const Regex version = Regex::compile(R"(^\s*Version\s+(\d+(?:\.\d+)+))").value();
  for (const auto& lib : steamLibraries()) {
    std::string head = readHead(lib / "steamapps" / "common" / "Terraria" / "changelog.txt", kChangelogBytes);
    auto m = version.match(head);
    // m[0] is the whole match and m[1] the number, which needs at least two parts: "Version 1"
    // alone doesn't match.
    if (m.size() >= 2) return m[1];
  }
  return "";
}

GameVersion TerrariaGame::LocalVersion(const fs::path& savesDir) const {
  auto& cache = versionCache();
  // Held for the whole computation: concurrent callers wait for one result.
  std::lock_guard lock(cache.mu);
  // Read after the lock is taken, so a caller that had to wait compares against the entry just
  // stored.
  auto now = std::chrono::steady_clock::now();
  // The game's ID is part of the key, as the same folder can give different answers for Terraria
  // and tModLoader.
  const std::string key = meta_.ID + '\n' + savesDir.string();
  if (auto it = cache.bySavesDir.find(key); it != cache.bySavesDir.end() && now - it->second.at < kVersionCacheFor) {
    return it->second.value;
  }
  GameVersion v;
  // Terraria's changelog tells Terraria's release; tModLoader's worlds are
  // judged by its player files only.
  std::string name = modded_ ? "" : terrariaInstalledVersion();
  if (!name.empty()) {
    auto [save, exact] = terrariaSaveFor(name);
    v = GameVersion{name, save, exact};
  } else {
    fs::path players = CharacterDir(savesDir);
    for (const auto& file : CharacterFiles(players)) {
      // Only a strictly higher save replaces the result, so with no usable player file v keeps its
      // defaults.
      int save = terrariaPlayerVersion(players / file);
      if (save > v.Save) v = GameVersion{VersionName(save), save, false};
    }
  }
  if (cache.bySavesDir.size() >= kVersionsKept) cache.bySavesDir.clear();
  cache.bySavesDir[key] = VersionCache::Entry{now, v};
  return v;
}

std::vector<SteamCloudWorld> TerrariaGame::SteamCloudWorlds() const {
  if (modded_) return {};  // tModLoader's cloud worlds aren't looked for
  auto& cache = cloudCache();
  {
    // Unlike LocalVersion, the lock is dropped during the scan: callers arriving together may both
    // scan, and the last to finish is kept.
    std::lock_guard lock(cache.mu);
    if (cache.filled && std::chrono::steady_clock::now() - cache.at < kCloudCacheFor) return cache.value;
  }
  std::vector<SteamCloudWorld> out;
  std::error_code ec;
  fs::path userdata = steamRoot() / "userdata";
  std::vector<fs::path> users;
  // A missing userdata folder sets ec and leaves the list empty, with no exception.
  for (fs::directory_iterator it(userdata, ec), end; !ec && it != end; it.increment(ec)) users.push_back(it->path());
  // Directory order is unspecified; sorting keeps the result stable.
  std::sort(users.begin(), users.end());
  for (const auto& user : users) {
    fs::path remote = user / "105600" / "remote";
    for (const char* sub : {"worlds", "Worlds"}) {
      fs::path dir = remote / sub;
      if (!isDir(dir)) continue;
      if (auto worlds = List(dir)) {
        for (const auto& w : *worlds) {
          out.push_back(SteamCloudWorld{"terraria", w.ID, w.Name, w.UID, (dir / (w.LocalName + ".wld")).string(), false});
        }
      }
      // Stops at the first spelling that exists. On a file system that ignores case both name one
      // folder, which would be listed twice.
      break;
    }
  }
  std::lock_guard lock(cache.mu);
  cache.filled = true;
  cache.at = std::chrono::steady_clock::now();
  cache.value = out;
  return out;
}

}  // namespace tamsell::games
