// The sync engine: the one object that knows the state of every shared world on
// this computer. One mutex (mu) guards every field below, the configuration and
// every group connection; methods named ...Locked expect it held. No file or
// network work and no callback runs while it is held (only the config write).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "engine/characters.h"
#include "engine/config.h"
#include "engine/details.h"
#include "local/archive.h"
#include "local/placement.h"
#include "local/work.h"
#include "games/process.h"
#include "games/registry.h"
#include "engine/farmer.h"
#include "engine/history.h"
#include "engine/tasks.h"
#include "engine/transfer.h"
#include "group/api.h"
#include "group/cloud.h"
#include "group/live.h"

namespace tamsell::engine {

class GroupConn;
struct View;
struct SaveView;
struct GameExtras;

// The state view's plan: one row per group connection (or none) and save ID,
// the groups each save is in, and each game's saves folder.
struct ViewPlan {
  struct Row {
    std::shared_ptr<GroupConn> conn;
    std::string id;
  };
  std::vector<Row> rows;
  std::map<std::string, std::vector<std::string>> groupsOf;  // save ID to the groups that have it
  std::vector<std::pair<std::string, std::filesystem::path>> dirs;  // game ID, saves folder
};

// What the disk says of each game for the state view.
struct ViewDisk {
  std::map<std::string, bool> found;             // game ID: its saves folder is there
  std::map<std::string, std::string> problems;   // game ID: what is wrong with the folder
  std::map<std::string, games::GameVersion> versions;
  std::vector<games::SteamCloudWorld> steamCloud;
};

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

// Summary and hash of a local world, valid while its ModTime, Size and
// copies hold.
struct LocalCache {
  Time ModTime{};
  int64_t Size = 0;
  std::vector<std::string> Copies;
  std::string Hash;
  std::optional<games::SaveInfo> Info;
  std::string Err;
};

// How far an upload or download of a world has come: bytes done of total
// (total 0 while not known).
struct Progress {
  int64_t done = 0;
  int64_t total = 0;
  bool operator==(const Progress&) const = default;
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
  // The time limit of a JSON exchange with a group's server.
  std::chrono::seconds serverTimeLimit{300};
  // The engine serves one command (tamsellctl): every call to a group's
  // server is part of it, so once that server has timed out the rest of the
  // command fails at once instead of waiting again.
  bool oneCommand = false;
};

class Engine {
 public:
  explicit Engine(Config cfg, EngineOptions opts = {});  // newEngine
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Clears, finishes or undoes what killed programs left in the data folder
  // (work folders, unfinished backups and placements). The run loop and every
  // command-line session call it first, under the data folder's lock.
  void prepare();
  // The bookkeeping of a world placed on disk: its base version and hash.
  void recordPlacementLocked(const local::Placement& p);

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
  // Also forgets the world's transfer progress.
  void clearBusy(const std::string& id);
  // What an upload or download of a world gives its API client to report its
  // progress with: recorded in `transfers`, announced at most 4 times a second.
  std::function<void(int64_t done, int64_t total)> progressFor(const std::string& id);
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
  // The automatic upload of a save through its owner group (Upload by
  // default; replaceable in tests).
  std::function<Status(const std::string& id, bool automatic, bool force)> uploadFn;

