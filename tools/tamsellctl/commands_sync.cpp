// sync ... and group add: run one engine on the data folder while the
// application is not running, for scripting and support.
#include <optional>

#include "base/files.h"
#include "engine/config.h"
#include "engine/datalock.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "engine/view.h"
#include "tools/tamsellctl/cli.h"
#include "tools/tamsellctl/session.h"

namespace tamsell::cli {

Result<Session> openSession(bool refresh) {
  fs::path dir = engine::appDir();
  auto lock = engine::lockDataFolder(dir);
  if (!lock) return fail(lock.error());
  engine::Config cfg = engine::loadConfig();
  // Acting without settings that can be saved would lose what the act records.
  if (!cfg.readOnly.empty()) return fail(cfg.readOnly);
  engine::EngineOptions o;
  o.oneCommand = true;
  Session s{std::move(*lock), std::make_unique<engine::Engine>(std::move(cfg), std::move(o))};
  s.engine->prepare();
  s.engine->scanLocal(true);
  if (refresh) s.engine->refreshCloud();
  return s;
}

namespace {

// The group a save belongs to here: its owner group, else the first group
// whose listing has it, else the active group.
std::string groupFor(engine::Engine& e, const std::string& id) {
  std::lock_guard lock(e.mu);
  std::string owner = e.boundIDLocked(id);
  if (!owner.empty()) return owner;
  for (const auto& c : e.connsLocked()) {
    if (c->cloud.count(id)) return c->id;
  }
  return e.cfg.activeGroup;
}

Status syncStatus(const Args&, std::ostream& out) {
  auto s = openSession();
  if (!s) return fail(s.error());
  printJson(out, engine::toJson(s->engine->View()));
  return ok();
}

Status syncUpload(const Args& a, std::ostream& out) {
  auto s = openSession();
  if (!s) return fail(s.error());
  const std::string& id = a.positional[0];
  if (auto st = s->engine->Upload(groupFor(*s->engine, id), id, a.has("--force"), false); !st) return st;
  printJson(out, Json{{"uploaded", id}});
  return ok();
}

Status syncDownload(const Args& a, std::ostream& out) {
  auto s = openSession();
  if (!s) return fail(s.error());
  const std::string& id = a.positional[0];
  if (auto st = s->engine->Download(groupFor(*s->engine, id), id, a.has("--force")); !st) return st;
  printJson(out, Json{{"downloaded", id}});
  return ok();
}

Status syncFarmer(const Args& a, std::ostream& out) {
  bool none = a.has("--none"), host = a.has("--host");
  const bool given = a.positional.size() == 2;
  if (int(none) + int(host) + int(given) != 1) {
    return fail("give exactly one of a farmer ID, --none or --host");
  }
  auto s = openSession();
  if (!s) return fail(s.error());
  auto& e = *s->engine;
  const std::string& id = a.positional[0];
  std::string group = groupFor(e, id);
  Status st = none ? e.SetNoFarmer(group, id) : host ? e.PlayAsHost(group, id, true)
                                                    : e.SetCharacter(group, id, a.positional[1]);
  if (!st) return st;
  printJson(out, Json{{"save", id}, {"farmer", none ? "none" : host ? "host" : a.positional[1]}});
  return ok();
}

// Joins a group server, the token read from a file or standard input (never
// from the command line, where other users could see it).
Status groupAdd(const Args& a, std::ostream& out) {
  auto token = readToken(a.positional[1], a);
  if (!token) return fail(token.error());
  const std::string& t = *token;
  auto s = openSession(false);
  if (!s) return fail(s.error());
  // Already a member with this token: nothing changes (the active group stays).
  if (auto j = s->engine->joined(a.positional[0], "", t); !j.id.empty() && j.sameToken) {
    printJson(out, Json{{"group", j.id}});
    return ok();
  }
  auto [id, saved] = s->engine->AddGroup(a.positional[0], t, false, std::nullopt);
  if (!saved) return fail(saved.error());
  printJson(out, Json{{"group", id}});
  return ok();
}

// Whether the configuration has a group at another address than the given one.
Status groupElsewhere(const Args& a, std::ostream& out) {
  engine::Config c = engine::loadConfig(false);
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  bool elsewhere = false;
  for (const auto& g : c.groups) elsewhere |= strip(g.serverUrl) != strip(a.positional[0]);
  printJson(out, Json{{"elsewhere", elsewhere}});
  return ok();
}

}  // namespace

std::vector<Command> syncCommands() {
  return {
      {{"sync", "status"}, "", 0, 0, {}, "scan, list every group once and print the state view", syncStatus},
      {{"sync", "upload"}, "<saveId> [--force]", 1, 1, {"--force"}, "upload a world now", syncUpload},
      {{"sync", "download"}, "<saveId> [--force]", 1, 1, {"--force"}, "download a world's latest version",
       syncDownload},
      {{"sync", "farmer"},
       "<saveId> <farmerId|--none|--host>",
       1,
       2,
       {"--none", "--host"},
       "choose your farmer in a shared farm, or have none, or play as the host",
       syncFarmer},
      {{"group", "add"}, "<serverUrl> <tokenFile|->", 2, 2, {},
       "join a group server (the token read from a file, or - for standard input)", groupAdd},
      {{"group", "elsewhere"}, "<serverUrl>", 1, 1, {}, "tell whether a group at another address is configured",
       groupElsewhere},
  };
}

}  // namespace tamsell::cli
