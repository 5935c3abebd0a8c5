/*
 * Moves a world's files into place in steps that can be resumed, with a Placement value as the
 * shared state and a JSON copy of it on disk. stageWorld fills the file and folder lists, and
 * placeStaged must get that same value, since it renames exactly what was staged. finishPlacement
 * comes last, after the caller has recorded the result, because the journal is what lets a restart
 * find the placement again. recoverPlacements rebuilds the value from the journal and picks its
 * action by the phase, then by comparing the hash of the files on disk with the recorded one.
 */
#include "local/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "local/world.h"

namespace tamsell::local {

namespace {

fs::path journalDir(const fs::path& dataDir) { return dataDir / "placing"; }

// One save ID maps to one path, so writing a later phase or a new placement of the same save
// replaces its earlier journal.
fs::path journalPath(const fs::path& dataDir, const std::string& save) {
  // Named by a digest: the save ID comes from outside and never becomes a path.
  return journalDir(dataDir) / (sha256Hex(save).substr(0, 24) + ".json");
}

// The result stays in the target's own folder, because rename and link can't cross file systems. A
// target "Farm/Farm" with ".sync-tmp" gives "Farm/.Farm.sync-tmp".
fs::path beside(const fs::path& target, std::string_view suffix) {
  std::string name = ".";
  name += target.filename().string();
  name += suffix;
  return target.parent_path() / name;
}

// The mode a new file gets: 0666 under the process's umask.
mode_t newFileMode() {
  // umask() can only report the mask by setting a new one, which other threads would see for a
  // moment; reading it from /proc changes nothing.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // The digits are octal: "0027" gives 0666 & ~027 = 0640.
        return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 0644;
}

// The keys must stay in step with those placedFrom and journalFrom read, or recovery loses the
// field.
Json journalJson(const Placement& p) {
  Json files = Json::array();
  for (const auto& f : p.files) {
    files.push_back(Json{{"entry", f.entry},
                         {"target", f.target.string()},
                         {"staged", f.staged.string()},
                         {"old", f.old.string()},
                         {"existed", f.existed}});
  }
  Json dirs = Json::array();
  for (const auto& d : p.madeDirs) dirs.push_back(d.string());
  return Json{{"phase", p.phase}, {"group", p.group},   {"save", p.save},           {"game", p.game},
              {"version", p.version}, {"hash", p.hash}, {"farmer", p.farmer},       {"localName", p.localName},
              {"files", files},   {"dirs", dirs}};
}

// A value that isn't a string leaves the path empty, which journalFrom then treats as missing.
void pathOf(const Json& v, fs::path& out) {
  if (v.is_string()) out = v.get<std::string>();
}

PlacedFile placedFrom(const Json& j) {
  PlacedFile f;
  readFields(j, f, field("entry", &PlacedFile::entry), field("target", &PlacedFile::target, pathOf),
             field("staged", &PlacedFile::staged, pathOf), field("old", &PlacedFile::old, pathOf),
             field("existed", &PlacedFile::existed));
  return f;
}

fs::path pathFrom(const Json& v) { return v.is_string() ? fs::path(v.get<std::string>()) : fs::path(); }

std::optional<Placement> journalFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  using P = Placement;
  Placement p;
  readFields(j, p, field("phase", &P::phase), field("group", &P::group), field("save", &P::save),
             field("game", &P::game), field("version", &P::version), field("hash", &P::hash),
             field("farmer", &P::farmer), field("localName", &P::localName),
             field("files", &P::files, listOf<PlacedFile, placedFrom>),
             field("dirs", &P::madeDirs, listOf<fs::path, pathFrom>));
  // Recovery hashes, renames onto and may unlink the target, so one entry without it makes the
  // whole journal unusable.
  for (const auto& f : p.files) {
    if (f.target.empty()) return std::nullopt;
  }
  // An empty folder entry is merely dropped: the cost is a folder left behind, not a wrong file
  // touched.
  std::erase_if(p.madeDirs, [](const fs::path& d) { return d.empty(); });
  return p;
}

// An empty dataDir counts as success, so staging and placing run the same way without a journal.
Status writeJournal(const fs::path& dataDir, const Placement& p) {
  if (dataDir.empty()) return ok();
  fs::path dir = journalDir(dataDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ioError("create", dir, ec.value()));
  return writeAtomic(journalPath(dataDir, p.save), dumpJson(journalJson(p), 2));
}

// The file is found through p.save, so the save ID must not change between staging and finishing.
void removeJournal(const fs::path& dataDir, const Placement& p) {
  if (dataDir.empty()) return;
  ::unlink(journalPath(dataDir, p.save).c_str());
}

// Removes the folders made for the placement, innermost first, as long as
// they are empty.
void removeMadeDirs(const Placement& p) {
  // rmdir itself refuses a folder with something in it, so files put there by others keep their
  // folder without a check here.
  for (auto it = p.madeDirs.rbegin(); it != p.madeDirs.rend(); ++it) ::rmdir(it->c_str());
}

// The folders create_directories would make for dir, outermost first.
std::vector<fs::path> missingDirs(const fs::path& dir) {
  std::vector<fs::path> out;
  // Climbs from dir to the first folder that exists, inserting at the front. If only /s exists,
  // /s/New/a gives /s/New, then /s/New/a.
  for (fs::path d = dir; !d.empty() && !pathExists(d); d = d.parent_path()) {
    out.insert(out.begin(), d);
    // A root is its own parent, so without this the loop could go on forever.
    if (d == d.parent_path()) break;
  }
  return out;
}

Status syncFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ioError("open", path, errno));
  Status st = ok();
  if (::fsync(fd) != 0) st = fail(ioError("write", path, errno));
  ::close(fd);
  return st;
}

