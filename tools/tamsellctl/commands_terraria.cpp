// terraria ...: Terraria-only commands.
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "games/registry.h"
#include "games/terraria/terraria.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace {

// The character summary of a player file; with --world, whether the character
// has a spawn point in that world.
Status terrariaPlayer(const Args& a, std::ostream& out) {
  bool withWorld = a.has("--world");
  if (withWorld != (a.positional.size() == 2)) {
    return fail("usage: tamsellctl terraria player <file.plr> [--world <file.wld>]");
  }
  const auto* game = dynamic_cast<const games::TerrariaGame*>(games::gameByID("terraria"));
  if (!game) return fail("this build has no Terraria adapter");
  games::Files world;
  if (withWorld) {
    const std::string& path = a.positional[1];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(ioError("stat", path, errno));
    world[games::kTerrariaEntry] = games::diskFile(path, st.st_size);
    // An unreadable world would silently give no spawn check: say why instead.
    if (auto w = games::terrariaRead(world); !w) return fail(w.error());
  }
  auto c = game->Character(a.positional[0], withWorld ? &world : nullptr);
  if (!c) return fail(c.error());
  printJson(out, c->Summary);
  return ok();
}

}  // namespace

std::vector<Command> terrariaCommands() {
  return {
      {{"terraria", "player"},
       "<file.plr> [--world <file.wld>]",
       1,
       2,
       {"--world"},
       "a player file's character summary (with its spawn point in a world)",
       terrariaPlayer},
  };
}

}  // namespace tamsell::cli
