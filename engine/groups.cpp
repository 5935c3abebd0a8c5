// The list of groups on this computer: adding, leaving, ordering, muting and
// choosing them, the check that a world is shared through one group only, and
// the group information record (name, colour, emoji, shared settings).
#include <algorithm>
#include <array>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "engine/limits.h"
#include "group/address.h"

namespace tamsell::engine {

namespace {

// The order matters: lookLocked uses a hash as an index here, so reordering or resizing the list
// changes the colour of groups that never chose one.
constexpr std::array<std::string_view, 6> kColors = {"clearSky", "harvest", "lake", "cavern", "heather", "fjord"};

bool isColor(std::string_view c) { return std::find(kColors.begin(), kColors.end(), c) != kColors.end(); }

// Unicode code points of UTF-8 text (continuation bytes don't count).
size_t codePoints(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so "é" (C3 A9) counts once, for C3.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first n code points.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((s[i] & 0xC0) != 0x80) {
      // Cuts just before the lead byte of code point n + 1, so no character is split: "aéb" with n
      // = 2 gives the 3 bytes of "aé".
      if (seen == n) return std::string(s.substr(0, i));
      seen++;
    }
  }
  return std::string(s);
}

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  // Reading bytes as unsigned keeps the hash the same on platforms where char is signed; the
  // multiplication wraps at 32 bits by design.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// A missing key and a value that isn't text both give "", so callers test for empty instead of
// handling a type error.
std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string stripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The group record as this computer keeps it: id, name, color, emoji and
// settings always; the dates and authors when not empty.
Json infoRecord(const Json& in) {
  Json out = Json::object();
  for (const char* k : {"id", "name", "color", "emoji"}) out[k] = textOf(in, k);
  for (const char* k : {"createdAt", "createdBy", "updatedAt", "updatedBy"}) {
    // Keys not named in this function are dropped, so a new field of the server's record is kept
    // only once it is added here.
    std::string v = textOf(in, k);
    if (!v.empty()) out[k] = v;
  }
  auto s = in.find("settings");
  out["settings"] = s != in.end() && s->is_object() ? *s : Json::object();
  return out;
}

// The answer for changes that need the server's "group" feature when it hasn't announced it.
const Error& outdatedError() {
  static const Error e(wire::Code::ServerOutdated, "update your group's server to share this with the group");
  return e;
}

}  // namespace

// ---- connections -------------------------------------------------------------------

Result<std::shared_ptr<GroupConn>> Engine::conn(const std::string& groupID) {
  // The shared pointer keeps the connection alive after the lock is released, but the group can be
  // left meanwhile. Callers therefore look the group up again under their own lock.
  std::lock_guard lock(mu);
  auto c = connLocked(groupID);
  if (!c || !cfg.findGroup(groupID)) return fail(errGroupGone());
  return c;
}

// Returns a copy of the list, so callers such as refreshCloud can walk it without holding the
// lock.
std::vector<std::shared_ptr<GroupConn>> Engine::conns() {
  std::lock_guard lock(mu);
  return connsLocked();
}

Status Engine::otherGroupLocked(const GroupConn& c, const std::string& id) const {
  // A world bound to no group passes, as does one already bound to this group; only a different
  // owner is refused.
  std::string owner = boundIDLocked(id);
  if (owner.empty() || owner == c.id) return ok();
  return fail(codedError(wire::Code::OtherGroup,
                         "{} is shared with another of your groups on this computer, so it can't be added to this "
                         "one too.",
                         farmNameLocked(id)));
}

// Finds the world's state in this group, creating it on first use. The pointer leads into the
// configuration: use it only under the lock, and not after forgetFarm has erased the entry. A new
// entry isn't written to disk here, so the caller has to save.
Result<SaveState*> Engine::stateLocked(GroupConn& c, const std::string& id) {
  if (auto st = otherGroupLocked(c, id); !st) return fail(st.error());
  Group* g = c.groupLocked(*this);
  if (!g) return fail(errGroupGone());
  auto it = g->saves.find(id);
  if (it == g->saves.end()) {
    SaveState s;
    s.autoUpload = true;
    std::string game = worldGameLocked(id);
    // The game is recorded only when it differs from the default, so an empty field means the
    // default game.
    if (game != games::kDefaultGame) s.game = game;
    it = g->saves.emplace(id, std::move(s)).first;
  }
  return &it->second;
}