  // ---- group connections and group information (groups.cpp) ----
  // Fails with "that group isn't on this computer any more".
  Result<std::shared_ptr<GroupConn>> conn(const std::string& groupID);
  std::vector<std::shared_ptr<GroupConn>> conns();
  // "other-group" when another group on this computer owns the save.
  Status otherGroupLocked(const GroupConn& c, const std::string& id) const;
  // The save's bookkeeping in the group, made when absent (after the owner check).
  Result<SaveState*> stateLocked(GroupConn& c, const std::string& id);
  // Adds or refreshes a membership; returns the group's ID and the error of saving.
  // A server reporting the ID of a group joined at another address changes
  // nothing ("group-moved", the group's ID as the error's subject) unless the
  // user asked to move that group there (move).
  std::pair<std::string, Status> AddGroup(const std::string& serverUrl, const std::string& token, bool setUpHere,
                                          const std::optional<Json>& info, bool move = false);
  // The refusal of an invite that points a joined group at another server.
  Error movedErrorLocked(const Group& g, const std::string& serverUrl);
  Group* joinedLocked(const std::string& serverUrl, const std::string& serverId);
  struct Joined {
    std::string id;
    std::string name;
    bool sameToken = false;
    bool sameAddress = false;
    Error moved;  // the refusal when the address differs
  };
  Joined joined(const std::string& serverUrl, const std::string& serverId, const std::string& token);
  Status SetActiveGroup(const std::string& groupID);
  Status SetGroupMuted(const std::string& groupID, bool muted);
  Status ReorderGroups(const std::vector<std::string>& ids);
  Status LeaveGroup(const std::string& groupID);
  void setInfoLocked(GroupConn& c, const std::optional<Json>& info);
  void loadInfo(GroupConn& c);
  void groupUpdated(GroupConn& c, const Json& data);
  struct GroupPatch {
    std::optional<std::string> name, color, emoji;
  };
  Status UpdateGroup(const std::string& groupID, const GroupPatch& p);
  Status SetGroupSetting(const std::string& groupID, const std::string& key, const Json& value);
  Status patchInfo(GroupConn& c, const group::API& api, const Json& body);
  Status SetGroupLocal(const std::string& groupID, const std::string& key, const Json& value);
  struct Look {
    std::string name, color, emoji;
    bool named = false;
  };
  Look lookLocked(const GroupConn& c) const;
  void nameNewGroup(const std::string& groupID, const std::string& name, const std::string& color);
  // The name this user's posts and changes are sent under.
  std::string posterLocked() const;

  // ---- farmers, claims and forgetting (farmer.cpp, claims.cpp) ----
  Status CheckPlay(const std::string& groupID, const std::string& id);
  Status SetCharacter(const std::string& groupID, const std::string& id, const std::string& farmerId);
  Status SetNoFarmer(const std::string& groupID, const std::string& id);
  Status PlayAsHost(const std::string& groupID, const std::string& id, bool on);
  Status SetAutoUpload(const std::string& groupID, const std::string& id, bool on);
  Status RemoveFromGroup(const std::string& groupID, const std::string& id);
  Status chooseFarmer(const std::string& groupID, const std::string& id,
                      const std::function<void(SaveState&)>& change);
  // Forgets a save in one group; the world on disk is never touched.
  void forgetFarm(GroupConn& c, const std::string& id);

