// Upload: the local copy of a world becomes the next version on the group's
// server, after every check that keeps the group's copy safe.
#include <algorithm>

#include "base/log.h"
#include "base/random.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/archive.h"
#include "local/work.h"
#include "local/world.h"
#include "local/zipwrite.h"
#include "engine/maps.h"
#include "engine/transfer.h"

namespace tamsell::engine {

namespace {

constexpr int64_t kMB = 1 << 20;

// A save's date in words: the game's label, else its calendar's date.
std::string dateText(const games::Game* game, const std::string& label, int year, const std::string& season, int day) {
  if (!label.empty()) return label;
  const auto* calendar = game ? game->as<games::Calendar>() : nullptr;
  return calendar ? calendar->DateText(year, season, day) : "";
}


bool hasFeature(const std::vector<std::string>& features, std::string_view f) {
  return std::find(features.begin(), features.end(), f) != features.end();
}

// The in-game day of a save, comparable between versions; 0 for a game that
// keeps no calendar (its saves carry a label instead).
int64_t calendarDay(const games::Game& game, int year, std::string_view season, int day) {
  const auto* calendar = game.as<games::Calendar>();
  return calendar ? calendar->CalendarDay(year, season, day) : 0;
}

Error olderVersion(const std::string& world, int64_t version, int64_t newest) {
  return Error(fmt::format("{} on this computer is version {} of the group's world, an older version than its newest "
                           "(version {}), so it wasn't uploaded. Download the newest version, or restore version {} "
                           "for everyone from the world's history.",
                           world, version, newest, version))
      .forUser();
}

}  // namespace

Error diskTrouble(const Error& e, const fs::path& folder, int64_t bytes) {
  if (!e.is(Fixed::DiskFull)) return e;
  int64_t mb = std::max<int64_t>(1, (bytes + kMB - 1) / kMB);
  Error out = e;
  out.message = fmt::format("Your disk is full: Tamsell needs about {} MB free in {} (no space left on device)", mb,
                            folder.string());
  return out;
}

std::string infoText(const games::Game* game, const games::SaveInfo& s) {
  return dateText(game, s.Label, s.Year, s.Season, s.Day);
}

std::string versionText(const games::Game* game, const group::VersionInfo& v) {
  return dateText(game, v.label, v.year, v.season, v.day);
}

void pushDetails(const group::API& api, const games::Game& game, const std::string& id, int64_t version,
                 const games::Files& files) {
  auto details = game.Details(files, id);
  if (!details) return;
  details->Game = game.Meta().ID;
  if (auto st = api.putDetails(id, version, *details); !st) logf("world details for {}: {}", id, st.error().message);
}

Result<group::CloudSave> sendWorld(const group::API& api, bool parts, const std::string& id, int64_t base, bool force,
                                   const games::Files& files, const fs::path& work, const group::UploadInfo& info) {
  std::unique_ptr<group::ReaderAt> archive;
  int64_t size = 0;
  fs::path spooled;
  if (games::totalSize(files) > group::kLargeArchive) {
    spooled = work / ("upload-" + randomID(12) + ".zip");
    if (auto st = local::writeZip(spooled, files); !st) {
      std::error_code ec;
      fs::remove(spooled, ec);
      return fail(st.error());
    }
    auto reader = group::FileReaderAt::open(spooled);
    if (!reader) return fail(reader.error());
    std::error_code ec;
    size = static_cast<int64_t>(fs::file_size(spooled, ec));
    if (ec) return failf("couldn't read {}: {}", spooled.string(), ec.message());
    archive = std::move(*reader);
  } else {
    auto bytes = local::zipBytes(files);
    if (!bytes) return fail(bytes.error());
    size = static_cast<int64_t>(bytes->size());
    archive = std::make_unique<group::BytesReaderAt>(std::move(*bytes));
  }
  auto sent = size > group::kLargeArchive && parts ? api.uploadParts(id, base, force, *archive, size, info)
                                                  : api.upload(id, base, force, *archive, size, info);
  archive.reset();
  if (!spooled.empty()) {
    std::error_code ec;
    fs::remove(spooled, ec);
  }
  return sent;
}

// What an upload starts from: the world, its game and folder, this member's
// base and farmer, and one client for the whole upload (once an exchange has
// timed out, the rest fails at once instead of waiting again).
Result<Engine::UploadStart> Engine::uploadStartLocked(GroupConn& c, const std::string& id,
                                                      std::optional<int64_t> onBase) {
  const Group* g = c.groupLocked(*this);
  if (!g) return fail(errGroupGone());
  UploadStart s;
  s.api = c.apiLocked(*this);
  s.api->progress = progressFor(id);
  s.user = cfg.userName;
  if (auto it = g->saves.find(id); it != g->saves.end()) {
    s.base = onBase.value_or(it->second.baseVersion);
    s.baseHash = it->second.baseHash;
    s.myFarmerId = it->second.myFarmerId;
    s.playAsHost = it->second.playAsHost;
  }
  if (auto it = local.find(id); it != local.end()) {
    s.world = it->second;
    s.game = reg_->get(s.world->Game);
    if (const GameConfig* gc = cfg.game(s.world->Game)) s.savesDir = gc->savesDir;
  }
  return s;
}

// The world on disk read once, not too big, copied into a work folder,
// checked and hashed. What goes wrong here only the user can put right.
Result<Engine::FrozenWorld> Engine::freezeWorld(const UploadStart& s) {
  if (!s.world || !s.game) return fail(Error("this world isn't on this computer").forUser());
  const games::GameMeta& meta = s.game->Meta();
  FrozenWorld f;
  f.name = s.world->Name.empty() ? s.world->LocalName : s.world->Name;
  if (!s.world->Copies.empty()) {
    return fail(Error(fmt::format("there are {} copies of {} on this computer. Remove the extra ones first",
                                  s.world->Copies.size() + 1, f.name))
                    .forUser());
  }
  auto files = local::readWorld(*s.game, s.savesDir, *s.world);
  if (!files) return fail(files.error().forUser());
  int64_t limit = games::maxWorldBytes(meta);
  f.total = games::totalSize(*files);
  if (f.total > limit) {
    return fail(codedError(wire::Code::TooBig, "{} is {} MB, more than the {} MB a {} can be in Tamsell, so it wasn't shared.",
                           f.name, f.total / kMB, limit / kMB, meta.Noun));
  }
  auto workPath = local::newWork(cfg.dir);
  if (!workPath) return fail(workPath.error());
  // Shared with the details task, which may still read snapshot copies.
  f.work = std::make_shared<local::WorkDir>(*workPath);
  auto snap = local::snapshot(*files, f.work->path(), &f.hash);
  if (!snap) return fail(diskTrouble(snap.error(), cfg.dir, 2 * f.total));
  if (auto st = s.game->Validate(*snap); !st) return fail(st.error().forUser());
  f.snap = std::move(*snap);
  return f;
}

// A copy unchanged since its base: nothing to send. Asked for by hand, a copy
// that is an older version than the group's newest says so rather than
// seeming to go up.
Status Engine::unchangedCopy(GroupConn& c, const std::string& id, int64_t base, const std::string& name,
                             bool automatic) {
  if (automatic) return ok();
  std::lock_guard lock(mu);
  auto it = c.cloud.find(id);
  if (it == c.cloud.end() || base < 1 || base >= it->second.latestVersion) return ok();
  std::string farm = farmNameLocked(id);
  return fail(olderVersion(farm.empty() ? name : farm, base, it->second.latestVersion));
}

// What the group knows of the world: its entry, another member's world of the
// same game and name, the server's features and whether its listing came.
Engine::GroupKnows Engine::groupKnowsLocked(const GroupConn& c, const std::string& id, const std::string& gameID,
                                            const std::string& farmName) {
  GroupKnows k;
  if (auto it = c.cloud.find(id); it != c.cloud.end()) k.entry = it->second;
  k.features = c.features;
  k.loaded = c.cloudLoaded;
  for (const auto& [other, cs] : c.cloud) {
    if (other != id && games::gameOrDefault(cs.game) == gameID && samePlayer(cs.farmName, farmName)) {
      k.duplicate = cs;
      break;
    }
  }
  return k;
}

// The server's features, asked with hello when no live session has told yet
// and the upload needs them (other games, large worlds, restores); then a
// server that can hold this game.
Status Engine::serverTakes(GroupConn& c, const group::API& api, const games::GameMeta& meta, bool needsFeatures,
                           std::vector<std::string>& features) {
  if (features.empty() && needsFeatures) {
    auto hello = api.helloInfo();
    if (!hello) {
      return failf("couldn't reach your group's server, so this {} wasn't saved. Tamsell will try again", meta.Noun);
    }
    features = getOr<std::vector<std::string>>(*hello, "features", {});
    std::lock_guard lock(mu);
    c.features = features;
  }
  if (meta.ID != games::kDefaultGame && !hasFeature(features, wire::word(wire::Feature::Games))) {
    return fail(codedError(wire::Code::ServerUpdate, "Your group's server needs an update to share {} worlds.", meta.Name));
  }
  return ok();
}

// First shares: the listing must have come; the host check; unplayed worlds
// and names another member already shared wait for the user's word.
Status Engine::shareChecks(const UploadStart& s, const GroupKnows& k, const games::SaveInfo& info, bool firstShare,
                           bool force, bool automatic) {
  const games::GameMeta& meta = s.game->Meta();
  if (firstShare && !k.loaded) {
    return failf("couldn't check the cloud yet, so this {} wasn't saved. Tamsell will try again", meta.Noun);
  }
  if (s.game->as<games::HostSwapper>()) {
    FarmerState mine = whoseFarmSaid(s.myFarmerId, false, info.Farmers, k.entry ? claimsOf(k.entry->claims) : Claims{},
                                     s.user, info.HostID);
    auto st = uploadCheck(mine, info.HostID, !firstShare, info.HostName, s.playAsHost, info.FarmName);
    if (!st && !(force && !automatic)) return st;
  }
  if (!firstShare || force) return ok();
  if (!info.Unplayed.empty()) return fail(codedError(wire::Code::Unplayed, "{}", info.Unplayed));
  if (k.duplicate) {
    std::string who = k.duplicate->sharedBy.value_or("");
    if (who.empty() && k.duplicate->latest) who = k.duplicate->latest->uploadedBy;
    if (who.empty()) who = "Someone";
    std::string when = k.duplicate->latest ? versionText(s.game, *k.duplicate->latest) : "";
    return fail(codedError(wire::Code::DuplicateName, "{} already shared a {} called {}{}. Share yours as a separate {} anyway?",
                           who, meta.Noun, k.duplicate->farmName, when.empty() ? "" : ", now " + when, meta.Noun));
  }
  return ok();
}

// The archive sent with the version it was based on, and recorded. Refused as
// stale, it is still recorded when the newest version is this very copy (sent
// before, its answer lost); otherwise someone else played meanwhile.
Status Engine::sendVersion(Recorded& rec, const UploadStart& s, const FrozenWorld& f, const GroupKnows& k,
                           bool force, int64_t restoredFrom) {
  const games::GameMeta& meta = s.game->Meta();
  const std::string& id = rec.id;
  games::Files archive = meta.ID == games::kDefaultGame
                             ? f.snap
                             : local::withManifest(f.snap, meta.ID, id, rec.info.FarmName, s.world->LocalName);
  group::UploadInfo upload{rec.info, s.user, f.hash, meta.ID, s.world->UID};
  if (hasFeature(k.features, wire::word(wire::Feature::Restores))) upload.restoredFrom = restoredFrom;
  auto sent = sendWorld(*s.api, hasFeature(k.features, wire::word(wire::Feature::Parts)), id, s.base, force, archive,
                        f.work->path(), upload);
  if (sent) return recordUpload(rec, *sent, false);
  if (!sent.error().is(Fixed::Conflict)) return fail(diskTrouble(sent.error(), cfg.dir, 2 * f.total));
  if (auto listed = s.api->list()) {
    std::optional<group::CloudSave> now;
    for (const auto& cs : *listed) {
      if (cs.id == id) now = cs;
    }
    if (now && now->latest && now->latest->hash == f.hash) {
      rec.firstShare = s.base < 1;
      return recordUpload(rec, *now, true);
    }
  }
  {
    std::lock_guard lock(mu);
    conflict[id] = true;
  }
  notef(id, "warn", "Not uploaded: someone else played this {} since your last download. Choose which version to keep.",
        meta.Noun);
  rec.conn->kick();
  return fail(sent.error());
}

Status Engine::Upload(const std::string& groupID, const std::string& id, bool force, bool automatic,
                      std::optional<int64_t> onBase, int64_t restoredFrom) {
  auto cr = conn(groupID);
  if (!cr) return fail(cr.error());
  std::shared_ptr<GroupConn> c = *cr;
  Result<UploadStart> start = fail("the upload didn't start");
  {
    std::lock_guard lock(mu);
    if (auto st = otherGroupLocked(*c, id); !st) return st;
  }
  if (auto st = setBusy(id, std::string(wire::word(wire::Busy::Uploading))); !st) return st;
  BusyGuard busyMark(*this, id);
  {
    std::lock_guard lock(mu);
    start = uploadStartLocked(*c, id, onBase);
  }
  if (!start) return fail(start.error());
  const UploadStart& s = *start;

  auto frozen = freezeWorld(s);
  if (!frozen) return fail(frozen.error());
  FrozenWorld& f = *frozen;
  if (f.hash == s.baseHash && !force) return unchangedCopy(*c, id, s.base, f.name, automatic);

  const games::GameMeta& meta = s.game->Meta();
  auto info = s.game->Summary(f.snap);
  if (!info) return fail(info.error().forUser());
  GroupKnows k;
  {
    std::lock_guard lock(mu);
    k = groupKnowsLocked(*c, id, meta.ID, info->FarmName);
  }

  // The server already holds exactly this world: an earlier upload went
  // through but its answer never arrived. That version is this copy's base.
  Recorded rec{c, *s.api, id, s.user, s.game, s.world->LocalName, f.hash, *info, f.snap, f.work, automatic, s.base < 1};
  rec.modTime = s.world->ModTime;
  rec.size = s.world->Size;
  if (k.entry && k.entry->latest && k.entry->latest->hash == f.hash && (k.entry->latestVersion != s.base || s.base < 1)) {
    return recordUpload(rec, *k.entry, true);
  }
  // An old copy is never new play: one that is byte for byte a version the
  // group keeps is that version (it becomes this computer's base, and the
  // newest shows as new from the group); one older in the game's calendar than
  // the newest this computer already had is a choice for the user.
  if (k.entry && k.entry->latest && !force) {
    auto older = olderCopy(*c, *s.api, *s.game, id, info->FarmName.empty() ? f.name : info->FarmName, f.hash, *info, s.base,
                           *k.entry, automatic);
    if (!older) return fail(older.error());
    if (*older) return ok();
  }

  bool needsFeatures = meta.ID != games::kDefaultGame || f.total > group::kLargeArchive || restoredFrom > 0;
  if (auto st = serverTakes(*c, *s.api, meta, needsFeatures, k.features); !st) return st;
  bool firstShare = !k.entry && s.base < 1;
  if (auto st = shareChecks(s, k, *info, firstShare, force, automatic); !st) return st;
  rec.firstShare = firstShare;
  return sendVersion(rec, s, f, k, force, restoredFrom);
}

Result<bool> Engine::olderCopy(GroupConn& c, const group::API& api, const games::Game& game, const std::string& id,
                               const std::string& world,
                               const std::string& hash, const games::SaveInfo& info, int64_t base,
                               const group::CloudSave& entry, bool automatic) {
  // The record is the server's word now; the listing may be older (an upload
  // whose answer was lost made a version it doesn't show yet).
  auto rec = api.record(id);
  const bool recorded = rec && !rec->versions.empty();
  const group::VersionInfo& newest = recorded ? rec->versions.front() : *entry.latest;
  const int64_t newestNumber = recorded ? rec->latestVersion : entry.latestVersion;
  if (recorded) {
    for (const auto& v : rec->versions) {
      // The newest itself is the lost answer's case, recovered as before.
      if (v.hash != hash || v.version >= newestNumber) continue;
      {
        std::lock_guard lock(mu);
        auto st = stateLocked(c, id);
        if (!st) return fail(st.error());
        (*st)->baseVersion = v.version;
        (*st)->baseHash = hash;
        if (auto saved = cfg.save(); !saved) logf("config: {}", saved.error().message);
      }
      notef(id, "info", "{} on this computer is version {} of the group's world, so it wasn't uploaded again.", world,
            v.version);
      cb.onChange();
      if (automatic) return true;
      return fail(olderVersion(world, v.version, newestNumber));
    }
  }
  int64_t mine = calendarDay(game, info.Year, info.Season, info.Day);
  int64_t theirs = calendarDay(game, newest.year, newest.season, newest.day);
  if (base != newestNumber || mine == 0 || theirs == 0 || mine >= theirs) return false;
  {
    std::lock_guard lock(mu);
    conflict[id] = true;
  }
  std::string when = infoText(&game, info), newestWhen = versionText(&game, newest);
  notef(id, "warn", "Not uploaded: {} on this computer is from {}, before the group's newest version ({}). Choose which "
        "version to keep.", world, when, newestWhen);
  c.kick();
  cb.onChange();
  if (automatic) return fail(errConflict());
  return fail(Error(fmt::format("{} on this computer is from {}, an older version of the group's world than its newest "
                                "({}, version {}), so it wasn't uploaded. Choose which version to keep.",
                                world, when, newestWhen, newestNumber))
                  .forUser());
}

// The bookkeeping of a new version (sent now, or found on the server
// after a lost answer), the sharer's claim, the details and the activity entry.
Status Engine::recordUpload(const Recorded& r, const group::CloudSave& sent, bool adopted) {
  const std::string& id = r.id;
  const games::GameMeta& meta = r.game->Meta();
  bool swaps = r.game->as<games::HostSwapper>() != nullptr;
  bool claimHost = false;
  Status saved;
  {
    std::lock_guard lock(mu);
    Group* g = r.conn->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    // Taken afresh: choices made while the upload ran are kept.
    auto [it, fresh] = g->saves.try_emplace(id);
    SaveState& s = it->second;
    if (fresh) s.autoUpload = true;
    if (swaps && r.firstShare && s.myFarmerId.empty()) s.myFarmerId = r.info.HostID;
    s.baseVersion = sent.latestVersion;
    s.baseHash = r.hash;
    if (meta.ID != games::kDefaultGame) s.game = meta.ID;
    if (r.localName != id) s.localName = r.localName;
    claimHost = swaps && r.firstShare && !r.info.HostID.empty() && s.myFarmerId == r.info.HostID;
    if (auto session = sessions.find(id); session != sessions.end()) {
      session->second.to = games::saveDateOf(r.info);
      session->second.uploaded = true;
    }
    r.conn->cloud[id] = sent;
    conflict.erase(id);
    uploaded[id] = now();
    saved = cfg.save();
  }
  if (!saved) logf("config: {}", saved.error().message);

  if (claimHost) {
    (void)r.api.claim(id, r.user, r.info.HostID);
    r.conn->kick();
  }
  int64_t version = sent.latestVersion;
  background([this, r, version, adopted] {
    if (adopted) {
      backfillDetails(r.api, *r.game, r.id, version, r.snap);
    } else {
      pushDetails(r.api, *r.game, r.id, version, r.snap);
    }
    // The map: this computer's, then the group's of this version, drawn
    // once when the world fits the server's width.
    const auto* drawer = r.game->as<games::MapDrawer>();
    if (!drawer) return;
    auto drawn = drawLocalMap(r.conn->id, r.id, &r.snap, r.modTime, r.size);
    if (mapsOn(*r.conn, r.api)) sendMap(r.api, *drawer, r.id, version, r.snap, drawn ? &*drawn : nullptr);
  });
  std::string when = infoText(r.game, r.info);
  note(id, "upload",
       std::string(r.automatic ? "Saved to the cloud automatically" : "Uploaded to the cloud") +
           (when.empty() ? "" : " (" + when + ")"));
  return ok();
}

}  // namespace tamsell::engine
