// The cloud poll of one group connection and its listing refresh.
#include "engine/groupconn.h"

#include "engine/engine.h"

namespace tamsell::engine {

void GroupConn::startLocked(Engine& e, std::shared_ptr<GroupConn> self) {
  if (started || left()) return;
  started = true;
  cloudTask_ = std::jthread([&e, self = std::move(self)](std::stop_token) {
    // The connection's own stop source ends the task, not the jthread's.
    e.pollCloud(self, self->token());
  });
}

void Engine::refreshGroup(GroupConn& c) {
  Group g;
  {
    std::lock_guard lock(mu);
    if (!c.configuredLocked(*this) || !listSaves) return;
    g = *c.groupLocked(*this);
  }
  auto listing = listSaves(g);
  {
    std::lock_guard lock(mu);
    if (c.left()) return;
    if (!listing) {
      c.cloudErr = listing.error().message;
    } else {
      if (!c.cloudErr.empty()) {
        // The server is back: saves of this group waiting for a retry go at once.
        if (const Group* cg = cfg.findGroup(c.id)) {
          for (const auto& [id, s] : cg->saves) {
            if (retries.count(id) && pending.count(id)) pending[id] = Time{};
          }
        }
      }
      c.cloudErr.clear();
      c.cloudLoaded = true;
      for (const auto& [id, s] : c.cloud) c.lastSeen[id] = s;
      c.cloud.clear();
      for (auto& s : *listing) c.cloud[s.id] = std::move(s);
    }
  }
  cb.onChange();
}

void Engine::pollCloud(std::shared_ptr<GroupConn> c, std::stop_token st) {
  while (!st.stop_requested()) {
    refreshGroup(*c);
    std::chrono::seconds wait;
    {
      std::lock_guard lock(mu);
      wait = !c->cloudErr.empty() ? std::chrono::seconds(15)
             : c->live == "connected" ? std::chrono::seconds(300)
                                      : std::chrono::seconds(45);
    }
    c->wakeCloud.waitFor(st, wait);
  }
}

}  // namespace tamsell::engine
