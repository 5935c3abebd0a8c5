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
#include "engine/local/archive.h"
#include "engine/local/placement.h"
#include "engine/local/work.h"
#include "engine/local/world.h"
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

Status Engine::placeWorld(const std::string& groupID, const std::string& id, bool force, const PlaceSource& src) {
  // 1-2: the group, a closed game, the owner check, the busy mark.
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

  // 3: what the download works with.
  SaveState state;
  std::string user;
  std::optional<group::CloudSave> entry;
  std::string gameID;
  std::optional<games::LocalWorld> world;
  const games::Game* game = nullptr;
  bool enabled = false;
  fs::path savesDir;
  std::set<std::string> taken;
  std::optional<group::API> api;
  std::string farm;
  {
    std::lock_guard lock(mu);
    const Group* g = c->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    if (auto it = g->saves.find(id); it != g->saves.end()) state = it->second;
    user = cfg.userName;
    if (auto it = c->cloud.find(id); it != c->cloud.end()) entry = it->second;
    gameID = entry ? (entry->game.empty() ? std::string(games::kDefaultGame) : entry->game) : worldGameLocked(id);
    if (auto it = local.find(id); it != local.end()) world = it->second;
    game = reg_->get(gameID);
    if (const GameConfig* gc = cfg.game(gameID)) {
      enabled = gc->enabled;
      savesDir = gc->savesDir;
    }
    for (const auto& [other, w] : local) {
      if (other == id || w.Game != gameID) continue;
      taken.insert(w.LocalName);
      taken.insert(w.Copies.begin(), w.Copies.end());
    }
    api = c->apiLocked(*this);
    api->progress = progressFor(id);
    farm = entry ? entry->farmName : farmNameLocked(id);
  }

  // 4-9: refusals before anything is fetched.
  if (!game) return fail(unknownGame(gameID));
  if (!enabled) return failf("{} isn't turned on in Settings, so this world can't be downloaded yet", game->Meta().Name);
  if (auto st = savesFolderUsable(game->Meta().Name, savesDir); !st) return st;
  if (world && !world->Copies.empty()) {
    return failf("there are {} copies of {} on this computer. Remove the extra ones first", world->Copies.size() + 1,
                 world->Name.empty() ? world->LocalName : world->Name);
  }
  const bool fromBackup = src.backup.has_value();
  const group::VersionInfo* latest = src.kept ? &*src.kept : (entry && entry->latest ? &*entry->latest : nullptr);
  if (fromBackup) latest = nullptr;
  std::string uploader = latest ? latest->uploadedBy : "";
  if (latest && game->as<games::Versioned>()) {
    if (auto st = versionBlock(*game, savesDir, latest->saveVersion, uploader); !st) return st;
  }
  const auto* swapper = game->as<games::HostSwapper>();
  std::string hostFarmer;
  auto farmerCheck = [&](const std::vector<games::Farmer>& farmers) -> Status {
    FarmerState mine = whoseFarmSaid(state.myFarmerId, state.noFarmer, farmers,
                                     entry ? claimsOf(entry->claims) : Claims{}, user, "");
    if (auto st = downloadCheck(mine, state.playAsHost, farm); !st) return st;
    if (mine.word == "set") hostFarmer = mine.id;
    return ok();
  };
  if (swapper && !fromBackup) {
    if (auto st = farmerCheck(latest ? latest->farmers : std::vector<games::Farmer>{}); !st) return st;
  }
  if (world && !force && !src.restore) {
    LocalState ls = localState(id);
    if (!ls.Hash.empty() && ls.Hash != state.baseHash) return fail(errUnsyncedProgress());
  }

  // 10-13: the archive, fetched (or the backup read) and checked in a work folder.
  auto workPath = local::newWork(cfg.dir);
  if (!workPath) return fail(workPath.error());
  auto work = std::make_shared<local::WorkDir>(*workPath);
  const int64_t expectedSize = latest ? latest->size : 0;
  std::vector<std::string> expected;
  {
    games::LocalWorld named;
    named.Game = gameID;
    named.ID = id;
    named.LocalName = id;
    for (const auto& f : game->Files(savesDir, named)) expected.push_back(f.ZipName);
  }
  int64_t version = src.version;
  std::optional<local::Unzipped> unpacked;
  if (fromBackup) {
    // A backup holds the world's files under the names its local copy had.
    if (world) {
      expected.clear();
      for (const auto& f : game->Files(savesDir, *world)) expected.push_back(f.ZipName);
    }
    auto read = readBackup(*src.backup, gameID, id, work->path(), expected, games::maxWorldBytes(game->Meta()));
    if (!read) return fail(read.error());
    unpacked = std::move(*read);
  } else {
    auto got = api->download(id, work->path(), src.version);
    if (!got) return fail(diskTrouble(got.error(), cfg.dir, 2 * expectedSize));
    version = got->version > 0 ? got->version : (src.version > 0 ? src.version : (entry ? entry->latestVersion : 0));
    auto opened = local::unzipWorld(local::ArchiveSource{got->file, std::move(got->bytes)}, gameID, id, work->path(),
                                    expected, games::maxWorldBytes(game->Meta()));
    if (!opened) return fail(diskTrouble(opened.error(), cfg.dir, 2 * std::max(expectedSize, got->size)));
    unpacked = std::move(*opened);
  }
  games::Files files = std::move(unpacked->files);
  // The world must be the version the group's record lists under that number
  // (its hash), whatever bytes the server sent. Unless the host swap changes
  // them, the placement's own hash of the new files tells; otherwise the files
  // as sent are hashed beside the checks below.
  std::string listedHash;
  if (!fromBackup) {
    listedHash = listedHashOf(*api, id, version, src.kept ? &*src.kept : nullptr, entry ? entry->latest : std::nullopt);
  }
  Result<std::string> sentHash = fail("the downloaded world wasn't hashed");
  std::jthread sentHasher;
  if (!listedHash.empty() && !hostFarmer.empty()) {
    sentHasher = std::jthread([&sentHash, sent = files] { sentHash = local::hashFiles(sent); });
  }
  auto matchesListed = [&](const std::string& placedHash) -> Status {
    if (listedHash.empty()) return ok();
    if (sentHasher.joinable()) sentHasher.join();
    if (!hostFarmer.empty() && !sentHash) return fail(sentHash.error());
    if ((hostFarmer.empty() ? placedHash : *sentHash) != listedHash) {
      return failf("The downloaded world doesn't match version {} that the server lists; nothing was changed. Try again.",
                   version);
    }
    return ok();
  };
  if (auto st = game->Validate(files); !st) {
    return failf("{} isn't complete, so it wasn't opened: {}", fromBackup ? "the backup" : "the downloaded copy",
                 st.error().message);
  }
  if (game->as<games::Versioned>()) {
    int saveVersion = game->as<games::Versioned>()->SaveVersion(files);
    if (auto st = versionBlock(*game, savesDir, saveVersion, uploader); !st) return st;
  }
  if (swapper && fromBackup) {
    if (auto st = farmerCheck(swapper->Characters(files)); !st) return st;
  }

  // 14-16: where it goes, whose farmer hosts, its hash.
  std::string localName;
  std::vector<games::WorldFile> targets;
  if (world) {
    localName = world->LocalName;
    targets = game->Files(savesDir, *world);
  } else {
    auto placed = game->Placement(savesDir, id, unpacked->manifest.value_or(games::Manifest{}),
                                  [&taken](const std::string& name) { return taken.count(name) > 0; });
    if (!placed) return fail(placed.error());
    localName = placed->LocalName;
    targets = std::move(placed->Files);
  }
  if (!hostFarmer.empty()) {
    auto swapped = swapper->MakeHost(files, hostFarmer);
    if (!swapped) return fail(swapped.error());
    files = std::move(*swapped);
  }
  // The new files' hash is worked out beside the backup and the staging copy
  // (another read of the same bytes, on another core); the placement needs it
  // only from its placing step on.
  Result<std::string> hash = fail("the downloaded world wasn't hashed");
  std::jthread hasher([&hash, &files] { hash = local::hashFiles(files); });
  auto hashed = [&]() -> Status {
    if (hasher.joinable()) hasher.join();
    if (!hash) return fail(hash.error());
    return matchesListed(*hash);
  };

  // 17: the replacement, after a backup of what is replaced. A journal in the
  // data folder lets a program killed part-way finish (or undo) the placement
  // at its next start, so the world is never left half old, half new.
  local::Placement placed{.group = groupID,
                          .save = id,
                          .game = gameID,
                          .version = src.base.value_or(version),
                          .farmer = hostFarmer,
                          .localName = localName};
  if (const auto* replacer = game->as<games::FolderReplacer>()) {
    if (auto st = hashed(); !st) return st;
    placed.hash = *hash;
    if (auto st = local::journalReplacement(cfg.dir, targets, placed); !st) return st;
    if (auto st = replacer->ReplaceWorld(savesDir, localName, files, local::backupDir(cfg.dir, id)); !st) {
      local::finishPlacement(cfg.dir, placed);
      return st;
    }
  } else {
    if (world) {
      if (auto b = local::backupLocal(*game, savesDir, *world, cfg.dir, id); !b) {
        return failf("couldn't back up your local copy, so it wasn't replaced: {}", b.error().message);
      }
      if (const auto* before = game->as<games::BeforeWriter>()) {
        if (auto st = before->BeforeWrite(targets); !st) {
          return failf("couldn't back up your local copy, so it wasn't replaced: {}", st.error().message);
        }
      }
    }
    if (auto st = local::stageWorld(cfg.dir, targets, files, placed); !st) {
      return fail(diskTrouble(st.error(), savesDir, games::totalSize(files)));
    }
    if (auto st = hashed(); !st) {
      local::unstageWorld(cfg.dir, placed);
      return st;
    }
    placed.hash = *hash;
    if (auto st = local::placeStaged(cfg.dir, placed); !st) return st;
  }

  // 18-19: the bookkeeping; the fresh copy is not uploaded back.
  Status saved;
  {
    std::lock_guard lock(mu);
    if (c->groupLocked(*this)) recordPlacementLocked(placed);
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
  {
    std::lock_guard lock(mu);
    pending.erase(id);
  }

  // 20-22: who took it, its details, the others' listing, the activity entry.
  if (!src.restore) (void)api->checkout(id, user);
  // The details, when the server has none yet, come from the world as it now
  // lies in the saves folder (and only while it is still this version): the
  // work folder is gone once this download returns.
  if (!fromBackup) {
    background([this, api = *api, game, id, version, savesDir, hash = placed.hash] {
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
  drawMapLater(groupID, id);
  c->kick();
  if (!src.restore) {
    note(id, "download", "Downloaded the latest version. Ready to play!");
  } else if (fromBackup) {
    notef(id, "download", "Restored the backup from {}. Your copy from before was backed up.",
          formatLocalPattern(src.backup->taken, "%Y-%m-%d %H:%M"));
  } else {
    notef(id, "download", "Restored version {}. Your copy from before was backed up.", version);
  }
  return ok();
}

}  // namespace tamsell::engine
