// World maps: drawn from the local copy after uploads, downloads and whenever
// the world page finds its map older than the world (one pixel per tile, or
// smaller within kMapSide on a side); sent to the group's server with each new
// version; fetched from there while the group has a version newer than this
// computer's.
#include "engine/maps.h"

#include <algorithm>
#include <fstream>

#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "base/png.h"
#include "base/sha256.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/world.h"

namespace tamsell::engine {

namespace {

constexpr const char* kKeyword = "Tamsell";
// The record sits right after the picture's header: this much of a file holds it.
constexpr size_t kRecordHead = 16 << 10;

// A save ID names a file here, and it may come from the group's server: only
// one plain path element will do.
bool plainID(std::string_view id) {
  if (id.empty() || id.size() > 120 || id.front() == '.') return false;
  // The length of 4 is given because the set includes a zero byte, where a plain literal would
  // end. Refusing a leading dot above also rules out "..".
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path mapsFolder(const fs::path& data) { return data / "maps"; }

// The permissions are set even when the folder already existed, so an older folder with wider
// access is narrowed to its owner.
Status privateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ioError("create", dir, ec.value()));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(ioError("change the permissions of", dir, ec.value()));
  return ok();
}

// The clock's raw count, with no unit attached: good for testing whether two times are equal,
// which is its use here.
int64_t ticks(Time t) { return static_cast<int64_t>(t.time_since_epoch().count()); }

// An entity tag kept only when it is plain printable text (it goes back in a header).
bool plainTag(const std::string& etag) {
  // An empty tag passes. Spaces are allowed, but control characters such as line breaks, and bytes
  // outside ASCII, are not.
  return etag.size() <= 200 && std::all_of(etag.begin(), etag.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
}

}  // namespace

// The picture picked for one world on one group's page, with the record read from it. worldMap
// makes an address out of it, MapPicture reads its file.
struct Engine::MapChoice {
  fs::path file;
  std::string source;  // "local" or "cloud"
  MapRecord rec;
  std::string group;  // the group segment of its address ("-": none)
};

// An empty path means that the ID can't name a file; callers must test for it before using the
// result.
fs::path localMapFile(const fs::path& data, const std::string& id) {
  if (!plainID(id)) return {};
  return mapsFolder(data) / (id + ".png");
}

fs::path cloudMapFile(const fs::path& data, const std::string& id) {
  if (!plainID(id)) return {};
  // A folder of its own keeps the group's picture from overwriting the one drawn here, since both
  // are named by the same ID.
  return mapsFolder(data) / "cloud" / (id + ".png");
}

// Stores the picture with its record inside it, so the two can't get out of step. An empty
// rec.group marks a map drawn here, known by the world's time and size; otherwise the group's
// entity tag and version are kept. Width, height and tag are worked out from png, whatever the
// caller put in rec.
Result<MapRecord> writeMap(const fs::path& data, const fs::path& file, const std::string& png, MapRecord rec) {
  auto size = pngSize(png);
  if (!size) return fail("the map isn't a PNG picture");
  rec.width = size->width;
  rec.height = size->height;
  // Hashed before the record is added, so the tag depends on the picture alone and the same
  // drawing gets the same tag again.
  rec.tag = sha256Hex(png).substr(0, 16);
  if (!plainTag(rec.etag)) rec.etag.clear();
  Json j{{"tag", rec.tag}, {"width", rec.width}, {"height", rec.height}};
  if (rec.group.empty()) {
    j["modTime"] = rec.modTime;
    j["size"] = rec.size;
  } else {
    j["group"] = rec.group;
    j["etag"] = rec.etag;
    j["version"] = rec.version;
  }
  // ASCII only: a text chunk holds Latin-1.
  auto tagged = withPngText(png, kKeyword, j.dump(-1, ' ', true));
  if (!tagged) return fail("the map isn't a PNG picture");
  // The maps folder comes first, so that it is private before "cloud" is made in it. For a local
  // map both entries are the same folder, and the second turn changes nothing.
  for (const fs::path& dir : {mapsFolder(data), file.parent_path()}) {
    if (auto st = privateFolder(dir); !st) return fail(st.error());
  }
  if (auto st = writeAtomic(file, *tagged); !st) return fail(st.error());
  return rec;
}

// Reads the head of the file without decoding the picture. Anything missing, damaged or out of
// range gives nullopt, which callers treat as having no map, so it gets drawn or fetched again.
std::optional<MapRecord> readMapRecord(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kRecordHead, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer sets the stream's fail bit, but gcount still tells how much
  // arrived; that part is used.
  head.resize(static_cast<size_t>(in.gcount()));
  auto text = pngText(head, kKeyword);
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  MapRecord r;
  getTo(*j, "tag", r.tag);
  getTo(*j, "width", r.width);
  getTo(*j, "height", r.height);
  getTo(*j, "modTime", r.modTime);
  getTo(*j, "size", r.size);
  getTo(*j, "group", r.group);
  getTo(*j, "etag", r.etag);
  getTo(*j, "version", r.version);
  if (r.tag.empty() || r.width == 0 || r.height == 0) return std::nullopt;
  if (r.width > static_cast<uint32_t>(kMapSide) || r.height > static_cast<uint32_t>(kMapSide)) return std::nullopt;
  return r;
}

// Sends one version's map, as large as the limits allow. A picture already drawn is used if it
// fits; otherwise the files are drawn again with the side halved each turn, down to kMinMapSide.
// Failures are only logged, so the caller doesn't learn of them.
void sendMap(const group::API& api, const games::MapDrawer& drawer, const std::string& id, int64_t version,
             const games::Files& files, const std::string* drawn) {
  auto fits = [](const std::string& png) {
    auto size = pngSize(png);
    return size && size->width <= static_cast<uint32_t>(kMapSide) && size->height <= static_cast<uint32_t>(kMapSide) &&
           static_cast<int64_t>(png.size()) <= group::kMaxMap;
  };
  std::optional<std::string> png;
  if (drawn && fits(*drawn)) png = *drawn;
  for (int side = kMapSide; !png && side >= kMinMapSide; side /= 2) {
    auto got = drawer.DrawMap(files, side, side);
    if (!got) {
      logf("world map for {}: {}", id, got.error().message);
      return;
    }
    // Only the bytes are checked, as the side was already given to the drawer. A picture over the
    // limit leaves png empty, and the loop goes on with half the side.
    if (static_cast<int64_t>(got->size()) <= group::kMaxMap) png = std::move(*got);
  }
  if (!png) {
    logf("world map for {}: over {} even {} pixels on a side, so it wasn't sent", id, group::byteCount(group::kMaxMap),
         kMinMapSide);
    return;
  }
  if (auto st = api.putMap(id, version, *png); !st) logf("world map for {}: {}", id, st.error().message);
}

// ---- the engine's maps ----

bool Engine::claimMapJob(const std::string& key) {
  // Lets one thread at a time work on a key. The first caller gets true and must call mapJobAgain
  // until it returns false, or the key stays claimed. A later caller gets false, but its request
  // isn't lost: it sets the flag that makes the owner take another turn.
  std::lock_guard lock(mu);
  auto [it, fresh] = mapJobs_.try_emplace(key, false);
  if (!fresh) it->second = true;
  return fresh;
}

bool Engine::mapJobAgain(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = mapJobs_.find(key);
  if (it == mapJobs_.end()) return false;
  // Suppose A owns the key and B asks twice meanwhile: the flag is set once, A gets true here and
  // does one more turn, then gets false and the key is gone. Testing and erasing under one lock
  // leaves no gap in which a request could be missed.
  if (it->second) {
    it->second = false;
    return true;
  }
  mapJobs_.erase(it);
  return false;
}

// An empty feature list means that the server hasn't told yet, so it is asked here, without mu
// held during the request. A failed request counts as no for this call and is not remembered.
bool Engine::mapsOn(GroupConn& c, const group::API& api) {
  {
    std::lock_guard lock(mu);
    if (!c.features.empty()) return c.hasFeatureLocked("maps");
  }
  auto hello = api.helloInfo();
  if (!hello) {
    logf("world maps: {}", hello.error().message);
    return false;
  }
  auto features = getOr<std::vector<std::string>>(*hello, "features", {});
  bool maps = std::find(features.begin(), features.end(), "maps") != features.end();
  std::lock_guard lock(mu);
  // The live connection may have filled the list during the request; what it put there stays.
  if (c.features.empty()) c.features = std::move(features);
  return maps;
}

// One turn of drawing the local copy's map; whether a new one was written.
bool Engine::drawLocalMapOnce(const std::string& groupID, const std::string& id, const games::Files* files,
                              Time modTime, int64_t size, std::optional<std::string>* drawn) {
  // With files given, those are drawn under the caller's time and size. With null, the world is
  // read from the save folder under the values of the last scan, and a world that isn't there ends
  // the turn.
  fs::path data, savesDir;
  std::optional<games::LocalWorld> world;
  const games::Game* game = nullptr;
  {
    std::lock_guard lock(mu);
    data = cfg.dir;
    if (auto it = local.find(id); it != local.end()) world = it->second;
    std::string gameID = worldGameLocked(id);
    if (world) {
      gameID = games::gameOrDefault(world->Game);
      if (const GameConfig* gc = cfg.game(gameID)) savesDir = gc->savesDir;
    }
    game = reg_->get(gameID);
  }
  const auto* drawer = game ? game->as<games::MapDrawer>() : nullptr;
  fs::path file = localMapFile(data, id);
  if (!drawer || file.empty() || (!files && !world)) return false;
  if (!files) {
    modTime = world->ModTime;
    size = world->Size;
  }
  auto rec = readMapRecord(file);
  // The same time and size count as the same world, so an unchanged one costs only a look at the
  // record.
  if (rec && rec->group.empty() && rec->modTime == ticks(modTime) && rec->size == size) return false;
  {
    std::lock_guard lock(mu);
    // A world that couldn't be read or drawn isn't tried again until its time or size changes;
    // otherwise each look at its page would repeat the failure.
    if (auto it = mapFailed_.find(id); it != mapFailed_.end() && it->second == std::pair{modTime, size}) return false;
  }
  Result<games::Files> read = files ? Result<games::Files>(*files) : local::readWorld(*game, savesDir, *world);
  Result<std::string> png = read ? drawer->DrawMap(*read, kMapSide, kMapSide) : fail(read.error());
  if (!png) {
    logf("world map for {}: {}", id, png.error().message);
    std::lock_guard lock(mu);
    mapFailed_[id] = {modTime, size};
    return false;
  }
  MapRecord r;
  r.modTime = ticks(modTime);
  r.size = size;
  // A failed write isn't put in mapFailed_: the drawing itself worked, so a later request may try
  // again.
  if (auto written = writeMap(data, file, *png, r); !written) {
    logf("world map for {}: {}", id, written.error().message);
    return false;
  }
  if (drawn) *drawn = std::move(*png);
  cb.onWorld(groupID, id);
  return true;
}

// Returns the picture drawn from the given files. It is empty when the stored map was already
// current, when drawing or storing failed, or when another thread holds the job, so callers must
// manage without it.
std::optional<std::string> Engine::drawLocalMap(const std::string& groupID, const std::string& id,
                                                const games::Files* files, Time modTime, int64_t size) {
  const std::string key = "local/" + id;
  std::optional<std::string> drawn;
  if (!claimMapJob(key)) return drawn;
  drawLocalMapOnce(groupID, id, files, modTime, size, &drawn);
  // The world changed while it was drawn: the files on disk now.
  while (mapJobAgain(key)) drawLocalMapOnce(groupID, id, nullptr, {}, 0, nullptr);
  return drawn;
}

void Engine::drawMapLater(const std::string& groupID, const std::string& id) {
  const std::string key = "local/" + id;
  // The key is the one drawLocalMap uses, so a background turn and a direct one never write the
  // same world's map at once.
  if (!claimMapJob(key)) return;
  background([this, groupID, id, key] {
    do {
      drawLocalMapOnce(groupID, id, nullptr, {}, 0, nullptr);
    } while (mapJobAgain(key));
  });
}

// One turn of fetching the group's map of a world; whether a new one was written.
bool Engine::fetchMap(GroupConn& c, const std::string& id) {
  fs::path data;
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    if (c.left() || !c.groupLocked(*this)) return false;
    data = cfg.dir;
    // A copy made under the lock, so the requests below can run without it.
    api = c.apiLocked(*this);
  }
  fs::path file = cloudMapFile(data, id);
  if (file.empty() || !mapsOn(c, *api)) return false;
  auto rec = readMapRecord(file);
  // The stored entity tag is sent only if this group's server issued it; one from another group
  // says nothing about this server's picture.
  auto got = api->getMap(id, rec && rec->group == c.id ? rec->etag : "");
  if (!got) {
    logf("world map for {}: {}", id, got.error().message);
    return false;
  }
  // Any other answer leaves the stored picture and its record as they are.
  if (got->kind != group::MapAnswer::Kind::Map) return false;
  MapRecord r;
  r.group = c.id;
  r.etag = got->map.etag;
  r.version = got->map.version;
  if (auto written = writeMap(data, file, got->map.png, r); !written) {
    logf("world map for {}: {}", id, written.error().message);
    return false;
  }
  cb.onWorld(c.id, id);
  return true;
}

