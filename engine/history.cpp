// History and restore: the versions a group's server keeps and this
// computer's backups of a world, and putting one of them back in play, on this
// computer only or, on request, as the group's newest version.
#include "engine/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/world.h"
#include "engine/transfer.h"
#include "base/text.h"

namespace tamsell::engine {

namespace {

// Seconds and nanoseconds are added first and then cut to Time's own resolution, so two files
// changed within the same tick can compare as equal; listBackups breaks such ties by name.
Time mtimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A name from the user or the front end that must name an entry of one folder.
bool plainName(std::string_view n) {
  // The leading-dot test turns away "." and ".." along with hidden names, so no accepted name can
  // step out of its folder.
  if (n.empty() || n.size() > 255 || n.front() == '.') return false;
  // The set's length is given as 3 because it ends in a NUL; built from the bare literal, the view
  // would stop before it, and a name with a NUL inside would pass.
  return n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The regular files of a folder, as world files.
Result<games::Files> folderFiles(const fs::path& dir) {
  games::Files out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link is skipped just like a subfolder. An entry
    // that can't be examined is skipped too, without failing the whole read.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[it->path().filename().string()] = games::diskFile(it->path(), st.st_size);
  }
  // Opening the folder and stepping through it report through the same ec, so a listing cut short
  // halfway becomes an error and never passes for a complete world.
  if (ec) return failf("couldn't read {}: {}", dir.string(), ec.message());
  return out;
}

// The one world folder inside a folder backup ("<taken>/<world>/...").
std::optional<fs::path> worldFolderOf(const fs::path& backup) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(backup, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Anything besides a single directory makes the answer nullopt: "<taken>/Midgard" alone gives
    // Midgard, but a loose file or a second folder next to it gives nothing. A backup folder that
    // is empty or can't be opened ends the same way.
    if (!S_ISDIR(st.st_mode) || found) return std::nullopt;
    found = it->path();
  }
  return found;
}

// What a backup's files say of the world, read once per backup (backups never change).
struct BackupSummary {
  std::string label, host;
};

// Builds the label and host by letting the game read the backup's files, and remembers the result
// for the life of the process. It never fails: a backup that can't be read is logged and gives
// empty strings, so History can still list it.
BackupSummary summaryOf(const games::Game& game, const Backup& b, const std::string& id, const fs::path& data,
                        const std::vector<std::string>& expected) {
  static std::mutex mu;
  static std::map<std::string, BackupSummary> cache;
  // Size and time are part of the key, so another file put at the same path gets its own entry
  // instead of the old one's label.
  std::string key = fmt::format("{}\n{}\n{}", b.path.string(), b.size, unixMillis(b.taken));
  {
    // The lock covers only the lookup here and the store at the end, not the slow reading between
    // them. Two callers may therefore read the same backup at once; the later one just stores its
    // summary over the other's.
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  BackupSummary s;
  // A kept world folder is read where it is (a restore copies it first, so a
  // large world isn't copied just to be named); a zip is unpacked.
  std::optional<local::WorkDir> dir;
  // This error stands only when a folder backup has no single world folder; the other branches
  // each replace it with their own result.
  Result<games::Files> files = fail("the backup can't be used: it holds no world folder");
  if (b.folder) {
    if (auto world = worldFolderOf(b.path)) files = folderFiles(*world);
  } else if (auto work = local::newWork(data)) {
    // The work folder goes into the outer optional so that it lives until the function returns,
    // since game.Summary is handed the files after this branch has ended.
    dir.emplace(*work);
    auto read = readBackup(b, game.Meta().ID, id, dir->path(), expected, games::maxWorldBytes(game.Meta()));
    files = read ? Result<games::Files>(std::move(read->files)) : Result<games::Files>(fail(read.error()));
  } else {
    files = fail(work.error());
  }
  if (!files) {
    logf("backup {}: {}", b.path.string(), files.error().message);
    // Returning before the store keeps a failed read out of the cache, so the next call tries
    // again. A backup that was read but gave no summary is stored with empty strings.
    return s;
  }
  if (auto info = game.Summary(*files)) {
    s.label = infoText(&game, *info);
    s.host = info->HostName;
  }
  std::lock_guard lock(mu);
  // The whole map is dropped rather than its oldest entry, which bounds it at 201 summaries;
  // dropped ones are simply read again when asked for.
  if (cache.size() > 200) cache.clear();
  cache[key] = s;
  return s;
}

}  // namespace

Json toJson(const HistoryEntry& e) {
  Json j{{"kind", e.kind}, {"label", e.label}, {"host", e.host}, {"size", e.size}, {"at", e.at}};
  // Only versions carry a number, uploader and the current and here flags, and only backups carry
  // a file name, so a reader must look at "kind" first. "forced" is left out unless it is true.
  if (e.kind == "version") {
    j["version"] = e.version;
    j["by"] = e.by;
    j["current"] = e.current;
    j["here"] = e.here;
    if (e.forced) j["forced"] = true;
  } else {
    j["file"] = e.file;
  }
  return j;
}

Json toJson(const WorldHistory& h) {
  Json entries = Json::array();
  for (const auto& e : h.entries) entries.push_back(toJson(e));
  Json j{{"group", h.group}, {"save", h.save}, {"game", h.game}, {"latestVersion", h.latestVersion},
         {"entries", std::move(entries)}};
  if (!h.error.empty()) j["error"] = h.error;
  return j;
}

std::vector<Backup> listBackups(const fs::path& dir) {
  std::vector<Backup> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    // The same test findBackup applies, so a listed name can always be asked for again.
    if (!plainName(name) || ::lstat(it->path().c_str(), &st) != 0) continue;
    Backup b{.name = name, .path = it->path(), .taken = mtimeOf(st)};
    // Matching the end of the name leaves out "x.zip.part", a zip still being written.
    if (S_ISREG(st.st_mode) && name.ends_with(".zip")) {
      b.size = st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      auto world = worldFolderOf(it->path());
      if (!world) continue;
      auto files = folderFiles(*world);
      if (!files || files->empty()) continue;
      b.folder = true;
      b.size = games::totalSize(*files);
    } else {
      continue;
    }
    out.push_back(std::move(b));
  }
  // Equal times fall back to the name, larger first, so the order doesn't depend on how the file
  // system lists the folder.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.taken != b.taken ? a.taken > b.taken : a.name > b.name;
  });
  return out;
}

