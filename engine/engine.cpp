/*
 * Sets up and shuts down the engine, keeps one connection for each group in the config, and
 * answers what the other operations ask about a world: its group, its game, its name, whether it
 * is busy. The maps they share are guarded by mu. Methods ending in Locked rely on the caller
 * holding it; the others take it themselves where they need it, and let go before they call
 * onChange or kick a connection. A long operation brackets its work with setBusy and clearBusy,
 * and progressFor reports in between.
 */
#include "engine/engine.h"

#include "base/log.h"
#include "engine/groupconn.h"

namespace tamsell::engine {

Json toJson(const Activity& a) {
  return Json{{"time", a.time}, {"farm", a.farm}, {"kind", a.kind}, {"msg", a.msg}};
}

// A registry, process list or clock left out of the options falls back to the real one. opts_
// keeps just the plain settings, as the functions have been moved into members of their own.
Engine::Engine(Config c, EngineOptions opts)
    : cfg(std::move(c)),
      reg_(opts.registry ? opts.registry : &games::registry()),
      listRunning_(opts.listRunning ? std::move(opts.listRunning) : games::RunningGamesFn(games::listRunningGames)),
      now_(opts.now ? std::move(opts.now) : std::function<Time()>([] { return Clock::now(); })),
      tick_(opts.tick),
      opts_{.tick = opts.tick, .serverTimeLimit = opts.serverTimeLimit, .oneCommand = opts.oneCommand} {
  // Adapters that keep records of their own keep them in this data folder.
  if (!cfg.dir.empty()) {
    for (const auto& id : reg_->ids()) {
      if (const auto* keeper = reg_->get(id)->as<games::DataKeeper>()) keeper->UseDataFolder(cfg.dir);
    }
  }
  liveFn = [this](std::shared_ptr<GroupConn> c) { runLive(std::move(c)); };
  // boundID takes mu, so this must be called without the lock. Upload expects the two flags the
  // other way round, force before automatic.
  uploadFn = [this](const std::string& id, bool automatic, bool force) {
    return Upload(boundID(id), id, force, automatic);
  };
  std::lock_guard lock(mu);
  syncConnsLocked();
}

Engine::~Engine() {
  // A command's background sends (a world's details after its upload) finish
  // before its calls are cancelled: the command is their only chance. The
  // application stops at once; the world page later sends details the server
  // lacks for a copy at the latest version.
  if (options().oneCommand) tasks_.wait();
  stopConns();
  // Background tasks capture the engine itself, so its members must stay until the last one has
  // ended.
  tasks_.wait();
}

// The pointers are copied under the lock and stopped without it, because a task being waited for
// may need mu to finish. Retired connections are included, as their tasks may still be running.
void Engine::stopConns() {
  std::vector<std::shared_ptr<GroupConn>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [id, c] : groups) all.push_back(c);
    all.insert(all.end(), retired_.begin(), retired_.end());
  }
  for (auto& c : all) c->stop();
}

// ---- group connections ---------------------------------------------------------

void Engine::syncConnsLocked() {
  // Connections for groups that are gone are cancelled (joined later, without the lock).
  for (auto it = groups.begin(); it != groups.end();) {
    if (!cfg.findGroup(it->first)) {
      // Cancelled now; its tasks end on their own, and the engine keeps it
      // until they have, so nothing outlives the engine.
      it->second->cancel();
      // A loop asleep on either signal would otherwise notice the cancellation only when its wait
      // ended.
      it->second->wakeCloud.notify();
      it->second->wakeLive.notify();
      // A count of 1 means that retired_ holds the last pointer. A connection whose task still has
      // one counts 2 or more and stays for a later pass.
      std::erase_if(retired_, [](const auto& r) { return r.use_count() == 1; });  // ended and unused
      retired_.push_back(it->second);
      it = groups.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& g : cfg.groups) {
    // A new group gets an empty slot here, filled on the next line; a known one keeps its
    // connection and what that has learned. While the engine runs, startLocked is called for old
    // connections too, so it must accept one already started.
    auto& c = groups[g.id];
    if (!c) c = std::make_shared<GroupConn>(g.id);
    if (running) c->startLocked(*this, c);
  }
}

std::vector<std::shared_ptr<GroupConn>> Engine::connsLocked() const {
  std::vector<std::shared_ptr<GroupConn>> out;
  // The config's order, not the map's, so lookups that take the first match follow the order of
  // the user's groups.
  for (const auto& g : cfg.groups) {
    auto it = groups.find(g.id);
    if (it != groups.end()) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<GroupConn> Engine::connLocked(const std::string& groupID) const {
  auto it = groups.find(groupID);
  return it == groups.end() ? nullptr : it->second;
}

void Engine::wakeAllCloud() {
  std::vector<std::shared_ptr<GroupConn>> all;
  {
    std::lock_guard lock(mu);
    all = connsLocked();
  }
  for (auto& c : all) c->kick();
}

void Engine::Wake() {
  std::vector<std::shared_ptr<GroupConn>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, n] : retries) {
      auto it = pending.find(id);
      // Worlds whose upload failed before stop waiting for their next try. Other pending worlds
      // keep their time, and a retry with nothing pending adds nothing.
      if (it != pending.end()) it->second = Time{};
    }
    all = connsLocked();
  }
  for (auto& c : all) c->kick();
  for (auto& c : all) c->wakeLive.notify();
}

// ---- busy markers and activity ------------------------------------------------