  // ---- upload and download (upload.cpp, download.cpp) ----
  // onBase: send the copy as the next version after this one instead of the
  // copy's own base (a restore made the group's version on purpose).
  // restoredFrom: the kept version this upload puts back for everyone (told
  // to servers that mark such versions).
  Status Upload(const std::string& groupID, const std::string& id, bool force, bool automatic,
                std::optional<int64_t> onBase = std::nullopt, int64_t restoredFrom = 0);
  // What an upload records once the server holds its version.
  struct Recorded {
    std::shared_ptr<GroupConn> conn;
    group::API api;
    std::string id, user;
    const games::Game* game = nullptr;
    std::string localName, hash;
    games::SaveInfo info;
    games::Files snap;
    std::shared_ptr<local::WorkDir> work;  // holds the snapshot's copies
    bool automatic = false;
    bool firstShare = false;
    Time modTime{};    // the world's files when the snapshot was taken
    int64_t size = 0;
  };
  // The upload's phases (upload.cpp): where it starts, the world frozen, what
  // the group knows, the server's features, the checks of a first share, the
  // version sent.
  struct UploadStart {
    std::string user;
    int64_t base = 0;
    std::string baseHash, myFarmerId;
    bool playAsHost = false;
    std::optional<games::LocalWorld> world;
    const games::Game* game = nullptr;
    fs::path savesDir;
    std::optional<group::API> api;
  };
  struct FrozenWorld {
    std::string name;  // the world's name, or its local name
    games::Files snap;
    std::string hash;
    std::shared_ptr<local::WorkDir> work;
    int64_t total = 0;
  };
  struct GroupKnows {
    std::optional<group::CloudSave> entry, duplicate;
    std::vector<std::string> features;
    bool loaded = false;
  };
  Result<UploadStart> uploadStartLocked(GroupConn& c, const std::string& id, std::optional<int64_t> onBase);
  Result<FrozenWorld> freezeWorld(const UploadStart& s);
  Status unchangedCopy(GroupConn& c, const std::string& id, int64_t base, const std::string& name, bool automatic);
  GroupKnows groupKnowsLocked(const GroupConn& c, const std::string& id, const std::string& gameID,
                              const std::string& farmName);
  Status serverTakes(GroupConn& c, const group::API& api, const games::GameMeta& meta, bool needsFeatures,
                     std::vector<std::string>& features);
  Status shareChecks(const UploadStart& s, const GroupKnows& k, const games::SaveInfo& info, bool firstShare, bool force,
                     bool automatic);
  Status sendVersion(Recorded& rec, const UploadStart& s, const FrozenWorld& f, const GroupKnows& k, bool force,
                     int64_t restoredFrom);
  // The bookkeeping of a version the server holds: sent now, or found there
  // (adopted) after an earlier upload's answer was lost.
  // Before an upload: a copy that is a version the group keeps becomes this
  // computer's base (and isn't sent); one older than the newest it was based
  // on is a conflict. Whether the upload is done with (the copy was taken as
  // a kept version); false when neither holds.
  Result<bool> olderCopy(GroupConn& c, const group::API& api, const games::Game& game, const std::string& id,
                         const std::string& world,
                   const std::string& hash, const games::SaveInfo& info, int64_t base, const group::CloudSave& entry,
                   bool automatic);
  Status recordUpload(const Recorded& r, const group::CloudSave& sent, bool adopted);
  Status Download(const std::string& groupID, const std::string& id, bool force);
  // Places a version or a backup of a world on this computer with every check
  // of a download (Download is the newest version).
  Status placeWorld(const std::string& groupID, const std::string& id, bool force, const PlaceSource& src);
  // The placement's phases (download.cpp): what it works with, the refusals
  // before anything is fetched, the world fetched and checked, the
  // replacement, the bookkeeping and what follows it.
  struct PlacePlan {
    SaveState state;
    std::string user;
    std::optional<group::CloudSave> entry;
    std::string gameID;
    std::optional<games::LocalWorld> world;
    const games::Game* game = nullptr;
    bool enabled = false;
    fs::path savesDir;
    std::set<std::string> taken;  // local names other worlds of the game use
    std::optional<group::API> api;
    std::string farm;
    // Set by the refusals and the fetch:
    bool fromBackup = false;
    const group::VersionInfo* latest = nullptr;  // the version placed, when it is the server's
    std::string uploader;
    std::string hostFarmer;  // the farmer that becomes the host, when this member has one
    int64_t version = 0;
  };
  Result<PlacePlan> placePlanLocked(GroupConn& c, const std::string& id);
  Status placeFarmerCheck(PlacePlan& p, const std::vector<games::Farmer>& farmers);
  Status placeRefusals(PlacePlan& p, const std::string& id, bool force, const PlaceSource& src);
  Result<local::Unzipped> fetchWorld(PlacePlan& p, const std::string& id, const PlaceSource& src, const fs::path& work);
  Status checkFetched(PlacePlan& p, const games::Files& files);
  Status replaceWorld(const PlacePlan& p, local::Placement& placed, const std::vector<games::WorldFile>& targets,
                      const games::Files& files, const std::function<Result<std::string>()>& hashed);
  void recordPlaced(GroupConn& c, const local::Placement& placed);
  void afterPlacement(GroupConn& c, const PlacePlan& p, const PlaceSource& src, const local::Placement& placed);
  // ---- history and restore (history.cpp) ----
  // The world's kept versions on the group's server and this computer's
  // backups of it, newest first. Backups are listed even when the server
  // can't be asked (the reason is in `error`).
  Result<WorldHistory> History(const std::string& groupID, const std::string& id);
  // A kept version, or a backup (its file name in the world's backup folder),
  // back on this computer; forEveryone then sends it as the group's newest
  // version (the one it replaces stays in the history).
  Status RestoreVersion(const std::string& groupID, const std::string& id, int64_t version, bool forEveryone);
  Status RestoreBackup(const std::string& groupID, const std::string& id, const std::string& backup, bool forEveryone);
  // Runs a short task in the background (world details); the engine joins
  // every such task before it is destroyed.
  void background(std::function<void()> task) { tasks_.start(std::move(task)); }
  void waitBackground() { tasks_.wait(); }

