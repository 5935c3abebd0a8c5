// The commands of tamsellctl. Each prints JSON on stdout.
#include "base/json.h"
#include "engine/config.h"
#include "games/discover.h"
#include "games/process.h"
#include "games/registry.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

// Builds the table of commands for the program and implements two of them, one printing the
// configuration and one surveying the registered games. commands() collects the table from a list
// of family functions, each returning entries that pair the command's words, argument counts and
// help text with a handler. A handler writes its result to the stream it is given and reports
// failure through the Status it returns.
void printJson(std::ostream& out, const Json& j) { out << dumpJson(j, 2) << "\n"; }

namespace {

// The configuration as `save` would write it, without writing anything, and
// with every group token (and the version-1 mirror of the first) hidden.
Status configShow(const Args&, std::ostream& out) {
  engine::Config c = engine::loadConfig(false);
  for (auto& g : c.groups) {
    // An empty token stays empty, so the output still tells a group without a token from one whose
    // token is masked.
    if (!g.token.empty()) g.token = "(hidden)";
  }
  if (!c.token.empty()) c.token = "(hidden)";
  out << c.encode() << "\n";
  return ok();
}

Status listGames(const Args&, std::ostream& out) {
  std::vector<const games::Game*> all;
  for (const auto& id : games::gameIDs()) all.push_back(games::gameByID(id));
  auto running = games::listRunningGames(all);
  Json list = Json::array();
  for (const auto* g : all) {
    const auto& m = g->Meta();
    Json dirs = Json::array();
    for (const auto& d : g->SaveDirs()) dirs.push_back(d.string());
    Json found = Json::array();
    for (const auto& c : games::saveCandidates(*g, games::Places::here())) {
      found.push_back(Json{{"dir", c.dir.string()}, {"source", c.source}, {"kind", c.kind}, {"worlds", c.worlds}});
    }
    // A game missing from the running map is reported as not running; count() comes first because
    // at() throws on a missing key.
    list.push_back(Json{{"id", m.ID},
                        {"name", m.Name},
                        {"savesDir", games::detectSavesDir(*g).string()},
                        {"saveDirs", dirs},
                        {"candidates", found},
                        {"running", running.count(m.ID) && running.at(m.ID)}});
  }
  printJson(out, list);
  return ok();
}

}  // namespace

std::vector<Command> coreCommands() {
  return {
      {{"config", "show"}, "", 0, 0, {}, "print the loaded (and migrated) configuration", configShow},
      {{"games"}, "", 0, 0, {}, "list the registered games, the saves folders found for each and whether each runs", listGames},
  };
}

const std::vector<Command>& commands() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (auto family :
         {coreCommands, worldCommands, archiveCommands, terrariaCommands, valheimCommands, groupCommands,
          inviteCommands, syncCommands, characterCommands, setupCommands, discordCommands,
          historyCommands}) {
      // Families keep the order of the list above, and entries keep their order within a family.
      for (auto& c : family()) all.push_back(std::move(c));
    }
    return all;
  }();
  return table;
}

}  // namespace tamsell::cli