Result<Backup> findBackup(const fs::path& dir, const std::string& name) {
  // The name is only compared with what listBackups found and never joined to a path, so
  // "../../config.json" ends as not found without touching that file.
  if (plainName(name)) {
    for (auto& b : listBackups(dir)) {
      if (b.name == name) return std::move(b);
    }
  }
  return fail(Error(wire::Code::NotFound, fmt::format("There's no backup called {} of this world on this computer.",
                                             quoteName(name.substr(0, 80)))));
}

Result<local::Unzipped> readBackup(const Backup& b, const std::string& game, const std::string& id,
                                   const fs::path& work, const std::vector<std::string>& expected, int64_t maxBytes) {
  if (!b.folder) {
    // The zip branch leaves names, size limit and identity to unzipWorld, while the folder branch
    // below makes its own checks and builds its own manifest.
    auto r = local::unzipWorld(local::ArchiveSource{b.path, {}}, game, id, work, expected, maxBytes, false);
    if (!r) return fail(r.error().wrap("the backup can't be used: {}"));
    return r;
  }
  // A world folder an adapter kept whole: copied into the work folder first,
  // so pruning old backups while it is placed can't take it away.
  auto world = worldFolderOf(b.path);
  if (!world) return fail("the backup can't be used: it holds no world folder");
  auto files = folderFiles(*world);
  if (!files) return fail(files.error());
  // A kept folder is given a manifest made here: the game and id come from the caller and the
  // local name from the folder itself, so both kinds of backup reach the caller in the same form.
  games::Manifest m{.Game = game, .ID = id, .LocalName = world->filename().string()};
  for (const auto& [name, f] : *files) {
    if (!local::safeZipName(name)) return failf("the backup has a file Tamsell won't write: {}", quoteName(name));
    m.Files.push_back(name);
  }
  // Names and total size are checked before the snapshot, so a refused backup costs no copying.
  if (games::totalSize(*files) > maxBytes) return fail("the backup is larger than any world Tamsell shares");
  auto copied = local::snapshot(*files, work);
  if (!copied) return fail(copied.error());
  return local::Unzipped{std::move(*copied), std::move(m)};
}

