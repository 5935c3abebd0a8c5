// The user's choices about a shared world: the play check before starting a
// game, picking a farmer (and making it the host of the local copy), having
// none, playing as the host, automatic uploads, and removing a world from a
// group. Also the version check that downloads share.
#include "base/log.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/archive.h"
#include "local/placement.h"
#include "local/world.h"
#include "engine/transfer.h"

namespace tamsell::engine {

namespace {

// Null both for an unknown game and for one that can't change its host, so callers test one
// pointer to learn whether farmer choices apply at all.
const games::HostSwapper* swapperOf(const games::Game* g) { return g ? g->as<games::HostSwapper>() : nullptr; }

}  // namespace

// Clears the busy mark on every way out of the scope. Construct the guard only after setBusy has
// succeeded; built earlier, a refused setBusy would end in clearing the mark of the operation that
// was already running.
BusyGuard::~BusyGuard() { e_.clearBusy(id_); }

// Refuses only on firm knowledge: the game must be Versioned, both version numbers known (0 means
// unknown) and the local one exact. With a save of version 7, an exact local 5 is blocked, while
// 7, 8 or an inexact 5 pass.
Status versionBlock(const games::Game& game, const fs::path& savesDir, int saveVersion, const std::string& uploader) {
  const auto* v = game.as<games::Versioned>();
  if (!v || saveVersion == 0) return ok();
  games::GameVersion local = v->LocalVersion(savesDir);
  if (local.Save == 0 || local.Save >= saveVersion || !local.Exact) return ok();
  std::string name = game.Meta().Name.empty() ? "the game" : game.Meta().Name;
  std::string release = v->VersionName(saveVersion);
  // A version the game has no name for is described by its number: 7 becomes "a newer version
  // (save format 7)".
  if (release.empty()) release = fmt::format("a newer version (save format {})", saveVersion);
  return fail(codedError(wire::Code::VersionBlocked, "{} saved this with {} {}. Update {} to play it.",
                         uploader.empty() ? "Someone" : uploader, name, release, name));
}

// Answers from a snapshot: what it needs from the shared state is copied under mu, and the checks
// then run on the copies without the lock. The order decides which refusal the user sees: wrong
// group, no local copy, game too old, then the farmer checks.
Status Engine::CheckPlay(const std::string& groupID, const std::string& id) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  LocalState ls = localState(id);
  SaveState state;
  std::optional<group::CloudSave> entry;
  std::string user;
  const games::Game* game = nullptr;
  fs::path savesDir;
  {
    std::lock_guard lock(mu);
    if (auto st = otherGroupLocked(**c, id); !st) return st;
    if (const Group* g = (*c)->groupLocked(*this)) {
      if (auto it = g->saves.find(id); it != g->saves.end()) state = it->second;
    }
    if (auto it = (*c)->cloud.find(id); it != (*c)->cloud.end()) entry = it->second;
    user = cfg.userName;
    std::string gameID = worldGameLocked(id);
    game = reg_->get(gameID);
    if (const GameConfig* gc = cfg.game(gameID)) savesDir = gc->savesDir;
  }
  // A missing local summary ends the check here, because both the version check and the farmer
  // checks read from it.
  if (!ls.Info) return fail("this farm isn't on this computer yet");
  const games::SaveInfo& info = *ls.Info;
  if (game && game->as<games::Versioned>()) {
    std::string by;
    // The uploader is named only when the local copy is byte for byte the group's latest version
    // by hash. Otherwise the name stays empty and versionBlock says "Someone", since the newer
    // save may not come from that upload.
    if (entry && entry->latest && entry->latest->hash == ls.Hash) by = entry->latest->uploadedBy;
    if (auto st = versionBlock(*game, savesDir, info.SaveVersion, by); !st) return st;
  }
  // A world the group doesn't list has no claims to compare, and a game without host swapping has
  // no farmer to choose, so only the version check above applies to them.
  if (!entry || !swapperOf(game)) return ok();
  std::vector<games::Farmer> farmers = info.Farmers;
  // The longer list wins: with 2 farmers in the local copy and 3 in the latest upload, the 3 are
  // used, so a farmer who joined since is recognised. With equal counts the local list stays.
  if (entry->latest && entry->latest->farmers.size() > farmers.size()) farmers = entry->latest->farmers;
  FarmerState mine = whoseFarmSaid(state.myFarmerId, state.noFarmer, farmers, claimsOf(entry->claims), user, info.HostID);
  if (auto st = downloadCheck(mine, state.playAsHost, info.FarmName); !st) return st;
  // The upload rules are applied before play as well, so that a session whose result would be
  // refused is stopped before it starts.
  return uploadCheck(mine, info.HostID, true, info.HostName, state.playAsHost, info.FarmName);
}

