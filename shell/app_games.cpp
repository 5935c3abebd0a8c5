// The profile, onboarding, hints, the games and their save folders, and
// starting a game.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "engine/groupconn.h"
#include "engine/limits.h"
#include "games/discover.h"
#include "games/registry.h"
#include "games/stardew/savefile.h"
#include "shell/app.h"

namespace tamsell::shell {

namespace {

// A game's saves folder as the configuration has it (empty when not set).
fs::path savesDirOf(const engine::Engine& e, const std::string& game) {
  // The callback returns the path by value, so nothing points into the configuration once
  // readConfig is done. A game without an entry gives a null gc and comes out as the same empty
  // path as a folder that was never set.
  return e.readConfig([&](const engine::Config& c) {
    const auto* gc = c.game(game);
    return gc ? fs::path(gc->savesDir) : fs::path();
  });
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "Zoë" is the
// four bytes 5A 6F C3 AB; AB & C0 is 80, so that byte is skipped and the count is 3. A letter
// followed by a separate combining accent counts as two.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

Error unknownGame(const std::string& id) { return Error(fmt::format("this world is from {}, which needs a newer Tamsell", id)); }

}  // namespace

Json toJson(const SavesDirInfo& s) {
  return Json{{"dir", s.dir}, {"found", s.found}, {"farms", s.farms}, {"problem", s.problem}};
}

Json toJson(const SavesDirCandidate& c) {
  return Json{{"dir", c.dir}, {"source", c.source}, {"kind", c.kind}, {"worlds", c.worlds}, {"current", c.current}};
}

Json toJson(const GameDetect& g) {
  // An explicit array, so a game without candidates is sent as an empty list and not as null.
  Json candidates = Json::array();
  for (const auto& c : g.candidates) candidates.push_back(toJson(c));
  return Json{{"id", g.id},       {"name", g.name}, {"noun", g.noun},     {"enabled", g.enabled},
              {"found", g.found}, {"dir", g.dir},   {"worlds", g.worlds}, {"candidates", candidates}};
}

// ---- profile and onboarding ----------------------------------------------------------------

std::string App::SuggestedName() {
  // Tries the first word of the account's full name, then the login name, and gives an empty
  // string when the user has no passwd entry. A comment field of "Robin Field,Room 5" is cut to
  // "Robin Field" at the comma and then to "Robin".
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw) return "";
  std::string full = pw->pw_gecos ? pw->pw_gecos : "";
  full = full.substr(0, full.find(','));  // the full name is the first field of the comment
  full = std::string(trimSpace(full));
  if (!full.empty()) return full.substr(0, full.find_first_of(" \t"));
  return pw->pw_name ? pw->pw_name : "";
}

Status App::SetName(const std::string& name) {
  // Trimmed before the checks, so a name of nothing but spaces is refused as empty and outer
  // spaces don't use up the limit.
  std::string n = std::string(trimSpace(name));
  if (n.empty()) return fail("please enter a name");
  if (codePoints(n) > engine::limits::kName) return fail("please use a name of 40 characters or fewer");
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.userName = n;
    return true;
  });
  return savedAndChanged(saved);
}

// Unlike SetName this accepts an empty name, which clears the setting. The length is again counted
// in characters, so accented letters cost no more than plain ones.
Status App::SetPostAs(const std::string& name) {
  std::string n = std::string(trimSpace(name));
  if (codePoints(n) > engine::limits::kName) return fail("please use a name of 40 characters or fewer");
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.postAs = n;
    return true;
  });
  return savedAndChanged(saved);
}

Status App::FinishOnboarding() {
  bool everSet = false;
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.onboarded = true;
    // launchAtLogin is optional: a stored false is the user's own choice and must not be overruled
    // below, while no value means that nobody has chosen yet.
    everSet = c.launchAtLogin.has_value();
    return true;
  });
  // Runs after changeConfig has returned, not inside its callback. The result is dropped, so
  // trouble with the login item doesn't fail the onboarding; the status returned is that of the
  // save above.
  if (!everSet && loginItemByDefault()) (void)SetLaunchAtLogin(true);  // a new user starts with the login item
  engine_->callbacks().onChange();
  if (notices_) engine_->background([this] { notices_->requestPermission(); });
  return saved;
}

std::vector<std::string> App::SeenHints() {
  return engine_->readConfig([](const engine::Config& c) { return c.hintsSeen; });
}

Status App::DismissHint(const std::string& id) {
  // The ID's limit is in bytes, not in characters as for the names above.
  if (id.empty() || id.size() > engine::limits::kHintID) return fail("that isn't a hint's name");
  return engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    auto& seen = c.hintsSeen;
    // A hint dismissed before reports no change, so the list stays free of duplicates and the hint
    // keeps its place in the order.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
    seen.push_back(id);
    // The list is oldest first, so the front is what goes. If the limit were 3, a fourth entry
    // would make end - 3 point at the second one, and the first would be erased. The size check
    // keeps that subtraction inside the list.
    if (seen.size() > engine::limits::kHints) seen.erase(seen.begin(), seen.end() - engine::limits::kHints);
    return true;
  });
}

