/*
 * Builds the surroundings an engine test runs in: a shared group server, a forwarding proxy,
 * sample worlds and simulated computers. A Kit owns a temporary folder and the Computers in it;
 * each Computer writes its config, starts an Engine on it and then joins a group. World builders
 * return file contents in memory, which a Computer writes into its save folders for the next scan
 * to find. The engine calls back into its Computer for the clock and the running games, so what
 * those callbacks use must outlive the engine. Engine state is read under the engine's mutex,
 * while the Computer's own records have a separate one.
 */
#include "testing/engine/kit.h"

#include <httplib.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/random.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"

namespace tamsell::engine::testkit {

namespace {

// Going through unsigned char matters: tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` can't loop:
  // "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Replaces the text of every <tag>...</tag>.
std::string setElement(std::string s, const std::string& tag, const std::string& value) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  // Matches only an opening tag without attributes. The value goes in as it is, so it must already
  // be valid XML text. Replacing "year" with "1" turns <year>2</year> into <year>1</year> wherever
  // that element occurs.
  for (size_t at = s.find(open); at != std::string::npos; at = s.find(open, at + 1)) {
    size_t from = at + open.size();
    size_t to = s.find(close, from);
    // An element that is never closed ends the work: it and whatever follows stay unchanged.
    if (to == std::string::npos) break;
    s.replace(from, to - from, value);
  }
  return s;
}

std::string fixture(const std::string& rel) {
  auto bytes = readFile(fs::path(TAMSELL_SOURCE_DIR) / "testdata" / "stardew" / rel);
  if (!bytes) throw std::runtime_error("missing fixture " + rel + ": " + bytes.error().message);
  return *bytes;
}

// A modification time no other write of this run has, so every write is seen
// as a change whatever the file system's timestamp granularity.
fs::file_time_type freshMTime() {
  static std::atomic<int> n{0};
  static const auto start = fs::file_time_type::clock::now();
  // The base time is taken once and the counter only grows: the first write gets start + 1 s, the
  // second start + 2 s, however quickly they follow each other.
  return start + std::chrono::seconds(++n);
}

// In the fixture, the save's folder and the main file inside it both carry this name.
const char* const kCoop = "Coop_123456789";

}  // namespace

// ---- the server -------------------------------------------------------------------------

Result<group::TestServer*> server() {
  static std::mutex mu;
  static std::unique_ptr<group::TestServer> s;
  static std::string failed;
  // Held while the server starts, so that callers arriving meanwhile wait for that one instead of
  // starting another.
  std::lock_guard lock(mu);
  if (s) return s.get();
  // A failed start is remembered: later callers get the same message at once rather than each
  // going through the start again.
  if (!failed.empty()) return fail(failed);
  auto started = group::TestServer::start(TAMSELL_SOURCE_DIR);
  if (!started) {
    failed = started.error().message;
    return fail(failed);
  }
  // The static keeps ownership and is never reset, so the pointer handed out stays valid for the
  // tests.
  s = std::move(*started);
  return s.get();
}

// ---- the proxy ---------------------------------------------------------------------------

