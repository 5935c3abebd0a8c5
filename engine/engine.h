// The sync engine: the one object that knows the state of every shared world on
// this computer. One mutex (mu) guards every field below, the configuration and
// every group connection; methods named ...Locked expect it held. No file or
// network work and no callback runs while it is held (only the config write).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "engine/config.h"
#include "games/process.h"
#include "games/registry.h"
#include "group/cloud.h"

namespace tamsell::engine {

class GroupConn;

struct Activity {
  std::string time;  // local time with offset
  std::string farm;
  std::string kind;  // "info", "warn", "error", "upload", "download"
  std::string msg;
};
Json toJson(const Activity& a);

struct PlaySession {
  games::SaveDate from;
  games::SaveDate to;
  bool uploaded = false;
  bool closed = false;
};

// Summary and hash of a local world, valid while its ModTime and Size hold.
struct LocalCache {
  Time ModTime{};
  int64_t Size = 0;
  std::string Hash;
  std::optional<games::SaveInfo> Info;
  std::string Err;
};

// What localState returns; all empty when the world is not on disk.
struct LocalState {
  bool onDisk = false;
  Time ModTime{};
  int64_t Size = 0;
  std::string Hash;
  std::optional<games::SaveInfo> Info;
  std::string Err;
};

// Set by the UI service after construction and before run; no-ops until then.
// Always called with mu released.
struct Callbacks {
  std::function<void()> onChange = [] {};
  std::function<void(const std::string& group, const std::string& type, const std::string& save,
                     const std::optional<Json>& post, bool live)>
      onFeed = [](auto&&...) {};
  std::function<void(const std::string& group, const std::string& save, const Json& activity)> onActivity =
      [](auto&&...) {};
  std::function<void(const std::string& group, const std::string& save, const std::string& farm,
                     const std::string& remover)>
      onFarmRemoved = [](auto&&...) {};
  std::function<void(const std::string& group, const std::string& save)> onWorld = [](auto&&...) {};
  std::function<void(const std::string& group)> onGroupUpdated = [](auto&&...) {};
  std::function<void(const std::string& group, const Json& raw)> onDiscord = [](auto&&...) {};
  std::function<void(const std::string& group, const std::string& save, const games::SaveDate& from,
                     const games::SaveDate& to)>
      onSessionEnded = [](auto&&...) {};
};

// What a test or a tool may replace; the defaults are the real ones.
struct EngineOptions {
  const games::Registry* registry = nullptr;  // default: games::registry()
  games::RunningGamesFn listRunning;          // default: games::listRunningGames
  std::function<Time()> now;                  // default: the system clock
  std::chrono::milliseconds tick{3000};       // the run loop's pass interval
};

class Engine {
 public:
  explicit Engine(Config cfg, EngineOptions opts = {});  // newEngine
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The run loop; returns only when stopped.
  void run(std::stop_token st);
  // One pass of the run loop (run calls it every tick).
  void pass();
  // Makes every world waiting for a retry due at once and wakes every group's
  // cloud poll and live session.
  void Wake();
  // Stops every group connection's tasks (used at shutdown).
  void stopConns();

  // ---- busy markers and the activity log ----
  Status setBusy(const std::string& id, const std::string& word);
  void clearBusy(const std::string& id);
  void note(const std::string& id, const std::string& kind, const std::string& msg);
  template <typename... Args>
  void notef(const std::string& id, const std::string& kind, fmt::format_string<Args...> f, Args&&... args) {
    note(id, kind, fmt::format(f, std::forward<Args>(args)...));
  }

  // ---- lookups ----
  std::string farmName(const std::string& id);
  std::string farmNameLocked(const std::string& id) const;
  std::string boundID(const std::string& id);
  std::string boundIDLocked(const std::string& id) const;
  std::string worldGameLocked(const std::string& id) const;
  std::optional<games::LocalWorld> localWorldLocked(const std::string& id) const;
  std::vector<const games::Game*> enabledLocked() const;
  std::chrono::seconds settleForLocked(const std::string& id) const;
  const games::Game* gameOf(const std::string& id);
  Status runningNow(const std::string& id);
  static Error unknownGame(const std::string& gameID);

  // ---- scanning and automatic uploads ----
  void scanLocal(bool first);
  std::map<std::string, games::LocalWorld> listWorlds(const games::Game& game, const fs::path& dir) const;
  std::map<std::string, games::LocalWorld> identifyLocked(std::vector<games::LocalWorld> scanned) const;
  LocalState localState(const std::string& id);
  void uploadSettled();
  bool spacedOutLocked(const std::string& id) const;
  // The automatic/user upload; until uploads are wired, a replaceable hook.
  std::function<Status(const std::string& id, bool automatic, bool force)> uploadFn;
  // Character sync after each pass: game ID to "stopped less than 120 s ago".
  std::function<void(const std::map<std::string, bool>& recentlyClosed)> syncCharacters = [](const auto&) {};

  // ---- group connections ----
  void syncConnsLocked();
  // Connections in configuration order (shared: they may outlive the lock).
  std::vector<std::shared_ptr<GroupConn>> connsLocked() const;
  std::shared_ptr<GroupConn> connLocked(const std::string& groupID) const;
  // One listing refresh of a group; until the server client is wired, a
  // replaceable hook (no hook: nothing is listed).
  std::function<Result<std::vector<group::CloudSave>>(const Group& g)> listSaves;
  void refreshGroup(GroupConn& c);
  void pollCloud(std::shared_ptr<GroupConn> c, std::stop_token st);

  const games::Registry& registry() const { return *reg_; }
  Time now() const { return now_(); }

  // ---- state (all under mu) ----
  mutable std::mutex mu;
  Config cfg;
  std::map<std::string, std::shared_ptr<GroupConn>> groups;
  bool running = false;
  std::map<std::string, games::LocalWorld> local;
  std::map<std::string, LocalCache> cache;
  std::map<std::string, Time> pending;
  std::map<std::string, bool> conflict;
  std::map<std::string, std::string> busy;
  std::map<std::string, int> retries;
  std::deque<Activity> activity;
  std::map<std::string, bool> playing;
  std::map<std::string, Time> uploaded;
  std::map<std::string, Time> closedAt;
  std::map<std::string, PlaySession> sessions;
  Callbacks cb;

  static constexpr size_t kMaxActivity = 100;

 private:
  void startSessions(const std::string& gameID);
  void endSessions();
  void wakeAllCloud();

  const games::Registry* reg_;
  games::RunningGamesFn listRunning_;
  std::function<Time()> now_;
  std::chrono::milliseconds tick_;
};

}  // namespace tamsell::engine