// ---- games and save folders ----------------------------------------------------------------

SavesDirInfo App::inspectDir(const std::string& gameID, const fs::path& dir) {
  // The problem is worked out even for a folder that doesn't exist, so the early return below
  // still carries it, with found false and no farms.
  SavesDirInfo info{dir.string(), !dir.empty() && isDir(dir), {}, folderProblem(dir)};
  const games::Game* g = engine_->registry().get(games::gameOrDefault(gameID));
  if (!g || !info.found) return info;
  for (const auto& [id, w] : engine_->listWorlds(*g, dir)) {
    std::string name = w.Name.empty() ? w.LocalName : w.Name;
    // A Stardew folder is named after its first farmer; its farm's name is in
    // the small summary file beside the save.
    if (g->Meta().ID == "stardew") {
      fs::path summary = dir / w.LocalName / "SaveGameInfo";
      std::error_code ec;
      // A missing or unreadable summary sets ec, and one of 4 MiB or more is not read at all. In
      // these cases, and when the farm name comes out blank, the world keeps the name chosen
      // above.
      if (auto size = fs::file_size(summary, ec); !ec && size < (4u << 20)) {
        if (auto bytes = readPlainFile(summary)) {
          if (std::string farm = std::string(trimSpace(games::stardew::infoFarmName(*bytes))); !farm.empty()) name = farm;
        }
      }
    }
    info.farms.push_back(name);
  }
  return info;
}

SavesDirInfo App::SavesDirInfoOf() {
  fs::path dir;
  dir = savesDirOf(*engine_, games::kDefaultGame);
  return inspectDir(games::kDefaultGame, dir);
}

std::vector<GameDetect> App::DetectGames() {
  struct Configured {
    std::string dir;
    bool enabled = false;
  };
  std::vector<std::pair<const games::Game*, Configured>> list;
  // Copies what is needed out of the configuration first; the folder checks and searches below
  // then run outside the readConfig callback. Games the registry doesn't have are left out, and a
  // game without an entry counts as disabled with no folder.
  engine_->readConfig([&](const engine::Config& cfg) {
    for (const auto& id : games::gameIDs()) {
      const games::Game* g = engine_->registry().get(id);
      if (!g) continue;
      Configured c;
      if (const auto* gc = cfg.game(id)) c = {gc->savesDir, gc->enabled};
      list.emplace_back(g, c);
    }
  });
  std::vector<GameDetect> out;
  for (const auto& [g, c] : list) {
    fs::path dir = c.dir;
    // A configured folder that has gone missing is replaced by a detected one for this answer
    // alone: nothing is written to the configuration here.
    if (dir.empty() || !isDir(dir)) dir = games::detectSavesDir(*g);
    SavesDirInfo info = inspectDir(g->Meta().ID, dir);
    std::vector<SavesDirCandidate> candidates;
    for (const auto& found : games::saveCandidates(*g, games::Places::here())) {
      // "Current" is measured against the folder settled on above, so a detected folder can be
      // marked current before the user has ever chosen one.
      candidates.push_back(SavesDirCandidate{found.dir.string(), found.source, found.kind, found.worlds,
                                             games::sameFolder(found.dir, dir)});
    }
    out.push_back(GameDetect{g->Meta().ID, g->Meta().Name, g->Meta().Noun, c.enabled, info.found, info.dir,
                             info.farms, std::move(candidates)});
  }
  return out;
}

Result<SavesDirInfo> App::ChooseGameSavesDir(const std::string& gameID) {
  std::string id = games::gameOrDefault(gameID);
  const games::Game* g = engine_->registry().get(id);
  if (!g) return fail(unknownGame(id));
  fs::path current;
  current = savesDirOf(*engine_, id);
  if (!desktop_) return inspectDir(id, current);
  // The dialog starts in the parent, where the present folder itself can be seen and picked: for
  // /home/me/Saves it opens at /home/me.
  auto chosen = desktop_->chooseFolder(fmt::format("Choose your {} {} folder", g->Meta().Name, g->Meta().DirLabel),
                                       current.parent_path());
  if (!chosen) return fail(chosen.error());
  // The outer result says whether the dialog worked, the inner optional whether a folder was
  // picked. Picking none is not an error: the present folder is described again and nothing is
  // saved.
  if (!*chosen) return inspectDir(id, current);
  return useSavesDir(id, **chosen);
}

// The common end of choosing and typing a folder. gameID must already be resolved and known to the
// registry, since it is used as the map key as it stands.
Result<SavesDirInfo> App::useSavesDir(const std::string& gameID, const fs::path& dir) {
  if (dir.string().size() > engine::limits::kPath) return fail("that folder's path is too long to keep");
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    // The games map is itself optional and has to exist before it is indexed; the indexing then
    // adds an entry for a game that has none.
    if (!c.games) c.games.emplace();
    (*c.games)[gameID].savesDir = dir.string();
    return true;
  });
  // The rescan and the change notice come before the save's result is looked at, so they happen
  // after a failed save too.
  engine_->scanLocal(false);
  engine_->callbacks().onChange();
  if (!saved) return fail(saved.error());
  return inspectDir(gameID, dir);
}