std::string Engine::posterLocked() const { return cfg.poster(); }

// Runs f with the lock held, so f must not call engine methods that take it. A result of false
// means nothing changed and skips the write; an error also skips it, but edits f already made to
// cfg stay in memory.
Status Engine::changeConfig(const std::function<Result<bool>(Config&)>& f) {
  std::lock_guard lock(mu);
  auto changed = f(cfg);
  if (!changed) return fail(changed.error());
  return *changed ? cfg.save() : ok();
}

Status Engine::askFeatures(const std::string& groupID, bool always) {
  std::shared_ptr<GroupConn> c;
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    c = connLocked(groupID);
    if (!c || !c->configuredLocked(*this)) return fail(errGroupGone());
    // A list fetched earlier is good enough unless the caller insists. An empty one counts as not
    // fetched, so a server that names no features is asked each time.
    if (!always && !c->features.empty()) return ok();
    api = c->apiLocked(*this);
  }
  // The network call is made without the lock, so a slow server doesn't hold up the rest of the
  // engine.
  auto hello = api->helloInfo();
  if (!hello) return fail(hello.error());
  std::vector<std::string> features;
  if (auto f = hello->find("features"); f != hello->end() && f->is_array()) {
    for (const auto& w : *f) {
      if (w.is_string()) features.push_back(w.get<std::string>());
    }
  }
  std::lock_guard lock(mu);
  c->features = std::move(features);
  return ok();
}

// Tries the firmest evidence first: the group the world is bound to, then the first connection
// whose listing has it, then the active group, which may be empty.
std::string Engine::groupOfWorld(const std::string& id) {
  std::lock_guard lock(mu);
  std::string owner = boundIDLocked(id);
  if (!owner.empty()) return owner;
  for (const auto& c : connsLocked()) {
    if (c->cloud.count(id)) return c->id;
  }
  return cfg.activeGroup;
}

Result<Engine::GroupClient> Engine::groupClient(const std::string& groupID) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  std::lock_guard lock(mu);
  return GroupClient{(*c)->apiLocked(*this), (*c)->outdated, posterLocked()};
}

// ---- the list of groups -----------------------------------------------------------------

Error Engine::movedErrorLocked(const Group& g, const std::string& serverUrl) {
  auto c = connLocked(g.id);
  std::string name = c ? lookLocked(*c).name : g.info ? textOf(*g.info, "name") : "";
  if (name.empty()) name = "your group";
  auto parts = group::splitAddress(serverUrl);
  // Shows host and port only, as in "myhost:8080"; an address that can't be split is shown whole.
  std::string host = parts ? parts->host + (parts->port.empty() ? "" : ":" + parts->port) : serverUrl;
  Error e = codedError(wire::Code::GroupMoved,
                       "This invite points {} to a different server ({}). Tamsell kept your group as it is.", name,
                       host);
  e.subject = g.id;
  return e;
}

