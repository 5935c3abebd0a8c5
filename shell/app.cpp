/*
 * Joins the engine to the desktop and the front end. Engine callbacks become named JSON events or
 * a wake-up for the pump thread, which builds one state view per wake-up and gives it to the front
 * end, the tray and the notifier. Calls from the front end change the configuration, then wake the
 * pump or send the theme again. The desktop and emitter are set before ServiceStartup, which
 * starts the engine and pump threads; shutdown joins the pump first, then the engine loop. Most
 * desktop steps are skipped when there is no desktop.
 */
#include "shell/app.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/version.h"
#include "engine/groupconn.h"
#include "games/process.h"
#include "games/registry.h"
#include "group/invite.h"
#include "shell/loginitem.h"

namespace tamsell::shell {

std::string versionText() { return std::string(buildVersion()); }

std::string coded(const Error& e) { return e.display(); }

App::App(engine::Config cfg, engine::EngineOptions opts)
    : engine_(std::make_unique<engine::Engine>(std::move(cfg), std::move(opts))) {
  // The games:: prefix matters in these defaults: inside the class a bare openURL or openFolder
  // names the member being assigned, not the free function.
  openURL = [](const std::string& url) { return games::openURL(url); };
  openFolder = [](const fs::path& dir) { return games::openFolder(dir); };
  runningGames = [](const std::vector<const games::Game*>& gs) { return games::listRunningGames(gs); };
  builtInPlace = [] {
    auto exe = executablePath();
    // When the executable's path can't be found the answer is false, so the copy counts as
    // installed.
    return exe && inBuildFolder(*exe);
  };
  directoryBase = group::directoryBase();

  // The callbacks capture this, so the engine's threads have to stop before the App's members go;
  // the destructor does that through shutdown.
  auto& cb = engine_->callbacks();
  // Only signals. The view is built later on the pump thread, so the engine's caller doesn't wait
  // for it.
  cb.onChange = [this] { notify_.notify(); };
  cb.onFeed = [this](const std::string& g, const std::string& type, const std::string& save,
                     const std::optional<Json>& post, bool live) { feedEvent(g, type, save, post, live); };
  cb.onWorld = [this](const std::string& g, const std::string& save) {
    emit("world", Json{{"groupId", g}, {"farmId", save}});
  };
  cb.onFarmRemoved = [this](const std::string& g, const std::string& save, const std::string& farm,
                            const std::string& by) {
    emit("farm:removed", Json{{"groupId", g}, {"farmId", save}, {"farmName", farm}, {"by", by}});
  };
  cb.onGroupUpdated = [this](const std::string& g) { emit("group:updated", Json{{"groupId", g}}); };
  cb.onDiscord = [this](const std::string& g, const Json& raw) {
    emit("discord", Json{{"groupId", g}, {"action", getOr<std::string>(raw, "action", "")},
                         {"by", getOr<std::string>(raw, "by", "")}});
  };
  cb.onActivity = [this](const std::string& g, const std::string& save, const Json& activity) {
    emit("feed", Json{{"groupId", g}, {"type", "activity"}, {"farmId", save}, {"activity", activity}});
  };
  cb.onSessionEnded = [this](const std::string& g, const std::string& save, const games::SaveDate& from,
                             const games::SaveDate& to) {
    // The labels travel as separate keys because a SaveDate's JSON leaves its Label out.
    emit("session:ended", Json{{"groupId", g},
                               {"farmId", save},
                               {"from", games::toJson(from)},
                               {"to", games::toJson(to)},
                               {"fromLabel", from.Label},
                               {"toLabel", to.Label}});
    engine::View v = view();
    for (const auto& gv : v.groups) {
      if (gv.id != g || !v.notifications || !gv.feedAvailable || gv.muted) continue;
      // The save's ID stands in for the farm name when the view no longer lists that save.
      std::string farm = save;
      for (const auto& s : v.saves) {
        if (s.groupId == g && s.id == save) farm = s.farmName;
      }
      if (notices_) notices_->sessionEnded(g, save, farm, v);
    }
  };
}

App::~App() { shutdown(); }

void App::setDesktop(Desktop* d) {
  desktop_ = d;
  // Both objects are made even for a null desktop, with a null backend, so after ServiceStartup
  // notices_ and tray_ are set either way.
  notices_ = std::make_unique<Notifier>(d ? d->notifications() : nullptr,
                                        [this](const std::string& section) { OpenMainWindow(section); });
  tray_ = std::make_unique<Tray>(d ? d->tray() : nullptr, trayIcon("trayTemplate@2x.png"));
}

void App::setEmitter(std::function<void(const std::string&, const Json&)> e) {
  std::lock_guard lock(emitMu_);
  emit_ = std::move(e);
}

void App::emit(const std::string& event, const Json& payload) {
  // The emitter is copied under the lock and called after it is released, so an emitter that calls
  // back into emit or setEmitter can't deadlock. An event already under way may therefore still
  // reach the old emitter just after setEmitter returns.
  std::function<void(const std::string&, const Json&)> e;
  {
    std::lock_guard lock(emitMu_);
    e = emit_;
  }
  if (e) e(event, payload);
}

void App::ServiceStartup() {
  // Has to come before the pump thread starts, since the pump reads notices_ and tray_ without a
  // lock.
  if (!notices_) setDesktop(desktop_);
  loop_ = std::jthread([this](std::stop_token st) { engine_->run(st); });
  pump_ = std::jthread([this](std::stop_token st) { pump(st); });
  bool login = engine_->readConfig([](const engine::Config& c) { return c.launchAtLogin.value_or(false); });
  if (login) (void)setLoginItem(true);  // keeps the entry pointing at this executable
  if (tray_ && desktop_) tray_->setDarkPanel(desktop_->systemDark());  // before the first icon
  notify_.notify();                     // the first state
}

void App::started() {
  paintWindows();
  engine::View v = view();
  // Before onboarding the first-run flow shows; with no tray host to show the
  // tray icon, the window is the only way in.
  if (!v.onboarded || (desktop_ && desktop_->hasWindows() && !desktop_->trayShown())) OpenMainWindow("");
  if (v.onboarded && v.notifications && notices_) engine_->background([this] { notices_->requestPermission(); });
}

// May run twice, once at exit and again from the destructor: the joinable checks skip threads that
// have already been joined. The pump goes first because it still asks the engine for views.
void App::shutdown() {
  if (pump_.joinable()) {
    pump_.request_stop();
    pump_.join();
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  engine_->stopConns();
  engine_->waitBackground();
}

void App::pump(std::stop_token st) {
  for (;;) {
    // False means a stop request or just the 24 hours running out; the latter only waits again.
    // For changes at 0, 40 and 80 ms, the first wakes the pump and the other two share the slot:
    // the view built at about 120 ms holds all three, and one more follows about 120 ms later.
    if (!notify_.waitFor(st, std::chrono::hours(24))) {
      if (st.stop_requested()) return;
      continue;
    }
    // Changes arriving meanwhile leave one more wake-up at most: a burst
    // costs two view builds.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    if (st.stop_requested()) return;
    engine::View v = view();
    viewBuilds_++;
    // A group's live session coming and going, for the log.
    for (const auto& g : v.groups) {
      // A group seen for the first time starts as an empty string, so it is logged only if it is
      // already live.
      std::string& was = liveWords_[g.id];
      if (g.live != was) logf("group {}: live session {}", g.id, g.live.empty() ? "off" : g.live);
      was = g.live;
    }
    emit("state", engine::toJson(v));
    if (tray_) tray_->update(v);
    if (notices_) notices_->observe(v);
  }
}

engine::View App::view() {
  engine::View v = engine_->View();
  std::string version = versionText();
  // A development build shows an empty version to the front end rather than "dev".
  v.version = version == "dev" ? "" : version;
  v.updateAvailable = false;  // no updater in this build
  return v;
}

// Wakes the pump whether or not the save worked, and hands the save's own result back to the
// caller. The argument is evaluated first, so the configuration change is over by then.
Status App::savedAndChanged(Status saved) {
  engine_->callbacks().onChange();
  return saved;
}

Status App::Refresh() {
  engine_->scanLocal(false);
  engine_->refreshCloud();
  return ok();
}

// ---- windows and application ----------------------------------------------------------

void App::OpenMainWindow(const std::string& section) {
  if (desktop_) {
    desktop_->hidePanel();
    desktop_->showMain(section);
  }
  // Sent without a desktop too. The payload is a bare JSON string, not an object, and is empty
  // when no section was asked for.
  emit("navigate", Json(section));
}

void App::HidePanel() {
  if (desktop_) desktop_->hidePanel();
}

void App::Quit() {
  engine::View v = view();
  bool saving = false;
  // A save counts as unfinished while it has a busy text or is pending.
  for (const auto& s : v.saves) saving = saving || !s.busy.empty() || s.pending;
  if (!desktop_) return;
  if (!v.gameRunning && !saving) {
    desktop_->quit();
    return;
  }
  std::string message = "A farm is still saving. Quit anyway? It will finish next time you open Tamsell.";
  // Unfinished saving takes precedence: the running game is named only when nothing is being
  // saved.
  if (!saving) {
    for (const auto& g : v.games) {
      if (g.running) {
        message = g.name + " is still running. If you quit Tamsell now, your next saves won't upload until you open "
                           "it again.";
        break;
      }
    }
  }
  desktop_->hidePanel();
  desktop_->bringToFront();
  if (desktop_->ask("Quit Tamsell?", message, "Keep Open", "Quit")) desktop_->quit();
}

Status App::CheckForUpdates() {
  HidePanel();
  bool inPlace = builtInPlace();
  auto exe = executablePath();
  // The order of the tests guards the dereference: exe is read only when it holds a path, and the
  // package check is skipped for a copy in its build folder.
  std::string advice = updateAdvice(inPlace, !inPlace && exe && installedByPackage(*exe));
  if (desktop_ && desktop_->inform("Check for Updates", advice)) return ok();
  return fail(advice);
}

bool App::loginItemByDefault() { return desktop_ && desktop_->hasWindows() && !builtInPlace(); }

Json App::GetDesktop() {
  bool windows = desktop_ && desktop_->hasWindows();
  // windows is tested first because it also implies that desktop_ isn't null.
  return Json{{"windows", windows},
              {"tray", windows && desktop_->trayShown()},
              {"loginItemByDefault", loginItemByDefault()}};
}

void App::OpenLink(const std::string& url) {
  if (url.size() >= 8 && url.starts_with("https://")) (void)openURL(url);
}

Status App::OpenBackups() {
  fs::path dir = engine_->readConfig([](const engine::Config& c) { return c.dir; }) / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Owner-only access, set again at each opening, so it also covers a folder that already existed.
  fs::permissions(dir, fs::perms(0700), ec);
  if (auto st = openFolder(dir); !st) {
    // The front end shows the folder's path instead, to copy.
    Error e(fmt::format("Tamsell couldn't open your backups folder: {}.", st.error().message));
    e.subject = dir.string();
    return fail(e);
  }
  return ok();
}

// ---- themes ------------------------------------------------------------------------------

ThemeView App::GetTheme() {
  return engine_->readConfig([](const engine::Config& c) { return themeOf(c); });
}

void App::paintWindows() {
  if (!desktop_) return;
  bool systemDark = desktop_->systemDark();
  desktop_->paint(paintLook(GetTheme(), systemDark));
  // The panel follows the desktop's theme, whatever the windows are forced to.
  if (tray_) tray_->setDarkPanel(systemDark);
}

Status App::SetWindowBackground(const std::string& window, const std::string& colour) {
  if (window != "main" && window != "panel") return fail("the window must be \"main\" or \"panel\"");
  // Needs "#" and six hex digits: "#0D1B2C" passes, "#FFF" doesn't. The unsigned char parameter
  // matters, as isxdigit is undefined for negative values.
  bool hex = colour.size() == 7 && colour[0] == '#' &&
             std::all_of(colour.begin() + 1, colour.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!hex) return fail("a window's background must be a colour like #0D1B2C");
  if (desktop_) desktop_->setBackground(window, colour);
  return ok();
}

Status App::SetAppearance(const std::string& mode) {
  if (mode != "system" && mode != "light" && mode != "dark") return fail("bad-appearance");
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    // The system setting is stored as an empty string.
    c.appearance = mode == "system" ? "" : mode;
    return true;
  });
  // The repaint and the event happen even if saving failed; both read the theme back from the
  // configuration, so they show what it holds now rather than what was asked for.
  paintWindows();
  emit("theme", toJson(GetTheme()));
  return saved;
}

Status App::SetPalette(const std::string& key) {
  if (!knownPalette(key)) return fail("bad-palette");
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.palette = key;
    return true;
  });
  paintWindows();
  emit("theme", toJson(GetTheme()));
  return saved;
}

Status App::SetGamePalettes(bool on) {
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.gamePalettes = on;
    return true;
  });
  emit("theme", toJson(GetTheme()));
  return saved;
}

// ---- login item and notifications ----------------------------------------------------------

Status App::SetLaunchAtLogin(bool on) {
  // The login item changes before the configuration, so a refusal by the system leaves the stored
  // setting as it was.
  if (auto st = setLoginItem(on); !st) return fail(st.error().wrap("couldn't change the login item: {}"));
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.launchAtLogin = on;
    return true;
  });
  return savedAndChanged(saved);
}

Status App::SetNotifications(bool on) {
  Status saved = engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    c.notifications = on;
    return true;
  });
  // Asked in the background, so this call doesn't wait for the request.
  if (on && notices_) engine_->background([this] { notices_->requestPermission(); });
  return savedAndChanged(saved);
}

}  // namespace tamsell::shell
