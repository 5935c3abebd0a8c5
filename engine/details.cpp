// World details for the world page: the local copy's details (computed once
// per change of the world's files), the server's, and which of the two is
// further along.
#include "engine/details.h"

#include "base/log.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/world.h"

namespace tamsell::engine {

Json toJson(const MapView& m) {
  return Json{{"url", m.url}, {"width", m.width}, {"height", m.height}, {"source", m.source}, {"version", m.version}};
}

// A view without a map still carries the "map" key, as JSON null.
Json toJson(const WorldView& v) {
  return Json{{"details", v.details},
              {"source", v.source},
              {"version", v.version},
              {"map", v.map ? toJson(*v.map) : Json(nullptr)}};
}

// Copies what it needs under the mutex, reads and parses the files with the mutex free, then locks
// again to store the result. An ID with no local copy gives nothing.
std::optional<games::WorldDetails> Engine::localWorld(const std::string& id) {
  std::optional<games::LocalWorld> world;
  std::optional<WorldCache> entry;
  const games::Game* game = nullptr;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    auto it = local.find(id);
    if (it == local.end()) return std::nullopt;
    world = it->second;
    std::string gameID = games::gameOrDefault(world->Game);
    game = reg_->get(gameID);
    if (const GameConfig* gc = cfg.game(gameID)) dir = gc->savesDir;
    if (auto c = worlds.find(id); c != worlds.end()) entry = c->second;
  }
  // A hit may hold absent details: a world found to have none isn't read again until its time or
  // size differs.
  if (entry && entry->ModTime == world->ModTime && entry->Size == world->Size) return entry->World;
  if (!game) return std::nullopt;
  auto files = local::readWorld(*game, dir, *world);
  // A failed read returns before the cache is written, so the next call tries again.
  if (!files) return std::nullopt;
  std::optional<games::WorldDetails> details;
  if (auto d = game->Details(*files, id)) {
    details = std::move(*d);
    details->Game = game->Meta().ID;
  }
  std::lock_guard lock(mu);
  // The key is the time and size copied before the read, not fresh ones: once the local list shows
  // other values, this entry no longer matches.
  worlds[id] = WorldCache{world->ModTime, world->Size, details};
  return details;
}

std::string Engine::worldMode(const std::string& id) {
  auto d = localWorld(id);
  return d && d->Terraria ? getOr<std::string>(*d->Terraria, "mode", "") : "";
}

// A world not listed costs no request. A failed request and an answer of no details both come back
// empty, so callers can't tell them apart.
std::optional<WorldView> Engine::cloudWorld(const group::API& api, const std::string& id, bool listed) {
  if (!listed) return std::nullopt;
  auto got = api.getDetails(id);
  if (!got || !*got) return std::nullopt;
  return WorldView{(*got)->details, "cloud", (*got)->version};
}

std::optional<WorldView> Engine::World(const std::string& groupID, const std::string& id) {
  auto v = detailsView(groupID, id);
  if (v) v->map = worldMap(groupID, id);
  return v;
}

std::optional<WorldView> Engine::detailsView(const std::string& groupID, const std::string& id) {
  auto localView = [](const std::optional<games::WorldDetails>& d) -> std::optional<WorldView> {
    if (!d) return std::nullopt;
    return WorldView{games::toJson(*d), "local", 0};
  };
  // Without a connection for this group there is no server to ask, so only the local copy counts.
  auto c = conn(groupID);
  if (!c) return localView(localWorld(id));

  std::optional<group::API> api;
  std::optional<group::CloudSave> entry;
  std::optional<SaveState> st;
  const games::Game* game = nullptr;
  bool elsewhere = false;
  {
    std::lock_guard lock(mu);
    api = (*c)->apiLocked(*this);
    if (auto it = (*c)->cloud.find(id); it != (*c)->cloud.end()) entry = it->second;
    if (const Group* g = (*c)->groupLocked(*this)) {
      if (auto it = g->saves.find(id); it != g->saves.end()) st = it->second;
    }
    std::string owner = boundIDLocked(id);
    elsewhere = !owner.empty() && owner != groupID;
    // The local copy's game goes first; the server's entry names it only when the world isn't on
    // this computer.
    std::string gameID = local.count(id) || !entry ? worldGameLocked(id) : entry->game;
    game = reg_->get(games::gameOrDefault(gameID));
  }
  // Another group shares the local copy: this group's page shows its own server's details only.
  if (elsewhere) return cloudWorld(*api, id, entry.has_value());

  auto mine = localWorld(id);
  std::string hash = localState(id).Hash;
  // An empty hash makes both flags false, so an unknown state counts neither as the base nor as
  // changed. A hash with no saved state counts as changed.
  bool sameBase = !hash.empty() && st && hash == st->baseHash;
  bool changed = !hash.empty() && (!st || hash != st->baseHash);

  std::optional<WorldView> cloud = cloudWorld(*api, id, entry.has_value());
  if (!cloud && entry && mine && sameBase && st->baseVersion == entry->latestVersion) {
    // The local copy is exactly the latest version, whose details the server
    // lacks (shared by an older release): they are the group's details.
    int64_t version = entry->latestVersion;
    // Everything is captured by value, because the task may run after this call has returned.
    background([api = *api, id, version, details = *mine] {
      if (auto sent = api.putDetails(id, version, details); !sent) {
        logf("world details for {}: {}", id, sent.error().message);
      }
    });
    return WorldView{games::toJson(*mine), "cloud", version};
  }
  if (!cloud) return localView(mine);
  if (!mine) return cloud;

  const auto* progress = game ? game->as<games::Progressor>() : nullptr;
  if (!progress) return changed ? localView(mine) : cloud;
  auto [local, localKnown] = progress->Progress(*mine);
  auto [server, serverKnown] = progress->Progress(games::worldDetailsFromJson(cloud->details));
  // Without a comparable progress on both sides, only a changed local copy displaces the server's
  // details.
  if (!localKnown || !serverKnown) return changed ? localView(mine) : cloud;
  // With days as progress, local 15 against server 14 shows the local copy, changed or not; 14
  // against 14 shows it only if changed; 15 against 16 shows the server's even if changed.
  if (server < local || (server == local && changed)) return localView(mine);
  return cloud;
}

}  // namespace tamsell::engine
