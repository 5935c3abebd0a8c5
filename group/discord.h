// The application's side of the group hub's Discord routes: the
// settings as the UI holds them, the calls, and the mapping of the hub's
// refusals to the words and code words the UI recognises. The gate that
// refuses servers without the feature "discord" is discordGate here; the
// engine's operations (engine/discord.h) pass every call through it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "group/api.h"

namespace tamsell::group {

// The toggles; milestones is left out by a hub that doesn't know it, and then
// stays out when passed on to the UI.
struct DiscordEvents {
  bool sessions = false, newWorld = false, joined = false, updates = false, nextUp = false, notes = false,
       conflicts = false, removed = false;
  std::optional<bool> milestones;
};

// The hub's Discord state; members the hub sends as null arrive empty.
struct DiscordSettings {
  bool connected = false;
  std::string webhookName, status, lastError, lastOkAt, setBy, setAt, changedBy, changedAt;
  DiscordEvents events;
};

struct DiscordTest {
  bool ok = false;
  std::string error;  // Discord's reason when ok is false
};

DiscordSettings discordSettingsFromJson(const Json& j);
Json toJson(const DiscordEvents& e);
Json toJson(const DiscordSettings& s);
Json toJson(const DiscordTest& t);

// The toggle names, in the hub's order.
const std::vector<std::string>& discordToggleNames();

// "server-outdated: Discord updates need a newer group server" (coded), and
// the gate: nothing when the server's features contain "discord".
Error errDiscordOutdated();
Status discordGate(const std::vector<std::string>& features);

// One exchange with the hub's Discord routes (discordCall): a JSON body when
// a value is given, the answer decoded when one comes; refusals mapped to
// "Discord isn't connected for this group any more" (409), the code words
// "discord-bad-url" (PUT, 400) and "discord-unknown-webhook" (PUT, 422), and
// otherwise the hub's bare message.
Result<Json> discordCall(const API& api, const std::string& method, const std::string& path,
                         const std::optional<Json>& send = std::nullopt);

Result<DiscordSettings> getDiscord(const API& api);
// The URL is trimmed of white space before it is sent.
Result<DiscordSettings> setDiscordWebhook(const API& api, const std::string& url, const std::string& by);
Result<DiscordSettings> setDiscordEvents(const API& api, const std::map<std::string, bool>& events,
                                         const std::string& by);
Status removeDiscord(const API& api, const std::string& by);
// A refusal by Discord is not an error: ok false with Discord's reason.
Result<DiscordTest> testDiscord(const API& api, const std::string& by);

}  // namespace tamsell::group
