// The run loop: every pass watches the games' processes, opens and closes play
// sessions, rescans the save folders and starts the uploads that are due.
#include <set>
#include <thread>

#include "base/files.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/work.h"

namespace tamsell::engine {

// Blocks until st asks for a stop, which is looked at between passes: a pass under way is finished
// first. One full scan comes before the connections are started.
void Engine::run(std::stop_token st) {
  prepare();
  scanLocal(true);
  {
    std::lock_guard lock(mu);
    running = true;
    syncConnsLocked();
  }
  auto next = std::chrono::steady_clock::now();
  std::mutex sleepMu;
  std::condition_variable_any sleepCv;
  for (;;) {
    next += tick_;
    {
      std::unique_lock lock(sleepMu);
      // The predicate is never true, so only the time or a stop request ends the wait.
      sleepCv.wait_until(lock, st, next, [] { return false; });
    }
    if (st.stop_requested()) return;
    pass();
    // A pass that took longer delays the next one; missed ticks are not made up.
    auto after = std::chrono::steady_clock::now();
    // With a tick of 1 s, a pass due at 10 that ends at 15 sets next to 14; the loop adds the tick
    // and one pass follows at once, not five.
    if (next + tick_ < after) next = after - tick_;
  }
}

void Engine::pass() {
  std::vector<const games::Game*> enabled;
  {
    std::lock_guard lock(mu);
    enabled = enabledLocked();
  }
  // Called without mu, so that listing processes doesn't hold up the other users of the engine's
  // state.
  auto runningNowMap = listRunning_(enabled);

  std::vector<std::string> started, stopped;
  {
    std::lock_guard lock(mu);
    Time t = now();
    std::map<std::string, bool> next;
    for (const auto* g : enabled) {
      const std::string& id = g->Meta().ID;
      bool now = runningNowMap.count(id) && runningNowMap.at(id);
      bool before = playing.count(id) && playing.at(id);
      if (now && !before) started.push_back(id);
      if (!now && before) {
        stopped.push_back(id);
        closedAt[id] = t;
      }
      next[id] = now;
    }
    playing = std::move(next);
  }
  for (const auto& id : started) startSessions(id);
  for (const auto& id : stopped) {
    {
      std::lock_guard lock(mu);
      for (auto& [save, s] : sessions) {
        if (worldGameLocked(save) == id) s.closed = true;
      }
    }
    // The sessions are marked closed before this scan, and the pending times are reset after it,
    // so the reset covers whatever is pending by then.
    scanLocal(false);
    {
      std::lock_guard lock(mu);
      for (auto& [save, t] : pending) {
        if (worldGameLocked(save) == id) t = Time{};
      }
    }
    wakeAllCloud();
  }
  if (!started.empty() || !stopped.empty()) cb.onChange();

  scanLocal(false);
  uploadSettled();

  std::map<std::string, bool> recentlyClosed;
  {
    std::lock_guard lock(mu);
    Time t = now();
    // Two minutes from the closing: true at 119 seconds, false at 120.
    for (const auto& [id, at] : closedAt) recentlyClosed[id] = t - at < std::chrono::seconds(120);
  }
  syncCharacters(recentlyClosed);
  endSessions();
}

void Engine::startSessions(const std::string& gameID) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, w] : local) {
      if (w.Game == gameID) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    LocalState st = localState(id);
    // A world whose details can't be had gets no session, as there would be no starting date for
    // it.
    if (!st.Info) continue;
    std::lock_guard lock(mu);
    PlaySession s;
    s.from = games::saveDateOf(*st.Info);
    sessions[id] = s;
  }
}

void Engine::endSessions() {
  struct Ended {
    std::string group, save;
    PlaySession s;
  };
  std::vector<Ended> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      const auto& [id, s] = *it;
      // A closed session stays while its world is pending or busy, so an upload still to come can
      // count for it. One that ends without an upload is dropped silently.
      if (s.closed && !pending.count(id) && !busy.count(id)) {
        if (s.uploaded) ended.push_back({boundIDLocked(id), id, s});
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The callbacks run from copies after mu is released, so a callback may take the lock itself.
  for (const auto& e : ended) cb.onSessionEnded(e.group, e.save, e.s.from, e.s.to);
}

}  // namespace tamsell::engine
