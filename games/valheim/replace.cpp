// Writing a downloaded world as a whole folder. The copy is built in a
// temporary folder below ".tamsell-staging" in the saves folder (so the final
// rename stays on one file system) and checked there. An existing world folder
// is first copied to the backup folder (hard links where the backup folder is
// on the same file system), then swapped with the new folder in one atomic
// exchange, so a crash at any point leaves the old or the new world in place.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "local/world.h"
#include "games/valheim/placed.h"
#include "games/valheim/text.h"
#include "games/valheim/valheim.h"

namespace tamsell::games {

namespace {

constexpr size_t kKeepBackups = 5;

ValheimReplaceHooks& hooks() {
  static ValheimReplaceHooks h;
  return h;
}

void step(std::string_view name) {
  if (hooks().step) hooks().step(name);
}

Status makeDir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return ok();
  if (errno == ENOENT) {
    if (auto st = makeDir(p.parent_path()); !st) return st;
    if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return ok();
  }
  return fail(ioError("create", p, errno));
}

// A name the world archive would write: no folders, nothing that climbs out.
bool safeEntryName(std::string_view name) {
  return !name.empty() && name != "tamsell.json" && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Copies the tree at src to dst (which must not exist): folders with mode
// 0755, regular files hard-linked when possible, else copied; a link or
// anything else refuses the copy (the world isn't replaced). A failure
// removes the partial copy.
Status copyTree(const fs::path& src, const fs::path& dst) {
  auto copyOne = [](const fs::path& from, const fs::path& to) -> Status {
    if (::link(from.c_str(), to.c_str()) == 0) return ok();
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return fail(ioError("stat", from, errno));
    auto f = File::onDisk(from, st.st_size);
    return local::copyTo(to, *f);
  };
  std::function<Status(const fs::path&, const fs::path&)> walk = [&](const fs::path& from, const fs::path& to) -> Status {
    if (::mkdir(to.c_str(), 0755) != 0) return fail(ioError("create", to, errno));
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return fail(ioError("read", from, ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ioError("read", from, ec.value()));
      std::error_code sec;
      auto type = it->symlink_status(sec).type();
      fs::path next = to / it->path().filename();
      Status st = ok();
      struct stat l {};
      if (type == fs::file_type::directory) st = walk(it->path(), next);
      else if (type == fs::file_type::regular) st = copyOne(it->path(), next);
      else if (::lstat(it->path().c_str(), &l) == 0) st = fail(local::notPlainInWorld(it->path(), l.st_mode));
      if (!st) return st;
    }
    if (ec) return fail(ioError("read", from, ec.value()));
    return ok();
  };
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail(ioError("stat", src, errno));
  Status result = S_ISDIR(st.st_mode) ? walk(src, dst) : S_ISREG(st.st_mode) ? copyOne(src, dst) : ok();
  if (!result) {
    std::error_code ec;
    fs::remove_all(dst, ec);
  }
  return result;
}

// Removes the temporary folder and, when it is then empty, the staging folder.
struct Staging {
  fs::path root, temp;
  ~Staging() {
    std::error_code ec;
    if (!temp.empty()) fs::remove_all(temp, ec);
    ::rmdir(root.c_str());
  }
};

}  // namespace

void setValheimReplaceHooks(ValheimReplaceHooks h) { hooks() = std::move(h); }

Result<fs::path> valheimBackupDir(const fs::path& dir, Time now) {
  if (auto st = makeDir(dir); !st) return fail(st.error());
  std::string stamp = formatLocalPattern(now, "%Y-%m-%d_%H-%M-%S");
  for (int i = 1; i <= 100; i++) {
    fs::path p = dir / (i == 1 ? stamp : fmt::format("{}_{}", stamp, i));
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return fail(ioError("create", p, errno));
  }
  return fail("too many backups of this world in one second");
}

void pruneBackups(const fs::path& dir, size_t keep) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + keep < names.size(); i++) {
    std::error_code rec;
    fs::remove_all(dir / names[i], rec);
    if (rec) logf("valheim: couldn't remove the old backup {}: {}", (dir / names[i]).string(), rec.message());
  }
}

