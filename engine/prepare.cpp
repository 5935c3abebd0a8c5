// Putting the data folder right before an engine acts on it: what programs
// that were killed left behind (work folders, unfinished backups, unfinished
// placements of downloaded worlds) is cleared, finished or undone.
#include "base/log.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/archive.h"
#include "local/placement.h"
#include "local/work.h"

namespace tamsell::engine {

void Engine::recordPlacementLocked(const local::Placement& p) {
  Group* g = cfg.findGroup(p.group);
  if (!g) return;  // the group was left meanwhile: the files stay, untracked
  auto [it, fresh] = g->saves.try_emplace(p.save);
  SaveState& s = it->second;
  if (fresh) s.autoUpload = true;
  // 0: the version wasn't told (kept as it was); below 0: a copy that is no
  // version of the group's (a restored backup), so every version is newer.
  if (p.version > 0) s.baseVersion = p.version;
  if (p.version < 0) s.baseVersion = 0;
  s.baseHash = p.hash;
  if (!p.farmer.empty()) s.myFarmerId = p.farmer;
  if (games::gameOrDefault(p.game) != games::kDefaultGame) s.game = p.game;
  s.localName = p.localName != p.save ? p.localName : "";
}

void Engine::prepare() {
  local::clearWork(cfg.dir);
  local::removeUnfinishedBackups(cfg.dir);
  for (const auto& r : local::recoverPlacements(cfg.dir)) {
    if (!r.problem.empty()) logf("placement of {}: {}", r.placement.save, r.problem);
    if (!r.completed) {
      if (!r.placement.save.empty()) logf("placement of {}: undone after an interruption", r.placement.save);
      continue;
    }
    Status saved;
    {
      std::lock_guard lock(mu);
      recordPlacementLocked(r.placement);
      saved = cfg.save();
    }
    if (!saved) {
      // The journal stays: the next start records the placement again.
      logf("config: {}", saved.error().message);
      continue;
    }
    local::finishPlacement(cfg.dir, r.placement);
    logf("placement of {}: finished after an interruption", r.placement.save);
  }
}

}  // namespace tamsell::engine