void Engine::fetchMapLater(std::shared_ptr<GroupConn> c, const std::string& id) {
  const std::string key = "cloud/" + id;
  if (!claimMapJob(key)) return;
  // The captured shared_ptr keeps the connection alive until the job ends, even if the group is
  // left meanwhile; fetchMap then sees left() and stops.
  background([this, c, id, key] {
    do {
      fetchMap(*c, id);
    } while (mapJobAgain(key));
  });
}

// Picks between the map drawn here and the group's. With start set it also begins the drawing or
// fetching that is due, but doesn't wait: the answer is what is on disk now. An unknown group
// leaves c null, and only the local map is considered.
std::optional<Engine::MapChoice> Engine::chooseMap(const std::string& groupID, const std::string& id, bool start) {
  std::shared_ptr<GroupConn> c;
  if (auto got = conn(groupID)) c = *got;
  fs::path data;
  const games::Game* game = nullptr;
  std::optional<games::LocalWorld> world;
  std::optional<group::CloudSave> entry;
  std::optional<SaveState> st;
  bool elsewhere = false, maps = false, told = false;
  {
    std::lock_guard lock(mu);
    data = cfg.dir;
    if (auto it = local.find(id); it != local.end()) world = it->second;
    if (c) {
      if (auto it = c->cloud.find(id); it != c->cloud.end()) entry = it->second;
      if (const Group* g = c->groupLocked(*this)) {
        if (auto it = g->saves.find(id); it != g->saves.end()) st = it->second;
      }
      std::string owner = boundIDLocked(id);
      // True when the world is bound to a different group than the one asked about. An unbound
      // world, with an empty owner, doesn't count as elsewhere.
      elsewhere = !owner.empty() && owner != c->id;
      maps = c->hasFeatureLocked("maps");
      told = !c->features.empty();
    }
    // The local copy's game goes first; the server's entry decides only for a world that isn't on
    // this computer.
    std::string gameID = world || !entry ? worldGameLocked(id) : entry->game;
    game = reg_->get(games::gameOrDefault(gameID));
  }
  if (!game || !game->as<games::MapDrawer>() || localMapFile(data, id).empty()) return std::nullopt;
  const std::string segment = c ? c->id : "-";

  // This computer's copy, unless another group shares it (this group's page
  // then shows its own server's map only).
  const bool mine = world && !elsewhere;
  std::optional<MapRecord> localRec;
  if (mine) {
    localRec = readMapRecord(localMapFile(data, id));
    // A record naming a group was not drawn from this computer's files, so it can't stand for the
    // local copy.
    if (localRec && !localRec->group.empty()) localRec.reset();
    bool fresh = localRec && localRec->modTime == ticks(world->ModTime) && localRec->size == world->Size;
    if (start && !fresh) drawMapLater(groupID, id);
  }
  // The group's newer version: its map, once fetched (a server that keeps
  // none shows the local map only).
  if (c && entry && (!mine || !st || entry->latestVersion > st->baseVersion) && (maps || !told)) {
    fs::path file = cloudMapFile(data, id);
    auto cloudRec = readMapRecord(file);
    if (cloudRec && cloudRec->group != c->id) cloudRec.reset();
    // A stored map older than the latest version is fetched again, yet may still be shown below
    // until the new one arrives.
    if (start && (!cloudRec || cloudRec->version < entry->latestVersion)) fetchMapLater(c, id);
    // With base version 3 and latest version 5, a stored map of version 4 is shown, being newer
    // than this copy; one of version 3 gives way to the local map. Without a local copy, have is 0
    // and any positive version will do.
    int64_t have = mine && st ? st->baseVersion : 0;
    if (cloudRec && cloudRec->version > have) return MapChoice{file, "cloud", *cloudRec, segment};
  }
  // It may be out of date: the old drawing is shown until the new one replaces it.
  if (localRec) return MapChoice{localMapFile(data, id), "local", *localRec, segment};
  return std::nullopt;
}

