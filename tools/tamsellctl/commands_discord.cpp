// discord ...: the Discord relay of the data folder's active group, as the
// application's settings change it. The webhook URL is read from a file (or
// standard input for -), never from the command line, and never printed.
#include "base/files.h"
#include "engine/discord.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "tools/tamsellctl/cli.h"
#include "tools/tamsellctl/session.h"

namespace tamsell::cli {

namespace {

// One engine on the data folder, under its lock, and the active group with
// the features its server announces (the live session that learns them in
// the application doesn't run here).
struct DiscordSession : Session {
  // Set by openDiscord, which fails rather than return a session with this empty, so the handlers
  // pass it on unchecked.
  std::string group;
};

// Builds the session every discord command starts from. It uses openEngine rather than
// openSession, so no worlds are scanned and no group is listed. The lock moves into the session
// and is held until the handler returns.
Result<DiscordSession> openDiscord() {
  auto opened = openEngine();
  if (!opened) return fail(opened.error());
  DiscordSession s{std::move(*opened), ""};
  auto& e = *s.engine;
  s.group = e.readConfig([](const engine::Config& c) {
    // With no active group chosen, the first configured one stands in: groups a and b with an
    // empty activeGroup give a. The stored configuration isn't changed, and with no groups the
    // result is empty.
    return c.activeGroup.empty() && !c.groups.empty() ? c.groups.front().id : c.activeGroup;
  });
  if (s.group.empty()) return fail("there is no group on this computer yet: join one with tamsellctl group add");
  // A failure to learn the features ends the command here, before any Discord call is made.
  if (auto st = e.askFeatures(s.group, true); !st) return fail(st.error());
  return s;
}

// The webhook URL from a file, or standard input for "-"; at most 4 KiB.
Result<std::string> readWebhookUrl(const std::string& source, const Args& a) {
  constexpr size_t kMax = 4096;
  std::string t;
  if (source == "-") {
    if (!a.in) return fail("there is no standard input to read the webhook URL from");
    // One byte over the limit is asked for, so input that is too long shows up as 4097 bytes and
    // is refused below instead of being cut to 4096 and accepted.
    t.resize(kMax + 1);
    a.in->read(t.data(), static_cast<std::streamsize>(t.size()));
    // Shorter input leaves the rest of the buffer as zero bytes; gcount cuts it to what was really
    // read.
    t.resize(static_cast<size_t>(a.in->gcount()));
  } else {
    std::error_code ec;
    // Checked before reading, so a huge file is never loaded. When the size can't be told,
    // readFile gets to report the reason.
    if (auto size = fs::file_size(source, ec); !ec && size > kMax) return failf("{} holds more than a webhook URL", source);
    auto file = readFile(source);
    if (!file) return fail(file.error());
    t = std::move(*file);
  }
  if (t.size() > kMax) return fail("standard input holds more than a webhook URL");
  // Editors and echo end a file with a newline, which must not become part of the URL: "abc\r\n"
  // gives "abc". Leading blanks stay. The size limit was applied before this, so trailing blanks
  // count towards it.
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!t.empty() && blank(t.back())) t.pop_back();
  if (t.empty()) return fail(source == "-" ? std::string("standard input holds no webhook URL") : source + " holds no webhook URL");
  return t;
}

Status printSettings(const Result<group::DiscordSettings>& s, std::ostream& out) {
  if (!s) return fail(s.error());
  printJson(out, group::toJson(*s));
  return ok();
}

Status discordShow(const Args&, std::ostream& out) {
  auto s = openDiscord();
  if (!s) return fail(s.error());
  return printSettings(engine::GetDiscord(*s->engine, s->group), out);
}

Status discordConnect(const Args& a, std::ostream& out) {
  // Read before the engine is opened, so a missing or empty source fails without taking the data
  // folder's lock.
  auto url = readWebhookUrl(a.positional[0], a);
  if (!url) return fail(url.error());
  auto s = openDiscord();
  if (!s) return fail(s.error());
  return printSettings(engine::SetDiscordWebhook(*s->engine, s->group, *url), out);
}

Status discordToggle(const Args& a, std::ostream& out) {
  const std::string& name = a.positional[0];
  const std::string& value = a.positional[1];
  if (value != "on" && value != "off") return fail("say on or off after the toggle's name");
  auto s = openDiscord();
  if (!s) return fail(s.error());
  // Only the named toggle is handed over, with true for "on" and false for "off". The name isn't
  // checked here.
  return printSettings(engine::SetDiscordEvents(*s->engine, s->group, {{name, value == "on"}}), out);
}

Status discordTest(const Args&, std::ostream& out) {
  auto s = openDiscord();
  if (!s) return fail(s.error());
  auto t = engine::TestDiscord(*s->engine, s->group);
  if (!t) return fail(t.error());
  printJson(out, group::toJson(*t));
  return ok();
}

Status discordDisconnect(const Args&, std::ostream& out) {
  auto s = openDiscord();
  if (!s) return fail(s.error());
  if (auto st = engine::RemoveDiscord(*s->engine, s->group); !st) return st;
  printJson(out, Json{{"disconnected", true}});
  return ok();
}

// Joins the names with ", " for the help text, so the help follows discordToggleNames without a
// second list to keep up.
std::string toggleList() {
  std::string s;
  for (const auto& n : group::discordToggleNames()) s += (s.empty() ? "" : ", ") + n;
  return s;
}

}  // namespace

// The two numbers in each row are the least and most positional arguments. The handlers index
// a.positional without checking, so a row's least count must cover what its handler reads.
std::vector<Command> discordCommands() {
  return {
      {{"discord", "show"}, "", 0, 0, {}, "print the active group's Discord settings", discordShow},
      {{"discord", "connect"}, "<webhookUrlFile|->", 1, 1, {},
       "connect the active group to a Discord channel (the webhook URL read from a file, or - for standard input)",
       discordConnect},
      {{"discord", "toggle"}, "<name> on|off", 2, 2, {}, "switch one kind of Discord message: " + toggleList(),
       discordToggle},
      {{"discord", "test"}, "", 0, 0, {}, "send a test message to the active group's Discord channel", discordTest},
      {{"discord", "disconnect"}, "", 0, 0, {}, "stop the active group's Discord messages", discordDisconnect},
  };
}

}  // namespace tamsell::cli