Proxy::Proxy(const std::string& target) : srv_(std::make_unique<httplib::Server>()) {
  // target: http://host:port
  std::string rest = target.substr(target.find("://") + 3);
  host_ = rest.substr(0, rest.find(':'));
  targetPort_ = std::stoi(rest.substr(rest.find(':') + 1));
  // The order of the steps decides which hook wins: record the request, refuse it when down, let
  // `answer` reply, forward it, let `body` swap the content, and last let `cut` shorten it. The
  // hooks are called without a lock, from the server's worker threads.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    {
      // Only the recording is locked. Holding mu_ during the forwarding would make concurrent
      // requests wait for each other, and seen() with them.
      std::lock_guard lock(mu_);
      std::string line = req.method + " " + req.target;
      if (req.has_header("Range")) line += " [" + req.get_header_value("Range") + "]";
      seen_.push_back(std::move(line));
    }
    if (down) {
      res.status = 503;
      res.set_content(R"({"error":"service unavailable"})", "application/json");
      return;
    }
    if (answer) {
      // The hooks get the path without its query, whereas the recorded line and the forwarded
      // request use the full target.
      if (auto a = answer(req.method, req.path)) {
        res.status = a->first;
        res.set_content(a->second, "application/json");
        return;
      }
    }
    httplib::Client cli(host_, targetPort_);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(120, 0);
    cli.set_write_timeout(120, 0);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    out.body = req.body;
    // Left out because the forwarding client sets its own host, length and connection headers, and
    // httplib's server adds the address and port entries to a request itself. The names are in
    // lower case to match lower(k).
    static const std::set<std::string> hop = {"host",        "content-length", "connection", "accept-encoding",
                                              "remote_addr", "remote_port",    "local_addr", "local_port"};
    for (const auto& [k, v] : req.headers) {
      if (!hop.count(lower(k))) out.headers.emplace(k, v);
    }
    auto r = cli.send(out);
    if (!r) {
      res.status = 502;
      res.set_content(R"({"error":"bad gateway"})", "application/json");
      return;
    }
    res.status = r->status;
    // These describe the body as it travelled from the server. The body is written anew here,
    // perhaps with other content, so httplib sets its own; the content type is handed over with
    // the content below.
    static const std::set<std::string> skip = {"content-length", "transfer-encoding", "connection", "content-type",
                                               "content-encoding", "content-range"};
    for (const auto& [k, v] : r->headers) {
      if (!skip.count(lower(k))) res.headers.emplace(k, v);
    }
    // httplib cuts every answer to a request's Range itself (and writes its
    // Content-Range): a part the server sent goes back at its own offset.
    std::string content = r->body;
    // For "bytes=100-" answered with 50 bytes, 100 zero bytes go in front, and httplib then cuts
    // bytes 100 to 149 out of the 150, which are the server's. A range from 0 needs no padding.
    if (r->status == 206 && req.ranges.size() == 1 && req.ranges[0].first > 0) {
      content.insert(0, static_cast<size_t>(req.ranges[0].first), '\0');
    }
    if (body) {
      // Replaces the content after the padding, so for a range request the hook has to return the
      // whole content, from which httplib takes the part.
      if (auto other = body(req.method, req.path)) content = std::move(*other);
    }
    std::optional<size_t> cutAt = cut ? cut(req.method, req.path) : std::nullopt;
    if (!cutAt) {
      res.set_content(content, r->get_header_value("Content-Type"));
      return;
    }
    // The whole length is announced, but the connection closes after cutAt bytes.
    auto body = std::make_shared<std::string>(std::move(content));
    size_t keep = *cutAt;
    // httplib calls the provider after this handler has returned, hence the shared pointer and the
    // copied count instead of references to locals.
    res.set_content_provider(body->size(), r->get_header_value("Content-Type"),
                             [body, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Returning false makes httplib give up the connection. With keep
                               // 10 of 100 bytes, the call at offset 0 writes 10 and the call at
                               // offset 10 fails; with keep 0 the first call already fails.
                               if (offset >= keep) return false;
                               sink.write(body->data() + offset, std::min(length, keep - offset));
                               return true;
                             });
  };
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    std::string method = m;
    if (method == "GET") srv_->Get(".*", handle);
    if (method == "POST") srv_->Post(".*", handle);
    if (method == "PUT") srv_->Put(".*", handle);
    if (method == "PATCH") srv_->Patch(".*", handle);
    if (method == "DELETE") srv_->Delete(".*", handle);
  }
  // Binding happens before the thread starts, so port_ is set by the time url() can be called. The
  // wait for is_running() makes sure that a stop() soon afterwards finds a running server to stop.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Proxy::~Proxy() {
  // Makes listen_after_bind() return, without which the join would wait forever. Both come before
  // the members go, as the handlers use them.
  srv_->stop();
  thread_.join();
}

