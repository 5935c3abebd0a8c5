/*
 * Opens the data folder for one command: the lock comes first, then the settings, then an engine
 * prepared on both, with a scan and a group listing added by openSession.
 */
#include "tools/tamsellctl/session.h"

#include "engine/config.h"
#include "engine/groupconn.h"

namespace tamsell::cli {

namespace fs = std::filesystem;

Result<Session> openEngine() {
  fs::path dir = engine::appDir();
  auto lock = engine::lockDataFolder(dir);
  if (!lock) return fail(lock.error());
  engine::Config cfg = engine::loadConfig();
  // Acting without settings that can be saved would lose what the act records.
  if (!cfg.readOnly.empty()) return fail(cfg.readOnly);
  engine::EngineOptions o;
  o.oneCommand = true;
  // The lock is the earlier member, so it is released only after the engine is destroyed.
  Session s{std::move(*lock), std::make_unique<engine::Engine>(std::move(cfg), std::move(o))};
  s.engine->prepare();
  return s;
}

Result<Session> openSession(bool refresh) {
  auto s = openEngine();
  if (!s) return s;
  s->engine->scanLocal(true);
  if (refresh) s->engine->refreshCloud();
  return s;
}

std::string groupFor(engine::Engine& e, const std::string& id) { return e.groupOfWorld(id); }

// A failure is dropped on purpose.
void learnFeatures(engine::Engine& e, const std::string& groupID) { (void)e.askFeatures(groupID, false); }

}  // namespace tamsell::cli
