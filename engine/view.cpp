// The state view: every group, every shared or local world with its sync
// status, the games and the activity log, in one snapshot for the front end.
// Building it only reads, except that a local world identical to its group's
// latest version is adopted at that version.
#include "engine/view.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "base/log.h"
#include "engine/farmer.h"
#include "engine/groupconn.h"
#include "group/live.h"

namespace tamsell::engine {

namespace {



// The facts about one row that statusOf turns into a status. saveView gathers them under the lock,
// and keeping them as plain flags leaves the choice itself free of any engine state.
struct StatusInputs {
  bool listed = false;
  bool onDisk = false;
  bool wrongHost = false;
  bool marked = false;
  bool cloudAhead = false;
  bool localChanged = false;
};

// The first match wins, so the order is the rule: a world the group doesn't list is LocalOnly
// whatever else is set, and a wrong host is reported ahead of a marked conflict.
wire::SaveStatus statusOf(const StatusInputs& in) {
  using enum wire::SaveStatus;
  if (!in.listed) return LocalOnly;
  if (!in.onDisk) return CloudOnly;
  if (in.wrongHost) return WrongHost;
  if (in.marked) return Conflict;
  // With base version 4 and latest version 6, an untouched copy here is CloudNewer. If the copy
  // was also changed, the next line makes it a Conflict, because both sides moved.
  if (in.cloudAhead && !in.localChanged) return CloudNewer;
  if (in.cloudAhead) return Conflict;
  if (in.localChanged) return LocalNewer;
  return Synced;
}

// Ranks the words of attentionOf so that addGroupViewsLocked can compare them. The empty word and
// any unknown one rank 0 and so never displace another.
int urgency(const std::string& attention) {
  if (attention == "conflict") return 3;
  if (attention == "new") return 2;
  if (attention == "busy") return 1;
  return 0;
}

// The status is looked at before the activity, so a conflicting world that is also uploading still
// reports "conflict".
std::string attentionOf(const SaveView& row) {
  if (row.status == wire::word(wire::SaveStatus::Conflict)) return "conflict";
  if (row.status == wire::word(wire::SaveStatus::CloudNewer)) return "new";
  if (row.busy == wire::word(wire::Busy::Uploading) || row.pending) return "busy";
  return "";
}

// A path with its redundant parts and trailing separators removed.
std::string cleaned(const fs::path& p) {
  // Normalizing is purely textual and doesn't touch the disk. It keeps a trailing separator
  // ("/s/a/" stays as it is), hence the loop below, which stops at one character so that the root
  // "/" survives.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// ---- records ---------------------------------------------------------------------

Json toJson(const GameView& g) {
  Json j{{"id", g.id},
         {"name", g.name},
         {"noun", g.noun},
         {"dirLabel", g.dirLabel},
         {"saveHint", g.saveHint},
         {"enabled", g.enabled},
         {"savesDir", g.savesDir},
         {"launchViaSteam", g.launchViaSteam},
         {"savesDirFound", g.savesDirFound},
         {"savesDirProblem", g.savesDirProblem},
         {"steam", g.steam},
         {"running", g.running}};
  putOmit(j, "gameVersion", g.gameVersion);
  putOmit(j, "gameVersionExact", g.gameVersionExact);
  return j;
}

Json toJson(const GroupView& g) {
  // An explicit object, so a group with no local settings gives {} and not null. The settings
  // field below is guarded the same way: anything that isn't an object is sent as {}.
  Json local = Json::object();
  for (const auto& [k, v] : g.local) local[k] = v;
  return Json{{"id", g.id},
              {"name", g.name},
              {"color", g.color},
              {"emoji", g.emoji},
              {"named", g.named},
              {"muted", g.muted},
              {"serverUrl", g.serverUrl},
              {"setUpHere", g.setUpHere},
              {"live", g.live},
              {"feedAvailable", g.feedAvailable},
              {"serverOutdated", g.serverOutdated},
              {"cloudLoaded", g.cloudLoaded},
              {"cloudError", g.cloudError},
              {"serverGames", g.serverGames},
              {"discordAvailable", g.discordAvailable},
              {"groupInfoAvailable", g.groupInfoAvailable},
              {"serverBehind", g.serverBehind},
              {"settings", g.settings.is_object() ? g.settings : Json::object()},
              {"local", local},
              {"unreadTotal", g.unreadTotal},
              {"attention", g.attention}};
}

// Absent values take two forms here, and a reader must handle both: local and cloud are always
// present but may be null, while transfer, copies, version, character and players are left out
// altogether when there is nothing to say.
Json toJson(const SaveView& s) {
  Json farmers = Json::array();
  for (const auto& f : s.farmers) farmers.push_back(games::toJson(f));
  Json next = Json::array();
  for (const auto& p : s.nextUp) next.push_back(group::toJson(p));
  Json j;
  j["id"] = s.id;
  j["groupId"] = s.groupId;
  j["alsoIn"] = stringList(s.alsoIn);
  j["boundTo"] = s.boundTo;
  j["farmName"] = s.farmName;
  j["hasLocal"] = s.hasLocal;
  j["local"] = s.local ? games::toJson(*s.local) : Json(nullptr);
  putOmit(j, "localError", s.localError);
  j["cloud"] = s.cloud ? group::toJson(*s.cloud) : Json(nullptr);
  j["tracked"] = s.tracked;
  j["autoUpload"] = s.autoUpload;
  j["myFarmerId"] = s.myFarmerId;
  j["farmers"] = farmers;
  j["claims"] = s.claims.is_object() ? s.claims : Json::object();
  j["status"] = s.status;
  j["busy"] = s.busy;
  j["pending"] = s.pending;
  j["queued"] = s.queued;
  if (s.transfer) j["transfer"] = Json{{"done", s.transfer->done}, {"total", s.transfer->total}};
  j["unread"] = s.unread;
  j["nextUp"] = next;
  j["myFarmer"] = s.myFarmer;
  j["farmerConfirmed"] = s.farmerConfirmed;
  j["noFarmer"] = s.noFarmer;
  j["hostOwner"] = s.hostOwner;
  j["playAsHost"] = s.playAsHost;
  j["game"] = s.game;
  j["noun"] = s.noun;
  j["characters"] = s.characters;
  j["label"] = s.label;
  j["localPath"] = s.localPath;
  if (!s.copies.empty()) j["copies"] = stringList(s.copies);
  putOmit(j, "steamCloudCopy", s.steamCloudCopy);
  if (s.version) j["version"] = games::toJson(*s.version);
  j["linksCharacter"] = s.linksCharacter;
  if (s.character) j["character"] = *s.character;
  if (!s.players.empty()) j["players"] = Json(s.players);
  return j;
}

// The lists keep the order they have in the view, so the sorting done by viewRows reaches the
// front end unchanged.
Json toJson(const View& v) {
  Json gamesJ = Json::array(), groupsJ = Json::array(), savesJ = Json::array(), cloudJ = Json::array(),
       activityJ = Json::array();
  for (const auto& g : v.games) gamesJ.push_back(toJson(g));
  for (const auto& g : v.groups) groupsJ.push_back(toJson(g));
  for (const auto& s : v.saves) savesJ.push_back(toJson(s));
  for (const auto& w : v.steamCloud) cloudJ.push_back(games::toJson(w));
  for (const auto& a : v.activity) activityJ.push_back(toJson(a));
  return Json{{"onboarded", v.onboarded},
              {"configured", v.configured},
              {"userName", v.userName},
              {"savesDir", v.savesDir},
              {"savesDirFound", v.savesDirFound},
              {"launchViaSteam", v.launchViaSteam},
              {"launchAtLogin", v.launchAtLogin},
              {"gameRunning", v.gameRunning},
              {"games", gamesJ},
              {"offlineQueued", v.offlineQueued},
              {"notifications", v.notifications},
              {"version", v.version},
              {"updateAvailable", v.updateAvailable},
              {"postAs", v.postAs},
              {"unreadTotal", v.unreadTotal},
              {"groups", groupsJ},
              {"activeGroup", v.activeGroup},
              {"saves", savesJ},
              {"steamCloud", cloudJ},
              {"activity", activityJ}};
}

// Picks the most telling single path. With the saves folder /s, files /s/A/x and /s/A/y give /s/A,
// a lone /s/w.db gives the file itself, and files spread over /s/A and /s/B give /s. No files give
// an empty string.
std::string localPath(const fs::path& savesDir, const std::vector<games::WorldFile>& files) {
  if (files.empty()) return "";
  std::string folder = cleaned(files.front().Path.parent_path());
  for (const auto& f : files) {
    if (cleaned(f.Path.parent_path()) != folder) return savesDir.string();
  }
  // A lone file lying directly in the saves folder is named itself, since the folder would not
  // tell it from the other worlds there. Both sides are cleaned so that "/s/" and "/s" compare
  // equal.
  if (files.size() == 1 && folder == cleaned(savesDir)) return files.front().Path.string();
  return folder;
}

// ---- the whole view ----------------------------------------------------------------

// The rows to show and each game's saves folder, read under the lock: one row
// per group and save it lists or tracks, and one per local world no group has.
ViewPlan Engine::viewPlanLocked() {
  // The caller holds mu. A connection whose group is no longer in the configuration adds nothing,
  // so a local world known only through it is listed below as a world without a group.
  ViewPlan plan;
  for (const auto& c : connsLocked()) {
    const Group* g = cfg.findGroup(c->id);
    if (!g) continue;
    // The set merges what the server lists with what is tracked here, so a save found in both
    // gives one row.
    std::set<std::string> ids;
    for (const auto& [id, cs] : c->cloud) ids.insert(id);
    for (const auto& [id, s] : g->saves) ids.insert(id);
    for (const auto& id : ids) {
      // The row holds a shared pointer to its connection, which keeps it alive after the lock is
      // released. The group may still be left in the meantime, so saveView checks again.
      plan.rows.push_back({c, id});
      plan.groupsOf[id].push_back(c->id);
    }
  }
  for (const auto& [id, w] : local) {
    // A null connection marks a world that belongs to no group.
    if (!plan.groupsOf.count(id)) plan.rows.push_back({nullptr, id});
  }
  for (const auto& id : reg_->ids()) {
    const GameConfig* gc = cfg.game(id);
    // A game without configuration gets an empty path, which viewDisk reports as not found.
    plan.dirs.emplace_back(id, gc ? fs::path(gc->savesDir) : fs::path());
  }
  return plan;
}

// The plan's rows (each takes the lock itself), sorted by world name, then group.
std::vector<SaveView> Engine::viewRows(const ViewPlan& plan) {
  std::vector<SaveView> rows;
  // A world shared with groups a and b has two rows, and each names the other group in its alsoIn
  // list. A row without a group has no entry in groupsOf and gets an empty list.
  for (const auto& k : plan.rows) {
    std::vector<std::string> others;
    if (auto in = plan.groupsOf.find(k.id); in != plan.groupsOf.end()) {
      for (const auto& gid : in->second) {
        if (!k.conn || gid != k.conn->id) others.push_back(gid);
      }
    }
    // No row comes back when the group was left since the plan was made, or when the world is not
    // worth showing, so there can be fewer rows than the plan has.
    if (auto row = saveView(k.conn, k.id, others)) rows.push_back(std::move(*row));
  }
  // Names are compared byte by byte, so capitals sort before small letters. Rows equal in both
  // name and group keep the plan's order, which stops them from swapping places between snapshots.
  std::stable_sort(rows.begin(), rows.end(), [](const SaveView& a, const SaveView& b) {
    if (a.farmName != b.farmName) return a.farmName < b.farmName;
    return a.groupId < b.groupId;
  });
  return rows;
}

// What the disk says of each game: its saves folder found or its problem, and
// the installed game's version (without the lock).
ViewDisk Engine::viewDisk(const ViewPlan& plan) {
  // steamCloud and localVersions each take mu for a moment to copy what they need, then do their
  // scanning without it, so a slow disk doesn't hold up the rest of the engine.
  ViewDisk disk;
  disk.steamCloud = steamCloud();
  disk.versions = localVersions();
  for (const auto& [id, dir] : plan.dirs) {
    std::error_code ec;
    // The error code overload returns false for an unreadable or missing folder where the other
    // one could throw.
    disk.found[id] = !dir.empty() && fs::is_directory(dir, ec);
    disk.problems[id] = folderProblem(dir);
  }
  return disk;
}

// Disabled games are listed too, and a game without configuration keeps the defaults of GameView
// for its settings. The caller holds mu and has already run viewDisk.
void Engine::addGameViewsLocked(engine::View& v, ViewDisk& disk) {
  for (const auto& id : reg_->ids()) {
    const games::Game* adapter = reg_->get(id);
    if (!adapter) continue;
    const auto& meta = adapter->Meta();
    GameView gv;
    gv.id = meta.ID;
    gv.name = meta.Name;
    gv.noun = meta.Noun;
    gv.dirLabel = meta.DirLabel;
    gv.saveHint = meta.SaveHint;
    if (const GameConfig* gc = cfg.game(id)) {
      gv.enabled = gc->enabled;
      gv.savesDir = gc->savesDir;
      gv.launchViaSteam = gc->launchViaSteam;
    }
    // The lookup by [] inserts an empty value for a game the disk pass didn't cover, which is why
    // disk can't be const here.
    gv.savesDirFound = disk.found[id];
    gv.savesDirProblem = disk.problems[id];
    gv.steam = meta.SteamAppID != 0;
    auto p = playing.find(id);
    // A disabled game never counts as running, so it can't set the view's overall gameRunning flag
    // either.
    gv.running = gv.enabled && p != playing.end() && p->second;
    if (auto it = disk.versions.find(id); it != disk.versions.end()) {
      gv.gameVersion = it->second.Name;
      gv.gameVersionExact = it->second.Exact;
    }
    v.gameRunning = v.gameRunning || gv.running;
    v.games.push_back(std::move(gv));
  }
  // The top-level folder and launch fields repeat those of the first game in the registry's order.
  if (!v.games.empty()) {
    v.savesDir = v.games.front().savesDir;
    v.savesDirFound = v.games.front().savesDirFound;
    v.launchViaSteam = v.games.front().launchViaSteam;
  }
}

// Each group as the view shows it, its attention the most urgent of its rows.
void Engine::addGroupViewsLocked(engine::View& v, const std::vector<SaveView>& rows) {
  std::map<std::string, std::string> attention;  // group ID to its most urgent row state
  for (const auto& row : rows) {
    // Worlds without a group have nobody to raise attention for.
    if (row.groupId.empty()) continue;
    std::string a = attentionOf(row);
    // A group not seen before starts with the empty word, which ranks 0. Rows giving "busy",
    // "conflict" and "new" in turn (1, 3, 2) leave the group at "conflict".
    if (urgency(a) > urgency(attention[row.groupId])) attention[row.groupId] = a;
  }
  for (const auto& c : connsLocked()) {
    const Group* g = cfg.findGroup(c->id);
    if (!g) continue;
    // One connection with a configured group is enough to count as configured.
    v.configured = true;
    Look look = lookLocked(*c);
    GroupView gv;
    gv.id = g->id;
    gv.name = look.name;
    gv.color = look.color;
    gv.emoji = look.emoji;
    gv.named = look.named;
    gv.muted = g->muted;
    gv.serverUrl = g->serverUrl;
    gv.setUpHere = g->setUpHere;
    gv.live = c->live;
    gv.feedAvailable = c->feedOK;
    gv.serverOutdated = c->outdated;
    gv.cloudLoaded = c->cloudLoaded;
    gv.cloudError = c->cloudErr;
    gv.serverGames = c->hasFeatureLocked(wire::word(wire::Feature::Games));
    gv.discordAvailable = c->hasFeatureLocked(wire::word(wire::Feature::Discord));
    gv.groupInfoAvailable = c->hasGroupFeatureLocked();
    // An empty list means the server hasn't answered the hello yet.
    const auto& newest = wire::kFeatureWords;
    gv.serverBehind = !c->features.empty() && std::any_of(newest.begin(), newest.end(),
                                                          [&](std::string_view f) { return !c->hasFeatureLocked(f); });
    // The settings are taken over only when the group info and its settings entry are both
    // objects. Otherwise the field keeps its default, which toJson sends as an object in any case.
    if (gv.groupInfoAvailable && g->info && g->info->is_object()) {
      auto s = g->info->find("settings");
      if (s != g->info->end() && s->is_object()) gv.settings = *s;
    }
    gv.local = g->local;
    // Unread posts are kept per world as collections of IDs, so worlds with 2 and 3 unread posts
    // give the group 5. The view's own total then adds up the groups.
    for (const auto& [save, ids] : g->unreadPosts) gv.unreadTotal += static_cast<int>(ids.size());
    gv.attention = attention[g->id];
    v.unreadTotal += gv.unreadTotal;
    v.groups.push_back(std::move(gv));
  }
}

// Works in three steps: the plan under the lock, the rows and disk checks without it, then the
// rest under the lock again. The state can change between the steps, so later steps look groups
// and worlds up afresh and don't rely on the plan still being true.
engine::View Engine::View() {
  ViewPlan plan;
  {
    std::lock_guard lock(mu);
    plan = viewPlanLocked();
  }
  std::vector<SaveView> rows = viewRows(plan);
  ViewDisk disk = viewDisk(plan);

  engine::View v;
  std::lock_guard lock(mu);
  v.onboarded = cfg.onboarded;
  v.userName = cfg.userName;
  // A setting that was never chosen counts as off for launching at login, and as on for
  // notifications in the next line.
  v.launchAtLogin = cfg.launchAtLogin.value_or(false);
  v.notifications = cfg.notifications.value_or(true);
  v.postAs = posterLocked();
  v.activeGroup = cfg.activeGroup;
  addGameViewsLocked(v, disk);
  for (const auto& [id, n] : retries) v.offlineQueued = v.offlineQueued || n > 0;
  // Must come before the rows are moved into the view, since the groups' attention is worked out
  // from them.
  addGroupViewsLocked(v, rows);
  v.saves = std::move(rows);
  v.steamCloud = std::move(disk.steamCloud);
  v.activity.assign(activity.begin(), activity.end());
  return v;
}

// ---- one row ----------------------------------------------------------------------------

// The path shown for a world, from its adapter's layout (the lock taken only
// to read where the world is).
std::string Engine::shownPath(const std::string& id) {
  // The world and its folder are copied under the lock so that the adapter can list the files
  // after it is released. The result is empty when the world isn't here or no adapter handles its
  // game.
  std::optional<games::LocalWorld> world;
  const games::Game* adapter = nullptr;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    if (auto it = local.find(id); it != local.end()) {
      world = it->second;
      adapter = reg_->get(world->Game);
      if (const GameConfig* gc = cfg.game(games::gameOrDefault(world->Game))) dir = gc->savesDir;
    }
  }
  return world && adapter ? localPath(dir, adapter->Files(dir, *world)) : std::string();
}

// A world that is byte for byte the group's latest version is in sync
// without any transfer: it is tracked at that version (st then points at the
// world's state), and the configuration is saved.
void Engine::adoptIfLatestLocked(GroupConn& c, const std::string& id, const group::CloudSave& entry,
                                 const std::string& hash, SaveState*& st) {
  // A world already at the latest version is skipped, so the configuration isn't written each time
  // a view is built. With base 3, latest 5 and equal hashes it moves to 5; with base 5 nothing
  // happens.
  if (!entry.latest || entry.latest->hash != hash || (st && st->baseVersion >= entry.latestVersion)) return;
  auto adopted = stateLocked(c, id);
  if (!adopted) return;
  // st is a reference to the caller's pointer, so saveView goes on with the new state. Base
  // version and hash now both match, which leaves the row neither changed here nor behind the
  // server.
  st = *adopted;
  st->baseVersion = entry.latestVersion;
  st->baseHash = hash;
  // A failed save is only logged; the adoption stays in memory and the view goes on.
  if (auto saved = cfg.save(); !saved) logf("saving the configuration: {}", saved.error().message);
}

// Whose farmer this member plays in a world with farmers: the row's farmers
// (the latest version's, or the copy here when it has more), then the word.
FarmerState Engine::farmerOfLocked(SaveView& row, const std::optional<games::SaveInfo>& info,
                                   const group::VersionInfo* latest, const SaveState* st, const Claims& claims) {
  if (latest) row.farmers = latest->farmers;
  // The copy here wins only with strictly more farmers: 3 here against 2 in the latest version
  // shows the 3, while equal counts keep the latest version's list.
  if (info && (row.farmers.empty() || info->Farmers.size() > row.farmers.size())) row.farmers = info->Farmers;
  // The host is read from the copy here whenever its details are known, even if the farmers shown
  // came from the latest version.
  std::string hostId = info ? info->HostID : latest ? latest->hostId : "";
  return whoseFarmSaid(st ? st->myFarmerId : "", st && st->noFarmer, row.farmers, claims, cfg.userName, hostId);
}

// Builds the row for one world in one group, or in none when c is null. gameExtras and shownPath
// lock mu themselves and may read the disk, so they run before the lock is taken here.
std::optional<SaveView> Engine::saveView(const std::shared_ptr<GroupConn>& c, const std::string& id,
                                         const std::vector<std::string>& alsoIn) {
  LocalState ls = localState(id);
  GameExtras extras = gameExtras(c.get(), id);
  std::string path = shownPath(id);

  std::lock_guard lock(mu);
  // The group may have been left between the plan and this point, and then the row is dropped.
  if (c && c->left()) return std::nullopt;
  Group* g = c ? c->groupLocked(*this) : nullptr;
  if (c && !g) return std::nullopt;
  const group::CloudSave* entry = nullptr;
  if (c) {
    if (auto it = c->cloud.find(id); it != c->cloud.end()) entry = &it->second;
  }
  // entry and st point into maps guarded by mu, so they hold only while the lock does; that is why
  // the whole row is filled in under it.
  SaveState* st = nullptr;
  if (g) {
    if (auto it = g->saves.find(id); it != g->saves.end()) st = &it->second;
  }
  // A brand-new world that no group has yet isn't worth showing.
  if (!entry && !st && ls.Info && !ls.Info->Unplayed.empty()) return std::nullopt;

  std::string owner = boundIDLocked(id);
  // A local world belongs to the one group it is bound to. If it is bound to b, the row for a
  // treats it as not on disk: no details, no hash, and CloudOnly if a lists it.
  bool elsewhere = !owner.empty() && owner != (c ? c->id : std::string());
  bool onDisk = ls.onDisk && !elsewhere;
  std::optional<games::SaveInfo> info = onDisk ? ls.Info : std::nullopt;
  std::string hash = onDisk ? ls.Hash : std::string();

  // Has to run before st is read below, because it can create or update the state that tracked,
  // localChanged and cloudAhead are taken from.
  if (onDisk && !hash.empty() && entry) adoptIfLatestLocked(*c, id, *entry, hash, st);

  SaveView row;
  row.id = id;
  row.groupId = c ? c->id : "";
  row.alsoIn = alsoIn;
  row.boundTo = owner;
  // The name comes from the copy here, then from the group's listing, then from the ID. The next
  // line catches a listing whose name is empty.
  row.farmName = info && !info->FarmName.empty() ? info->FarmName : entry ? entry->farmName : id;
  if (row.farmName.empty()) row.farmName = id;
  row.hasLocal = onDisk;
  row.local = info;
  if (onDisk) row.localError = ls.Err;
  if (entry) row.cloud = *entry;
  row.tracked = st != nullptr;
  row.autoUpload = st && st->autoUpload;
  row.playAsHost = st && st->playAsHost;

  // A world known only from the group's listing takes its game from there; otherwise the engine's
  // own record of the world decides.
  row.game = onDisk || !entry ? worldGameLocked(id) : games::gameOrDefault(entry->game);
  const games::Game* adapter = reg_->get(row.game);
  row.noun = adapter ? adapter->Meta().Noun : "world";
  // Whether an adapter implements HostSwapper decides if the game has farmers at all, and with
  // that whether host checks apply.
  bool hasFarmers = adapter && adapter->as<games::HostSwapper>();
  row.characters = hasFarmers;

  const group::VersionInfo* latest = entry && entry->latest ? &*entry->latest : nullptr;
  Claims claims;
  if (entry) {
    row.claims = entry->claims.is_object() ? entry->claims : Json::object();
    claims = claimsOf(entry->claims);
  }
  // Games without farmers keep this value, so they count as confirmed with an empty farmer ID and
  // don't wait for an answer.
  FarmerState farmer{"set", "", ""};
  if (hasFarmers) farmer = farmerOfLocked(row, info, latest, st, claims);
  row.myFarmer = farmer.word;
  // When the farmer isn't settled, the ID stored in the tracked state is still passed on, with
  // farmerConfirmed false.
  row.myFarmerId = farmer.word == "set" ? farmer.id : st ? st->myFarmerId : "";
  row.farmerConfirmed = farmer.word == "set";
  row.noFarmer = farmer.word == "none";
  if (entry) {
    row.hostOwner = farmer.hostOwner;
  } else if (auto it = cfg.formerHost.find(id); it != cfg.formerHost.end()) {
    row.hostOwner = it->second;
  }

  StatusInputs in;
  in.listed = entry != nullptr;
  in.onDisk = onDisk;
  // An empty hash says nothing about the content, so it never counts as a change. A world that
  // isn't tracked counts as changed as soon as it has a hash.
  in.localChanged = onDisk && !hash.empty() && (!st || hash != st->baseHash);
  // Without a tracked state every listed version counts as ahead. An untracked copy that differs
  // from the latest version therefore sets both flags and shows as a Conflict, while an identical
  // one was adopted above.
  in.cloudAhead = entry && (!st || st->baseVersion < entry->latestVersion);
  in.marked = conflict.count(id) && conflict.at(id);
  // The host matters only for a changed copy, since an unchanged one has nothing to upload.
  in.wrongHost = hasFarmers && in.localChanged && info &&
                 !uploadCheck(farmer, info->HostID, true, info->HostName, row.playAsHost, row.farmName);
  row.status = wire::word(statusOf(in));

  if (onDisk) {
    if (auto it = busy.find(id); it != busy.end()) row.busy = it->second;
    // Waiting to settle is saving only while there is something to save: at
    // start every shared world waits once, most of them unchanged.
    row.pending = pending.count(id) > 0 && in.localChanged;
    auto r = retries.find(id);
    row.queued = r != retries.end() && r->second > 0;
    row.localPath = path;
  }
  // Not tied to the copy on disk, so a world that isn't here yet can show its progress too.
  if (auto t = transfers.find(id); t != transfers.end()) row.transfer = t->second;
  if (g) {
    if (auto it = g->unreadPosts.find(id); it != g->unreadPosts.end()) row.unread = static_cast<int>(it->second.size());
  }
  if (c) {
    if (auto it = c->next.find(id); it != c->next.end()) row.nextUp = group::nextUp(it->second);
  }
  row.label = info ? info->Label : latest ? latest->label : "";

  row.copies = std::move(extras.copies);
  row.steamCloudCopy = extras.steamCloudCopy;
  row.version = std::move(extras.version);
  row.linksCharacter = extras.linksCharacter;
  row.character = std::move(extras.character);
  row.players = std::move(extras.players);
  return row;
}

// ---- game extras ------------------------------------------------------------------------

GameExtras Engine::gameExtras(const GroupConn* c, const std::string& id) {
  // Everything needed is copied under the lock, so the adapter calls further down, which may read
  // the disk, work on their own copies without it.
  std::optional<group::CloudSave> entry;
  std::optional<SaveState> st;
  std::optional<games::LocalWorld> world;
  const games::Game* adapter = nullptr;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    std::string game = worldGameLocked(id);
    if (c) {
      if (auto it = c->cloud.find(id); it != c->cloud.end()) entry = it->second;
      if (const Group* g = cfg.findGroup(c->id)) {
        if (auto it = g->saves.find(id); it != g->saves.end()) st = it->second;
      }
    }
    if (auto it = local.find(id); it != local.end()) world = it->second;
    std::string owner = boundIDLocked(id);
    // The same rule as in saveView: a world bound to another group, or to any group when c is
    // null, is treated as not being here.
    if (!owner.empty() && (!c || owner != c->id)) world.reset();
    if (entry && !world) game = games::gameOrDefault(entry->game);
    adapter = reg_->get(game);
    if (const GameConfig* gc = cfg.game(game)) dir = gc->savesDir;
  }
  GameExtras ex;
  if (!adapter) return ex;
  if (world) ex.copies = world->Copies;