// Works in two stages. The choice is stored and claimed first; then, if the local copy allows it,
// that copy is rewritten with the chosen farmer as host. Conditions that rule out the second stage
// return ok, because the choice itself already stands. An empty farmerId clears the choice and
// never touches the world's files.
Status Engine::SetCharacter(const std::string& groupID, const std::string& id, const std::string& farmerId) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  const games::Game* game = gameOf(id);
  const games::HostSwapper* swapper = swapperOf(game);
  if (!swapper) return fail(errNoCharacters());

  std::string user;
  std::optional<games::LocalWorld> world;
  fs::path savesDir;
  bool listed = false;
  std::optional<group::API> api;
  Status saved;
  {
    std::lock_guard lock(mu);
    user = cfg.userName;
    auto entry = (*c)->cloud.find(id);
    listed = entry != (*c)->cloud.end();
    if (!farmerId.empty() && listed) {
      Claims claims = claimsOf(entry->second.claims);
      auto claim = claims.find(farmerId);
      // Only another player's claim blocks the pick. An empty claim, or one already held by this
      // user, lets it through, so picking the same farmer twice works.
      if (claim != claims.end() && !claim->second.empty() && !samePlayer(claim->second, user)) {
        return fail(codedError(wire::Code::Taken, "That character is {}'s. Pick your own.", claim->second));
      }
    }
    auto state = stateLocked(**c, id);
    if (!state) return fail(state.error());
    (*state)->myFarmerId = farmerId;
    // A real pick cancels the two alternatives, playing as host and having no farmer. Clearing the
    // pick leaves both flags as they were.
    if (!farmerId.empty()) {
      (*state)->playAsHost = false;
      (*state)->noFarmer = false;
    }
    saved = cfg.save();
    if (auto it = local.find(id); it != local.end()) world = it->second;
    if (const GameConfig* gc = cfg.game(game->Meta().ID)) savesDir = gc->savesDir;
    api = (*c)->apiLocked(*this);
  }
  if (!saved) logf("config: {}", saved.error().message);
  // The server is called after mu is released, through the API object copied under the lock, so a
  // slow connection doesn't hold up other users of the engine's state.
  if (listed) {
    (void)api->claim(id, user, farmerId);
    (*c)->kick();
  }
  cb.onChange();
  if (!world || farmerId.empty()) return ok();

  // Make the pick the host of the local copy, only while that copy is exactly
  // the synced one and the game can't be writing it.
  LocalState ls = localState(id);
  std::string baseHash;
  {
    std::lock_guard lock(mu);
    if (const Group* g = (*c)->groupLocked(*this)) {
      if (auto it = g->saves.find(id); it != g->saves.end()) baseHash = it->second.baseHash;
    }
  }
  // Nothing to swap without a local copy or when the pick is already the host. A hash that differs
  // from baseHash means the copy is not the synced one, and rewriting it could mix the swap with
  // progress not yet uploaded.
  if (!ls.Info || ls.Info->HostID == farmerId || ls.Hash.empty() || ls.Hash != baseHash) return ok();
  if (!runningNow(id)) return ok();

  if (auto st = setBusy(id, "switching"); !st) return st;
  BusyGuard busy(*this, id);
  auto files = local::readWorld(*game, savesDir, *world);
  if (!files) return fail(files.error());
  // The copy may have changed since it was summarised: never swap over progress.
  auto current = local::hashFiles(*files);
  if (!current) return fail(current.error());
  if (*current != baseHash) return ok();
  // The backup comes before the swap and is a condition for it: if it fails, the world's files are
  // left as they are.
  if (auto b = local::backupLocal(*game, savesDir, *world, cfg.dir, id); !b) return fail(b.error());
  auto swapped = swapper->MakeHost(*files, farmerId);
  if (!swapped) return fail(swapped.error());
  auto hash = local::hashFiles(*swapped);
  if (!hash) return fail(hash.error());
  local::Placement placed{.group = groupID,
                          .save = id,
                          .game = game->Meta().ID,
                          .hash = *hash,
                          .farmer = farmerId,
                          .localName = world->LocalName};
  // The new files are staged first and put in place second, so an error while writing them out is
  // returned before placeStaged is called.
  if (auto st = local::stageWorld(cfg.dir, game->Files(savesDir, *world), *swapped, placed); !st) return st;
  if (auto st = local::placeStaged(cfg.dir, placed); !st) return st;
  {
    std::lock_guard lock(mu);
    if (Group* g = (*c)->groupLocked(*this); g && g->saves.count(id)) recordPlacementLocked(placed);
    saved = cfg.save();
  }
  // The placement is finished only once the configuration that records it is saved. After a failed
  // save it stays unfinished and the error is logged, while the call goes on to return ok.
  if (saved) {
    local::finishPlacement(cfg.dir, placed);
  } else {
    logf("config: {}", saved.error().message);
  }
  scanLocal(false);
  {
    std::lock_guard lock(mu);
    pending.erase(id);
  }
  return ok();
}