Status Engine::setBusy(const std::string& id, const std::string& word) {
  {
    std::lock_guard lock(mu);
    auto it = busy.find(id);
    // The check and the mark share one lock, so of two operations starting on the same world just
    // one gets through; the other is told what the first is doing.
    if (it != busy.end()) return failf("already {}", it->second);
    busy[id] = word;
  }
  cb.onChange();
  return ok();
}

void Engine::clearBusy(const std::string& id) {
  {
    std::lock_guard lock(mu);
    busy.erase(id);
    // The progress goes with the marker, and progressFor drops reports for a world that isn't
    // busy, so a late one can't bring it back.
    transfers.erase(id);
  }
  cb.onChange();
}

std::function<void(int64_t, int64_t)> Engine::progressFor(const std::string& id) {
  // Shared by the copies of the client: one pace for the whole transfer.
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  return [this, id, last](int64_t done, int64_t total) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t before = last->load();
    // At most one report per 250 ms: after one at 1000, one at 1100 is dropped and one at 1260
    // passes. When two threads read the same earlier time, the exchange lets one through. The
    // final report can be dropped as well.
    if (now - before < 250 || !last->compare_exchange_strong(before, now)) return;
    {
      std::lock_guard lock(mu);
      if (!busy.count(id)) return;  // the transfer is over
      transfers[id] = Progress{done, total};
    }
    cb.onChange();
  };
}

void Engine::note(const std::string& id, const std::string& kind, const std::string& msg) {
  Activity a;
  {
    std::lock_guard lock(mu);
    a = Activity{formatLocal(now()), farmNameLocked(id), kind, msg};
    activity.push_back(a);
    while (activity.size() > kMaxActivity) activity.pop_front();
  }
  logf("[{}] {}: {}", a.kind, a.farm, a.msg);
  cb.onChange();
}

// ---- lookups ---------------------------------------------------------------------

std::string Engine::farmNameLocked(const std::string& id) const {
  // The name read from the local copy wins over a group's listing; the ID stands in when neither
  // knows the world.
  if (auto it = cache.find(id); it != cache.end() && it->second.Info && !it->second.Info->FarmName.empty()) {
    return it->second.Info->FarmName;
  }
  for (const auto& c : connsLocked()) {
    if (auto it = c->cloud.find(id); it != c->cloud.end()) return it->second.farmName;
  }
  return id;
}

std::string Engine::farmName(const std::string& id) {
  std::lock_guard lock(mu);
  return farmNameLocked(id);
}

std::string Engine::boundIDLocked(const std::string& id) const {
  for (const auto& g : cfg.groups) {
    if (!groups.count(g.id)) continue;
    if (g.saves.count(id)) return g.id;
  }
  return "";
}

std::string Engine::boundID(const std::string& id) {
  std::lock_guard lock(mu);
  return boundIDLocked(id);
}

// The local copy decides first. Then each group is tried in turn, its saved record before its
// listing, so a listing in the first group wins over a record in the second. An unknown world
// counts as the default game.
std::string Engine::worldGameLocked(const std::string& id) const {
  if (auto it = local.find(id); it != local.end()) return games::gameOrDefault(it->second.Game);
  for (const auto& g : cfg.groups) {
    auto conn = groups.find(g.id);
    if (conn == groups.end()) continue;
    if (auto s = g.saves.find(id); s != g.saves.end()) return games::gameOrDefault(s->second.game);
    if (auto cs = conn->second->cloud.find(id); cs != conn->second->cloud.end()) return games::gameOrDefault(cs->second.game);
  }
  return games::kDefaultGame;
}

std::optional<games::LocalWorld> Engine::localWorldLocked(const std::string& id) const {
  if (auto it = local.find(id); it != local.end()) return it->second;
  // For the default game a world is made up from the ID even when no copy was found, so a result
  // doesn't prove that one exists.
  if (worldGameLocked(id) != games::kDefaultGame) return std::nullopt;
  games::LocalWorld w;
  w.Game = games::kDefaultGame;
  w.ID = id;
  w.LocalName = id;  // a Stardew Valley world's folder is named after its save ID
  return w;
}

std::vector<const games::Game*> Engine::enabledLocked() const {
  std::vector<const games::Game*> out;
  for (const auto& id : reg_->ids()) {
    const GameConfig* gc = cfg.game(id);
    if (gc && gc->enabled) out.push_back(reg_->get(id));
  }
  return out;
}

std::chrono::seconds Engine::settleForLocked(const std::string& id) const {
  const games::Game* g = reg_->get(worldGameLocked(id));
  return g ? g->Meta().SettleFor : std::chrono::seconds(5);
}

const games::Game* Engine::gameOf(const std::string& id) {
  std::lock_guard lock(mu);
  return reg_->get(worldGameLocked(id));
}

Status Engine::runningNow(const std::string& id) {
  const games::Game* g = gameOf(id);
  // With no adapter for the game there is nothing to look for among the running programs, so the
  // world isn't held back here.
  if (!g) return ok();
  auto running = listRunning_({g});
  if (running[g->Meta().ID]) {
    return fail(codedError(wire::Code::GameRunning, "{} is open. Close it first, so the {} isn't changed while you're playing",
                           g->Meta().Name, g->Meta().Noun));
  }
  return ok();
}

Error Engine::unknownGame(const std::string& gameID) {
  return Error(fmt::format("this world is from {}, which needs a newer Tamsell", gameID));
}

}  // namespace tamsell::engine
