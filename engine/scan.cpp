// Local scanning, identification of local worlds with shared saves, the
// cached local summary, and starting the automatic uploads that are due.
#include <set>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/world.h"

namespace tamsell::engine {

namespace {

// "game/suffix": the part of an ID after its last hyphen (empty when the ID has
// no hyphen after its first character).
std::string keyOf(const std::string& game, const std::string& id) {
  // Only the last hyphen splits, so "a-b-c" in game "g" gives "g/c". The game in front keeps equal
  // suffixes of two games apart.
  size_t dash = id.rfind('-');
  std::string suffix = (dash == std::string::npos || dash == 0) ? "" : id.substr(dash + 1);
  return game + "/" + suffix;
}

// Compares without regard to letter case. The casts to unsigned char are required, because
// std::tolower is undefined for negative values, which a plain char may hold.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}


}  // namespace

// A listing that fails gives an empty map, just like an empty folder, so callers can't tell the
// two apart. The adapter's own ID is stamped on each world, and of two worlds with the same ID the
// later one stays.
std::map<std::string, games::LocalWorld> Engine::listWorlds(const games::Game& game, const fs::path& dir) const {
  std::map<std::string, games::LocalWorld> out;
  auto worlds = game.List(dir);
  if (!worlds) return out;
  for (auto& w : *worlds) {
    w.Game = game.Meta().ID;
    // std::move is only a cast here: the key is read from w.ID before the assignment empties w.
    out[w.ID] = std::move(w);
  }
  return out;
}

std::map<std::string, games::LocalWorld> Engine::identifyLocked(std::vector<games::LocalWorld> scanned) const {
  std::map<std::string, std::string> byKey;
  std::map<std::string, std::string> uidOf;
  for (const auto& c : connsLocked()) {
    const Group* g = cfg.findGroup(c->id);
    if (!g) continue;
    for (const auto& [id, s] : g->saves) {
      std::string game = games::gameOrDefault(s.game);
      if (game != games::kDefaultGame) byKey[keyOf(game, id)] = id;
    }
    for (const auto& [id, cs] : c->cloud) {
      std::string game = games::gameOrDefault(cs.game);
      if (game == games::kDefaultGame) continue;
      byKey.try_emplace(keyOf(game, id), id);
      if (cs.uid && !cs.uid->empty()) uidOf[id] = *cs.uid;
    }
  }
  std::map<std::string, games::LocalWorld> out;
  for (auto& w : scanned) {
    if (w.Game != games::kDefaultGame) {
      if (auto it = byKey.find(keyOf(w.Game, w.ID)); it != byKey.end()) {
        auto uid = uidOf.find(it->second);
        bool differs = uid != uidOf.end() && !w.UID.empty() && !equalFold(uid->second, w.UID);
        if (!differs) w.ID = it->second;
      }
    }
    if (auto prev = out.find(w.ID); prev != out.end()) {
      std::vector<std::string> copies = prev->second.Copies;
      copies.push_back(prev->second.LocalName);
      w.Copies = std::move(copies);
    }
    std::string id = w.ID;
    out[id] = std::move(w);
  }
  return out;
}

// Holds scanMu from start to stored result, so two scans can't overwrite each other's result out
// of order. The folders are read without mu, which is taken only to copy the targets and later to
// compare and store.
void Engine::scanLocal(bool first) {
  std::unique_lock scanning(scanMu);
  std::vector<std::pair<const games::Game*, fs::path>> targets;
  {
    std::lock_guard lock(mu);
    for (const auto* g : enabledLocked()) {
      const GameConfig* gc = cfg.game(g->Meta().ID);
      targets.emplace_back(g, gc ? fs::path(gc->savesDir) : fs::path());
    }
  }
  std::vector<games::LocalWorld> scanned;
  for (const auto& [g, dir] : targets) {
    if (dir.empty()) continue;
    for (auto& [id, w] : listWorlds(*g, dir)) scanned.push_back(std::move(w));
  }

  std::vector<std::pair<std::string, std::string>> noted;  // group, save
  bool changed = false;
  {
    std::lock_guard lock(mu);
    auto next = identifyLocked(std::move(scanned));
    // The loop below visits only worlds that are present, so a lost one shows up only in the
    // count. If one goes while another comes, the counts match, but the newcomer sets the flag.
    changed = next.size() != local.size();
    Time t = now();
    for (const auto& [id, w] : next) {
      auto prev = local.find(id);
      bool isNew = prev == local.end();
      // A copy that appears or goes changes what may be uploaded, like a write.
      if (!isNew && prev->second.ModTime == w.ModTime && prev->second.Size == w.Size &&
          prev->second.Copies == w.Copies) {
        continue;
      }
      changed = true;
      std::string owner = boundIDLocked(id);
      if (!owner.empty()) {
        const Group* g = cfg.findGroup(owner);
        auto s = g->saves.find(id);
        // A write restarts the settling wait by storing the current time again. A world that newly
        // appears is queued only on the first scan, which catches changes made before the engine
        // started; later arrivals wait for their next change.
        if (s != g->saves.end() && s->second.autoUpload && (!isNew || first)) pending[id] = t;
      }
      noted.emplace_back(owner, id);
    }
    // Must come after the loop, which compares against the old map.
    local = std::move(next);
  }
  // The callbacks run with neither lock held, so one that calls back into the engine can't
  // deadlock on them.
  scanning.unlock();
  for (const auto& [g, id] : noted) cb.onWorld(g, id);
  if (changed) cb.onChange();
}

LocalState Engine::localState(const std::string& id) {
  std::optional<games::LocalWorld> world;
  std::optional<LocalCache> entry;
  const games::Game* game = nullptr;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    if (auto it = local.find(id); it != local.end()) world = it->second;
    if (!world) return {};
    if (auto it = cache.find(id); it != cache.end()) entry = it->second;
    game = reg_->get(world->Game);
    if (const GameConfig* gc = cfg.game(world->Game)) dir = gc->savesDir;
  }
  // The cached summary holds as long as time, size and copies are unchanged. Failures are cached
  // too, so an unreadable world isn't read again until it changes.
  if (!entry || entry->ModTime != world->ModTime || entry->Size != world->Size || entry->Copies != world->Copies) {
    LocalCache e;
    e.ModTime = world->ModTime;
    e.Size = world->Size;
    e.Copies = world->Copies;
    if (!world->Copies.empty()) {
      std::string others;
      for (const auto& c : world->Copies) others += (others.empty() ? "" : ", ") + c;
      e.Err = fmt::format(
          "There are {} copies of this world on this computer ({} and {}). Remove the extra ones so Tamsell knows "
          "which to share.",
          world->Copies.size() + 1, world->LocalName, others);
    } else if (!game) {
      e.Err = unknownGame(world->Game).message;
    } else {
      auto files = local::readWorld(*game, dir, *world);
      // Each step passes on the error of the one before, so checking the hash alone covers a
      // failed read, summary or hash.
      Result<games::SaveInfo> info = files ? game->Summary(*files) : fail(files.error());
      Result<std::string> hash = info ? local::hashFiles(*files) : fail(info.error());
      if (!hash) {
        e.Err = hash.error().message;
      } else {
        e.Info = *info;
        e.Hash = *hash;
      }
    }
    std::lock_guard lock(mu);
    // The entry is stored under the time and size noted before reading. If the world was written
    // meanwhile, the next scan brings new values and the entry is made again.
    cache[id] = e;
    entry = e;
  }
  return LocalState{true, entry->ModTime, entry->Size, entry->Hash, entry->Info, entry->Err};
}