std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Proxy::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t Proxy::count(const std::string& part) {
  std::lock_guard lock(mu_);
  // An empty part is found in every line, so count() gives the total. The range suffix is searched
  // as well.
  return static_cast<size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

void Proxy::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

// ---- worlds -------------------------------------------------------------------------------

Farm coopFarm() {
  uint32_t r = 0;
  randomBytes(&r, sizeof r);
  Farm f;
  // Always nine digits, as in the fixture's name: the sum runs from 100000000 to 999999999. For r
  // = 4294967295 the remainder is 694967295 and the number 794967295.
  f.id = "Coop_" + std::to_string(100000000 + r % 900000000);
  f.main = fixture(std::string(kCoop) + "/" + kCoop);
  f.info = fixture(std::string(kCoop) + "/SaveGameInfo");
  return f.named("Acres " + randomID(6));
}

Farm Farm::onDay(int day) const {
  Farm f = *this;
  // Only the main file gets the new day; SaveGameInfo keeps the date it had.
  f.main = setElement(f.main, "dayOfMonth", std::to_string(day));
  return f;
}

Farm Farm::onDate(int year, const std::string& season, int day) const {
  Farm f = onDay(day);
  f.main = setElement(f.main, "year", std::to_string(year));
  f.main = setElement(f.main, "currentSeason", season);
  return f;
}

Farm Farm::named(const std::string& farmName) const {
  Farm f = *this;
  // The farm name stands in both files, so both change together with the field.
  f.main = setElement(f.main, "farmName", farmName);
  f.info = setElement(f.info, "farmName", farmName);
  f.name = farmName;
  return f;
}

Farm Farm::padded(size_t bytes) const {
  Farm f = *this;
  size_t at = f.main.rfind("</SaveGame>");
  // The spaces go before the last closing tag, so the XML stays well formed. A 1000-byte file
  // padded to 5000 gets 4000 spaces; one already that long is left as it is.
  if (at != std::string::npos && bytes > f.main.size()) f.main.insert(at, std::string(bytes - f.main.size(), ' '));
  return f;
}

Farm Farm::unplayed() const {
  Farm f = *this;
  size_t from = f.main.find("<farmhands>");
  size_t to = f.main.find("</farmhands>");
  // 12 is the length of "</farmhands>", so the old closing tag goes too and the empty element
  // replaces the whole.
  if (from != std::string::npos && to != std::string::npos) f.main.replace(from, to + 12 - from, "<farmhands></farmhands>");
  f.main = setElement(f.main, "year", "1");
  f.main = setElement(f.main, "currentSeason", "spring");
  f.main = setElement(f.main, "dayOfMonth", "1");
  // Matching the tags along with the number leaves values such as 141 or 410 alone.
  f.main = replaceAll(f.main, "<unsignedInt>41</unsignedInt>", "<unsignedInt>1</unsignedInt>");
  return f;
}

games::Files Farm::files() const {
  return {{id, games::File::inMemory(main)}, {"SaveGameInfo", games::File::inMemory(info)}};
}

std::string terrariaWorld(const std::string& name, int64_t tileBytes) {
  games::testbuild::WorldSpec spec;
  spec.name = name;
  spec.guid.resize(16);
  randomBytes(spec.guid.data(), spec.guid.size());
  if (tileBytes <= 0) return games::testbuild::buildWorld(spec);
  // The size must be set before the parts are built, and exactly that many random bytes then go
  // between head and tail.
  spec.tileBytes = tileBytes;
  auto parts = games::testbuild::buildWorldParts(spec);
  std::string tiles(static_cast<size_t>(tileBytes), '\0');
  randomBytes(tiles.data(), tiles.size());
  return parts.head + tiles + parts.tail;
}

std::string terrariaWorldOfSize(const std::string& name, int32_t width, int32_t height) {
  games::testbuild::WorldSpec spec;
  spec.name = name;
  spec.guid.resize(16);
  randomBytes(spec.guid.data(), spec.guid.size());
  spec.width = width;
  spec.height = height;
  spec.surface = height / 4.0;
  spec.rock = height / 2.0;
  spec.spawnX = spec.dungeonX = width / 2;
  spec.spawnY = spec.dungeonY = height / 4;
  games::testbuild::Tile stone;
  stone.type = 1;
  spec.tiles = games::testbuild::tileSection(spec, width, height, [&](int32_t, int32_t y) {
    // Integer division: at height 400, rows 0 to 99 are empty and 100 to 399 are stone, with the
    // spawn point at row 100.
    return y < height / 4 ? games::testbuild::Tile{} : stone;
  });
  return games::testbuild::buildWorld(spec);
}

std::string teditWorld(const std::string& file) { return games::testdata::gunzipped("tedit-1.4.0.3/" + file); }

std::string freshTeditWorld(const std::string& file) { return games::testdata::withOwnName(teditWorld(file)); }

Bytes folderBytes(const fs::path& dir) {
  Bytes out;
  std::error_code ec;
  // A missing folder gives an empty map, and an error on the way ends the walk with what was
  // gathered so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto bytes = readFile(it->path());
    // An unreadable file keeps its entry, so a comparison shows a difference instead of silently
    // missing the file.
    out[fs::relative(it->path(), dir).string()] = bytes ? *bytes : "<unreadable>";
  }
  return out;
}