// Puts the entry's content at staged: a hard link when it already is a file on
// this file system, else a copy; then the mode, and the bytes on disk.
Status stageFile(games::File& file, const PlacedFile& f, mode_t mode) {
  ::unlink(f.staged.c_str());
  // The unlink above matters here: link fails when the name is already taken, for instance by a
  // leftover from an earlier run.
  bool linked = false;
  if (!file.path().empty() && ::link(file.path().c_str(), f.staged.c_str()) == 0) {
    struct stat st {};
    // A source whose size no longer matches what the File says is not linked; copyTo gets to deal
    // with it.
    linked = ::stat(f.staged.c_str(), &st) == 0 && st.st_size == file.Size();
    if (!linked) ::unlink(f.staged.c_str());
  }
  if (!linked) {
    if (auto st = copyTo(f.staged, file); !st) return st;
  }
  // The mode belongs to the inode, so after a hard link the source's own name shows the new mode
  // too.
  if (::chmod(f.staged.c_str(), mode) != 0) return fail(ioError("write", f.staged, errno));
  // The bytes must reach the disk before the rename in placeStaged, or a power cut could leave the
  // target's name on incomplete content.
  return syncFile(f.staged);
}

// Files go before folders, since rmdir fails while a staged file is still inside. Targets are not
// touched.
void unstage(const Placement& p) {
  for (const auto& f : p.files) ::unlink(f.staged.c_str());
  removeMadeDirs(p);
}

// Puts back the files replaced so far (the first `placed` of the list).
void putBack(const Placement& p, size_t placed) {
  for (size_t i = 0; i < placed && i < p.files.size(); i++) {
    const PlacedFile& f = p.files[i];
    if (f.existed) {
      if (!f.old.empty()) ::rename(f.old.c_str(), f.target.c_str());
    } else {
      ::unlink(f.target.c_str());
    }
  }
  // This covers the whole list, not just the first `placed`: files not yet renamed still have a
  // staged copy and perhaps a kept link. Renaming between two links of one inode does nothing and
  // leaves both names, so the unlink of old is needed even after a put-back.
  for (const auto& f : p.files) {
    ::unlink(f.staged.c_str());
    if (!f.old.empty()) ::unlink(f.old.c_str());
  }
  removeMadeDirs(p);
}

