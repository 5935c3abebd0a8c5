// Setting up a group's server on a member's Cloudflare account and joining
// it, and upgrading a group's server later: what the UI service's SetupGroup
// and UpgradeServer (and `tamsellctl group setup|upgrade`) run. Both take
// minutes and run on the caller's thread; progress goes to the callback.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "group/cloudflare.h"

namespace tamsell::engine {

class Engine;

// The setup suffix for a Cloudflare account: the pending setup's when it is
// for the same account, else a new one, kept (and saved) as the pending setup,
// so a setup run again after it failed half-way reuses its names.
std::string setupSuffix(Engine& e, const std::string& accountId);

struct SetUpGroup {
  std::string groupId;
  std::string serverUrl;
};

// Provisions a group's server (group::provisionCloudflare with setupSuffix),
// forgets the pending setup, and adds the group as set up here, with the new
// group token. mode: "", "replace" or a word for a further group.
Result<SetUpGroup> setUpGroup(Engine& e, std::string_view apiToken, const std::string& mode,
                              const group::ProgressFn& progress, const group::Deployment& d = {});

// Upgrades a configured group's server to the carried script (the group
// token stays), then wakes the group's live session so it reconnects at once.
Status upgradeServer(Engine& e, const std::string& groupId, std::string_view apiToken,
                     const group::ProgressFn& progress, const group::Deployment& d = {});

}  // namespace tamsell::engine
