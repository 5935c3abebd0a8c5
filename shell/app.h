// The application: one engine, the desktop (windows, tray, dialogs,
// notifications), the state pump that sends the state view to the front end,
// and every operation the front end calls (bound by name in service.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "engine/engine.h"
#include "engine/view.h"
#include "shell/desktop.h"
#include "shell/loginitem.h"
#include "shell/notify.h"
#include "shell/themes.h"
#include "shell/tray.h"

namespace tamsell::shell {

// The build's version text ("dev" for a development build).
std::string versionText();

struct SavesDirInfo {
  std::string dir;
  bool found = false;
  std::vector<std::string> farms;
  std::string problem;  // "", "missing", "file" or "unwritable"
};
Json toJson(const SavesDirInfo& s);

// One folder where the game keeps saves on this computer (the native game's,
// Flatpak Steam's, a Proton prefix's), for the user to pick from when more
// than one holds worlds.
struct SavesDirCandidate {
  std::string dir;
  std::string source;  // "Linux version", "Steam (Flatpak)", "Steam (Proton)", "Steam library on /run/media/..."
  std::string kind;    // "native", "flatpak" or "proton"
  int worlds = 0;
  bool current = false;  // the folder `dir` of the game is this one
};
Json toJson(const SavesDirCandidate& c);

struct GameDetect {
  std::string id, name, noun;
  bool enabled = false;
  bool found = false;
  std::string dir;
  std::vector<std::string> worlds;
  std::vector<SavesDirCandidate> candidates;  // the folders that exist, most preferred first
};
Json toJson(const GameDetect& g);

class App {
 public:
  // NewApp: the engine on the configuration, the engine's callbacks installed.
  explicit App(engine::Config cfg, engine::EngineOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set before ServiceStartup: where windows, the tray and dialogs live, and
  // how events reach the front end.
  void setDesktop(Desktop* d);
  void setEmitter(std::function<void(const std::string& event, const Json& payload)> emit);

  // Starts the run loop and the state pump; rewrites the login item when it is on.
  void ServiceStartup();
  // The application has started: repaint, first view, first-run window.
  void started();
  // Stops the pump and the run loop (at exit).
  void shutdown();

  engine::Engine& engine() { return *engine_; }
  Notifier* notifier() { return notices_.get(); }
  // View builds the state pump made (tests check that bursts coalesce).
  int viewBuilds() const { return viewBuilds_.load(); }

  // ---- state, windows and application ----
  engine::View view();
  Status Refresh();
  void OpenMainWindow(const std::string& section);
  void HidePanel();
  void Quit();
  // Says how this copy is updated: in a dialog on a desktop, else as the error.
  Status CheckForUpdates();
  // What the front end needs to know of where it runs: whether there are
  // windows, whether a tray icon shows, and whether the login item starts on.
  Json GetDesktop();
  // A new user starts with the login item only where it helps: an installed
  // copy on a desktop.
  bool loginItemByDefault();
  Status SetLaunchAtLogin(bool on);
  Status SetNotifications(bool on);
  void OpenLink(const std::string& url);
  Status OpenBackups();
  ThemeView GetTheme();
  Status SetAppearance(const std::string& mode);
  Status SetPalette(const std::string& key);
  Status SetGamePalettes(bool on);
  void paintWindows();
  // The page's own window background: window "main" or "panel", colour "#RRGGBB".
  Status SetWindowBackground(const std::string& window, const std::string& colour);

  // ---- onboarding and profile ----
  std::string SuggestedName();
  Status SetName(const std::string& name);
  Status FinishOnboarding();
  std::vector<GameDetect> DetectGames();
  std::vector<std::string> SeenHints();
  Status DismissHint(const std::string& id);
  Status SetPostAs(const std::string& name);

  // ---- games and save folders ----
  SavesDirInfo inspectDir(const std::string& gameID, const fs::path& dir);
  Result<SavesDirInfo> useSavesDir(const std::string& gameID, const fs::path& dir);
  SavesDirInfo SavesDirInfoOf();
  Result<SavesDirInfo> ChooseGameSavesDir(const std::string& gameID);
  // The same with a typed path (no folder chooser needed): refused when it
  // is a file or can't be written into; a folder not made yet is kept (a
  // download makes it).
  Result<SavesDirInfo> SetGameSavesDir(const std::string& gameID, const std::string& path);
  Status SetGameEnabled(const std::string& gameID, bool on);
  Status SetGameLaunchViaSteam(const std::string& gameID, bool on);
  Status OpenGame(const std::string& gameID);
  Status LaunchFarm(const std::string& groupID, const std::string& saveID);

  // ---- groups ----
  Result<std::string> JoinGroup(const std::string& invite);
  // Moves a joined group to the server of an invite, once that server has
  // answered the invite's token as this group.
  Status MoveGroup(const std::string& groupID, const std::string& invite);
  struct SetupResult {
    std::string groupId;
    std::string invite;
  };
  Result<SetupResult> SetupGroup(const std::string& apiToken, const std::string& name, const std::string& color,
                                 const std::string& mode);
  Status UpgradeServer(const std::string& groupID, const std::string& apiToken);
  Result<std::string> GetInvite(const std::string& groupID);

  // ---- feed ----
  struct FeedAPI {
    group::API api;
    std::string author;
  };
  Result<FeedAPI> feedAPI(const std::string& groupID);
  Result<group::Feed> GetFeed(const std::string& groupID, const std::string& saveID, const std::string& cursor);
  Result<group::Post> CreatePost(const std::string& groupID, const std::string& saveID, const std::string& kind,
                                 const std::string& body);
  Result<group::Post> UpdatePost(const std::string& groupID, const std::string& postID, const group::PostPatch& patch);
  Status DeletePost(const std::string& groupID, const std::string& postID);
  Status MarkFeedSeen(const std::string& groupID, const std::string& saveID);

  // The engine's onFeed.
  void feedEvent(const std::string& groupID, const std::string& type, const std::string& saveID,
                 const std::optional<Json>& post, bool live);

  // Replaceable for tests: the directory the invites are looked up in, and
  // how URLs and folders are opened (xdg-open).
  std::string directoryBase;
  std::function<Status(const std::string& url)> openURL;
  std::function<Status(const fs::path& dir)> openFolder;
  std::function<std::map<std::string, bool>(const std::vector<const games::Game*>&)> runningGames;
  // Whether this executable runs from its build folder (not installed).
  std::function<bool()> builtInPlace;

 private:
  void pump(std::stop_token st);
  void emit(const std::string& event, const Json& payload);
  // Saves the configuration and announces the change (after the lock is released).
  Status savedAndChanged(Status saved);
  std::string tokenOf(const std::string& groupID);
  struct InviteServer {
    std::string url, token;
    std::optional<Json> info;  // the group record, from servers that keep one
  };
  Result<InviteServer> inviteServer(const std::string& invite);

  std::unique_ptr<engine::Engine> engine_;
  Desktop* desktop_ = nullptr;
  std::unique_ptr<Notifier> notices_;
  std::unique_ptr<Tray> tray_;
  std::function<void(const std::string&, const Json&)> emit_;
  std::mutex emitMu_;
  OneSlot notify_;
  std::jthread loop_;
  std::jthread pump_;
  std::atomic<int> viewBuilds_{0};
  std::map<std::string, std::string> liveWords_;  // by group, as the pump last saw them
};

// Presents an error as the front end reads it: "code: message" for coded
// refusals, "conflict: "/"unsynced: " for the two shared errors, the plain
// message otherwise.
std::string coded(const Error& e);

}  // namespace tamsell::shell