Result<SavesDirInfo> App::SetGameSavesDir(const std::string& gameID, const std::string& path) {
  std::string id = games::gameOrDefault(gameID);
  if (!engine_->registry().get(id)) return fail(unknownGame(id));
  std::string typed = std::string(trimSpace(path));
  if (typed.empty()) return fail("please type the folder's path");
  // "~/..." as people write it; anything else must be a whole path.
  if (typed == "~" || typed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // substr(1) keeps the slash: with HOME at /home/me, "~/Saves" becomes "/home/me/Saves" and "~"
    // alone becomes "/home/me". Without HOME the text keeps its tilde and is refused below as not
    // absolute, as "~other/Saves" is.
    if (home && *home) typed = std::string(home) + typed.substr(1);
  }
  // Tidies the text alone, without looking at the disk: "/a/./b/../c" becomes "/a/c", and symbolic
  // links are not resolved.
  fs::path dir = fs::path(typed).lexically_normal();
  if (!dir.is_absolute()) return fail("please type the whole path, starting with / or ~/");
  std::string problem = folderProblem(dir);
  // These two answers are refused; any other text from folderProblem lets the folder through to be
  // saved.
  if (problem == "file") return fail("That's a file, not a folder.");
  if (problem == "unwritable") return failf("Tamsell can't write into {}", dir.string());
  return useSavesDir(id, dir);
}

Status App::SetGameEnabled(const std::string& gameID, bool on) {
  std::string id = games::gameOrDefault(gameID);
  if (!engine_->registry().get(id)) return fail(unknownGame(id));
  // Carries the refusal out of the callback, so that it can be told apart from a save that failed
  // for another reason.
  bool refused = false;
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    if (!c.games) c.games.emplace();
    auto& gamesCfg = *c.games;
    // Only turning off a game that is on needs the count. Indexing adds a missing entry first, so
    // a game never configured is simply off here.
    if (!on && gamesCfg[id].enabled) {
      int enabled = 0;
      for (const auto& [gid, gc] : gamesCfg) enabled += gc.enabled;
      // The count still includes the game being turned off. With two games on it is 2 and the
      // change goes ahead; with one it is 1 and would leave none.
      refused = enabled <= 1;
      if (refused) return fail("Tamsell needs at least one game turned on");
    }
    gamesCfg[id].enabled = on;
    return true;
  });
  // A refusal changed nothing, so the rescan and the change notice are skipped.
  if (refused) return saved;
  engine_->scanLocal(false);
  return savedAndChanged(saved);
}

Status App::SetGameLaunchViaSteam(const std::string& gameID, bool on) {
  std::string id = games::gameOrDefault(gameID);
  if (!engine_->registry().get(id)) return fail(unknownGame(id));
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    if (!c.games) c.games.emplace();
    (*c.games)[id].launchViaSteam = on;
    return true;
  });
  return savedAndChanged(saved);
}

// Success means that the Steam link was handed over; nothing here waits for the game to appear.
// Without Steam the answer is an error whose text tells the user to open the game themselves.
Status App::OpenGame(const std::string& gameID) {
  std::string id = games::gameOrDefault(gameID);
  const games::Game* g = engine_->registry().get(id);
  if (!g) return fail(unknownGame(id));
  bool viaSteam = false;
  viaSteam = engine_->readConfig([&](const engine::Config& c) {
    const auto* gc = c.game(id);
    return gc && gc->launchViaSteam;
  });
  auto running = runningGames({g});
  // Checked before the way of launching, so a game that is already open gives GameRunning even
  // when it isn't started through Steam.
  if (running[id]) {
    return fail(codedError(wire::Code::GameRunning, "{} is open. Close it first, so the {} isn't changed while you're playing",
                           g->Meta().Name, g->Meta().Noun));
  }
  if (!viaSteam || g->Meta().SteamAppID == 0) return failf("open {} the way you normally do", g->Meta().Name);
  if (auto st = openURL(fmt::format("steam://rungameid/{}", g->Meta().SteamAppID)); !st) {
    return failf("Tamsell couldn't open {}: {}. Start the game yourself.", g->Meta().Name, st.error().message);
  }
  return ok();
}

Status App::LaunchFarm(const std::string& groupID, const std::string& saveID) {
  // The play check comes first and its error is passed on unchanged, so the game isn't opened for
  // a world that fails it.
  if (auto st = engine_->CheckPlay(groupID, saveID); !st) return st;
  const games::Game* g = engine_->gameOf(saveID);
  if (!g) return fail("this world is from a game this version of Tamsell doesn't know");
  // Only the game is named here, not the world: the player still picks the farm inside the game.
  return OpenGame(g->Meta().ID);
}

}  // namespace tamsell::shell