// Joins a new group, or updates one already joined: the same address takes the new token, while a
// different address is refused unless move is set. The group becomes the active one. The returned
// status is that of saving the configuration, so an ID can come back together with an error, and
// the group is then still joined in memory.
std::pair<std::string, Status> Engine::AddGroup(const std::string& serverUrl, const std::string& token, bool setUpHere,
                                                const std::optional<Json>& info, bool move) {
  // A group's token travels with every call: never in the clear to a server
  // beyond this computer or the home network.
  if (auto st = group::checkServerAddress(serverUrl); !st) return {"", fail(st.error())};
  std::string id;
  Status saved;
  std::shared_ptr<GroupConn> c;
  {
    std::lock_guard lock(mu);
    // The same server, however its address is written or whatever token the
    // invite carried, is the same group: its worlds and connection stay.
    std::string serverId = info && info->is_object() ? textOf(*info, "id") : "";
    Group* g = joinedLocked(serverUrl, serverId);
    if (!g) {
      if (cfg.groups.size() >= limits::kGroups) {
        return {"", failf("You're in {} groups on this computer, the most Tamsell keeps. Leave one to join another.",
                          limits::kGroups)};
      }
      cfg.groups.push_back(newGroup(serverUrl, token));
      // Taken after push_back, which may reallocate the vector and invalidate earlier pointers to
      // groups.
      g = &cfg.groups.back();
    } else if (stripSlashes(g->serverUrl) != stripSlashes(serverUrl)) {
      // A server's word that it is this group's is no reason to send the
      // group's uploads there: only the user moves a group.
      if (!move) return {"", fail(movedErrorLocked(*g, serverUrl))};
      g->serverUrl = serverUrl;
    }
    g->token = token;
    // Only ever raised here: joining again through an ordinary invite doesn't clear it.
    if (setUpHere) g->setUpHere = true;
    if (info && info->is_object() && !textOf(*info, "id").empty()) {
      g->info = infoRecord(*info);
      g->serverId = textOf(*info, "id");
    }
    id = g->id;
    cfg.activeGroup = id;
    // Has to follow the change to cfg.groups and precede connLocked, which looks up the connection
    // of the group just added.
    syncConnsLocked();
    saved = cfg.save();
    c = connLocked(id);
  }
  if (c) {
    // Started after the lock is released because refreshGroup takes it; the captured pointer keeps
    // the connection alive until the task ends.
    background([this, c] { refreshGroup(*c); });
    c->wakeLive.notify();
  }
  cb.onChange();
  return {id, saved};
}

Group* Engine::joinedLocked(const std::string& serverUrl, const std::string& serverId) {
  std::string want = stripSlashes(serverUrl);
  for (auto& g : cfg.groups) {
    // An empty server ID matches nothing, or all groups whose ID isn't known yet would look alike.
    // The first match in list order is returned.
    if (stripSlashes(g.serverUrl) == want || (!serverId.empty() && g.serverId == serverId)) return &g;
  }
  return nullptr;
}

// Tells what AddGroup would meet without changing anything. An empty result means the group isn't
// joined; for a different address it carries the same error AddGroup gives when move is off.
Engine::Joined Engine::joined(const std::string& serverUrl, const std::string& serverId, const std::string& token) {
  std::lock_guard lock(mu);
  Group* g = joinedLocked(serverUrl, serverId);
  if (!g) return {};
  auto c = connLocked(g->id);
  if (!c) return {};
  bool sameAddress = stripSlashes(g->serverUrl) == stripSlashes(serverUrl);
  return {g->id, lookLocked(*c).name, g->token == token, sameAddress,
          sameAddress ? Error() : movedErrorLocked(*g, serverUrl)};
}

Status Engine::SetActiveGroup(const std::string& groupID) {
  Status saved;
  {
    std::lock_guard lock(mu);
    if (!cfg.findGroup(groupID)) return fail(errGroupGone());
    cfg.activeGroup = groupID;
    saved = cfg.save();
  }
  // Called after the lock is released, so the callback may use the engine, and also when the save
  // failed, since the change already holds in memory.
  cb.onChange();
  return saved;
}

Status Engine::SetGroupMuted(const std::string& groupID, bool muted) {
  Status saved;
  {
    std::lock_guard lock(mu);
    Group* g = cfg.findGroup(groupID);
    if (!g) return fail(errGroupGone());
    g->muted = muted;
    saved = cfg.save();
  }
  cb.onChange();
  return saved;
}

// Accepts an incomplete or stale list without losing a group. With groups A, B, C and ids C, X, C
// the result is C, A, B: unknown and repeated IDs are skipped, and groups not named follow in
// their old order.
Status Engine::ReorderGroups(const std::vector<std::string>& ids) {
  Status saved;
  {
    std::lock_guard lock(mu);
    std::vector<Group> next;
    std::set<std::string> placed;
    for (const auto& id : ids) {
      const Group* g = cfg.findGroup(id);
      if (g && placed.insert(id).second) next.push_back(*g);
    }
    for (const auto& g : cfg.groups) {
      if (placed.insert(g.id).second) next.push_back(g);
    }
    cfg.groups = std::move(next);
    saved = cfg.save();
  }
  cb.onChange();
  return saved;
}