// A missing target is an error rather than a smaller set, and recoverPlacements takes that as "not
// the new world".
Result<std::string> hashTargets(const Placement& p) {
  games::Files set;
  for (const auto& f : p.files) {
    struct stat st {};
    if (::stat(f.target.c_str(), &st) != 0) return fail(ioError("read", f.target, errno));
    set[f.entry] = games::diskFile(f.target, st.st_size);
  }
  return hashFiles(set);
}

}  // namespace

Status stageWorld(const fs::path& dataDir, const std::vector<games::WorldFile>& targets, const games::Files& files,
                  Placement& p) {
  // Together with the count check below, this makes the names in targets and files the same set,
  // which the files.at call further down relies on.
  for (const auto& [name, f] : files) {
    bool known =
        std::any_of(targets.begin(), targets.end(), [&](const games::WorldFile& w) { return w.ZipName == name; });
    if (!known) return failf("Tamsell doesn't know where {} goes in this world", name);
  }
  p.files.clear();
  p.madeDirs.clear();
  for (const auto& wf : targets) {
    if (!files.count(wf.ZipName)) return failf("downloaded world has no {}", wf.ZipName);
    PlacedFile f{wf.ZipName, wf.Path, beside(wf.Path, ".sync-tmp"), {}, false};
    struct stat st {};
    // lstat looks at the name itself; stat would report the file a link leads to and let the link
    // pass.
    f.existed = ::lstat(wf.Path.c_str(), &st) == 0;
    // A link (or a FIFO, a device) where a file goes is not replaced.
    if (f.existed && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(notPlainInWorld(wf.Path, st.st_mode));
    p.files.push_back(std::move(f));
    // Files that share a new folder report the same missing parents, so each is kept once. The
    // order stays outermost first, as mkdir needs it.
    for (auto& d : missingDirs(wf.Path.parent_path())) {
      if (std::find(p.madeDirs.begin(), p.madeDirs.end(), d) == p.madeDirs.end()) p.madeDirs.push_back(d);
    }
  }
  // The journal comes first, so a program killed while staging leaves nothing
  // that the next start can't find and remove.
  p.phase = "staging";
  if (auto st = writeJournal(dataDir, p); !st) return st;
  // This works at whatever point staging stopped, because removing files or folders that were not
  // made yet fails without effect.
  auto undo = [&](Error e) -> Status {
    unstageWorld(dataDir, p);
    return fail(std::move(e));
  };
  mode_t fresh = newFileMode();
  for (const auto& d : p.madeDirs) {
    // EEXIST is fine: something else may have made the folder since missingDirs looked.
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return undo(ioError("create", d, errno));
  }
  for (const auto& f : p.files) {
    mode_t mode = fresh;
    // Only the permission bits are kept: 0100640 & 07777 = 0640. A file that vanished since the
    // first look gets the mode of a new one.
    if (struct stat st {}; f.existed && ::lstat(f.target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (auto st = stageFile(*files.at(f.entry), f, mode); !st) return undo(st.error());
  }
  return ok();
}

// The journal goes last, so a kill in between still leaves a record of what remains.
void unstageWorld(const fs::path& dataDir, const Placement& p) {
  unstage(p);
  removeJournal(dataDir, p);
}

std::function<void(const fs::path& target)> afterPlacingFile;

Status placeStaged(const fs::path& dataDir, Placement& p) {
  // Each replaced file stays reachable until the placement is finished.
  for (auto& f : p.files) {
    f.old.clear();
    if (!f.existed) continue;
    fs::path old = beside(f.target, ".sync-old");
    ::unlink(old.c_str());
    // The link gives the old content a second name without copying it, and the target stays
    // readable meanwhile. f.old is set only when the link exists.
    if (::link(f.target.c_str(), old.c_str()) == 0) f.old = old;
  }
  // The journal must say "placing" before the first rename and after the links are made: under
  // "staging", recovery would assume nothing was replaced, and it learns the link names from here.
  p.phase = "placing";
  if (auto st = writeJournal(dataDir, p); !st) {
    // With 0 no target is touched; only the staged files, links and new folders go.
    putBack(p, 0);
    removeJournal(dataDir, p);
    return st;
  }
  for (size_t i = 0; i < p.files.size(); i++) {
    const PlacedFile& f = p.files[i];
    if (::rename(f.staged.c_str(), f.target.c_str()) != 0) {
      // The error is built before putBack, whose own calls would overwrite errno.
      Error e = ioError("rename", f.staged, errno);
      // i is the number of renames that succeeded: a failure at index 1 puts back file 0 alone.
      putBack(p, i);
      removeJournal(dataDir, p);
      return fail(e);
    }
    if (afterPlacingFile) afterPlacingFile(f.target);
  }
  return ok();
}

Status journalReplacement(const fs::path& dataDir, const std::vector<games::WorldFile>& targets, Placement& p) {
  p.files.clear();
  p.madeDirs.clear();
  // staged and old stay empty, so the journal is all that finishPlacement has to remove for these.
  for (const auto& wf : targets) p.files.push_back(PlacedFile{wf.ZipName, wf.Path, {}, {}, true});
  p.phase = "replacing";
  return writeJournal(dataDir, p);
}

void finishPlacement(const fs::path& dataDir, const Placement& p) {
  // The links go before the journal, since afterwards nothing would name them.
  for (const auto& f : p.files) {
    if (!f.old.empty()) ::unlink(f.old.c_str());
  }
  removeJournal(dataDir, p);
}

std::vector<Recovered> recoverPlacements(const fs::path& dataDir) {
  std::vector<Recovered> out;
  std::error_code ec;
  // With the error code, a data folder without "placing" gives an empty walk instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(journalDir(dataDir), ec)) {
    const fs::path path = e.path();
    if (path.extension() != ".json") {
      ::unlink(path.c_str());  // a journal's ".tmp" of a write that never finished
      continue;
    }
    // A failed read, a failed parse and a wrong shape all end as an empty p.
    auto bytes = readFile(path);
    auto parsed = bytes ? parseJson(*bytes) : Result<Json>(fail(bytes.error()));
    auto p = parsed ? journalFrom(*parsed) : std::nullopt;
    if (!p) {
      out.push_back({Placement{}, false, "an unreadable placement journal " + path.string() + " was removed"});
      ::unlink(path.c_str());
      continue;
    }
    Recovered r{*p, false, ""};
    if (p->phase == "replacing") {
      // The adapter swapped the files itself, in one step: either the new
      // world is in place, or the old one is untouched.
      auto hash = hashTargets(*p);
      // A completed one keeps its journal, so the caller must call finishPlacement once it has
      // recorded the result.
      r.completed = hash && *hash == p->hash;
      if (!r.completed) removeJournal(dataDir, *p);
      out.push_back(std::move(r));
      continue;
    }
    if (p->phase != "placing") {
      // Killed while staging: nothing was replaced yet.
      unstage(*p);
      removeJournal(dataDir, *p);
      out.push_back(std::move(r));
      continue;
    }
    // Tells a placement that was cut short from one whose files had all been renamed before the
    // kill.
    bool renamedNow = false;
    for (const auto& f : p->files) {
      // A staged name that still exists marks a file not yet renamed. Killed after the first of
      // two files, only the second is moved here.
      if (pathExists(f.staged) && ::rename(f.staged.c_str(), f.target.c_str()) == 0) renamedNow = true;
    }
    auto hash = hashTargets(*p);
    if (hash && *hash == p->hash) {
      r.completed = true;
      out.push_back(std::move(r));
      continue;
    }
    if (!renamedNow) {
      // Every file was in place before: the world changed since (played on),
      // and that progress stays.
      finishPlacement(dataDir, *p);
      out.push_back(std::move(r));
      continue;
    }
    // The new files can't all be in place: the old world goes back.
    for (const auto& f : p->files) {
      // This check must come before putBack, which renames the kept links away and would make each
      // look missing.
      if (f.existed && (f.old.empty() || !pathExists(f.old))) {
        r.problem = "couldn't put back " + f.target.string() + "; the copy from before is in the backups";
      }
    }
    // The journal doesn't say how many files were renamed, so all count as placed. Where the
    // target is still the old file, its link is the same inode and the rename changes nothing.
    putBack(*p, p->files.size());
    removeJournal(dataDir, *p);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tamsell::local