  // ---- group connections (groupconn.cpp) ----
  void syncConnsLocked();
  // Connections in configuration order (shared: they may outlive the lock).
  std::vector<std::shared_ptr<GroupConn>> connsLocked() const;
  std::shared_ptr<GroupConn> connLocked(const std::string& groupID) const;
  // Replaceable for tests: the listing of a group (default: its server's list)
  // and the live session task of a connection (default: none until set).
  std::function<Result<std::vector<group::CloudSave>>(const Group& g)> listSaves;
  std::function<void(std::shared_ptr<GroupConn>)> liveFn;
  // The live session of a connection (liveFn's default) and its timings.
  void runLive(std::shared_ptr<GroupConn> c);
  group::LiveTimings liveTimings;
  void refreshGroup(GroupConn& c);
  // Refreshes every configured group at once; returns when all are done.
  void refreshCloud();
  void pollCloud(std::shared_ptr<GroupConn> c, std::stop_token st);


  // ---- world details (details.cpp) ----
  // The details the world page shows: the local copy's or the group server's,
  // whichever is further along; absent when there are neither.
  std::optional<WorldView> World(const std::string& groupID, const std::string& id);
  // The details alone.
  std::optional<WorldView> detailsView(const std::string& groupID, const std::string& id);
  // The local world's details (cached while its files are unchanged).
  std::optional<games::WorldDetails> localWorld(const std::string& id);
  // The Terraria mode ("classic", "journey", ...) in the local world's details; empty for other games.
  std::string worldMode(const std::string& id);
  // The server's details of a world it lists; absent when it has none or can't be asked.
  std::optional<WorldView> cloudWorld(const group::API& api, const std::string& id, bool listed);

  // ---- world maps (maps.cpp) ----
  // The map the world page shows: the group's newer version's, when the
  // server lists a version newer than the local copy and has its map, else
  // the local copy's; absent for a game without maps. What is missing or
  // older than the world is drawn or fetched in the background, and a
  // "world" event follows (cb.onWorld).
  std::optional<MapView> worldMap(const std::string& groupID, const std::string& id);
  // The picture worldMap points at, for the bridge ("-": the local copy's
  // map, outside any group); nothing for a group or world it doesn't know.
  std::optional<std::string> MapPicture(const std::string& groupID, const std::string& id);
  // Draws the local copy's map when it is missing or older than the world's
  // files (`files`, when given, are the world as it was at modTime and size);
  // announces a new map to the group's page. The picture as drawn, or nothing.
  std::optional<std::string> drawLocalMap(const std::string& groupID, const std::string& id,
                                          const games::Files* files = nullptr, Time modTime = {}, int64_t size = 0);
  void drawMapLater(const std::string& groupID, const std::string& id);
  // Fetches the group's map of the world when it changed; announces it.
  void fetchMapLater(std::shared_ptr<GroupConn> c, const std::string& id);
  // Whether the group's server keeps maps (asked when no one has told yet).
  bool mapsOn(GroupConn& c, const group::API& api);
  // Removes the world's map from the group (and its local copy's map).
  void forgetMaps(const std::string& id, bool localToo);

