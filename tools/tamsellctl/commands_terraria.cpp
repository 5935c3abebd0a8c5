// terraria ... and world map terraria: Terraria-only commands.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/png.h"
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

// A world file's map as a PNG: one pixel per tile, or at most --max-width
// pixels wide.
Status worldMapTerraria(const Args& a, std::ostream& out) {
  const games::Game* game = games::gameByID("terraria");
  const auto* drawer = game ? game->as<games::MapDrawer>() : nullptr;
  if (!drawer) return fail("this build has no Terraria adapter");
  int maxWidth = 0;
  if (std::string w = a.option("--max-width"); !w.empty()) {
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), maxWidth);
    if (ec != std::errc() || end != w.data() + w.size() || maxWidth < 1) {
      return failf("--max-width takes a number of pixels, not \"{}\"", w);
    }
  }
  const std::string& path = a.positional[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ioError("stat", path, errno));
  games::Files world{{games::kTerrariaEntry, games::diskFile(path, st.st_size)}};
  auto png = drawer->DrawMap(world, maxWidth);
  if (!png) return fail(png.error());
  if (auto written = writeAtomic(a.positional[1], *png); !written) return written;
  PngSize size = pngSize(*png).value_or(PngSize{});
  printJson(out, Json{{"file", a.positional[1]}, {"width", size.width}, {"height", size.height}, {"bytes", png->size()}});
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
      {{"world", "map", "terraria"},
       "<world.wld> <out.png> [--max-width <pixels>]",
       2,
       2,
       {},
       "draw a Terraria world's map as a PNG, one pixel per tile",
       worldMapTerraria,
       {"--max-width"}},
  };
}

}  // namespace tamsell::cli