std::optional<MapView> Engine::worldMap(const std::string& groupID, const std::string& id) {
  auto choice = chooseMap(groupID, id, true);
  if (!choice) return std::nullopt;
  MapView v;
  // The tag changes with the picture, so a new map gets a new address and a cached old one isn't
  // shown for it.
  v.url = fmt::format("/map/{}/{}?v={}", urlEscape(choice->group), urlEscape(id), choice->rec.tag);
  v.width = choice->rec.width;
  v.height = choice->rec.height;
  v.source = choice->source;
  v.version = choice->source == "cloud" ? choice->rec.version : 0;
  return v;
}

std::optional<std::string> Engine::MapPicture(const std::string& groupID, const std::string& id) {
  // An unknown group is refused here, because chooseMap would treat it like "-" and answer with
  // the local map.
  if (groupID != "-" && !conn(groupID)) return std::nullopt;
  // start is false, so serving a picture doesn't set off more drawing or fetching. The choice is
  // made afresh and may be newer than the one the address was built from.
  auto choice = chooseMap(groupID == "-" ? "" : groupID, id, false);
  if (!choice) return std::nullopt;
  auto bytes = readFile(choice->file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void Engine::forgetMaps(const std::string& id, bool localToo) {
  fs::path data;
  {
    std::lock_guard lock(mu);
    data = cfg.dir;
  }
  std::error_code ec;
  // An empty path, from an ID that can't name a file, is skipped. A file that isn't there is no
  // error for remove, and other failures are ignored.
  if (fs::path f = cloudMapFile(data, id); !f.empty()) fs::remove(f, ec);
  if (fs::path f = localMapFile(data, id); localToo && !f.empty()) fs::remove(f, ec);
}

}  // namespace tamsell::engine