  // ---- characters (characters.cpp) ----
  // The character files this computer could link to the world, newest first,
  // one suggested; empty for a game without characters.
  std::vector<games::LocalCharacter> LocalCharacters(const std::string& groupID, const std::string& id);
  // Links a character file to the world in the group; an empty name unlinks.
  Status LinkCharacter(const std::string& groupID, const std::string& id, const std::string& file);
  std::optional<CharSource> characterSourceLocked(const std::string& id) const;
  // The world's files, when it is on disk without copies and no other group owns it.
  std::optional<games::Files> worldFilesFor(const GroupConn* c, const std::string& id);
  // Every pass: a send of each linked character, in the background; game ID
  // to "stopped less than 120 s ago" (which skips the spacing between sends).
  void syncCharacters(const std::map<std::string, bool>& recentlyClosed);
  // One attempt at sending a linked character's summary.
  void putCharacter(std::shared_ptr<GroupConn> c, const std::string& id, bool force);
  // The world's character cards from the server.
  void refreshPlayers(std::shared_ptr<GroupConn> c, const std::string& id);
  // After a listing: the cards of every listed world not fetched yet.
  void loadPlayers(std::shared_ptr<GroupConn> c);
  Result<games::LocalCharacter> cachedCharacter(const CharSource& src, const fs::path& path, const GroupConn* c,
                                                const std::string& id);
  // This member's link and every member's card of a world (mode: the world's
  // Terraria mode, or empty).
  std::pair<std::optional<CharacterLink>, std::vector<PlayerCard>> characterView(const GroupConn* c,
                                                                                const std::string& id,
                                                                                const std::string& mode);

  // ---- the state view (view.cpp) ----
  // The snapshot the user interface shows; takes the lock itself. Adopts a
  // local world identical to its group's latest version at that version.
  tamsell::engine::View View();
  // One row (group connection or none, save ID, the other groups that list or
  // track the save); nullopt when the row is not shown.
  std::optional<SaveView> saveView(const std::shared_ptr<GroupConn>& c, const std::string& id,
                                   const std::vector<std::string>& alsoIn);
  // The view's phases: the rows to show and the games' folders (under the
  // lock), the rows themselves, what the disk says of each game, then the
  // games and groups added to the view (under the lock).
  ViewPlan viewPlanLocked();
  std::vector<SaveView> viewRows(const ViewPlan& plan);
  ViewDisk viewDisk(const ViewPlan& plan);
  void addGameViewsLocked(tamsell::engine::View& v, ViewDisk& disk);
  void addGroupViewsLocked(tamsell::engine::View& v, const std::vector<SaveView>& rows);
  // A row's parts: the world's shown path, a world adopted at the group's
  // identical latest version, and this member's farmer.
  std::string shownPath(const std::string& id);
  void adoptIfLatestLocked(GroupConn& c, const std::string& id, const group::CloudSave& entry, const std::string& hash,
                           SaveState*& st);
  FarmerState farmerOfLocked(SaveView& row, const std::optional<games::SaveInfo>& info,
                             const group::VersionInfo* latest, const SaveState* st, const Claims& claims);
  // Version check, character link, copies and Steam Cloud copy of one world.
  GameExtras gameExtras(const GroupConn* c, const std::string& id);
  // The worlds the enabled games' adapters find in Steam Cloud folders.
  std::vector<games::SteamCloudWorld> steamCloud();
  // Game ID to the installed game's version, for the enabled versioned games.
  std::map<std::string, games::GameVersion> localVersions();