Status Engine::LeaveGroup(const std::string& groupID) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  // The IDs are copied first because forgetFarm takes the lock itself and erases entries from the
  // map they come from.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    if (const Group* g = cfg.findGroup(groupID)) {
      for (const auto& [id, s] : g->saves) ids.push_back(id);
    }
  }
  // Runs while the group is still in the configuration, because forgetFarm reads which group owns
  // each world and edits this group's record.
  for (const auto& id : ids) forgetFarm(**c, id);
  Status saved;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(cfg.groups.begin(), cfg.groups.end(), [&](const Group& g) { return g.id == groupID; });
    if (it != cfg.groups.end()) {
      // The position outlives the erase, which moves the next group into it. Leaving B of A, B, C
      // makes C active; leaving C, at position 2 with two groups left, makes the last one, B,
      // active.
      size_t pos = static_cast<size_t>(it - cfg.groups.begin());
      cfg.groups.erase(it);
      if (cfg.activeGroup == groupID) {
        cfg.activeGroup = cfg.groups.empty()            ? ""
                          : pos < cfg.groups.size() ? cfg.groups[pos].id
                                                    : cfg.groups.back().id;
      }
    }
    syncConnsLocked();
    saved = cfg.save();
  }
  cb.onChange();
  return saved;
}

// ---- group information ---------------------------------------------------------------

void Engine::setInfoLocked(GroupConn& c, const std::optional<Json>& info) {
  // A record without an ID is ignored, so a partial answer can't overwrite the one already kept.
  if (!info || !info->is_object() || textOf(*info, "id").empty()) return;
  Group* g = c.groupLocked(*this);
  if (!g) return;
  g->info = infoRecord(*info);
  g->serverId = textOf(*info, "id");
  (void)cfg.save();
}

void Engine::loadInfo(GroupConn& c) {
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    if (!c.configuredLocked(*this)) return;
    api = c.apiLocked(*this);
  }
  auto rec = api->groupRecord();
  if (!rec) {
    // Leaving the group cancels its calls, so a cancelled one is expected and isn't logged. After
    // any failure the record kept earlier stays in use.
    if (!rec.error().is(Fixed::Cancelled)) logf("group record: {}", rec.error().message);
    return;
  }
  {
    std::lock_guard lock(mu);
    // The group may have been left during the call; its late answer is then dropped and no
    // callback runs.
    if (c.left()) return;
    setInfoLocked(c, *rec);
  }
  cb.onGroupUpdated(c.id);
  cb.onChange();
}

void Engine::groupUpdated(GroupConn& c, const Json& data) {
  if (!data.is_object()) return;
  auto g = data.find("group");
  // Without a group object the whole message is dropped, its activity included.
  if (g == data.end() || !g->is_object()) return;
  {
    std::lock_guard lock(mu);
    setInfoLocked(c, *g);
  }
  if (auto a = data.find("activity"); a != data.end() && !a->is_null()) cb.onActivity(c.id, "", *a);
  cb.onGroupUpdated(c.id);
  cb.onChange();
}

// Keeps the record the server answers with, not the body that was sent, so this computer shows
// what the server accepted. Call it without the lock, which it takes after the network call.
Status Engine::patchInfo(GroupConn& c, const group::API& api, const Json& body) {
  auto answer = api.patchGroup(body);
  if (!answer) return fail(answer.error());
  {
    std::lock_guard lock(mu);
    setInfoLocked(c, *answer);
  }
  cb.onGroupUpdated(c.id);
  cb.onChange();
  return ok();
}

