// Download: the group's latest version of a world replaces the local copy (or
// is placed on this computer for the first time), after every check that keeps
// the user's own progress safe. The archive is checked before anything in the
// save folder is touched, and what is replaced is backed up first.
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/archive.h"
#include "local/placement.h"
#include "local/work.h"
#include "local/world.h"
#include "engine/transfer.h"

namespace tamsell::engine {

namespace {

// A save ID names folders here (a Stardew Valley farm's, the save's backups),
// and it comes from the group's server: only one plain path element will do.
bool plainSaveID(std::string_view id) {
  if (id.empty() || id.size() > 120 || id.front() == '.') return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The hash the group's record lists for the version a download got: the kept
// version asked for, the listing's newest, or (when the server sent a version
// the listing didn't have yet) its record's entry. Empty when none is known.
std::string listedHashOf(const group::API& api, const std::string& id, int64_t version,
                         const group::VersionInfo* kept, const std::optional<group::VersionInfo>& latest) {
  if (kept && kept->version == version) return kept->hash;
  if (latest && latest->version == version) return latest->hash;
  if (version <= 0) return "";
  auto rec = api.record(id);
  if (!rec) return "";
  for (const auto& v : rec->versions) {
    if (v.version == version) return v.hash;
  }
  return "";
}

// A download writes into the game's saves folder (made when missing): one
// that is a file, or that this user can't write into, is refused before
// anything is fetched.
Status savesFolderUsable(const std::string& gameName, const fs::path& savesDir) {
  fs::path at = savesDir;
  std::string problem = folderProblem(at);
  // A missing folder is made inside the nearest one that is there.
  while (problem == "missing" && at.has_relative_path() && at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
    problem = folderProblem(at);
  }
  if (problem == "file") {
    return fail(Error(fmt::format("Your {} saves folder is a file, not a folder: {}.", gameName, at.string())).forUser());
  }
  if (problem == "unwritable") return fail(Error(fmt::format("Tamsell can't write into {}", at.string())).forUser());
  return ok();
}

// The check that a download is the version the group's record lists under
// its number (its hash), whatever bytes the server sent. Unless the host swap
// changes them, the placement's own hash of the new files tells; otherwise the
// files as sent are hashed on another core beside the checks that follow.
class ListedCheck {
 public:
  ListedCheck(std::string listed, bool swapped, const games::Files& sent) : listed_(std::move(listed)), swapped_(swapped) {
    if (!listed_.empty() && swapped_) hasher_ = std::jthread([this, sent] { sent_ = local::hashFiles(sent); });
  }
  ListedCheck(const ListedCheck&) = delete;
  ListedCheck& operator=(const ListedCheck&) = delete;

  Status matches(const std::string& placedHash, int64_t version) {
    if (listed_.empty()) return ok();
    if (hasher_.joinable()) hasher_.join();
    if (swapped_ && !sent_) return fail(sent_.error());
    if ((swapped_ ? *sent_ : placedHash) != listed_) {
      return failf("The downloaded world doesn't match version {} that the server lists; nothing was changed. Try again.",
                   version);
    }
    return ok();
  }

 private:
  std::string listed_;
  bool swapped_;
  Result<std::string> sent_ = fail("the downloaded world wasn't hashed");
  std::jthread hasher_;
};

// The new files' hash, worked out on another core beside the backup and the
// staging copy; the placement needs it only from its placing step on.
class PlacedHash {
 public:
  explicit PlacedHash(const games::Files& files) : hasher_([this, &files] { hash_ = local::hashFiles(files); }) {}
  PlacedHash(const PlacedHash&) = delete;
  PlacedHash& operator=(const PlacedHash&) = delete;

  Result<std::string> get() {
    if (hasher_.joinable()) hasher_.join();
    return hash_;
  }

 private:
  Result<std::string> hash_ = fail("the downloaded world wasn't hashed");
  std::jthread hasher_;
};

}  // namespace

void backfillDetails(const group::API& api, const games::Game& game, const std::string& id, int64_t version,
                     const games::Files& files) {
  auto have = api.getDetails(id);
  if (!have) {
    logf("world details for {}: {}", id, have.error().message);
    return;
  }
  if (!*have) pushDetails(api, game, id, version, files);
}

Status Engine::Download(const std::string& groupID, const std::string& id, bool force) {
  return placeWorld(groupID, id, force, PlaceSource{});
}

// What a placement works with, read under the lock.
Result<Engine::PlacePlan> Engine::placePlanLocked(GroupConn& c, const std::string& id) {
  const Group* g = c.groupLocked(*this);
  if (!g) return fail(errGroupGone());
  PlacePlan p;
  if (auto it = g->saves.find(id); it != g->saves.end()) p.state = it->second;
  p.user = cfg.userName;
  if (auto it = c.cloud.find(id); it != c.cloud.end()) p.entry = it->second;
  p.gameID = p.entry ? games::gameOrDefault(p.entry->game) : worldGameLocked(id);
  if (auto it = local.find(id); it != local.end()) p.world = it->second;
  p.game = reg_->get(p.gameID);
  if (const GameConfig* gc = cfg.game(p.gameID)) {
    p.enabled = gc->enabled;
    p.savesDir = gc->savesDir;
  }
  for (const auto& [other, w] : local) {
    if (other == id || w.Game != p.gameID) continue;
    p.taken.insert(w.LocalName);
    p.taken.insert(w.Copies.begin(), w.Copies.end());
  }
  p.api = c.apiLocked(*this);
  p.api->progress = progressFor(id);
  p.farm = p.entry ? p.entry->farmName : farmNameLocked(id);
  return p;
}

// This member's farmer among a world's farmers must be settled before the
// world is placed; the farmer it plays becomes the host.
Status Engine::placeFarmerCheck(PlacePlan& p, const std::vector<games::Farmer>& farmers) {
  FarmerState mine = whoseFarmSaid(p.state.myFarmerId, p.state.noFarmer, farmers,
                                   p.entry ? claimsOf(p.entry->claims) : Claims{}, p.user, "");
  if (auto st = downloadCheck(mine, p.state.playAsHost, p.farm); !st) return st;
  if (mine.word == "set") p.hostFarmer = mine.id;
  return ok();
}

// The refusals before anything is fetched: the game, its folder, copies, the
// installed game's version, this member's farmer, progress not yet shared.
Status Engine::placeRefusals(PlacePlan& p, const std::string& id, bool force, const PlaceSource& src) {
  if (!p.game) return fail(unknownGame(p.gameID));
  if (!p.enabled) {
    return failf("{} isn't turned on in Settings, so this world can't be downloaded yet", p.game->Meta().Name);
  }
  if (auto st = savesFolderUsable(p.game->Meta().Name, p.savesDir); !st) return st;
  if (p.world && !p.world->Copies.empty()) {
    return failf("there are {} copies of {} on this computer. Remove the extra ones first", p.world->Copies.size() + 1,
                 p.world->Name.empty() ? p.world->LocalName : p.world->Name);
  }
  p.fromBackup = src.backup.has_value();
  p.latest = src.kept ? &*src.kept : (p.entry && p.entry->latest ? &*p.entry->latest : nullptr);
  if (p.fromBackup) p.latest = nullptr;
  p.uploader = p.latest ? p.latest->uploadedBy : "";
  if (p.latest && p.game->as<games::Versioned>()) {
    if (auto st = versionBlock(*p.game, p.savesDir, p.latest->saveVersion, p.uploader); !st) return st;
  }
  if (p.game->as<games::HostSwapper>() && !p.fromBackup) {
    if (auto st = placeFarmerCheck(p, p.latest ? p.latest->farmers : std::vector<games::Farmer>{}); !st) return st;
  }
  if (p.world && !force && !src.restore) {
    LocalState ls = localState(id);
    if (!ls.Hash.empty() && ls.Hash != p.state.baseHash) return fail(errUnsyncedProgress());
  }
  return ok();
}

// The archive fetched (or the backup read) and unpacked in the work folder,
// with the version it is.
Result<local::Unzipped> Engine::fetchWorld(PlacePlan& p, const std::string& id, const PlaceSource& src,
                                           const fs::path& work) {
  const int64_t expectedSize = p.latest ? p.latest->size : 0;
  std::vector<std::string> expected;
  {
    games::LocalWorld named;
    named.Game = p.gameID;
    named.ID = id;
    named.LocalName = id;
    for (const auto& f : p.game->Files(p.savesDir, named)) expected.push_back(f.ZipName);
  }
  p.version = src.version;
  if (p.fromBackup) {
    // A backup holds the world's files under the names its local copy had.
    if (p.world) {
      expected.clear();
      for (const auto& f : p.game->Files(p.savesDir, *p.world)) expected.push_back(f.ZipName);
    }
    return readBackup(*src.backup, p.gameID, id, work, expected, games::maxWorldBytes(p.game->Meta()));
  }
  auto got = p.api->download(id, work, src.version);
  if (!got) return fail(diskTrouble(got.error(), cfg.dir, 2 * expectedSize));
  p.version = got->version > 0 ? got->version : (src.version > 0 ? src.version : (p.entry ? p.entry->latestVersion : 0));
  auto opened = local::unzipWorld(local::ArchiveSource{got->file, std::move(got->bytes)}, p.gameID, id, work, expected,
                                  games::maxWorldBytes(p.game->Meta()));
  if (!opened) return fail(diskTrouble(opened.error(), cfg.dir, 2 * std::max(expectedSize, got->size)));
  return opened;
}

// The fetched world is complete, the installed game can open it, and (from a
// backup) this member's farmer in it is settled.
Status Engine::checkFetched(PlacePlan& p, const games::Files& files) {
  if (auto st = p.game->Validate(files); !st) {
    return failf("{} isn't complete, so it wasn't opened: {}", p.fromBackup ? "the backup" : "the downloaded copy",
                 st.error().message);
  }
  if (const auto* versioned = p.game->as<games::Versioned>()) {
    if (auto st = versionBlock(*p.game, p.savesDir, versioned->SaveVersion(files), p.uploader); !st) return st;
  }
  if (const auto* swapper = p.game->as<games::HostSwapper>(); swapper && p.fromBackup) {
    if (auto st = placeFarmerCheck(p, swapper->Characters(files)); !st) return st;
  }
  return ok();
}

// The replacement, after a backup of what is replaced. A journal in the data
// folder lets a program killed part-way finish (or undo) the placement at its
// next start, so the world is never left half old, half new.
Status Engine::replaceWorld(const PlacePlan& p, local::Placement& placed, const std::vector<games::WorldFile>& targets,
                            const games::Files& files, const std::function<Result<std::string>()>& hashed) {
  if (const auto* replacer = p.game->as<games::FolderReplacer>()) {
    auto hash = hashed();
    if (!hash) return fail(hash.error());
    placed.hash = *hash;
    if (auto st = local::journalReplacement(cfg.dir, targets, placed); !st) return st;
    if (auto st = replacer->ReplaceWorld(p.savesDir, placed.localName, files, local::backupDir(cfg.dir, placed.save)); !st) {
      local::finishPlacement(cfg.dir, placed);
      return st;
    }
    return ok();
  }
  if (p.world) {
    if (auto b = local::backupLocal(*p.game, p.savesDir, *p.world, cfg.dir, placed.save); !b) {
      return failf("couldn't back up your local copy, so it wasn't replaced: {}", b.error().message);
    }
    if (const auto* before = p.game->as<games::BeforeWriter>()) {
      if (auto st = before->BeforeWrite(targets); !st) {
        return failf("couldn't back up your local copy, so it wasn't replaced: {}", st.error().message);
      }
    }
  }
  if (auto st = local::stageWorld(cfg.dir, targets, files, placed); !st) {
    return fail(diskTrouble(st.error(), p.savesDir, games::totalSize(files)));
  }
  auto hash = hashed();
  if (!hash) {
    local::unstageWorld(cfg.dir, placed);
    return fail(hash.error());
  }
  placed.hash = *hash;
  return local::placeStaged(cfg.dir, placed);
}

// The bookkeeping of a placed world; the fresh copy is not uploaded back.
void Engine::recordPlaced(GroupConn& c, const local::Placement& placed) {
  const std::string& id = placed.save;
  Status saved;
  {
    std::lock_guard lock(mu);
    if (c.groupLocked(*this)) recordPlacementLocked(placed);
    conflict.erase(id);
    retries.erase(id);  // the world that kept failing to upload is gone
    saved = cfg.save();
  }
  if (saved) {
    local::finishPlacement(cfg.dir, placed);
  } else {
    logf("config: {}", saved.error().message);  // the journal stays for the next start
  }
  scanLocal(false);
  std::lock_guard lock(mu);
  pending.erase(id);
}

// After a placement: who took it, its details, its map, the others' listing,
// the activity entry.
void Engine::afterPlacement(GroupConn& c, const PlacePlan& p, const PlaceSource& src, const local::Placement& placed) {
  const std::string& id = placed.save;
  if (!src.restore) (void)p.api->checkout(id, p.user);
  // The details, when the server has none yet, come from the world as it now
  // lies in the saves folder (and only while it is still this version): the
  // work folder is gone once the download returns.
  if (!p.fromBackup) {
    background([this, api = *p.api, game = p.game, id, version = p.version, savesDir = p.savesDir, hash = placed.hash] {
      auto have = api.getDetails(id);
      if (!have) {
        logf("world details for {}: {}", id, have.error().message);
        return;
      }
      if (*have) return;
      std::optional<games::LocalWorld> placedWorld;
      {
        std::lock_guard lock(mu);
        if (auto it = local.find(id); it != local.end()) placedWorld = it->second;
      }
      if (!placedWorld) return;
      auto files = local::readWorld(*game, savesDir, *placedWorld);
      if (!files) return;
      if (auto h = local::hashFiles(*files); !h || *h != hash) return;
      pushDetails(api, *game, id, version, *files);
    });
  }
  // The world's map, drawn from the files now in the saves folder.
  drawMapLater(placed.group, id);
  c.kick();
  if (!src.restore) {
    note(id, "download", "Downloaded the latest version. Ready to play!");
  } else if (p.fromBackup) {
    notef(id, "download", "Restored the backup from {}. Your copy from before was backed up.",
          formatLocalPattern(src.backup->taken, "%Y-%m-%d %H:%M"));
  } else {
    notef(id, "download", "Restored version {}. Your copy from before was backed up.", p.version);
  }
}

Status Engine::placeWorld(const std::string& groupID, const std::string& id, bool force, const PlaceSource& src) {
  auto cr = conn(groupID);
  if (!cr) return fail(cr.error());
  std::shared_ptr<GroupConn> c = *cr;
  if (!plainSaveID(id)) return failf("the group's server named this world \"{}\", which Tamsell won't use as a folder name", id);
  if (auto st = runningNow(id); !st) return st;
  {
    std::lock_guard lock(mu);
    if (auto st = otherGroupLocked(*c, id); !st) return st;
  }
  if (auto st = setBusy(id, std::string(wire::word(wire::Busy::Downloading))); !st) return st;
  BusyGuard busyMark(*this, id);

  Result<PlacePlan> plan = fail("the download didn't start");
  {
    std::lock_guard lock(mu);
    plan = placePlanLocked(*c, id);
  }
  if (!plan) return fail(plan.error());
  PlacePlan& p = *plan;
  if (auto st = placeRefusals(p, id, force, src); !st) return st;

  auto workPath = local::newWork(cfg.dir);
  if (!workPath) return fail(workPath.error());
  auto work = std::make_shared<local::WorkDir>(*workPath);
  auto unpacked = fetchWorld(p, id, src, work->path());
  if (!unpacked) return fail(unpacked.error());
  games::Files files = std::move(unpacked->files);
  std::string listed;
  if (!p.fromBackup) {
    listed = listedHashOf(*p.api, id, p.version, src.kept ? &*src.kept : nullptr, p.entry ? p.entry->latest : std::nullopt);
  }
  ListedCheck listedCheck(listed, !p.hostFarmer.empty(), files);
  if (auto st = checkFetched(p, files); !st) return st;

  // Where it goes, and whose farmer hosts.
  std::string localName;
  std::vector<games::WorldFile> targets;
  if (p.world) {
    localName = p.world->LocalName;
    targets = p.game->Files(p.savesDir, *p.world);
  } else {
    auto placed = p.game->Placement(p.savesDir, id, unpacked->manifest.value_or(games::Manifest{}),
                                    [&p](const std::string& name) { return p.taken.count(name) > 0; });
    if (!placed) return fail(placed.error());
    localName = placed->LocalName;
    targets = std::move(placed->Files);
  }
  if (!p.hostFarmer.empty()) {
    auto swapped = p.game->as<games::HostSwapper>()->MakeHost(files, p.hostFarmer);
    if (!swapped) return fail(swapped.error());
    files = std::move(*swapped);
  }
  PlacedHash placedHash(files);
  auto hashed = [&]() -> Result<std::string> {
    auto hash = placedHash.get();
    if (!hash) return hash;
    if (auto st = listedCheck.matches(*hash, p.version); !st) return fail(st.error());
    return hash;
  };

  local::Placement placed{.group = groupID,
                          .save = id,
                          .game = p.gameID,
                          .version = src.base.value_or(p.version),
                          .farmer = p.hostFarmer,
                          .localName = localName};
  if (auto st = replaceWorld(p, placed, targets, files, hashed); !st) return st;
  recordPlaced(*c, placed);
  afterPlacement(*c, p, src, placed);
  return ok();
}
}  // namespace tamsell::engine