  const games::Registry& registry() const { return *reg_; }
  const EngineOptions& options() const { return opts_; }

  // ---- for the application and tamsellctl: each takes the lock itself ----
  // What f makes of the configuration as it is now.
  template <typename F>
  auto readConfig(F&& f) const {
    std::lock_guard lock(mu);
    return f(static_cast<const Config&>(cfg));
  }
  // Changes the configuration and saves it when f says it changed something;
  // f may refuse (an error), and then nothing is saved.
  Status changeConfig(const std::function<Result<bool>(Config&)>& f);
  // A client of a group's server, whether the server is too old for the feed,
  // and the name this user posts as.
  struct GroupClient {
    group::API api;
    bool outdated = false;
    std::string poster;
  };
  Result<GroupClient> groupClient(const std::string& groupID);
  // The server's features, asked with hello (always, or only while none are
  // known yet); a failed hello is the error.
  Status askFeatures(const std::string& groupID, bool always);
  // The group a world belongs to (the one it is bound to, else one that lists
  // it), else the active group.
  std::string groupOfWorld(const std::string& id);
  // Whether a world's character summary went to the group's server.
  bool characterSent(const std::string& groupID, const std::string& id) const;
  // The application's callbacks (set before the engine runs).
  Callbacks& callbacks() { return cb; }
  Time now() const { return now_(); }

  // ---- state (all under mu) ----
  mutable std::mutex mu;
  // Held by a scan of the saves folders from its listing to its commit, so a
  // listing taken earlier never lands after a newer one (not under mu: the
  // listing is file work).
  std::mutex scanMu;
  Config cfg;
  std::map<std::string, std::shared_ptr<GroupConn>> groups;
  bool running = false;
  std::map<std::string, games::LocalWorld> local;
  std::map<std::string, LocalCache> cache;
  std::map<std::string, Time> pending;
  std::map<std::string, bool> conflict;
  std::map<std::string, std::string> busy;
  std::map<std::string, Progress> transfers;
  std::map<std::string, int> retries;
  std::deque<Activity> activity;
  std::map<std::string, bool> playing;
  std::map<std::string, Time> uploaded;
  std::map<std::string, Time> closedAt;
  std::map<std::string, PlaySession> sessions;
  std::map<std::string, WorldCache> worlds;  // local details by save ID
  std::map<std::string, CharSent> charSent;  // by group ID + "/" + save ID
  std::map<std::string, CharCache> chars;    // by character file path
  Callbacks cb;

  static constexpr size_t kMaxActivity = 100;

 private:
  void startSessions(const std::string& gameID);
  void endSessions();
  void wakeAllCloud();

  struct MapChoice;
  // Which stored map the world page shows; with `start`, what is missing or
  // old is drawn or fetched in the background.
  std::optional<MapChoice> chooseMap(const std::string& groupID, const std::string& id, bool start);
  // One map job at a time per key: false when one is running (it then runs
  // once more when done); mapJobAgain ends the job's turn or asks for another.
  bool claimMapJob(const std::string& key);
  bool mapJobAgain(const std::string& key);
  bool drawLocalMapOnce(const std::string& groupID, const std::string& id, const games::Files* files, Time modTime,
                        int64_t size, std::optional<std::string>* drawn);
  bool fetchMap(GroupConn& c, const std::string& id);
  std::map<std::string, bool> mapJobs_;                                // under mu
  std::map<std::string, std::pair<Time, int64_t>> mapFailed_;          // under mu: files a map couldn't be drawn of

  // Connections of groups that were left: their tasks end on their own, and
  // the engine waits for them before it goes.
  std::vector<std::shared_ptr<GroupConn>> retired_;


  const games::Registry* reg_;
  games::RunningGamesFn listRunning_;
  std::function<Time()> now_;
  std::chrono::milliseconds tick_;
  EngineOptions opts_;
  Tasks tasks_;
};

}  // namespace tamsell::engine
