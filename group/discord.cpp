/*
 * Reads and writes the Discord settings as JSON and makes the calls to the hub's /api/discord
 * routes. The route functions build a path and body, hand them to discordCall, and either pass its
 * error on or decode the answer into a struct. discordCall also rewords refusals, relying on the
 * text form "server error NNN: words" in the API's messages. discordGate is separate: the route
 * functions don't run it, so a caller has to check the server's features first.
 */
#include "group/discord.h"

#include "base/text.h"

namespace tamsell::group {

namespace {

// Sets the optional when the value is a JSON boolean and leaves it alone otherwise, so a null or a
// string doesn't turn into false. toJson depends on that difference.
void boolOrNothing(const Json& v, std::optional<bool>& out) {
  if (v.is_boolean()) out = v.get<bool>();
}

DiscordEvents eventsFromJson(const Json& j) {
  DiscordEvents e;
  readFields(j, e, field("sessions", &DiscordEvents::sessions), field("newWorld", &DiscordEvents::newWorld),
             field("joined", &DiscordEvents::joined), field("updates", &DiscordEvents::updates),
             field("nextUp", &DiscordEvents::nextUp), field("notes", &DiscordEvents::notes),
             field("conflicts", &DiscordEvents::conflicts), field("removed", &DiscordEvents::removed),
             field("milestones", &DiscordEvents::milestones, boolOrNothing));
  return e;
}

// Gives eventsFromJson the value-and-target shape that field() takes for a nested object. It
// replaces the target whole, so toggles missing from the JSON end up at their defaults rather than
// at earlier values.
void eventsOf(const Json& v, DiscordEvents& out) { out = eventsFromJson(v); }

}  // namespace

DiscordSettings discordSettingsFromJson(const Json& j) {
  DiscordSettings s;
  readFields(j, s, field("connected", &DiscordSettings::connected),
             field("webhookName", &DiscordSettings::webhookName), field("status", &DiscordSettings::status),
             field("lastError", &DiscordSettings::lastError), field("lastOkAt", &DiscordSettings::lastOkAt),
             field("setBy", &DiscordSettings::setBy), field("setAt", &DiscordSettings::setAt),
             field("changedBy", &DiscordSettings::changedBy), field("changedAt", &DiscordSettings::changedAt),
             field("events", &DiscordSettings::events, eventsOf));
  return s;
}

Json toJson(const DiscordEvents& e) {
  Json j{{"sessions", e.sessions}, {"newWorld", e.newWorld},   {"joined", e.joined},
         {"updates", e.updates},   {"nextUp", e.nextUp},       {"notes", e.notes},
         {"conflicts", e.conflicts}, {"removed", e.removed}};
  // Eight keys are written unconditionally and this one on condition, so the object has eight or
  // nine members. Writing false here for an empty optional would show the UI a toggle the hub
  // doesn't have.
  if (e.milestones) j["milestones"] = *e.milestones;
  return j;
}

Json toJson(const DiscordSettings& s) {
  return Json{{"connected", s.connected}, {"webhookName", s.webhookName}, {"status", s.status},
              {"lastError", s.lastError}, {"lastOkAt", s.lastOkAt},       {"setBy", s.setBy},
              {"setAt", s.setAt},         {"changedBy", s.changedBy},     {"changedAt", s.changedAt},
              {"events", toJson(s.events)}};
}

Json toJson(const DiscordTest& t) { return Json{{"ok", t.ok}, {"error", t.error}}; }

const std::vector<std::string>& discordToggleNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The list includes milestones even when the connected hub leaves that toggle out.
  static const std::vector<std::string> names = {"sessions", "newWorld",  "joined",  "updates",   "nextUp",
                                                 "notes",    "conflicts", "removed", "milestones"};
  return names;
}

Error errDiscordOutdated() { return Error(wire::Code::ServerOutdated, "Discord updates need a newer group server"); }

// Looks for an exact match, so "Discord" or an empty feature list is refused.
Status discordGate(const std::vector<std::string>& features) {
  for (const auto& f : features) {
    if (f == "discord") return ok();
  }
  return fail(errDiscordOutdated());
}

