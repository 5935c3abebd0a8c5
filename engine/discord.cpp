/*
 * Turns a group ID into a server client and poster name, then hands them to the matching group::
 * call. discordAPI's lock ends when it returns, so the requests themselves run without holding the
 * engine's lock. When it fails, its error is passed on unchanged and no request follows.
 */
#include "engine/discord.h"

#include "engine/engine.h"
#include "engine/groupconn.h"

namespace tamsell::engine {

Result<DiscordClient> discordAPI(Engine& e, const std::string& groupID) {
  auto c = e.conn(groupID);
  if (!c) return fail(c.error());
  std::lock_guard lock(e.mu);
  // The group can go between conn, which runs before the lock is taken, and this point, so it is
  // looked up again before its features are read.
  if (!(*c)->groupLocked(e)) return fail(errGroupGone());
  if (auto st = group::discordGate((*c)->features); !st) return fail(st.error());
  return DiscordClient{(*c)->apiLocked(e), e.posterLocked()};
}

Result<group::DiscordSettings> GetDiscord(Engine& e, const std::string& groupID) {
  auto d = discordAPI(e, groupID);
  if (!d) return fail(d.error());
  return group::getDiscord(d->api);
}

Result<group::DiscordSettings> SetDiscordWebhook(Engine& e, const std::string& groupID, const std::string& url) {
  auto d = discordAPI(e, groupID);
  if (!d) return fail(d.error());
  return group::setDiscordWebhook(d->api, url, d->by);
}

Result<group::DiscordSettings> SetDiscordEvents(Engine& e, const std::string& groupID,
                                                const std::map<std::string, bool>& events) {
  auto d = discordAPI(e, groupID);
  if (!d) return fail(d.error());
  return group::setDiscordEvents(d->api, events, d->by);
}

Status RemoveDiscord(Engine& e, const std::string& groupID) {
  auto d = discordAPI(e, groupID);
  if (!d) return fail(d.error());
  return group::removeDiscord(d->api, d->by);
}

Result<group::DiscordTest> TestDiscord(Engine& e, const std::string& groupID) {
  auto d = discordAPI(e, groupID);
  if (!d) return fail(d.error());
  return group::testDiscord(d->api, d->by);
}

}  // namespace tamsell::engine
