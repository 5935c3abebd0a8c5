// The Discord operations of the UI service, on a group of this
// computer: each passes through the gate (discordAPI), which refuses a server
// without the feature "discord" before any request, and sends under the
// user's poster name. The calls themselves are group/discord.h's.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "group/api.h"
#include "group/discord.h"

namespace tamsell::engine {

class Engine;

// A group's server client and the poster name: "that group isn't on this
// computer any more" when it isn't; "server-outdated: ..." when its server's
// features lack "discord". Holds the engine's lock only to read them.
struct DiscordClient {
  group::API api;
  std::string by;
};
Result<DiscordClient> discordAPI(Engine& e, const std::string& groupID);

Result<group::DiscordSettings> GetDiscord(Engine& e, const std::string& groupID);
Result<group::DiscordSettings> SetDiscordWebhook(Engine& e, const std::string& groupID, const std::string& url);
Result<group::DiscordSettings> SetDiscordEvents(Engine& e, const std::string& groupID,
                                                const std::map<std::string, bool>& events);
Status RemoveDiscord(Engine& e, const std::string& groupID);
Result<group::DiscordTest> TestDiscord(Engine& e, const std::string& groupID);

}  // namespace tamsell::engine
