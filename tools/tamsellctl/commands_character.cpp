// character ...: linking a character file to a shared world and listing the
// characters of a world, on the data folder like the sync commands (same lock).
#include "engine/groupconn.h"
#include "tools/tamsellctl/cli.h"
#include "tools/tamsellctl/session.h"

namespace tamsell::cli {

namespace {

// This member's link and every member's card, fresh from the server.
Json linkAndCards(engine::Engine& e, const std::string& group, const std::string& id) {
  auto found = e.conn(group);
  std::shared_ptr<engine::GroupConn> c = found ? *found : nullptr;
  if (c) e.refreshPlayers(c, id);
  auto [link, cards] = e.characterView(c.get(), id, e.worldMode(id));
  Json players = Json::array();
  for (const auto& card : cards) players.push_back(engine::toJson(card));
  return Json{{"link", link ? engine::toJson(*link) : Json(nullptr)}, {"players", players}};
}

Status link(const std::string& id, const std::string& file, std::ostream& out) {
  auto s = openSession();
  if (!s) return fail(s.error());
  auto& e = *s->engine;
  std::string group = groupFor(e, id);
  learnFeatures(e, group);
  if (auto st = e.LinkCharacter(group, id, file); !st) return st;
  e.waitBackground();  // the summary goes up before the command ends
  bool sent = e.characterSent(group, id);
  Json j{{"save", id}, {"file", file}};
  if (!file.empty()) j["sent"] = sent;
  printJson(out, j);
  return ok();
}

Status characterLink(const Args& a, std::ostream& out) { return link(a.positional[0], a.positional[1], out); }

Status characterUnlink(const Args& a, std::ostream& out) { return link(a.positional[0], "", out); }

Status characterList(const Args& a, std::ostream& out) {
  auto s = openSession();
  if (!s) return fail(s.error());
  auto& e = *s->engine;
  const std::string& id = a.positional[0];
  std::string group = groupFor(e, id);
  learnFeatures(e, group);
  Json files = Json::array();
  for (const auto& ch : e.LocalCharacters(group, id)) files.push_back(games::toJson(ch));
  Json j = linkAndCards(e, group, id);
  // Added to the object that already holds link and players, so the three parts print as one
  // document.
  j["characters"] = files;
  printJson(out, j);
  return ok();
}

}  // namespace

std::vector<Command> characterCommands() {
  return {
      {{"character", "link"}, "<saveId> <file>", 2, 2, {},
       "link one of your character files to a shared world and send its summary", characterLink},
      {{"character", "unlink"}, "<saveId>", 1, 1, {}, "remove your character's link to a shared world",
       characterUnlink},
      {{"character", "list"}, "<saveId>", 1, 1, {},
       "the character files you could link to a world, your link and every member's card", characterList},
  };
}

}  // namespace tamsell::cli
