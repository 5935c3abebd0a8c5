// Test harness for the engine across the wire: the real group server on
// workerd, and "computers", each with its own data folder, save folders and
// Engine, joined to the server like a member's application would be.
//
// One server serves the whole test binary (starting one costs about two
// seconds): every farm a test makes has a save ID and a farm name of its own,
// so tests never see each other's worlds.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "games/stardew/stardew.h"
#include "games/terraria/terraria.h"
#include "games/tmodloader/tmodloader.h"
#include "games/valheim/valheim.h"
#include "group/api.h"
#include "testing/group/servers.h"

namespace httplib {
class Server;
}

namespace tamsell::engine::testkit {

namespace fs = std::filesystem;
using Bytes = std::map<std::string, std::string>;  // name to content

// The group server of this test run, started on first use.
Result<group::TestServer*> server();

// A loopback HTTP forwarder in front of a server: it records every request,
// can pretend the server is down (503), and can answer chosen requests itself.
class Proxy {
 public:
  explicit Proxy(const std::string& target);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string url() const;
  // "METHOD /path?query" of every request so far, with " [bytes=N-]" after
  // one that asked for a range.
  std::vector<std::string> seen();
  // How many requests so far contain `part` in their "METHOD /path?query".
  size_t count(const std::string& part = "");
  void clear();

  std::atomic<bool> down{false};
  // Returns a status and a JSON body to answer a request itself, or nothing
  // to forward it. Set before requests arrive.
  std::function<std::optional<std::pair<int, std::string>>(const std::string& method, const std::string& path)> answer;
  // Returns a byte count to forward a request but cut its answer after that
  // many bytes of the body (0: the server acted, the answer never arrives),
  // or nothing to pass the answer on whole. Set before requests arrive.
  std::function<std::optional<size_t>(const std::string& method, const std::string& path)> cut;
  // Returns other bytes to send in place of a forwarded answer's body (its
  // status and headers kept), or nothing. Set before requests arrive.
  std::function<std::optional<std::string>(const std::string& method, const std::string& path)> body;

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
  int targetPort_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The real Stardew Valley adapter, with a size limit a test can lower.
class KitStardew : public games::StardewGame {
 public:
  KitStardew() : meta_(games::stardewMeta()) {}
  const games::GameMeta& Meta() const override { return meta_; }
  void setMaxWorldBytes(int64_t n) { meta_.MaxWorldBytes = n; }

 private:
  games::GameMeta meta_;
};

// The real Terraria adapter, with the installed game a test says.
class KitTerraria : public games::TerrariaGame {
 public:
  games::GameVersion installed{"1.4.4.9", 279, true};
  games::GameVersion LocalVersion(const fs::path&) const override { return installed; }
};

// The real tModLoader adapter, with the installed game a test says.
class KitTModLoader : public games::TModLoaderGame {
 public:
  games::GameVersion installed{"1.4.4.9", 279, false};
  games::GameVersion LocalVersion(const fs::path&) const override { return installed; }
};

// A Stardew Valley co-op farm made from testdata/stardew/Coop_123456789: host
// Ann (-111), farmhands Bo (222) and Cy (333), Year 2, Summer 14. Each farm
// gets a fresh save ID ("Coop_<digits>") and farm name.
struct Farm {
  std::string id;
  std::string name;
  std::string main;
  std::string info;

