#include "local/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "records/records.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "local/placement.h"
#include "local/world.h"
#include "local/zipwrite.h"

namespace tamsell::local {

// ---- snapshot -----------------------------------------------------------------

namespace {

// What tells a file that was rewritten (in place or replaced) from an untouched one.
struct Stamp {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0, ctime = 0;  // nanoseconds
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

Error stillWriting(const std::string& name) {
  Error e(fmt::format("{} changed while Tamsell was reading it; it will be read again once the game has finished "
                      "saving",
                      name));
  e.fixed = Fixed::StillWriting;
  return e;
}

}  // namespace

Result<games::Files> snapshot(const games::Files& files, const fs::path& work, std::string* hash) {
  bool inMemory = games::totalSize(files) <= kMemoryLimit;
  // Every file is stamped before the first is read and again after the last:
  // a file rewritten meanwhile (even to the same size) would make a copy that
  // matches no save the game wrote, or a pair from two different saves.
  std::map<std::string, Stamp> before;
  for (const auto& [name, file] : files) before[name] = stampOf(file->path());
  Sha256 h;  // the world hash, taken in the same pass (entries come in name order)
  games::Files out;
  std::vector<char> buf(1 << 20);
  for (const auto& [name, file] : files) {
    auto reader = file->Open();
    if (!reader) return fail(reader.error());
    int64_t size = file->Size();
    if (hash) {
      h.update(name);
      h.update("\0", 1);
      h.update(std::to_string(size));
      h.update("\0", 1);
    }
    std::string mem;
    fs::path copy;
    int fd = -1;
    if (!inMemory) {
      copy = work / ("snap-" + randomID(12));
      fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(ioError("create", copy, errno));
    }
    int64_t n = 0;
    Status st = ok();
    for (;;) {
      auto got = (*reader)->read(buf.data(), buf.size());
      if (!got) {
        st = fail(got.error());
        break;
      }
      if (*got == 0) break;
      if (hash) h.update(buf.data(), *got);
      if (inMemory) {
        mem.append(buf.data(), *got);
      } else {
        st = writeAllFd(fd, buf.data(), *got, copy);
        if (!st) break;
      }
      n += static_cast<int64_t>(*got);
    }
    if (fd >= 0 && ::close(fd) != 0 && st) st = fail(ioError("close", copy, errno));
    if (!st) return fail(st.error());
    // The game may still have been writing; a copy of another size would hash wrongly.
    if (hash && n != size) return fail(stillWriting(name));
    out[name] = inMemory ? games::File::inMemory(std::move(mem)) : games::File::owned(copy, n);
  }
  for (const auto& [name, file] : files) {
    if (before[name].ok && stampOf(file->path()) != before[name]) return fail(stillWriting(name));
  }
  if (hash) *hash = h.hexDigest();
  return out;
}

// ---- manifest -------------------------------------------------------------------

Json manifestJson(const games::Manifest& m) {
  return Json{{"v", m.V}, {"game", m.Game}, {"id", m.ID}, {"name", m.Name}, {"files", m.Files}, {"localName", m.LocalName}};
}

Result<games::Manifest> manifestFromJson(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return fail("the downloaded world's manifest is unreadable");
  games::Manifest m;
  try {
    if (j->contains("v")) m.V = j->at("v").get<int>();
    if (j->contains("game")) m.Game = j->at("game").get<std::string>();
    if (j->contains("id")) m.ID = j->at("id").get<std::string>();
    if (j->contains("name")) m.Name = j->at("name").get<std::string>();
    if (j->contains("files") && !j->at("files").is_null()) m.Files = j->at("files").get<std::vector<std::string>>();
    if (j->contains("localName")) m.LocalName = j->at("localName").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return fail("the downloaded world's manifest is unreadable");
  }
  return m;
}

games::Files withManifest(const games::Files& files, const std::string& game, const std::string& saveID,
                          const std::string& name, const std::string& localName) {
  games::Files out = files;
  games::Manifest m;
  m.Game = game;
  m.ID = saveID;
  m.Name = name;
  m.LocalName = localName;
  for (const auto& [n, f] : files) m.Files.push_back(n);  // map order: ascending byte-wise
  out[kManifestName] = games::File::inMemory(dumpJson(manifestJson(m)));
  return out;
}

bool safeZipName(std::string_view name) {
  if (name.empty() || name == kManifestName) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // Clean form: no empty, "." or ".." elements, no trailing slash.
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// ---- writing into the save folder -------------------------------------------------

Status writeWorld(const std::vector<games::WorldFile>& targets, const games::Files& files) {
  Placement p;
  if (auto st = stageWorld({}, targets, files, p); !st) return st;
  if (auto st = placeStaged({}, p); !st) return st;
  finishPlacement({}, p);
  return ok();
}

// ---- backups ------------------------------------------------------------------------

fs::path backupDir(const fs::path& dataDir, const std::string& saveID) { return dataDir / "backups" / saveID; }

void removeUnfinishedBackups(const fs::path& dataDir) {
  std::error_code ec;
  for (const auto& save : fs::directory_iterator(dataDir / "backups", ec)) {
    std::error_code inner;
    if (!save.is_directory(inner)) continue;
    for (const auto& e : fs::directory_iterator(save.path(), inner)) {
      if (e.path().filename().string().ends_with(".zip.part")) ::unlink(e.path().c_str());
    }
  }
}

Result<std::optional<fs::path>> backupLocal(const games::Game& game, const fs::path& savesDir,
                                            const games::LocalWorld& world, const fs::path& dataDir,
                                            const std::string& saveID) {
  auto files = readWorld(game, savesDir, world);
  if (!files) {
    if (files.error().is(Fixed::NotExist)) return std::optional<fs::path>();
    return fail(files.error());
  }
  if (game.Meta().ID != games::kDefaultGame) {
    *files = withManifest(*files, game.Meta().ID, saveID, world.Name, world.LocalName);
  }
  fs::path dir = backupDir(dataDir, saveID);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("couldn't create {}: {}", dir.string(), ec.message());
  // The user's saves: for this user's eyes only.
  ::chmod(dir.parent_path().c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  // Two backups within one second must not replace each other: the later ones
  // get "_02", "_03", ... (sorting after the first and before the next second).
  std::string stamp = formatLocalPattern(Clock::now(), "%Y-%m-%d_%H-%M-%S");
  fs::path out = dir / (stamp + ".zip");
  for (int n = 2; pathExists(out) && n < 100; n++) out = dir / fmt::format("{}_{:02}.zip", stamp, n);
  if (pathExists(out)) return failf("couldn't name a new backup in {}", dir.string());
  // Written under another name first, so a crash never leaves a cut archive
  // that counts as one of the ten kept.
  fs::path part = out;
  part += ".part";
  if (auto st = writeZip(part, *files); !st) {
    ::unlink(part.c_str());
    return fail(st.error());
  }
  ::chmod(part.c_str(), 0600);
  if (::rename(part.c_str(), out.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return fail(ioError("rename", part, err));
  }
  std::vector<std::string> zips;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".zip")) zips.push_back(n);
  }
  std::sort(zips.begin(), zips.end());
  for (size_t i = 0; i + 10 < zips.size(); i++) fs::remove(dir / zips[i], ec);
  return std::optional<fs::path>(out);
}

}  // namespace tamsell::local