Bytes zipEntries(const fs::path& path) {
  Bytes out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // An archive that can't be opened looks the same as an empty one: no entries.
  if (!z) return out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) continue;
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // An entry read short is left out, so what the map holds is complete.
    if (got == static_cast<zip_int64_t>(st.size)) out[st.name] = std::move(data);
  }
  zip_close(z);
  return out;
}

// ---- computers --------------------------------------------------------------------------------

Computer::Computer(std::string u, const fs::path& r)
    : user(std::move(u)),
      root(r / user),
      data(root / "data"),
      stardewDir(root / "StardewValley" / "Saves"),
      terrariaDir(root / "Terraria" / "Worlds"),
      valheimDir(root / "IronGate" / "Valheim"),
      tmodloaderDir(root / "Terraria" / "tModLoader" / "Worlds"),
      stardew(std::make_shared<KitStardew>()),
      terraria(std::make_shared<KitTerraria>()),
      valheim(std::make_shared<games::ValheimGame>()),
      tmodloader(std::make_shared<KitTModLoader>()),
      reg_({stardew, terraria, valheim, tmodloader}),
      clock_(Clock::now().time_since_epoch().count()) {
  fs::create_directories(data);
  fs::create_directories(stardewDir);
  fs::create_directories(terrariaDir);
  fs::create_directories(valheimDir / "worlds_local");
  fs::create_directories(tmodloaderDir);
  // Also saved to disk before the engine starts, because restart() builds its engine from that
  // file and not from this object.
  Config cfg;
  cfg.dir = data;
  cfg.configVersion = 2;
  cfg.userName = user;
  cfg.onboarded = true;
  cfg.games = std::map<std::string, GameConfig>{{"stardew", {true, stardewDir.string(), false}},
                                                {"terraria", {true, terrariaDir.string(), false}},
                                                {"valheim", {true, valheimDir.string(), false}},
                                                {"tmodloader", {true, tmodloaderDir.string(), false}}};
  (void)cfg.save();
  start(std::move(cfg));
}

// The engine's callbacks capture this and lock mu_, so it is destroyed while those members still
// exist.
Computer::~Computer() { engine_.reset(); }

void Computer::start(Config cfg) {
  EngineOptions o;
  o.registry = &reg_;
  o.now = [this] { return now(); };
  o.listRunning = [this](const std::vector<const games::Game*>& gs) {
    std::lock_guard lock(mu_);
    std::map<std::string, bool> m;
    // Every game asked about gets an entry, false unless setRunning() has switched it on.
    for (const auto* g : gs) m[g->Meta().ID] = running_.count(g->Meta().ID) > 0;
    return m;
  };
  o.tick = std::chrono::milliseconds(50);
  engine_ = std::make_unique<Engine>(std::move(cfg), o);
  engine_->cb.onSessionEnded = [this](const std::string&, const std::string& save, const games::SaveDate& from,
                                      const games::SaveDate& to) {
    std::lock_guard lock(mu_);
    // A session from day 14 to day 15 is recorded as "<save ID> 14->15".
    sessionsEnded_.push_back(save + " " + std::to_string(from.Day) + "->" + std::to_string(to.Day));
  };
  engine_->cb.onFarmRemoved = [this](const std::string&, const std::string& save, const std::string&,
                                     const std::string&) {
    std::lock_guard lock(mu_);
    farmsRemoved_.push_back(save);
  };
}

void Computer::restart() {
  // The old engine must be gone before the configuration is read and a new one takes over the
  // folder. The clock, the running games and the recorded callbacks belong to the computer and
  // carry over.
  engine_.reset();
  start(loadConfigFrom(data, false));
  engine_->prepare();  // as the application does before anything else
}