// Gathers what the engine knows under the lock, then asks the server, then adds the backups on
// disk. Only an unknown connection or a group that is gone fails the call; a server error goes
// into h.error and the backups are still listed.
Result<WorldHistory> Engine::History(const std::string& groupID, const std::string& id) {
  auto cr = conn(groupID);
  if (!cr) return fail(cr.error());
  std::shared_ptr<GroupConn> c = *cr;
  WorldHistory h{.group = groupID, .save = id};
  int64_t base = 0;
  std::optional<group::API> api;
  std::optional<games::LocalWorld> world;
  fs::path savesDir, data;
  {
    // Everything needed later is copied out in this block, because the server request and the
    // reading of backups below run without the lock.
    std::lock_guard lock(mu);
    const Group* g = c->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    if (auto it = g->saves.find(id); it != g->saves.end()) base = it->second.baseVersion;
    auto entry = c->cloud.find(id);
    h.game = entry != c->cloud.end() && !entry->second.game.empty() ? entry->second.game : worldGameLocked(id);
    if (entry != c->cloud.end()) h.latestVersion = entry->second.latestVersion;
    if (auto it = local.find(id); it != local.end()) world = it->second;
    if (const GameConfig* gc = cfg.game(h.game)) savesDir = gc->savesDir;
    api = c->apiLocked(*this);
    data = cfg.dir;
  }

  if (auto rec = api->record(id)) {
    h.latestVersion = rec->latestVersion;
    // The game must be settled before the loop, which looks it up by h.game to word each version's
    // label. The record's answer wins over the cloud listing's, unless it is empty.
    if (!rec->game.empty()) h.game = rec->game;
    for (const auto& v : rec->versions) {
      h.entries.push_back(HistoryEntry{.kind = "version",
                                       .version = v.version,
                                       .label = versionText(reg_->get(h.game), v),
                                       .by = v.uploadedBy,
                                       .host = v.hostName,
                                       .size = v.size,
                                       .at = v.uploadedAt,
                                       .current = v.version == rec->latestVersion,
                                       .here = v.version == base,
                                       .forced = v.forced});
    }
  } else if (rec.error().status == 404) {
    h.error = "The group's server keeps no versions of this world.";
  } else {
    h.error = rec.error().message;
  }

  const games::Game* game = reg_->get(h.game);
  std::vector<std::string> expected;
  // These names let readBackup recognise the files of a zip without a manifest. With no local copy
  // to ask about, a world named after its id takes its place.
  if (game && world) {
    for (const auto& f : game->Files(savesDir, *world)) expected.push_back(f.ZipName);
  } else if (game) {
    games::LocalWorld named{.Game = h.game, .ID = id, .LocalName = id};
    for (const auto& f : game->Files(savesDir, named)) expected.push_back(f.ZipName);
  }
  for (const auto& b : listBackups(local::backupDir(data, id))) {
    HistoryEntry e{.kind = "backup", .file = b.name, .size = b.size, .at = formatUTC(b.taken)};
    // Without a known game the backup keeps its name, size and time, but has no label or host.
    if (game) {
      BackupSummary s = summaryOf(*game, b, id, data, expected);
      e.label = s.label;
      e.host = s.host;
    }
    h.entries.push_back(std::move(e));
  }
  // Newest first; a version whose time can't be read goes by its number, after the dated ones.
  std::stable_sort(h.entries.begin(), h.entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    // For example, a version from 12:00 comes before one from 11:00, and one with an unreadable
    // time after both. Versions 5 and 4 with equal or unreadable times go 5, 4.
    auto ta = parseRFC3339(a.at), tb = parseRFC3339(b.at);
    if (ta && tb && *ta != *tb) return *ta > *tb;
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    return a.kind == b.kind && a.kind == "version" && a.version > b.version;
  });
  return h;
}