Result<Json> discordCall(const API& api, const std::string& method, const std::string& path,
                         const std::optional<Json>& send) {
  Headers headers;
  Body body;
  if (send) {
    body.bytes = dumpJson(*send);
    headers.emplace_back("Content-Type", "application/json");
  }
  auto r = api.exchange(method, path, body, headers);
  if (r) {
    // An answer without a body is a success with a null value, not a parse failure. removeDiscord
    // looks at success alone and ignores the value.
    if (r->body.empty()) return Json(nullptr);
    auto j = parseJson(r->body);
    if (!j) return fail("the group server's answer couldn't be read");
    return *j;
  }
  const Error& e = r.error();
  // Builds a reworded error that still carries the HTTP status of the original. Without a code
  // argument, the code stays as the Error constructor left it.
  auto keep = [&](std::optional<wire::Code> code, std::string message) {
    Error out(std::move(message));
    if (code) out.code = wire::word(*code);
    out.status = e.status;
    return out;
  };
  // Tested before the message is taken apart, so a conflict gets this wording whatever the hub
  // wrote and whichever method was used.
  if (e.is(Fixed::Conflict)) return fail(keep(std::nullopt, "Discord isn't connected for this group any more"));
  // Splits at the first ": ", because the hub's own words may contain another. "server error 400:
  // Not a URL. In Discord: open settings" gives "server error 400" and "Not a URL. In Discord:
  // open settings".
  auto pos = e.message.find(": ");
  if (pos == std::string::npos) return fail(e);
  std::string before = e.message.substr(0, pos), after = e.message.substr(pos + 2);
  // The method matters: a 400 to a PUT concerns the webhook URL, while a 400 to a PATCH can be
  // about an unknown toggle and must not get this code.
  if (method == "PUT" && before == "server error 400") return fail(keep(wire::Code::DiscordBadUrl, after));
  if (method == "PUT" && before == "server error 422") return fail(keep(wire::Code::DiscordUnknownWebhook, after));
  if (e.message.starts_with("server error ")) return fail(keep(std::nullopt, after));
  // A message that contains ": " but doesn't begin with "server error " is returned whole, since
  // its first part may be needed to understand it.
  return fail(e);
}

Result<DiscordSettings> getDiscord(const API& api) {
  auto j = discordCall(api, "GET", "/api/discord");
  if (!j) return fail(j.error());
  return discordSettingsFromJson(*j);
}

Result<DiscordSettings> setDiscordWebhook(const API& api, const std::string& url, const std::string& by) {
  auto j = discordCall(api, "PUT", "/api/discord", Json{{"url", std::string(trimSpace(url))}, {"by", by}});
  if (!j) return fail(j.error());
  return discordSettingsFromJson(*j);
}

Result<DiscordSettings> setDiscordEvents(const API& api, const std::map<std::string, bool>& events,
                                         const std::string& by) {
  // Starts as an object so that an empty map is sent as {} and not as null. Names aren't checked
  // against discordToggleNames here; the hub answers an unknown one with an error.
  Json e = Json::object();
  for (const auto& [name, on] : events) e[name] = on;
  auto j = discordCall(api, "PATCH", "/api/discord", Json{{"events", e}, {"by", by}});
  if (!j) return fail(j.error());
  return discordSettingsFromJson(*j);
}

Status removeDiscord(const API& api, const std::string& by) {
  // The name travels in the query because this call sends no body. It must be escaped: in "Bo &
  // Co" a bare & would end the parameter after "Bo ".
  auto j = discordCall(api, "DELETE", "/api/discord?by=" + escapeURL(by));
  if (!j) return fail(j.error());
  return ok();
}

Result<DiscordTest> testDiscord(const API& api, const std::string& by) {
  // Errors here come from the exchange with the hub, for example when tests follow each other too
  // quickly. Discord's own refusal arrives in a successful answer and is read into t.
  auto j = discordCall(api, "POST", "/api/discord/test", Json{{"by", by}});
  if (!j) return fail(j.error());
  DiscordTest t;
  readFields(*j, t, field("ok", &DiscordTest::ok), field("error", &DiscordTest::error));
  return t;
}

}  // namespace tamsell::group