void Computer::join(const std::string& url, const std::string& token) {
  auto [id, saved] = e().AddGroup(url, token, false, std::nullopt);
  group = id;
  // AddGroup lists the group in the background; wait for that first answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Measured in real time, since now() stands still until advance() is called. After 30 s the wait
  // ends without an error.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // Taken anew for each look and released before the sleep, so the background listing can get
      // the lock in between.
      std::lock_guard lock(e().mu);
      auto c = e().connLocked(group);
      if (c && (c->cloudLoaded || !c->cloudErr.empty())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let that task finish its last steps (callbacks) before the test goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Computer::setRunning(const std::string& game, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    running_.insert(game);
  } else {
    running_.erase(game);
  }
}

void Computer::write(const Farm& f) { writeTo(stardewDir, f); }

void Computer::writeTo(const fs::path& savesDir, const Farm& f) {
  fs::path dir = savesDir / f.id;
  fs::create_directories(dir);
  (void)writeFile(dir / "SaveGameInfo", f.info);
  (void)writeFile(dir / f.id, f.main);
  // Comes after the writing, which would otherwise set the time again. Only the main file gets the
  // fresh time.
  fs::last_write_time(dir / f.id, freshMTime());
}

void Computer::useSavesDir(const std::string& game, const fs::path& dir) {
  {
    // The block releases the lock before rescan(), which the other callers also run without
    // holding it.
    std::lock_guard lock(e().mu);
    (*e().cfg.games)[game].savesDir = dir.string();
    (void)e().cfg.save();
  }
  rescan();
}

void Computer::writeTerraria(const std::string& localName, const std::string& bytes) {
  fs::path p = terrariaDir / (localName + ".wld");
  (void)writeFile(p, bytes);
  fs::last_write_time(p, freshMTime());
}

std::string Computer::idOf(const std::string& game, const std::string& localName) {
  // Sees the worlds of the last scan only, so a world just written needs a rescan() first.
  std::lock_guard lock(e().mu);
  for (const auto& [id, w] : e().local) {
    if (w.Game == game && w.LocalName == localName) return id;
  }
  return "";
}

Bytes Computer::farmBytes(const std::string& id) const { return folderBytes(stardewDir / id); }

// Asks for the main file, which has the folder's name; a folder with only SaveGameInfo doesn't
// count.
bool Computer::hasFarm(const std::string& id) const { return fs::exists(stardewDir / id / id); }

fs::path Computer::backups(const std::string& id) const { return data / "backups" / id; }

std::optional<SaveState> Computer::state(const std::string& id) {
  // The state is copied out under the lock, so the caller's value doesn't change with later
  // passes.
  std::lock_guard lock(e().mu);
  const Group* g = e().cfg.findGroup(group);
  if (!g) return std::nullopt;
  auto it = g->saves.find(id);
  if (it == g->saves.end()) return std::nullopt;
  return it->second;
}

std::optional<group::CloudSave> Computer::listed(const std::string& id) {
  // Reads the listing the engine already holds; call refresh() first to see what others have
  // uploaded since.
  std::lock_guard lock(e().mu);
  auto c = e().connLocked(group);
  if (!c) return std::nullopt;
  auto it = c->cloud.find(id);
  if (it == c->cloud.end()) return std::nullopt;
  return it->second;
}

std::vector<Activity> Computer::activity() {
  std::lock_guard lock(e().mu);
  return {e().activity.begin(), e().activity.end()};
}

std::vector<Activity> Computer::activityOf(const std::string& kind) {
  std::vector<Activity> out;
  // activity() returns a copy and has released the engine's lock by now, so the filtering runs
  // without it.
  for (auto& a : activity()) {
    if (a.kind == kind) out.push_back(a);
  }
  return out;
}

group::API Computer::api() {
  std::lock_guard lock(e().mu);
  // Needs a group that has been joined, as the connection is used without a check.
  return e().connLocked(group)->apiLocked(e());
}

std::vector<std::string> Computer::sessionsEnded() {
  std::lock_guard lock(mu_);
  return sessionsEnded_;
}

std::vector<std::string> Computer::farmsRemoved() {
  std::lock_guard lock(mu_);
  return farmsRemoved_;
}

// ---- one test's computers ------------------------------------------------------------------------

Kit::Kit() : root_(fs::temp_directory_path() / ("tamsell-sync-" + randomID(10))) { fs::create_directories(root_); }

Kit::~Kit() {
  // The engines must stop before their folders are removed from under them.
  computers_.clear();
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

std::string Kit::url() const {
  auto s = server();
  return s ? (*s)->url() : "";
}

std::string Kit::token() const {
  auto s = server();
  return s ? (*s)->token() : "";
}

Computer& Kit::computer(const std::string& user, const std::string& url) {
  // Held by pointer, so references returned earlier stay valid when the vector grows. The folder
  // is named after the user, so computers of one kit need different user names.
  computers_.push_back(std::make_unique<Computer>(user, root_));
  Computer& c = *computers_.back();
  // The token is the shared server's even with another url, which suits a Proxy standing in front
  // of that server.
  c.join(url.empty() ? this->url() : url, token());
  return c;
}

}  // namespace tamsell::engine::testkit
