/*
 * Takes a steady copy of a world's files, describes them in a manifest, puts files back into the
 * save folder and keeps local backups. What passes between these steps is a map from archive names
 * to files, so the archive's names are independent of the paths on this computer; the list of
 * targets joins the two again when writing. New content is first written under a temporary name in
 * its final folder and then renamed, so a failed write leaves the old file in place. Failures come
 * back as a Status or Result, and the functions share no state.
 */
#include "engine/local/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "engine/local/world.h"
#include "engine/local/zipwrite.h"

namespace tamsell::local {

// ---- snapshot -----------------------------------------------------------------

Result<games::Files> snapshot(const games::Files& files, const fs::path& work, std::string* hash) {
  // The total decides, not each file: a world is held wholly in memory or wholly as copies on
  // disk.
  bool inMemory = games::totalSize(files) <= kMemoryLimit;
  Sha256 h;  // the world hash, taken in the same pass (entries come in name order)
  games::Files out;
  std::vector<char> buf(1 << 20);
  for (const auto& [name, file] : files) {
    auto reader = file->Open();
    if (!reader) return fail(reader.error());
    int64_t size = file->Size();
    // The size goes into the hash before the content, so it has to be the size the file reported
    // on opening. A file "a" of 5 bytes feeds "a", a zero byte, "5", a zero byte and then its
    // content, the same order hashFiles documents.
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
      // O_EXCL refuses a name that already exists, so a snapshot can't overwrite another one in
      // the same folder.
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
    // Closing can report a write error that came late, so it counts as a failure, unless an
    // earlier error is already held.
    if (fd >= 0 && ::close(fd) != 0 && st) st = fail(ioError("close", copy, errno));
    if (!st) return fail(st.error());
    // The game may still have been writing; a copy of another size would hash wrongly.
    if (hash && n != size) return failf("{} changed while it was being read", name);
    // Disk entries point at the copies in work, so that folder must outlive the returned files.
    // Nothing here removes the copies, not even when a later file fails.
    out[name] = inMemory ? games::File::inMemory(std::move(mem)) : games::diskFile(copy, n);
  }
  if (hash) *hash = h.hexDigest();
  return out;
}

// ---- manifest -------------------------------------------------------------------

Json manifestJson(const games::Manifest& m) {
  return Json{{"v", m.V}, {"game", m.Game}, {"id", m.ID}, {"name", m.Name}, {"files", m.Files}, {"localName", m.LocalName}};
}

// Absent fields keep the manifest's defaults, and a null "files" reads as an empty list. A field
// of the wrong type makes get throw, which becomes the same error as broken JSON.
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
  // Taken from the input rather than from out, so the manifest doesn't list itself.
  for (const auto& [n, f] : files) m.Files.push_back(n);  // map order: ascending byte-wise
  out[kManifestName] = games::File::inMemory(dumpJson(manifestJson(m)));
  return out;
}

// Accepts only relative names with forward slashes. "mods/a.dat" passes; "mods/../a.dat" fails on
// its second part and "mods/" on the empty part after the slash. The manifest's own name is
// refused because it is no world file.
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

namespace {

// Puts the entry's content at tmp: a hard link when it already is a file on
// this file system, else a copy.
Status placeContent(games::File& file, const fs::path& tmp) {
  ::unlink(tmp.c_str());
  // link fails when the source is on another file system, and the copy below takes over. The size
  // check catches a source that no longer has the length its entry states.
  if (!file.path().empty() && ::link(file.path().c_str(), tmp.c_str()) == 0) {
    struct stat st {};
    if (::stat(tmp.c_str(), &st) == 0 && st.st_size == file.Size()) return ok();
    ::unlink(tmp.c_str());
  }
  return copyTo(tmp, file);
}

}  // namespace

Status writeWorld(const std::vector<games::WorldFile>& targets, const games::Files& files) {
  // Unknown names are refused before the first target is touched, so such an archive changes
  // nothing in the save folder.
  for (const auto& [name, f] : files) {
    bool known = std::any_of(targets.begin(), targets.end(), [&](const games::WorldFile& w) { return w.ZipName == name; });
    if (!known) return failf("Tamsell doesn't know where {} goes in this world", name);
  }
  for (const auto& wf : targets) {
    auto it = files.find(wf.ZipName);
    if (it == files.end()) return failf("downloaded world has no {}", wf.ZipName);
    std::error_code ec;
    fs::create_directories(wf.Path.parent_path(), ec);
    if (ec) return failf("couldn't create {}: {}", wf.Path.parent_path().string(), ec.message());
    std::string tmpName = ".";
    tmpName += wf.Path.filename().string();
    tmpName += ".sync-tmp";
    // The temporary file is in the target's own folder because rename can't cross file systems.
    fs::path tmp = wf.Path.parent_path() / tmpName;
    if (auto st = placeContent(*it->second, tmp); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    if (::rename(tmp.c_str(), wf.Path.c_str()) != 0) {
      // errno is saved first, since unlink may overwrite it.
      int err = errno;
      ::unlink(tmp.c_str());
      return fail(ioError("rename", tmp, err));
    }
  }
  return ok();
}

// ---- backups ------------------------------------------------------------------------

fs::path backupDir(const fs::path& dataDir, const std::string& saveID) { return dataDir / "backups" / saveID; }

// A world whose files are missing gives an empty optional, not an error: there is nothing to back
// up. Otherwise the result is the new archive's path.
Result<std::optional<fs::path>> backupLocal(const games::Game& game, const fs::path& savesDir,
                                            const games::LocalWorld& world, const fs::path& dataDir,
                                            const std::string& saveID) {
  auto files = readWorld(game, savesDir, world);
  if (!files) {
    if (files.error().is(Fixed::NotExist)) return std::optional<fs::path>();
    return fail(files.error());
  }
  fs::path dir = backupDir(dataDir, saveID);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("couldn't create {}: {}", dir.string(), ec.message());
  // Two backups within one second must not replace each other: the later ones
  // get "_02", "_03", ... (sorting after the first and before the next second).
  std::string stamp = formatLocalPattern(Clock::now(), "%Y-%m-%d_%H-%M-%S");
  fs::path out = dir / (stamp + ".zip");
  // With "S.zip" and "S_02.zip" present, n goes to 3 and the name becomes "S_03.zip". The last
  // number tried is 99.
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
  if (::rename(part.c_str(), out.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return fail(ioError("rename", part, err));
  }
  std::vector<std::string> zips;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // A leftover ".zip.part" doesn't end in ".zip", so it neither counts nor pushes out a finished
    // backup.
    if (n.ends_with(".zip")) zips.push_back(n);
  }
  std::sort(zips.begin(), zips.end());
  // The names sort by time, so the front holds the oldest. Of 12 archives, indexes 0 and 1 go;
  // adding 10 on the left avoids the unsigned wrap that size() - 10 would give for a short list.
  for (size_t i = 0; i + 10 < zips.size(); i++) fs::remove(dir / zips[i], ec);
  return std::optional<fs::path>(out);
}

}  // namespace tamsell::local