  if (const auto* versioned = adapter->as<games::Versioned>()) {
    games::GameVersion installed = versioned->LocalVersion(dir);
    games::VersionCheck vc;
    vc.LocalGame = installed.Name;
    const group::VersionInfo* latest = entry && entry->latest ? &*entry->latest : nullptr;
    // The server's version counts when there is no copy here, the world isn't tracked, or its base
    // is older, say 4 against a latest of 5. With base 5 the copy here is read instead, and no
    // uploader is named.
    if (latest && (!world || !st || st->baseVersion < entry->latestVersion)) {
      // The copy the user would play is the server's latest.
      vc.Save = latest->saveVersion;
      vc.By = latest->uploadedBy;
    } else if (world) {
      LocalState ls = localState(id);
      if (ls.Info) vc.Save = ls.Info->SaveVersion;
    }
    if (vc.Save > 0) vc.Game = versioned->VersionName(vc.Save);
    if (vc.Save > 0 && installed.Save > 0) {
      // A world saved at 10 is "ok" with 12 installed. With 9 installed it is "blocked" if that
      // number is exact and "unknown" if it isn't. Zero on either side means the number isn't
      // known, so nothing is compared.
      vc.State = installed.Save >= vc.Save ? "ok" : installed.Exact ? "blocked" : "unknown";
    } else {
      vc.State = "unknown";
    }
    ex.version = vc;
  }
  if (adapter->as<games::CharacterSource>()) {
    ex.linksCharacter = true;
    // The world's mode is asked for only when there is a copy here; otherwise it is passed as
    // empty.
    auto [link, cards] = characterView(c, id, world ? worldMode(id) : "");
    if (link) ex.character = toJson(*link);
    for (const auto& card : cards) ex.players.push_back(toJson(card));
  }