// A farmer choice of a game with farmers: the change applied to the save's
// bookkeeping (made when absent) and saved.
Status Engine::chooseFarmer(const std::string& groupID, const std::string& id,
                            const std::function<void(SaveState&)>& change) {
  // The change runs with mu held, directly on the stored entry, and is saved under the same lock.
  // onChange comes after the lock is released, and also after a failure to get the entry or save
  // it.
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  if (!swapperOf(gameOf(id))) return fail(errNoCharacters());
  Status result;
  {
    std::lock_guard lock(mu);
    auto state = stateLocked(**c, id);
    if (state) {
      change(**state);
      result = cfg.save();
    } else {
      result = fail(state.error());
    }
  }
  cb.onChange();
  return result;
}

Status Engine::SetNoFarmer(const std::string& groupID, const std::string& id) {
  return chooseFarmer(groupID, id, [](SaveState& s) {
    s.noFarmer = true;
    s.myFarmerId.clear();
  });
}

Status Engine::PlayAsHost(const std::string& groupID, const std::string& id, bool on) {
  return chooseFarmer(groupID, id, [on](SaveState& s) { s.playAsHost = on; });
}

Status Engine::SetAutoUpload(const std::string& groupID, const std::string& id, bool on) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  Status result;
  {
    std::lock_guard lock(mu);
    Group* g = (*c)->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    // Unlike chooseFarmer, this never creates bookkeeping: for a world without an entry nothing is
    // changed or saved, though onChange still runs.
    if (auto it = g->saves.find(id); it != g->saves.end()) {
      it->second.autoUpload = on;
      result = cfg.save();
    }
  }
  cb.onChange();
  return result;
}

// Removes the world from the server first and forgets it here only afterwards, so a failed request
// leaves the local bookkeeping for another try.
Status Engine::RemoveFromGroup(const std::string& groupID, const std::string& id) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  std::string user, busyWord;
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    user = cfg.userName;
    std::string owner = boundIDLocked(id);
    // Busy marks are keyed by world ID alone. When the world is bound to a different group, the
    // work under way belongs to that group and doesn't hold up removal from this one.
    if (owner.empty() || owner == groupID) {
      if (auto it = busy.find(id); it != busy.end()) busyWord = it->second;
    }
    api = (*c)->apiLocked(*this);
  }
  if (!busyWord.empty()) return failf("wait until {} finishes", busyWord);
  // A 404 means the server no longer has the world, which is the wanted result, so the local side
  // is still cleaned up.
  if (auto st = api->removeSave(id, user); !st && st.error().status != 404) return st;
  forgetFarm(**c, id);
  return ok();
}

}  // namespace tamsell::engine
