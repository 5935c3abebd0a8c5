// world ...: listing, summarising, describing and hashing the worlds of any
// registered game in a saves folder.
#include "local/world.h"
#include "games/registry.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace {

// Turns the game argument into its adapter, or an error that names the choices. Those names are
// written out by hand, so registering another game means extending the message too.
Result<const games::Game*> gameArg(const std::string& id) {
  const games::Game* g = games::gameByID(id);
  if (!g || id.empty()) return failf("there is no game \"{}\"; the games are stardew, terraria and valheim", id);
  return g;
}

Result<std::vector<games::LocalWorld>> listed(const games::Game& g, const std::string& dir) {
  auto worlds = g.List(dir);
  if (!worlds) return fail(worlds.error());
  // Each world is stamped with the adapter's own ID here, so worldJson can print the game whatever
  // List left in the field.
  for (auto& w : *worlds) w.Game = g.Meta().ID;
  return worlds;
}

// The world with that ID (or local name) in the folder, read and validated.
struct Found {
  games::LocalWorld world;
  games::Files files;
};
// Takes the first world in List's order whose ID or local name matches, and reads the files of
// that one only. If the first world's local name equals the second one's ID, the first is
// returned. A match that can't be read ends the search with its error.
Result<Found> findWorld(const games::Game& g, const std::string& dir, const std::string& id) {
  auto worlds = listed(g, dir);
  if (!worlds) return fail(worlds.error());
  for (const auto& w : *worlds) {
    if (w.ID != id && w.LocalName != id) continue;
    auto files = local::readWorld(g, dir, w);
    if (!files) return fail(files.error());
    return Found{w, std::move(*files)};
  }
  return failf("there is no world \"{}\" in {}", id, dir);
}

Json worldJson(const games::LocalWorld& w) {
  Json j{{"game", w.Game},       {"id", w.ID},    {"uid", w.UID},
         {"localName", w.LocalName}, {"name", w.Name}, {"modTime", formatUTC(w.ModTime)},
         {"size", w.Size}};
  j["copies"] = w.Copies;
  return j;
}

Status worldList(const Args& a, std::ostream& out) {
  auto g = gameArg(a.positional[0]);
  if (!g) return fail(g.error());
  auto worlds = listed(**g, a.positional[1]);
  if (!worlds) return fail(worlds.error());
  // Starts as an array so that a folder without worlds prints [] and not null.
  Json list = Json::array();
  for (const auto& w : *worlds) list.push_back(worldJson(w));
  printJson(out, list);
  return ok();
}

Status worldSummary(const Args& a, std::ostream& out) {
  auto g = gameArg(a.positional[0]);
  if (!g) return fail(g.error());
  auto found = findWorld(**g, a.positional[1], a.positional[2]);
  if (!found) return fail(found.error());
  auto info = (*g)->Summary(found->files);
  if (!info) return fail(info.error());
  printJson(out, games::toJson(*info));
  return ok();
}

Status worldDetails(const Args& a, std::ostream& out) {
  auto g = gameArg(a.positional[0]);
  if (!g) return fail(g.error());
  auto found = findWorld(**g, a.positional[1], a.positional[2]);
  if (!found) return fail(found.error());
  // The world's own ID is passed, not the argument, which may have been a local name.
  auto details = (*g)->Details(found->files, found->world.ID);
  if (!details) return fail(details.error());
  details->Game = (*g)->Meta().ID;
  printJson(out, games::toJson(*details));
  return ok();
}

// Hashes the files findWorld read, and takes the size from the same set, so both describe one
// reading of the world. The printed ID is the world's own even when it was asked for by local
// name.
Status worldHash(const Args& a, std::ostream& out) {
  auto g = gameArg(a.positional[0]);
  if (!g) return fail(g.error());
  auto found = findWorld(**g, a.positional[1], a.positional[2]);
  if (!found) return fail(found.error());
  auto hash = local::hashFiles(found->files);
  if (!hash) return fail(hash.error());
  printJson(out, Json{{"id", found->world.ID}, {"hash", *hash}, {"size", games::totalSize(found->files)}});
  return ok();
}

}  // namespace

// The handlers read the positionals in this order: game, folder, then world. The counts of 2 and 3
// are what let them index without a check.
std::vector<Command> worldCommands() {
  return {
      {{"world", "list"}, "<game> <savesDir>", 2, 2, {}, "list the worlds in a saves folder", worldList},
      {{"world", "summary"}, "<game> <savesDir> <id>", 3, 3, {}, "a world's summary", worldSummary},
      {{"world", "details"}, "<game> <savesDir> <id>", 3, 3, {}, "a world's details record", worldDetails},
      {{"world", "hash"}, "<game> <savesDir> <id>", 3, 3, {}, "a world's hash", worldHash},
  };
}

}  // namespace tamsell::cli
