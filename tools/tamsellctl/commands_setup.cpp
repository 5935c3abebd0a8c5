// group setup and group upgrade: set a group's server up on a Cloudflare
// account and join it, or upgrade a group's server, with the API token read
// from a file (or standard input), never from the command line. Progress goes
// to standard error, the result as JSON to standard output; the group token
// goes into the data folder's configuration and is never printed.
#include "engine/config.h"
#include "engine/setup.h"
#include "tools/tamsellctl/cli.h"
#include "tools/tamsellctl/session.h"

namespace tamsell::cli {

namespace {

// "account: started", "account: done", ... on standard error.
group::ProgressFn progressTo(const Args& a) {
  return [out = a.err](std::string_view step, bool done) {
    if (out) *out << step << ": " << (done ? "done" : "started") << std::endl;
  };
}

Status groupSetup(const Args& a, std::ostream& out) {
  auto apiToken = readToken(a.positional[0], a);
  if (!apiToken) return fail(apiToken.error());
  std::string mode = a.option("--mode");
  auto s = openSession(false);
  if (!s) return fail(s.error());
  auto made = engine::setUpGroup(*s->engine, *apiToken, mode, progressTo(a));
  if (!made) return fail(made.error());
  printJson(out, Json{{"group", made->groupId}, {"serverUrl", made->serverUrl}});
  return ok();
}

Status groupUpgrade(const Args& a, std::ostream& out) {
  auto apiToken = readToken(a.positional[0], a);
  if (!apiToken) return fail(apiToken.error());
  auto s = openSession(false);
  if (!s) return fail(s.error());
  std::string id = a.option("--group");
  if (id.empty()) id = s->engine->readConfig([](const engine::Config& c) { return c.activeGroup; });
  if (auto st = engine::upgradeServer(*s->engine, id, *apiToken, progressTo(a)); !st) return st;
  printJson(out, Json{{"group", id}, {"upgraded", true}});
  return ok();
}

}  // namespace

std::vector<Command> setupCommands() {
  return {
      {{"group", "setup"}, "<apiTokenFile|-> [--mode replace|<word>]", 1, 1, {},
       "set a group's server up on your Cloudflare account (API token from a file, or - for standard input) and "
       "join it; --mode replace replaces the account's first group, any other word sets a further group up",
       groupSetup, {"--mode"}},
      {{"group", "upgrade"}, "<apiTokenFile|-> [--group <groupId>]", 1, 1, {},
       "update a group's server (the active group unless given) to the one this build carries", groupUpgrade,
       {"--group"}},
  };
}

}  // namespace tamsell::cli