// Changes the shared record when the server has the "group" feature, and otherwise a name and
// colour kept on this computer only. Input is checked before either path, so a bad name or colour
// changes nothing.
Status Engine::UpdateGroup(const std::string& groupID, const GroupPatch& p) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  std::optional<std::string> name;
  if (p.name) {
    name = std::string(trimSpace(*p.name));
    // The limit counts code points after trimming, not bytes, so 40 accented letters are allowed.
    if (name->empty() || codePoints(*name) > 40) return fail("please use a name of 1 to 40 characters");
  }
  if (p.color && !p.color->empty() && !isColor(*p.color)) return fail("that color isn't one of the choices");

  std::optional<group::API> api;
  Json body = Json::object();
  Status saved;
  {
    std::lock_guard lock(mu);
    Group* g = (*c)->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    if ((*c)->hasGroupFeatureLocked()) {
      api = (*c)->apiLocked(*this);
      body["by"] = posterLocked();
      auto put = [&](const char* key, const std::optional<std::string>& v) {
        // An absent value isn't sent at all; an empty one is sent as null. The name can't be empty
        // at this point, so this concerns colour and emoji.
        if (v) body[key] = v->empty() ? Json(nullptr) : Json(*v);
      };
      put("name", name);
      put("color", p.color);
      put("emoji", p.emoji);
    } else {
      // There is no local field for an emoji. Refusing before the assignments keeps a mixed
      // request from being half applied.
      if (p.emoji) return fail(outdatedError());
      if (name) g->localName = *name;
      if (p.color) g->localColor = *p.color;
      saved = cfg.save();
    }
  }
  // The client is set only on the shared path, and its request waits until the lock is released.
  if (api) return patchInfo(**c, *api, body);
  cb.onChange();
  return saved;
}

Status Engine::SetGroupSetting(const std::string& groupID, const std::string& key, const Json& value) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  std::optional<group::API> api;
  std::string by;
  {
    std::lock_guard lock(mu);
    if (!(*c)->groupLocked(*this)) return fail(errGroupGone());
    if ((*c)->hasGroupFeatureLocked()) {
      api = (*c)->apiLocked(*this);
      by = posterLocked();
    }
  }
  if (!api) return fail(outdatedError());
  // Sends only the one key that changes, not the whole settings object.
  return patchInfo(**c, *api, Json{{"by", by}, {"settings", Json{{key, value}}}});
}

Status Engine::SetGroupLocal(const std::string& groupID, const std::string& key, const Json& value) {
  auto c = conn(groupID);
  if (!c) return fail(c.error());
  Status saved;
  {
    std::lock_guard lock(mu);
    Group* g = (*c)->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    // Null removes the setting and skips the limits, so space can be made even when the group is
    // full.
    if (value.is_null()) {
      g->local.erase(key);
    } else {
      if (key.empty() || key.size() > limits::kLocalKey || dumpJson(value).size() > limits::kLocalValue) {
        return fail("that setting is too large to keep");
      }
      // The count limit concerns new keys only: at the limit, an existing setting can still be
      // changed.
      if (!g->local.contains(key) && g->local.size() >= limits::kLocalKeys) {
        return fail("this group has too many settings of its own to keep another");
      }
      g->local[key] = value;
    }
    saved = cfg.save();
  }
  cb.onChange();
  return saved;
}

