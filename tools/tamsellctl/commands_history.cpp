// history and restore: a world's kept versions and this computer's backups,
// and putting one back, under the data folder's lock like the sync commands.
#include <charconv>

#include "engine/engine.h"
#include "engine/history.h"
#include "tools/tamsellctl/cli.h"
#include "tools/tamsellctl/session.h"

namespace tamsell::cli {

namespace {

Status history(const Args& a, std::ostream& out) {
  auto s = openSession();
  if (!s) return fail(s.error());
  const std::string& id = a.positional[0];
  auto h = s->engine->History(groupFor(*s->engine, id), id);
  if (!h) return fail(h.error());
  printJson(out, engine::toJson(*h));
  return ok();
}

// A version's number, or else a backup's name (as `history` lists them).
Status restore(const Args& a, std::ostream& out) {
  const std::string& id = a.positional[0];
  const std::string& which = a.positional[1];
  const bool everyone = a.has("--for-everyone");
  int64_t version = 0;
  auto [end, ec] = std::from_chars(which.data(), which.data() + which.size(), version);
  const bool isVersion = ec == std::errc() && end == which.data() + which.size();
  if (isVersion && version < 1) return fail("a version's number is 1 or more");
  auto s = openSession();
  if (!s) return fail(s.error());
  auto& e = *s->engine;
  std::string group = groupFor(e, id);
  Status st = isVersion ? e.RestoreVersion(group, id, version, everyone) : e.RestoreBackup(group, id, which, everyone);
  if (!st) return st;
  Json done{{"restored", id}, {"forEveryone", everyone}};
  if (isVersion) {
    done["version"] = version;
  } else {
    done["backup"] = which;
  }
  printJson(out, done);
  return ok();
}

}  // namespace

std::vector<Command> historyCommands() {
  return {
      {{"history"}, "<saveId>", 1, 1, {}, "a world's kept versions on the group's server and its backups here, newest first",
       history},
      {{"restore"}, "<saveId> <version|backup.zip> [--for-everyone]", 2, 2, {"--for-everyone"},
       "put a kept version or a backup of a world back on this computer (your copy is backed up first); "
       "--for-everyone then makes it the group's newest version",
       restore},
  };
}

}  // namespace tamsell::cli
