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
  for (const char* var : {"TAMSELL_HOME", "MEADOWLINK_HOME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "";
}

fs::path appDir() {
  std::string over = homeOverride();
  if (!over.empty()) return over;
  fs::path base = userConfigDir();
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

const GameConfig* Config::game(std::string_view id) const {
  if (!games) return nullptr;
  auto it = games->find(std::string(id.empty() ? games::kDefaultGame : id));
  return it == games->end() ? nullptr : &it->second;
}

// ---- decoding: unknown keys ignored, wrong types leave the default ---------

namespace {

template <typename T>
std::optional<T> optGet(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    return it->template get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

SaveState decodeSave(const Json& j) {
  SaveState s;
  getTo(j, "myFarmerId", s.myFarmerId);
  getTo(j, "baseVersion", s.baseVersion);
  getTo(j, "baseHash", s.baseHash);
  getTo(j, "autoUpload", s.autoUpload);
  getTo(j, "playAsHost", s.playAsHost);
  getTo(j, "noFarmer", s.noFarmer);
  getTo(j, "game", s.game);
  getTo(j, "localName", s.localName);
  getTo(j, "characterFile", s.characterFile);
  return s;
}

std::optional<SaveMap> decodeSaves(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_object()) return std::nullopt;
  SaveMap m;
  for (const auto& [id, v] : j[key].items()) m[id] = decodeSave(v);
  return m;
}

std::optional<UnreadMap> decodeUnread(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_object()) return std::nullopt;
  UnreadMap m;
  for (const auto& [id, v] : j[key].items()) {
    std::vector<std::string> ids;
    if (v.is_array()) {
      for (const auto& x : v) {
        if (x.is_string()) ids.push_back(x.get<std::string>());
      }
    }
    m[id] = std::move(ids);
  }
  return m;
}

Group decodeGroup(const Json& j) {
  Group g;
  getTo(j, "id", g.id);
  getTo(j, "memberId", g.memberId);
  getTo(j, "serverUrl", g.serverUrl);
  getTo(j, "token", g.token);
  getTo(j, "setUpHere", g.setUpHere);
  getTo(j, "joinedAt", g.joinedAt);
  getTo(j, "serverId", g.serverId);
  if (j.contains("info") && !j["info"].is_null()) g.info = j["info"];
  getTo(j, "localName", g.localName);
  getTo(j, "localColor", g.localColor);
  getTo(j, "muted", g.muted);
  g.saves = decodeSaves(j, "saves").value_or(SaveMap{});
  getTo(j, "feedSeq", g.feedSeq);
  g.unreadPosts = decodeUnread(j, "unreadPosts").value_or(UnreadMap{});
  if (j.contains("local") && j["local"].is_object()) {
    for (const auto& [k, v] : j["local"].items()) g.local[k] = v;
  }
  return g;
}

}  // namespace

Config decodeConfig(const Json& j) {
  Config c;
  c.launchViaSteam = true;  // a file without the key launches via Steam
  if (!j.is_object()) return c;
  getTo(j, "configVersion", c.configVersion);
  getTo(j, "userName", c.userName);
  getTo(j, "onboarded", c.onboarded);
  if (j.contains("games") && j["games"].is_object()) {
    std::map<std::string, GameConfig> games;
    for (const auto& [id, v] : j["games"].items()) {
      GameConfig g;
      getTo(v, "enabled", g.enabled);
      getTo(v, "savesDir", g.savesDir);
      getTo(v, "launchViaSteam", g.launchViaSteam);
      games[id] = g;
    }
    c.games = std::move(games);
  }
  c.launchAtLogin = optGet<bool>(j, "launchAtLogin");
  c.notifications = optGet<bool>(j, "notifications");
  getTo(j, "postAs", c.postAs);
  getTo(j, "moveDeclinedFor", c.moveDeclinedFor);
  getTo(j, "hintsSeen", c.hintsSeen);
  getTo(j, "formerHost", c.formerHost);
  getTo(j, "appearance", c.appearance);
  getTo(j, "palette", c.palette);
  c.gamePalettes = optGet<bool>(j, "gamePalettes");
  if (j.contains("groups") && j["groups"].is_array()) {
    for (const auto& g : j["groups"]) c.groups.push_back(decodeGroup(g));
  }
  getTo(j, "activeGroup", c.activeGroup);
  if (j.contains("pendingSetup") && j["pendingSetup"].is_object()) {
    PendingSetup p;
    getTo(j["pendingSetup"], "suffix", p.suffix);
    getTo(j["pendingSetup"], "accountId", p.accountId);
    getTo(j["pendingSetup"], "startedAt", p.startedAt);
    c.pendingSetup = p;
  }
  getTo(j, "serverUrl", c.serverUrl);
  getTo(j, "token", c.token);
  c.saves = decodeSaves(j, "saves");
  getTo(j, "feedSeq", c.feedSeq);
  c.unreadPosts = decodeUnread(j, "unreadPosts");
  getTo(j, "savesDir", c.savesDir);
  getTo(j, "launchViaSteam", c.launchViaSteam);
  return c;
}

// ---- encoding: keys in the stated order, omissions as stated ---------------

namespace {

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
  if (c.saves && !c.saves->empty()) j["saves"] = encodeSaves(*c.saves);
  putOmit(j, "feedSeq", c.feedSeq);
  if (c.unreadPosts && !c.unreadPosts->empty()) j["unreadPosts"] = encodeUnread(*c.unreadPosts);
  j["savesDir"] = c.savesDir;
  j["launchViaSteam"] = c.launchViaSteam;
  return j;
}

// ---- saving -----------------------------------------------------------------

namespace {

bool isStardew(const SaveState& s) { return s.game.empty() || s.game == games::kDefaultGame; }

void clearV1(Config& c) {
  c.serverUrl.clear();
  c.token.clear();
  c.saves.reset();
  c.feedSeq = 0;
  c.unreadPosts.reset();
}

}  // namespace

std::string Config::encode() const {
  Config copy = *this;
  clearV1(copy);
  if (!copy.groups.empty()) {
    const Group& first = copy.groups.front();
    copy.serverUrl = first.serverUrl;
    copy.token = first.token;
    copy.feedSeq = first.feedSeq;
    copy.unreadPosts = first.unreadPosts;
    SaveMap stardew;
    for (const auto& [id, s] : first.saves) {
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
  if (!readOnly.empty()) return fail(readOnly);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("couldn't create {}: {}", dir.string(), ec.message());
  std::string bytes = encode();
  if (auto st = writeAtomic(v2CopyPath(dir), bytes); !st) return st;
  return writeAtomic(configPath(dir), bytes);
}

// ---- loading ------------------------------------------------------------------

void migrateAppDir(const fs::path& dir) {
  if (!homeOverride().empty()) return;
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::path legacy = dir.parent_path() / "Meadowlink";
  if (!fs::is_directory(legacy, ec)) return;
  fs::rename(legacy, dir, ec);  // errors are ignored: the defaults apply
}

namespace {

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

  if (c.serverUrl.empty() || c.token.empty()) return true;
  Group* g = nullptr;
  for (auto& x : c.groups) {
    if (x.serverUrl == c.serverUrl) {
      g = &x;
      break;
    }
  }
  if (!g) {
    c.groups.insert(c.groups.begin(), newGroup(c.serverUrl, c.token));
    g = &c.groups.front();
  }
  g->token = c.token;
  if (c.saves) {
    for (const auto& [id, s] : *c.saves) {
      if (s == SaveState{} || !isStardew(s)) continue;
      g->saves[id] = s;
    }
  }
  if (c.unreadPosts) g->unreadPosts = *c.unreadPosts;
  g->feedSeq = std::max(g->feedSeq, c.feedSeq);
  return true;
}

// Returns whether the migrated configuration must be written.
bool migrateV1(Config& c, bool existed, const std::string& originalBytes, bool write) {
  c.configVersion = 2;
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
  if (!existed) return false;
  fs::path v1 = c.dir / "config.v1.json";
  if (write && !pathExists(v1)) {
    if (auto st = writeFile(v1, originalBytes, 0600); !st) logf("config migration: {}", st.error().message);
  }
  return true;
}

void migrateGames(Config& c) {
  if (!c.games) {
    c.games = std::map<std::string, GameConfig>{
        {games::kDefaultGame, GameConfig{true, c.savesDir, c.launchViaSteam}}};
  }
  c.savesDir.clear();
  c.launchViaSteam = false;
  for (const auto& id : games::gameIDs()) {
    auto it = c.games->find(id);
    if (it == c.games->end()) it = c.games->emplace(id, GameConfig{false, "", true}).first;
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
  if (c.configVersion < 2) return std::nullopt;
  return c;
}

}  // namespace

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
  if (c.configVersion < 2) migrated = migrateV1(c, existed, bytes ? *bytes : std::string(), write);

  clearV1(c);
  for (auto& g : c.groups) {
    if (g.memberId.empty()) g.memberId = "m_" + randomID(16);
  }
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
    migrateAppDir(dir);
  } else if (homeOverride().empty() && !pathExists(dir) && isDir(dir.parent_path() / "Meadowlink")) {
    // Look at the legacy folder where it would have been moved from.
    Config c = loadConfigFrom(dir.parent_path() / "Meadowlink", false);
    c.dir = dir;
    return c;
  }
  return loadConfigFrom(dir, write);
}

}  // namespace tamsell::engine