  // The same farm on another day of the season (as after sleeping in-game).
  Farm onDay(int day) const;
  // The same farm on another date ("spring", "summer", "fall", "winter").
  Farm onDate(int year, const std::string& season, int day) const;
  // The same farm under another farm name (same save ID).
  Farm named(const std::string& farmName) const;
  // The same farm with its main file padded to about `bytes` (white space
  // the game's reader skips), for tests that need slow writes.
  Farm padded(size_t bytes) const;
  // A brand-new farm: Year 1, Spring 1, no farmhands.
  Farm unplayed() const;
  // The files as the adapter names archive entries.
  games::Files files() const;
  Bytes bytes() const { return {{id, main}, {"SaveGameInfo", info}}; }
};
Farm coopFarm();

// A Terraria world file built like the game writes one, with a fresh GUID;
// `tileBytes` of random (incompressible) tile data when given.
std::string terrariaWorld(const std::string& name, int64_t tileBytes = 0);
// A Terraria world of width × height tiles with a fresh GUID, whose map can
// be drawn: sky over its top quarter, stone below.
std::string terrariaWorldOfSize(const std::string& name, int32_t width, int32_t height);
// A real Terraria 1.4.0.3 world from testdata (format 227), decompressed.
std::string teditWorld(const std::string& file = "SM_Classic.wld.gz");
// That world under a name and GUID of its own, so its save ID and name are
// no other test's (nor the same test's in an earlier run of this process).
std::string freshTeditWorld(const std::string& file = "SM_Classic.wld.gz");

// Every file under a folder, by path relative to it.
Bytes folderBytes(const fs::path& dir);
// The entries of a zip archive (a backup), by name.
Bytes zipEntries(const fs::path& zip);

class Computer {
 public:
  Computer(std::string user, const fs::path& root);
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  Engine& e() { return *engine_; }
  // Destroys the engine (config kept on disk).
  void stop() { engine_.reset(); }
  // A new engine from the configuration on disk, as after a restart (what a
  // killed program left in the data folder put right first).
  void restart();

  // Joins the group at url with its token and waits for the first listing
  // (or its failure).
  void join(const std::string& url, const std::string& token);

  // The engine's clock (starts at the real time and moves only when told).
  Time now() const { return Time(Time::duration(clock_.load())); }
  void advance(std::chrono::milliseconds d) { clock_ += std::chrono::duration_cast<Time::duration>(d).count(); }
  // Which games are open, as the process check sees them.
  void setRunning(const std::string& game, bool on);

  // Writes a farm into the Stardew saves folder (with a fresh modification time).
  void write(const Farm& f);
  // Writes a farm into another folder, as the game elsewhere would.
  static void writeTo(const fs::path& savesDir, const Farm& f);
  // Uses another saves folder for a game from now on (as the user picking it does) and rescans.
  void useSavesDir(const std::string& game, const fs::path& dir);
  void writeTerraria(const std::string& localName, const std::string& bytes);
  // The save ID the last scan gave a world of a game, by its local name; empty if none.
  std::string idOf(const std::string& game, const std::string& localName);
  // A Stardew world's files as they are on disk.
  Bytes farmBytes(const std::string& id) const;
  bool hasFarm(const std::string& id) const;
  fs::path backups(const std::string& id) const;

  void rescan() { e().scanLocal(false); }
  void refresh() { e().refreshCloud(); }
  std::optional<SaveState> state(const std::string& id);
  std::optional<group::CloudSave> listed(const std::string& id);
  std::vector<Activity> activity();
  std::vector<Activity> activityOf(const std::string& kind);
  // A client of the group's server as this computer reaches it.
  group::API api();

  const std::string user;
  const fs::path root, data, stardewDir, terrariaDir, valheimDir, tmodloaderDir;
  std::shared_ptr<KitStardew> stardew;
  std::shared_ptr<KitTerraria> terraria;
  std::shared_ptr<games::ValheimGame> valheim;
  std::shared_ptr<KitTModLoader> tmodloader;
  std::string group;  // the group's local ID once joined

  // What the callbacks reported.
  std::vector<std::string> sessionsEnded();  // "save from->to" with day numbers
  std::vector<std::string> farmsRemoved();   // save IDs

 private:
  void start(Config cfg);
  games::Registry reg_;
  std::atomic<Time::rep> clock_;
  std::mutex mu_;
  std::set<std::string> running_;
  std::vector<std::string> sessionsEnded_, farmsRemoved_;
  std::unique_ptr<Engine> engine_;
};

// One test's computers, in a temporary folder removed at the end.
class Kit {
 public:
  Kit();
  ~Kit();
  // A new computer whose user is `user`, joined to the server at url (the
  // shared server when empty).
  Computer& computer(const std::string& user, const std::string& url = "");
  const fs::path& root() const { return root_; }
  std::string url() const;
  std::string token() const;

 private:
  fs::path root_;
  std::vector<std::unique_ptr<Computer>> computers_;
};

}  // namespace tamsell::engine::testkit