// Fills each part of the look from the shared record first, then from this computer's own name and
// colour, and last from a derived value, so a result for a known group has a name and a valid
// colour.
Engine::Look Engine::lookLocked(const GroupConn& c) const {
  Look l;
  const Group* g = cfg.findGroup(c.id);
  if (!g) return l;
  if (g->info && g->info->is_object()) {
    l.name = textOf(*g->info, "name");
    l.color = textOf(*g->info, "color");
    l.emoji = textOf(*g->info, "emoji");
  }
  if (l.name.empty()) l.name = g->localName;
  if (l.color.empty() || !isColor(l.color)) l.color = g->localColor;
  // Read before a name is made up below, so it tells a chosen name from a derived one.
  l.named = !l.name.empty();
  if (l.name.empty()) {
    std::vector<std::string> names;
    for (const auto& [id, s] : g->saves) names.push_back(farmNameLocked(id));
    for (const auto& [id, cs] : c.cloud) names.push_back(cs.farmName);
    std::sort(names.begin(), names.end());
    // Sorting makes the choice independent of the order of the worlds: "Oak" and "Birch" give
    // "Birch group". An empty name sorts first and leads to "Your group".
    l.name = !names.empty() && !names.front().empty() ? names.front() + " group" : "Your group";
  }
  // Until someone sets a look, the colour comes from what every member
  // shares: the server's group ID, else its address (not this computer's ID).
  if (!isColor(l.color)) {
    std::string shared = g->serverId;
    if (shared.empty()) {
      shared = stripSlashes(g->serverUrl);
      // Lower case, so members who typed the address with different capitals still get the same
      // colour.
      for (char& ch : shared) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // The remainder is 0 to 5, so it is a valid index into the six colours.
    l.color = std::string(kColors[fnv1a(shared) % kColors.size()]);
  }
  return l;
}

// Gives a new group its first look without failing the caller: a long name is cut to 40 code
// points and an unknown colour is dropped. The server is tried without looking at its feature
// list, and if it refuses or can't be reached the look is kept locally.
void Engine::nameNewGroup(const std::string& groupID, const std::string& name, const std::string& color) {
  auto c = conn(groupID);
  if (!c) return;
  std::string n = std::string(trimSpace(name));
  if (n.empty()) return;
  n = firstCodePoints(n, 40);
  std::string col = isColor(color) ? color : "";
  std::optional<group::API> api;
  std::string by;
  {
    std::lock_guard lock(mu);
    if (!(*c)->groupLocked(*this)) return;
    api = (*c)->apiLocked(*this);
    by = posterLocked();
  }
  Json body{{"by", by}, {"name", n}};
  if (!col.empty()) body["color"] = col;
  auto st = patchInfo(**c, *api, body);
  if (st) return;
  logf("naming the new group: {}", st.error().message);
  {
    std::lock_guard lock(mu);
    Group* g = (*c)->groupLocked(*this);
    if (!g) return;
    // lookLocked uses these only while the shared record has no name or no valid colour, so a look
    // set on the server later takes over.
    g->localName = n;
    g->localColor = col;
    (void)cfg.save();
  }
  cb.onChange();
}

// ---- forgetting a save in one group ------------------------------------------------------

void Engine::forgetFarm(GroupConn& c, const std::string& id) {
  LocalState ls = localState(id);
  bool localToo = false;
  {
    std::lock_guard lock(mu);
    std::string owner = boundIDLocked(id);
    // Has to be read before the group's entry is erased below, since the binding comes from the
    // configuration.
    bool elsewhere = !owner.empty() && owner != c.id;
    if (ls.Info && !elsewhere) {
      const group::CloudSave* entry = nullptr;
      if (auto it = c.cloud.find(id); it != c.cloud.end()) {
        entry = &it->second;
      } else if (auto it2 = c.lastSeen.find(id); it2 != c.lastSeen.end()) {
        // When refreshGroup reports a world removed, its entry has already gone from the cloud
        // list, so the last one seen supplies the claims.
        entry = &it2->second;
      }
      if (entry) {
        Claims claims = claimsOf(entry->claims);
        auto host = claims.find(ls.Info->HostID);
        if (!ls.Info->HostID.empty() && host != claims.end() && !host->second.empty() &&
            !samePlayer(host->second, cfg.userName)) {
          // Remembers who had claimed the host farmer of the local copy when that wasn't the user,
          // because the claims are erased with the listing entries just below.
          cfg.formerHost[id] = host->second;
        }
      }
    }
    c.cloud.erase(id);
    c.lastSeen.erase(id);
    c.missing.erase(id);
    c.next.erase(id);
    if (Group* g = cfg.findGroup(c.id)) {
      g->saves.erase(id);
      g->unreadPosts.erase(id);
    }
    // These are keyed by world, not by group; clearing them for a world shared through another
    // group would drop that group's waiting uploads.
    if (!elsewhere) {
      conflict.erase(id);
      pending.erase(id);
      retries.erase(id);
    }
    (void)cfg.save();
    localToo = !elsewhere;
  }
  // Called once the lock is released; localToo carries the ownership decision made under it.
  forgetMaps(id, localToo);
  cb.onChange();
}

}  // namespace tamsell::engine