// Holds back uploads only while the game is running. With an UploadEvery of 10 minutes and an
// upload at 12:00, 12:07 is held back and 12:10 is not; closing the game ends the wait at once.
bool Engine::spacedOutLocked(const std::string& id) const {
  const games::Game* g = reg_->get(worldGameLocked(id));
  if (!g || g->Meta().UploadEvery.count() == 0) return false;
  auto p = playing.find(g->Meta().ID);
  if (p == playing.end() || !p->second) return false;
  auto u = uploaded.find(id);
  if (u == uploaded.end()) return false;
  return now() - u->second < g->Meta().UploadEvery;
}

// Takes the due worlds out of pending under the lock, then uploads them without it, since an
// upload may take long and other threads need mu. Each outcome then decides whether the world goes
// back into pending.
void Engine::uploadSettled() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu);
    Time t = now();
    for (auto it = pending.begin(); it != pending.end();) {
      const std::string& id = it->first;
      // An empty time means due at once, without any settling wait.
      bool settled = it->second == Time{} || t - it->second >= settleForLocked(id);
      if (settled && !busy.count(id) && !spacedOutLocked(id)) {
        // The ID refers to the map's own key, so it must be copied before the erase destroys it.
        due.push_back(id);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : due) {
    if (boundID(id).empty()) continue;
    if (!uploadFn) continue;
    Status st = uploadFn(id, true, false);
    // A conflict ends the retries like a success does: sending again can't resolve it, the user
    // has to choose a version.
    if (st || st.error().is(Fixed::Conflict)) {
      std::lock_guard lock(mu);
      retries.erase(id);
      continue;
    }
    if (st.error().is(Fixed::StillWriting)) {
      // The game was still writing: read it again once it has settled.
      std::lock_guard lock(mu);
      // The retry count is left alone, so a busy game neither lengthens later waits nor logs an
      // error.
      pending[id] = now();
      continue;
    }
    if (st.error().needsUser()) {
      // Asking again can't help until the world changes (the next write or
      // copy that comes or goes makes it due again).
      {
        std::lock_guard lock(mu);
        retries.erase(id);
      }
      note(id, "warn", st.error().message);
      continue;
    }
    int n = 0;
    {
      std::lock_guard lock(mu);
      n = retries[id];
      retries[id] = n + 1;
      // Waits double from 15 s: 15, 30, 60, 120, 240, then 480 cut to 300. The shift stops at n =
      // 5, so a long outage can't overflow it.
      auto delay = std::chrono::seconds(15) * (n < 5 ? (1 << n) : 32);
      if (delay > std::chrono::seconds(300)) delay = std::chrono::seconds(300);
      // The settling time is subtracted because the due check adds it back; the world is then due
      // exactly after the delay.
      pending[id] = now() + delay - settleForLocked(id);
    }
    // Only the first failure of a row is told; the count starts again once an outcome erases it.
    if (n == 0) {
      // The entry says it will keep trying; a transport failure's sentence
      // needn't say so again.
      std::string cause = st.error().message;
      if (std::string_view again = "; Tamsell will try again."; cause.ends_with(again)) {
        cause.resize(cause.size() - again.size());
      }
      notef(id, "error", "Couldn't save to the cloud ({}). Tamsell will keep trying.", cause);
    }
  }
}

}  // namespace tamsell::engine
