/*
 * Loads, migrates and saves the settings. loadConfig picks the folder and loadConfigFrom decodes
 * config.json there, turning to config.v2.json when the main file is unusable or has been written
 * in the version-1 form. In memory the group data lives in groups and the per-game settings in
 * games; the flat version-1 fields are filled in again by Config::encode, so that the file still
 * carries a mirror of the first group. Config::save writes the same bytes to both files, which is
 * what makes the later recovery possible. A Config marked readOnly refuses to save.
 */
#include "engine/config.h"

#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "games/registry.h"

namespace tamsell::engine {

// ---- paths ----------------------------------------------------------------

std::string homeOverride() {
  // TAMSELL_HOME wins when both are set, and a variable set to an empty string counts as unset.
  for (const char* var : {"TAMSELL_HOME", "MEADOWLINK_HOME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "";
}

fs::path appDir() {
  std::string over = homeOverride();
  if (!over.empty()) return over;
  fs::path base = userConfigDir();
  // With no user configuration folder the result is a relative path, so the settings land under
  // the current working directory.
  if (base.empty()) return "Tamsell";
  return base / "Tamsell";
}

fs::path configPath(const fs::path& dir) { return dir / "config.json"; }
fs::path v2CopyPath(const fs::path& dir) { return dir / "config.v2.json"; }

Group newGroup(const std::string& serverUrl, const std::string& token) {
  Group g;
  g.id = "g_" + randomID(10);
  g.memberId = "m_" + randomID(16);
  g.serverUrl = serverUrl;
  g.token = token;
  g.joinedAt = formatUTC(Clock::now());
  return g;
}

// The pointer leads into groups itself, so don't keep it across changes to that list: restoreV2,
// for one, inserts at the front.
Group* Config::findGroup(std::string_view id) {
  for (auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

const Group* Config::findGroup(std::string_view id) const {
  for (const auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

// The ID goes through gameOrDefault first, the same mapping isStardew uses for saves, so both
// agree on which game an ID stands for. Null means either that no games map is loaded yet or that
// the game has no entry.
const GameConfig* Config::game(std::string_view id) const {
  if (!games) return nullptr;
  auto it = games->find(games::gameOrDefault(id));
  return it == games->end() ? nullptr : &it->second;
}

// ---- decoding: unknown keys ignored, wrong types leave the default ---------

namespace {

// Readers for the members that are maps, optional values or nested records.

template <typename T>
void maybe(const Json& v, std::optional<T>& out) {
  // A value of the wrong type makes get throw; it is swallowed here so that one bad setting leaves
  // its own default and doesn't fail the whole file.
  try {
    out = v.get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

// An object of records keyed by ID, each read by `from`.
template <typename T, T (*from)(const Json&)>
void mapOf(const Json& v, std::map<std::string, T>& out) {
  // Something other than an object leaves the map untouched. Entries are added to what is already
  // there, with an entry of the same ID replaced.
  if (!v.is_object()) return;
  for (const auto& [id, x] : v.items()) out[id] = from(x);
}

template <typename T, T (*from)(const Json&)>
void maybeMapOf(const Json& v, std::optional<std::map<std::string, T>>& out) {
  // Keeps "absent" apart from "empty": null or a wrong type leaves out unset, while {} gives an
  // empty map. migrateGames depends on this, as only an unset games map is built from the old flat
  // settings.
  if (!v.is_object()) return;
  out.emplace();
  mapOf<T, from>(v, *out);
}

SaveState decodeSave(const Json& j) {
  using S = SaveState;
  SaveState s;
  readFields(j, s, field("myFarmerId", &S::myFarmerId), field("baseVersion", &S::baseVersion),
             field("baseHash", &S::baseHash), field("autoUpload", &S::autoUpload), field("playAsHost", &S::playAsHost),
             field("noFarmer", &S::noFarmer), field("game", &S::game), field("localName", &S::localName),
             field("characterFile", &S::characterFile));
  return s;
}

// The strings of a list; other elements are left out.
std::vector<std::string> strings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    // One bad element costs only itself: ["a", 5, "b"] gives a and b.
    if (x.is_string()) out.push_back(x.get<std::string>());
  }
  return out;
}

Json asIs(const Json& v) { return v; }

// Takes the value whatever its type, null included, so group info is written back in the shape it
// was read.
void anyValue(const Json& v, std::optional<Json>& out) { out = v; }

Group decodeGroup(const Json& j) {
  Group g;
  readFields(j, g, field("id", &Group::id), field("memberId", &Group::memberId), field("serverUrl", &Group::serverUrl),
             field("token", &Group::token), field("setUpHere", &Group::setUpHere), field("joinedAt", &Group::joinedAt),
             field("serverId", &Group::serverId), field("info", &Group::info, anyValue),
             field("localName", &Group::localName), field("localColor", &Group::localColor),
             field("muted", &Group::muted), field("saves", &Group::saves, mapOf<SaveState, decodeSave>),
             field("feedSeq", &Group::feedSeq),
             field("unreadPosts", &Group::unreadPosts, mapOf<std::vector<std::string>, strings>),
             field("local", &Group::local, mapOf<Json, asIs>));
  return g;
}

GameConfig decodeGame(const Json& j) {
  GameConfig g;
  readFields(j, g, field("enabled", &GameConfig::enabled), field("savesDir", &GameConfig::savesDir),
             field("launchViaSteam", &GameConfig::launchViaSteam));
  return g;
}

void pendingOf(const Json& v, std::optional<PendingSetup>& out) {
  // The optional is set only from an object, so a null or malformed pendingSetup reads as no setup
  // in progress.
  if (!v.is_object()) return;
  PendingSetup p;
  readFields(v, p, field("suffix", &PendingSetup::suffix), field("accountId", &PendingSetup::accountId),
             field("startedAt", &PendingSetup::startedAt));
  out = p;
}

}  // namespace

Config decodeConfig(const Json& j) {
  using C = Config;
  Config c;
  // This must come before readFields, which overwrites it only if the key is there.
  c.launchViaSteam = true;  // a file without the key launches via Steam
  readFields(j, c, field("configVersion", &C::configVersion), field("userName", &C::userName),
             field("onboarded", &C::onboarded), field("games", &C::games, maybeMapOf<GameConfig, decodeGame>),
             field("launchAtLogin", &C::launchAtLogin, maybe<bool>),
             field("notifications", &C::notifications, maybe<bool>), field("postAs", &C::postAs),
             field("moveDeclinedFor", &C::moveDeclinedFor), field("hintsSeen", &C::hintsSeen),
             field("formerHost", &C::formerHost), field("appearance", &C::appearance), field("palette", &C::palette),
             field("gamePalettes", &C::gamePalettes, maybe<bool>),
             field("groups", &C::groups, listOf<Group, decodeGroup>),
             field("activeGroup", &C::activeGroup), field("pendingSetup", &C::pendingSetup, pendingOf),
             field("serverUrl", &C::serverUrl), field("token", &C::token),
             field("saves", &C::saves, maybeMapOf<SaveState, decodeSave>), field("feedSeq", &C::feedSeq),
             field("unreadPosts", &C::unreadPosts, maybeMapOf<std::vector<std::string>, strings>),
             field("savesDir", &C::savesDir), field("launchViaSteam", &C::launchViaSteam));
  return c;
}

// ---- encoding: keys in the stated order, omissions as stated ---------------

namespace {

// The three fields assigned directly are written even at their defaults; those passed to putOmit
// can be missing from the file, so decodeSave has to give the same defaults when they are.
Json encodeSave(const SaveState& s) {
  Json j;
  putOmit(j, "myFarmerId", s.myFarmerId);
  j["baseVersion"] = s.baseVersion;
  j["baseHash"] = s.baseHash;
  j["autoUpload"] = s.autoUpload;
  putOmit(j, "playAsHost", s.playAsHost);
  putOmit(j, "noFarmer", s.noFarmer);
  putOmit(j, "game", s.game);
  putOmit(j, "localName", s.localName);
  putOmit(j, "characterFile", s.characterFile);
  return j;
}

Json encodeSaves(const SaveMap& m) {
  Json j = Json::object();
  for (const auto& [id, s] : m) j[id] = encodeSave(s);  // std::map: sorted keys
  return j;
}

Json encodeUnread(const UnreadMap& m) {
  Json j = Json::object();
  for (const auto& [id, ids] : m) j[id] = ids;
  return j;
}

Json encodeGroup(const Group& g) {
  Json j;
  j["id"] = g.id;
  j["memberId"] = g.memberId;
  j["serverUrl"] = g.serverUrl;
  j["token"] = g.token;
  putOmit(j, "setUpHere", g.setUpHere);
  j["joinedAt"] = g.joinedAt;
  putOmit(j, "serverId", g.serverId);
  if (g.info) j["info"] = *g.info;
  putOmit(j, "localName", g.localName);
  putOmit(j, "localColor", g.localColor);
  putOmit(j, "muted", g.muted);
  j["saves"] = encodeSaves(g.saves);
  putOmit(j, "feedSeq", g.feedSeq);
  if (!g.unreadPosts.empty()) j["unreadPosts"] = encodeUnread(g.unreadPosts);
  if (!g.local.empty()) {
    Json local = Json::object();
    for (const auto& [k, v] : g.local) local[k] = v;
    j["local"] = local;
  }
  return j;
}

}  // namespace

Json encodeConfig(const Config& c) {
  Json j;
  j["configVersion"] = c.configVersion;
  j["userName"] = c.userName;
  j["onboarded"] = c.onboarded;
  // An unset games map is written as null, which maybeMapOf reads back as unset, so the difference
  // from an empty map survives a save and load.
  if (c.games) {
    Json games = Json::object();
    for (const auto& [id, g] : *c.games) {
      games[id] = Json{{"enabled", g.enabled}, {"savesDir", g.savesDir}, {"launchViaSteam", g.launchViaSteam}};
    }
    j["games"] = games;
  } else {
    j["games"] = nullptr;
  }
  if (c.launchAtLogin) j["launchAtLogin"] = *c.launchAtLogin;
  if (c.notifications) j["notifications"] = *c.notifications;
  putOmit(j, "postAs", c.postAs);
  putOmit(j, "moveDeclinedFor", c.moveDeclinedFor);
  putOmit(j, "hintsSeen", c.hintsSeen);
  if (!c.formerHost.empty()) {
    Json fh = Json::object();
    for (const auto& [k, v] : c.formerHost) fh[k] = v;
    j["formerHost"] = fh;
  }
  putOmit(j, "appearance", c.appearance);
  putOmit(j, "palette", c.palette);
  if (c.gamePalettes) j["gamePalettes"] = *c.gamePalettes;
  Json groups = Json::array();
  for (const auto& g : c.groups) groups.push_back(encodeGroup(g));
  j["groups"] = groups;
  j["activeGroup"] = c.activeGroup;
  if (c.pendingSetup) {
    j["pendingSetup"] = Json{{"suffix", c.pendingSetup->suffix},
                             {"accountId", c.pendingSetup->accountId},
                             {"startedAt", c.pendingSetup->startedAt}};
  }
  putOmit(j, "serverUrl", c.serverUrl);
  putOmit(j, "token", c.token);
  // An empty map is left out just like an unset one, so a reader can't tell the two apart.
  // restoreV2 therefore leaves the group's saves and unread posts alone when these keys are
  // missing.
  if (c.saves && !c.saves->empty()) j["saves"] = encodeSaves(*c.saves);
  putOmit(j, "feedSeq", c.feedSeq);
  if (c.unreadPosts && !c.unreadPosts->empty()) j["unreadPosts"] = encodeUnread(*c.unreadPosts);
  j["savesDir"] = c.savesDir;
  j["launchViaSteam"] = c.launchViaSteam;
  return j;
}

// ---- saving -----------------------------------------------------------------

namespace {

bool isStardew(const SaveState& s) { return games::gameOrDefault(s.game) == games::kDefaultGame; }

// savesDir and launchViaSteam are left out on purpose: loadConfigFrom calls this before
// migrateGames, which still has to read those two.
void clearV1(Config& c) {
  c.serverUrl.clear();
  c.token.clear();
  c.saves.reset();
  c.feedSeq = 0;
  c.unreadPosts.reset();
}

}  // namespace

// Works on a copy, so building the version-1 mirror never changes the live settings. The flat
// fields are emptied first and then derived again, which keeps stale values out of the file.
std::string Config::encode() const {
  Config copy = *this;
  clearV1(copy);
  if (!copy.groups.empty()) {
    // The flat form has room for one group, so the mirror shows the first in the list, not the
    // active one. Reordering groups changes what the mirror holds.
    const Group& first = copy.groups.front();
    copy.serverUrl = first.serverUrl;
    copy.token = first.token;
    copy.feedSeq = first.feedSeq;
    copy.unreadPosts = first.unreadPosts;
    SaveMap stardew;
    for (const auto& [id, s] : first.saves) {
      // Only saves of the default game are mirrored. A first group with one Stardew Valley farm
      // and one Terraria world puts just the farm in the flat saves; both remain under groups.
      if (isStardew(s)) stardew[id] = s;
    }
    copy.saves = std::move(stardew);
  }
  if (const GameConfig* sd = (games && games->count(games::kDefaultGame)) ? &games->at(games::kDefaultGame) : nullptr) {
    copy.savesDir = sd->savesDir;
    copy.launchViaSteam = sd->launchViaSteam;
  } else {
    copy.savesDir.clear();
    copy.launchViaSteam = false;
  }
  return dumpJson(encodeConfig(copy), 2);
}

Status Config::save() const {
  // Set when config.json exists but couldn't be read. Saving then would replace the user's groups
  // with the defaults held in memory.
  if (!readOnly.empty()) return fail(readOnly);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("couldn't create {}: {}", dir.string(), ec.message());
  std::string bytes = encode();
  // The copy is written first. If that fails, config.json is untouched; if the second write fails,
  // the copy already holds the new settings. Either way at least one file is left for loading.
  if (auto st = writeAtomic(v2CopyPath(dir), bytes); !st) return st;
  return writeAtomic(configPath(dir), bytes);
}

// ---- loading ------------------------------------------------------------------

void migrateAppDir(const fs::path& dir) {
  // The old folder is moved only to the standard place. A folder chosen by environment variable is
  // used as it is, and an existing new folder is never replaced.
  if (!homeOverride().empty()) return;
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::path legacy = dir.parent_path() / "Meadowlink";
  if (!fs::is_directory(legacy, ec)) return;
  fs::rename(legacy, dir, ec);  // errors are ignored: the defaults apply
}

namespace {

// For a config.json in version-1 form that has a version-2 copy beside it. The fields assigned
// below come from the copy, because the flat form can't hold them; the others keep config.json's
// values. The flat group data is then merged into the matching group. False means there is no
// usable copy and c is unchanged.
bool restoreV2(Config& c) {
  auto bytes = readFile(v2CopyPath(c.dir));
  if (!bytes) return false;
  auto parsed = parseJson(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  Config v2 = decodeConfig(*parsed);
  if (v2.configVersion <= 1) return false;

  c.games = v2.games;
  c.hintsSeen = v2.hintsSeen;
  c.appearance = v2.appearance;
  c.palette = v2.palette;
  c.gamePalettes = v2.gamePalettes;
  c.groups = v2.groups;
  c.activeGroup = v2.activeGroup;
  c.pendingSetup = v2.pendingSetup;

  // Without both a server and a token the flat fields describe no group, so the copy's groups
  // stand without a merge.
  if (c.serverUrl.empty() || c.token.empty()) return true;
  Group* g = nullptr;
  for (auto& x : c.groups) {
    // The server address is the only link between the flat fields and a group, since they carry no
    // group ID.
    if (x.serverUrl == c.serverUrl) {
      g = &x;
      break;
    }
  }
  if (!g) {
    // A server the copy doesn't know becomes a new first group, the place encode mirrors from. The
    // pointer is taken after the insertion, which moves the other groups.
    c.groups.insert(c.groups.begin(), newGroup(c.serverUrl, c.token));
    g = &c.groups.front();
  }
  g->token = c.token;
  if (c.saves) {
    for (const auto& [id, s] : *c.saves) {
      // Blank entries and other games' saves are skipped, so they can't overwrite fuller records.
      // Worlds that only the copy knows stay in the group.
      if (s == SaveState{} || !isStardew(s)) continue;
      g->saves[id] = s;
    }
  }
  if (c.unreadPosts) g->unreadPosts = *c.unreadPosts;
  // The sequence number never goes back: 40 in the copy and 37 in config.json gives 40.
  g->feedSeq = std::max(g->feedSeq, c.feedSeq);
  return true;
}

// Returns whether the migrated configuration must be written.
bool migrateV1(Config& c, bool existed, const std::string& originalBytes, bool write) {
  c.configVersion = 2;
  // The copy is tried first, since it can hold several groups and games, while the flat fields
  // yield one group at most.
  if (existed && restoreV2(c)) return true;
  c.groups.clear();
  c.activeGroup.clear();
  if (!c.serverUrl.empty() && !c.token.empty()) {
    Group g = newGroup(c.serverUrl, c.token);
    if (c.saves) g.saves = *c.saves;
    if (c.unreadPosts) g.unreadPosts = *c.unreadPosts;
    g.feedSeq = c.feedSeq;
    c.activeGroup = g.id;
    c.groups.push_back(std::move(g));
  }
  // A fresh start is not reported as a migration, so loading alone creates no settings file.
  if (!existed) return false;
  fs::path v1 = c.dir / "config.v1.json";
  // The original bytes are kept once and an existing backup is never overwritten, so a repeated
  // migration can't replace the first original. Mode 0600 limits the file to its owner, as it can
  // contain the server token. A failed backup is logged and doesn't stop the migration.
  if (write && !pathExists(v1)) {
    if (auto st = writeFile(v1, originalBytes, 0600); !st) logf("config migration: {}", st.error().message);
  }
  return true;
}

void migrateGames(Config& c) {
  // With no games map, the flat settings become the default game's entry, enabled. A savesDir of
  // "/x" gives that game "/x" and the old launch setting.
  if (!c.games) {
    c.games = std::map<std::string, GameConfig>{
        {games::kDefaultGame, GameConfig{true, c.savesDir, c.launchViaSteam}}};
  }
  c.savesDir.clear();
  c.launchViaSteam = false;
  for (const auto& id : games::gameIDs()) {
    auto it = c.games->find(id);
    // Every known game ends up with an entry; one that is new to the file starts disabled and with
    // no folder, which the next line tries to detect.
    if (it == c.games->end()) it = c.games->emplace(id, GameConfig{false, "", true}).first;
    // Only an empty folder is detected, so a path the user chose is kept. An empty result is tried
    // again at the next load.
    if (it->second.savesDir.empty()) it->second.savesDir = games::detectSavesDir(*games::gameByID(id)).string();
  }
}

// The copy config.v2.json, when it can be read and is a version-2 file.
std::optional<Config> wholeV2(const fs::path& dir) {
  auto bytes = readFile(v2CopyPath(dir));
  if (!bytes) return std::nullopt;
  auto parsed = parseJson(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Config c = decodeConfig(*parsed);
  // The version check guarantees that the caller skips migrateV1 for this result, which reads the
  // flat fields and could otherwise rebuild the groups from them.
  if (c.configVersion < 2) return std::nullopt;
  return c;
}

}  // namespace

// Has three sources in order: config.json, its copy, then the defaults. The repairs after that run
// whichever source was used, so callers get a member ID in each group, an activeGroup that exists
// or is empty, and a filled games map. With write false nothing is written to disk.
Config loadConfigFrom(const fs::path& dir, bool write) {
  auto bytes = readFile(configPath(dir));
  bool existed = bytes.has_value();
  std::optional<Json> parsed;
  if (existed) {
    if (auto j = parseJson(*bytes); j && j->is_object()) parsed = std::move(*j);
  }
  Config c;
  if (parsed) {
    c = decodeConfig(*parsed);
  } else if (auto v2 = wholeV2(dir)) {
    // config.json can't be read or decoded, but its copy is whole: nothing is lost.
    logf("config: {} can't be used ({}); using {}", configPath(dir).string(),
         existed ? "it isn't a settings file" : bytes.error().message, v2CopyPath(dir).string());
    c = std::move(*v2);
    // Settings recovered from the copy count as an existing configuration, not as a first start.
    existed = true;
  } else if (!existed && !bytes.error().is(Fixed::NotExist)) {
    // A file that is there but can't be read is not a fresh start: starting
    // empty and saving would write over every group the user has.
    c = decodeConfig(Json());
    c.readOnly = fmt::format(
        "Tamsell can't read its settings file {} ({}), so nothing you change is saved until it is fixed. Make the "
        "file readable (or move it away), then start Tamsell again.",
        configPath(dir).string(), bytes.error().message);
    logf("config: {}", c.readOnly);
  } else {
    c = decodeConfig(Json());  // absent, or undecodable without a usable copy: the defaults
  }
  c.dir = dir;

  bool migrated = false;
  // The bytes as read are passed along, so that the backup holds the original file and not a
  // re-encoded one.
  if (c.configVersion < 2) migrated = migrateV1(c, existed, bytes ? *bytes : std::string(), write);

  // From here the groups are the only holder of this data. It has to follow migrateV1, which
  // builds its group from these fields.
  clearV1(c);
  for (auto& g : c.groups) {
    if (g.memberId.empty()) g.memberId = "m_" + randomID(16);
  }
  // Checked after migration, which may have replaced the groups. An ID that matches none falls
  // back to the first group, or to empty when there are none.
  if (!c.findGroup(c.activeGroup)) c.activeGroup = c.groups.empty() ? "" : c.groups.front().id;
  migrateGames(c);

  // The migrated file is written once everything above is settled, so the
  // version-1 mirror in it carries the saves folder and launch setting.
  if (migrated && write) {
    if (auto st = c.save(); !st) logf("config migration: {}", st.error().message);
  }
  return c;
}

Config loadConfig(bool write) {
  fs::path dir = appDir();
  if (write) {
    // The move has to happen before loading, or a user with only the old folder would be given the
    // defaults.
    migrateAppDir(dir);
  } else if (homeOverride().empty() && !pathExists(dir) && isDir(dir.parent_path() / "Meadowlink")) {
    // Look at the legacy folder where it would have been moved from.
    Config c = loadConfigFrom(dir.parent_path() / "Meadowlink", false);
    // The settings were read from the old folder but belong to the new one, so configPath and any
    // later save use the new location.
    c.dir = dir;
    return c;
  }
  return loadConfigFrom(dir, write);
}

}  // namespace tamsell::engine
