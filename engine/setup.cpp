/*
 * Runs the slow Cloudflare work without holding the engine's lock, which is taken only for short
 * reads and changes of the configuration. A setup asks for its name suffix through a callback once
 * the account is known, and that suffix stays pending until provisioning succeeds, so a repeated
 * attempt finds it again. Only then is the group added.
 */
#include "engine/setup.h"

#include "base/random.h"
#include "base/timefmt.h"
#include "engine/engine.h"
#include "engine/groupconn.h"

namespace tamsell::engine {

std::string setupSuffix(Engine& e, const std::string& accountId) {
  std::lock_guard lock(e.mu);
  if (e.cfg.pendingSetup && e.cfg.pendingSetup->accountId == accountId) return e.cfg.pendingSetup->suffix;
  // There is one pending slot, so a setup for another account replaces the earlier suffix.
  e.cfg.pendingSetup = PendingSetup{randomID(6), accountId, formatUTC(e.now())};
  (void)e.cfg.save();  // a failed write only loses the reuse of the names
  return e.cfg.pendingSetup->suffix;
}

Result<SetUpGroup> setUpGroup(Engine& e, std::string_view apiToken, const std::string& mode,
                              const group::ProgressFn& progress, const group::Deployment& d) {
  auto made = group::provisionCloudflare(
      apiToken, mode, [&e](const std::string& account) { return setupSuffix(e, account); }, progress, d);
  if (!made) return fail(made.error());
  {
    std::lock_guard lock(e.mu);
    e.cfg.pendingSetup.reset();  // saved with the group below
  }
  std::string url = made->serverUrl;
  while (url.ends_with('/')) url.pop_back();
  auto [id, saved] = e.AddGroup(url, made->token, true, std::nullopt);
  if (!saved) return fail(saved.error());
  return SetUpGroup{id, url};
}

Status upgradeServer(Engine& e, const std::string& groupId, std::string_view apiToken,
                     const group::ProgressFn& progress, const group::Deployment& d) {
  auto c = e.conn(groupId);
  if (!c) return fail(c.error());
  std::string url, token;
  {
    // Address and token are copied out, because the upgrade may last minutes and the group could
    // change or go meanwhile.
    std::lock_guard lock(e.mu);
    const Group* g = e.cfg.findGroup(groupId);
    if (!g) return fail(errGroupGone());
    url = g->serverUrl;
    token = g->token;
  }
  if (auto st = group::upgradeCloudflare(apiToken, url, token, progress, d); !st) return st;
  (*c)->wakeLive.notify();
  // Reached only after a successful upgrade; a failed one returns before the live session is
  // woken.
  return ok();
}

}  // namespace tamsell::engine