Status ValheimGame::ReplaceWorld(const fs::path& savesDir, const std::string& localName, const games::Files& files,
                                 const fs::path& backupDir) const {
  if (!valheimSafeName(localName)) return failf("Tamsell can't make a world folder called {}", quoteName(localName));
  auto n = valheimSaveNumber(files);
  if (!n) return fail(n.error());

  fs::path worlds = savesDir / "worlds_local";
  Staging staging{savesDir / ".tamsell-staging", {}};
  if (auto st = makeDir(worlds); !st) return st;
  if (auto st = makeDir(staging.root); !st) return st;
  std::string pattern = (staging.root / "world-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(ioError("create", pattern, errno));
  staging.temp = pattern;
  ::chmod(staging.temp.c_str(), 0755);
  step("staged");

  for (const auto& [name, f] : files) {
    if (!safeEntryName(name)) return failf("the downloaded world has a file Tamsell won't write: {}", quoteName(name));
  }
  // The ".ok" file last, so an interrupted copy never looks complete.
  std::string okName = valheimMainFile(*n, "ok");
  std::vector<std::string> order;
  for (const auto& [name, f] : files) {
    if (name != okName) order.push_back(name);
  }
  order.push_back(okName);
  games::Files copies;
  for (const auto& name : order) {
    fs::path to = staging.temp / name;
    if (auto st = local::copyTo(to, *files.at(name)); !st) return st;
    struct stat st {};
    if (::stat(to.c_str(), &st) != 0) return fail(ioError("stat", to, errno));
    copies[name] = diskFile(to, st.st_size);
    step("copied " + name);
  }
  if (auto st = Validate(copies); !st) return fail(st.error().wrap("the downloaded copy isn't complete, so it wasn't opened: {}"));
  step("validated");

  fs::path target = worlds / localName;
  struct stat tst {};
  bool hadOld = ::lstat(target.c_str(), &tst) == 0;
  if (!hadOld && errno != ENOENT) return fail(ioError("stat", target, errno));
  // Never under the game's feet: not while it writes a newer save there.
  if (auto writing = hadOld ? valheimBeingWritten(target, Clock::now()) : std::nullopt) {
    return fail(valheimStillSaving(writing->n));
  }

  fs::path backup;
  if (!hadOld) {
    if (::rename(staging.temp.c_str(), target.c_str()) != 0) return fail(ioError("rename", staging.temp, errno));
  } else {
    auto stamp = valheimBackupDir(backupDir, Clock::now());
    if (!stamp) return fail(stamp.error());
    backup = *stamp / localName;
    auto dropBackup = [&] {
      std::error_code ec;
      fs::remove_all(*stamp, ec);
    };
    if (auto st = copyTree(target, backup); !st) {
      dropBackup();
      return fail(st.error().wrap("couldn't back up your local copy, so it wasn't replaced: {}"));
    }
    step("backed-up");
    int rc = -1, err = EINVAL;
    if (!hooks().noExchange) {
      rc = ::renameat2(AT_FDCWD, staging.temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
      err = errno;
    }
    if (rc == 0) {
      step("exchanged");  // the old folder is now the temporary one, removed on the way out
    } else if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
      dropBackup();
      return fail(ioError("rename", staging.temp, err));
    } else {
      // No atomic exchange here: move the old folder aside within the saves
      // folder's file system, then rename the new one into place.
      fs::path aside = staging.temp;
      aside += ".old";
      if (::rename(target.c_str(), aside.c_str()) != 0) {
        int e = errno;
        dropBackup();
        return fail(ioError("rename", target, e));
      }
      step("moved-aside");
      if (::rename(staging.temp.c_str(), target.c_str()) != 0) {
        Error why = ioError("rename", staging.temp, errno);
        if (::rename(aside.c_str(), target.c_str()) == 0) {
          dropBackup();
          return fail(why);
        }
        std::error_code ec;
        fs::remove_all(aside, ec);
        return failf("couldn't put the downloaded world in place ({}), and your copy is in {}", why.message,
                     backup.string());
      }
      std::error_code ec;
      fs::remove_all(aside, ec);
    }
  }
  step("placed");
  setPlacedSave(target, *n);
  step("recorded");
  if (hadOld) {
    pruneBackups(backupDir, kKeepBackups);
    step("pruned");
  }
  return ok();
}

}  // namespace tamsell::games