namespace {

// What a restore for everyone starts from: the group's newest version now.
Result<group::SaveRecord> recordOf(const group::API& api, const std::string& id) {
  auto rec = api.record(id);
  if (!rec && rec.error().status == 404) return fail("The group's server keeps no versions of this world.");
  return rec;
}

}  // namespace

// Places the kept version on this computer first and only then, if asked, uploads it as a new one.
// With versions 1 to 3 on the server, restoring 1 for everyone puts 1 in place and adds version 4;
// versions 1 to 3 stay.
Status Engine::RestoreVersion(const std::string& groupID, const std::string& id, int64_t version, bool forEveryone) {
  auto cr = conn(groupID);
  if (!cr) return fail(cr.error());
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    if (!(*cr)->groupLocked(*this)) return fail(errGroupGone());
    api = (*cr)->apiLocked(*this);
  }
  auto rec = recordOf(*api, id);
  if (!rec) return fail(rec.error());
  auto kept = std::find_if(rec->versions.begin(), rec->versions.end(),
                           [&](const group::VersionInfo& v) { return v.version == version; });
  if (kept == rec->versions.end()) {
    return fail(Error(wire::Code::NotFound, fmt::format("Version {} of this world isn't kept on the group's server any more.",
                                               version)));
  }
  // The newest version is already what everyone has, so restoring it only replaces the local copy.
  bool send = forEveryone && version != rec->latestVersion;
  // The copy's base is the version it is, also when it goes on to everyone:
  // should sending fail, the group's newer version shows as newer.
  PlaceSource src{.version = version, .kept = *kept, .restore = true};
  if (auto st = placeWorld(groupID, id, false, src); !st) return st;
  // Reported before the upload, since the local copy has changed even if sending then fails.
  cb.onWorld(groupID, id);
  if (!send) return ok();
  if (auto st = Upload(groupID, id, true, false, rec->latestVersion, version); !st) {
    // The message is joined by hand to keep its "{}" intact, which wrap fills with the upload's
    // own error.
    return fail(st.error().wrap("Version " + std::to_string(version) +
                                " is back on this computer, but it couldn't be sent to the group: {}"));
  }
  cb.onWorld(groupID, id);
  return ok();
}

Status Engine::RestoreBackup(const std::string& groupID, const std::string& id, const std::string& backup,
                             bool forEveryone) {
  auto cr = conn(groupID);
  if (!cr) return fail(cr.error());
  std::optional<group::API> api;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    if (!(*cr)->groupLocked(*this)) return fail(errGroupGone());
    api = (*cr)->apiLocked(*this);
    dir = local::backupDir(cfg.dir, id);
  }
  // Looked up before the server is asked, so a wrong name is refused without a request.
  auto b = findBackup(dir, backup);
  if (!b) return fail(b.error());
  // A backup is no version of the group's: every version is newer than it,
  // and playing it is a conflict to settle, never a silent upload.
  int64_t latest = 0;
  if (forEveryone) {
    // The record is read before anything is placed: if the server can't answer, the local world
    // stays as it was.
    auto rec = recordOf(*api, id);
    if (!rec) return fail(rec.error());
    latest = rec->latestVersion;
  }
  PlaceSource src{.backup = *b, .restore = true, .base = -1};
  if (auto st = placeWorld(groupID, id, false, src); !st) return st;
  cb.onWorld(groupID, id);
  if (!forEveryone) return ok();
  // Unlike RestoreVersion, no version number is passed as the one put back, because a backup
  // matches none by number.
  if (auto st = Upload(groupID, id, true, false, latest); !st) {
    return fail(st.error().wrap("The backup is back on this computer, but it couldn't be sent to the group: {}"));
  }
  cb.onWorld(groupID, id);
  return ok();
}

}  // namespace tamsell::engine
