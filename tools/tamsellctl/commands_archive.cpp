// archive ... and stardew ...: packing and unpacking world archives, and the
// Stardew Valley host swap, on folders given on the command line.
#include "base/random.h"
#include "local/archive.h"
#include "local/work.h"
#include "local/world.h"
#include "local/zipwrite.h"
#include "games/registry.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace fs = std::filesystem;

namespace {

// Handles both an unknown id and an empty one, which is refused whatever the lookup returns for
// it. The pointer refers to the registry's game, so callers don't free it.
Result<const games::Game*> gameNamed(const std::string& id) {
  const games::Game* g = games::gameByID(id);
  if (!g || id.empty()) return failf("there is no game \"{}\"; the games are stardew, terraria and valheim", id);
  return g;
}

// A work folder of this command's own, removed when it ends.
Result<std::unique_ptr<local::WorkDir>> tempWork() {
  // The folder is made here, so a full or read-only disk gives a message with its path. Callers
  // keep the returned pointer until their output is written, because their intermediate files are
  // in this folder.
  fs::path p = fs::temp_directory_path() / ("tamsellctl-" + randomID(10));
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return failf("couldn't create {}: {}", p.string(), ec.message());
  return std::make_unique<local::WorkDir>(p);
}

// Accepts either the world's id or its local name, and the first match in the game's own order
// wins. A folder that can't be listed gives the game's error, not "no world".
Result<games::LocalWorld> findListed(const games::Game& g, const std::string& dir, const std::string& id) {
  auto worlds = g.List(dir);
  if (!worlds) return fail(worlds.error());
  for (auto& w : *worlds) {
    if (w.ID == id || w.LocalName == id) {
      // Set here so that callers get a world that names its game.
      w.Game = g.Meta().ID;
      return w;
    }
  }
  return failf("there is no world \"{}\" in {}", id, dir);
}

Status archivePack(const Args& a, std::ostream& out) {
  auto g = gameNamed(a.positional[0]);
  if (!g) return fail(g.error());
  const std::string& dir = a.positional[1];
  auto world = findListed(**g, dir, a.positional[2]);
  if (!world) return fail(world.error());
  auto files = local::readWorld(**g, dir, *world);
  if (!files) return fail(files.error());
  auto work = tempWork();
  if (!work) return fail(work.error());
  std::string hash;
  // From here on everything works from the snapshot, so the hash, the summary and the archive
  // describe the same bytes even if the game saves meanwhile.
  auto snap = local::snapshot(*files, (*work)->path(), &hash);
  if (!snap) return fail(snap.error());
  auto info = (*g)->Summary(*snap);
  if (!info) return fail(info.error());
  games::Files packed = *snap;
  // Archives of the default game go without a manifest; those of other games get one with the
  // world's id and names.
  if ((*g)->Meta().ID != games::kDefaultGame) {
    packed = local::withManifest(*snap, (*g)->Meta().ID, world->ID, info->FarmName, world->LocalName);
  }
  if (auto st = local::writeZip(a.positional[3], packed); !st) return st;
  Json entries = Json::array();
  for (const auto& [name, f] : packed) entries.push_back(name);
  // The hash and size cover the world's files alone, while the entries also name the manifest when
  // one was added.
  printJson(out, Json{{"id", world->ID}, {"hash", hash}, {"size", games::totalSize(*snap)},
                      {"archive", a.positional[3]}, {"entries", entries}});
  return ok();
}

Status archiveUnpack(const Args& a, std::ostream& out) {
  auto g = gameNamed(a.positional[0]);
  if (!g) return fail(g.error());
  const std::string& id = a.positional[1];
  fs::path outDir = a.positional[3];
  auto work = tempWork();
  if (!work) return fail(work.error());
  // No world need exist yet, so one is made up with the id as its local name too. The game can
  // then say which entries an archive of it should hold.
  games::LocalWorld byID{.ID = id, .LocalName = id};
  std::vector<std::string> expected;
  for (const auto& wf : (*g)->Files(outDir, byID)) expected.push_back(wf.ZipName);
  // Unpacking goes to the work folder first, so an archive that is refused leaves the output
  // folder untouched.
  auto un = local::unzipWorld({.path = a.positional[2]}, (*g)->Meta().ID, id, (*work)->path(), expected);
  if (!un) return fail(un.error());
  std::vector<games::WorldFile> targets;
  Json names = Json::array();
  for (const auto& [name, f] : un->files) {
    targets.push_back({name, outDir / name});
    names.push_back(name);
  }
  if (auto st = local::writeWorld(targets, un->files); !st) return st;
  Json j{{"id", id}, {"files", names}};
  j["manifest"] = un->manifest ? local::manifestJson(*un->manifest) : Json(nullptr);
  printJson(out, j);
  return ok();
}

Status stardewMakeHost(const Args& a, std::ostream& out) {
  const games::Game* g = games::gameByID("stardew");
  const auto* swapper = g->as<games::HostSwapper>();
  const std::string& dir = a.positional[0];
  auto world = findListed(*g, dir, a.positional[1]);
  if (!world) return fail(world.error());
  auto files = local::readWorld(*g, dir, *world);
  if (!files) return fail(files.error());
  // The result is a separate set of files; the originals are still needed for the "before" list.
  auto swapped = swapper->MakeHost(*files, a.positional[2]);
  if (!swapped) return fail(swapped.error());
  fs::path outDir = fs::path(a.positional[3]) / world->LocalName;
  // Both sides are made absolute so that a relative and a full spelling of the same folder match.
  // It must come before writeWorld, which would otherwise overwrite the original save.
  if (fs::absolute(outDir) == fs::absolute(fs::path(dir) / world->LocalName)) {
    return fail("the output folder must not be the save's own folder");
  }
  std::vector<games::WorldFile> targets;
  for (const auto& [name, f] : *swapped) targets.push_back({name, outDir / name});
  if (auto st = local::writeWorld(targets, *swapped); !st) return st;
  Json before = Json::array(), after = Json::array();
  for (const auto& f : swapper->Characters(*files)) before.push_back(games::toJson(f));
  for (const auto& f : swapper->Characters(*swapped)) after.push_back(games::toJson(f));
  printJson(out, Json{{"folder", outDir.string()}, {"before", before}, {"after", after}});
  return ok();
}

}  // namespace

// The two numbers are the fewest and the most arguments. The functions above read positional[0] to
// positional[3] without checking, so keep these in step with them.
std::vector<Command> archiveCommands() {
  return {
      {{"archive", "pack"}, "<game> <savesDir> <id> <out.zip>", 4, 4, {}, "pack a world into an archive", archivePack},
      {{"archive", "unpack"}, "<game> <id> <in.zip> <outDir>", 4, 4, {},
       "check and unpack an archive into a folder", archiveUnpack},
      {{"stardew", "make-host"}, "<savesDir> <id> <farmerId> <outDir>", 4, 4, {},
       "write a copy of a farm with another farmer as host", stardewMakeHost},
  };
}

}  // namespace tamsell::cli
