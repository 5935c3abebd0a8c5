// A group connection's life and its cloud poll: the listing refresh that keeps
// the group's picture of its worlds, and the removal of worlds the server no
// longer lists.
#include "engine/groupconn.h"

#include <algorithm>

#include "engine/engine.h"

namespace tamsell::engine {

Group* GroupConn::groupLocked(Engine& e) const { return left() ? nullptr : e.cfg.findGroup(id); }

bool GroupConn::configuredLocked(Engine& e) const {
  const Group* g = groupLocked(e);
  return g && !g->serverUrl.empty() && !g->token.empty();
}

bool GroupConn::hasFeatureLocked(std::string_view f) const {
  return std::find(features.begin(), features.end(), f) != features.end();
}

group::API GroupConn::apiLocked(Engine& e) const {
  const Group* g = e.cfg.findGroup(id);
  group::API api(g ? g->serverUrl : "", g ? g->token : "");
  api.timeLimit = e.options().serverTimeLimit;
  api.cancel = token();  // leaving the group ends its calls at once
  if (e.options().oneCommand) {
    // One command, one wait: a time-out ends every later call of the command.
    if (commandCalls_) {
      api.shareLatch(*commandCalls_);
    } else {
      commandCalls_ = api;
    }
  }
  return api;
}

void GroupConn::startLocked(Engine& e, std::shared_ptr<GroupConn> self) {
  if (started || left()) return;
  started = true;
  // The connection's own stop source ends the tasks, not the jthreads'.
  cloudTask_ = std::jthread([&e, self](std::stop_token) { e.pollCloud(self, self->token()); });
  if (e.liveFn) liveTask_ = std::jthread([&e, self](std::stop_token) { e.liveFn(self); });
}

void GroupConn::stop() {
  stop_.request_stop();
  wakeCloud.notify();
  wakeLive.notify();
  for (auto* t : {&cloudTask_, &liveTask_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // the task itself dropped the last reference
    } else {
      t->join();
    }
  }
}

void Engine::refreshGroup(GroupConn& c) {
  Group g;
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    if (!c.configuredLocked(*this)) return;
    if (std::chrono::steady_clock::now() < c.quietUntil) return;  // it asked to be left alone
    g = *c.groupLocked(*this);
    api = c.apiLocked(*this);
  }
  auto listing = listSaves ? listSaves(g) : api->list();
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mu);
    if (c.left()) return;
    if (!listing) {
      c.cloudErr = listing.error().message;
      c.quietUntil = std::chrono::steady_clock::now() + group::waitAfter(listing.error(), std::chrono::seconds(0));
    } else {
      Group* cg = cfg.findGroup(c.id);
      if (!c.cloudErr.empty() && cg) {
        // The server is back: saves of this group waiting for a retry go at once.
        for (const auto& [id, s] : cg->saves) {
          if (retries.count(id) && pending.count(id)) pending[id] = Time{};
        }
      }
      c.cloudErr.clear();
      c.cloudLoaded = true;
      for (const auto& [id, s] : c.cloud) c.lastSeen[id] = s;
      c.cloud.clear();
      for (auto& s : *listing) c.cloud[s.id] = std::move(s);
      if (cg) {
        for (const auto& [id, s] : cg->saves) {
          if (c.cloud.count(id) || s.baseVersion == 0 || busy.count(id)) {
            c.missing.erase(id);
          } else if (++c.missing[id] > 1) {
            c.missing.erase(id);
            removed.push_back(id);
          }
        }
      }
    }
  }
  // The cards are fetched on the side: the poll doesn't wait for them.
  if (listing) background([this, self = c.shared_from_this()] { loadPlayers(self); });
  for (const auto& id : removed) {
    std::string name = farmName(id);
    forgetFarm(c, id);
    note(id, "info", "This farm was removed from the group. Your save on this computer is kept.");
    cb.onFarmRemoved(c.id, id, name, "");
  }
  cb.onChange();
}

void Engine::refreshCloud() {
  std::vector<std::jthread> tasks;
  for (auto& c : conns()) {
    tasks.emplace_back([this, c] { refreshGroup(*c); });
  }
}

void Engine::pollCloud(std::shared_ptr<GroupConn> c, std::stop_token st) {
  while (!st.stop_requested()) {
    refreshGroup(*c);
    std::chrono::seconds wait;
    {
      std::lock_guard lock(mu);
      auto quiet = std::chrono::ceil<std::chrono::seconds>(c->quietUntil - std::chrono::steady_clock::now());
      wait = !c->cloudErr.empty() ? std::max(std::chrono::seconds(15), quiet)
             : c->live == "connected" ? std::chrono::seconds(300)
                                      : std::chrono::seconds(45);
    }
    c->wakeCloud.waitFor(st, wait);
  }
}

}  // namespace tamsell::engine