  if (adapter->as<games::SteamCloudScanner>() && world && !world->UID.empty()) {
    // UIDs are compared in lower case because the two sides may write the same one differently.
    std::string uid = lowerASCII(world->UID);
    for (const auto& w : steamCloud()) {
      if (lowerASCII(w.UID) == uid) ex.steamCloudCopy = true;
    }
  }
  return ex;
}

std::vector<games::SteamCloudWorld> Engine::steamCloud() {
  std::vector<const games::Game*> enabled;
  // The game ID is part of the key so that equal UIDs in two different games don't match.
  std::set<std::string> localUIDs;  // game ID + "/" + lower-cased UID
  {
    std::lock_guard lock(mu);
    enabled = enabledLocked();
    for (const auto& [id, w] : local) {
      if (!w.UID.empty()) localUIDs.insert(games::gameOrDefault(w.Game) + "/" + lowerASCII(w.UID));
    }
  }
  std::vector<games::SteamCloudWorld> out;
  for (const auto* g : enabled) {
    const auto* scanner = g->as<games::SteamCloudScanner>();
    if (!scanner) continue;
    for (auto w : scanner->SteamCloudWorlds()) {
      // Has to be set before the next line, which builds its lookup key from it.
      w.Game = g->Meta().ID;
      w.AlsoLocal = !w.UID.empty() && localUIDs.count(w.Game + "/" + lowerASCII(w.UID)) > 0;
      out.push_back(std::move(w));
    }
  }
  return out;
}

std::map<std::string, games::GameVersion> Engine::localVersions() {
  // Adapters and folders are collected under the lock, and the versions are read after it is
  // released. Games whose adapter isn't Versioned get no entry, so addGameViewsLocked leaves their
  // version fields at the defaults.
  std::vector<std::pair<const games::Game*, fs::path>> targets;
  {
    std::lock_guard lock(mu);
    for (const auto* g : enabledLocked()) {
      const GameConfig* gc = cfg.game(g->Meta().ID);
      targets.emplace_back(g, gc ? fs::path(gc->savesDir) : fs::path());
    }
  }
  std::map<std::string, games::GameVersion> out;
  for (const auto& [g, dir] : targets) {
    if (const auto* versioned = g->as<games::Versioned>()) out[g->Meta().ID] = versioned->LocalVersion(dir);
  }
  return out;
}

}  // namespace tamsell::engine
