// What the application needs from the desktop it runs on: two windows, a tray
// item, dialogs, a folder chooser, the system's dark mode and notifications.
// The Linux desktop implements it with GTK, WebKitGTK, an AppIndicator and
// libnotify (shell/platform/linux); without a display a headless stand-in
// does nothing, and the front end is reached in a browser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "shell/notify.h"
#include "shell/themes.h"
#include "shell/tray.h"

namespace tamsell::shell {

namespace fs = std::filesystem;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows the main window (un-minimised, focused). A window whose page isn't
  // loaded yet loads it at the section, as the "navigate" event would move it.
  virtual void showMain(const std::string& section) = 0;
  virtual void hidePanel() = 0;
  virtual bool panelVisible() = 0;
  // Ends the application's main loop (the process then exits).
  virtual void quit() = 0;
  // A question with two buttons; true when the second (not the default) is chosen.
  virtual bool ask(const std::string& title, const std::string& message, const std::string& keep,
                   const std::string& go) = 0;
  // A folder chosen by the user; nothing when cancelled.
  virtual Result<std::optional<fs::path>> chooseFolder(const std::string& title, const fs::path& start) = 0;
  // Window backgrounds and the forced appearance.
  virtual void paint(const WindowLook& look) = 0;
  // One window's background ("main" or "panel"), as its page paints it: the
  // window's edges match the page.
  virtual void setBackground(const std::string& window, const std::string& colour) = 0;
  virtual bool systemDark() = 0;
  virtual void bringToFront() = 0;
  // A message with an OK button, shown without waiting for it; false when
  // there is nowhere to show it.
  virtual bool inform(const std::string& title, const std::string& message) = 0;
  // Whether the application has windows at all, and whether a tray host shows
  // its tray icon (without one, the main window is the only way in).
  virtual bool hasWindows() = 0;
  virtual bool trayShown() = 0;
  // The tray item and the notification server; null when there is none.
  virtual TraySurface* tray() = 0;
  virtual NotificationService* notifications() = 0;
};

// No display: nothing shows, no question can be asked (the cautious answer is
// taken), no folder can be chosen.
class HeadlessDesktop : public Desktop {
 public:
  explicit HeadlessDesktop(std::function<void()> quit) : quit_(std::move(quit)) {}
  void showMain(const std::string&) override {}
  void hidePanel() override {}
  bool panelVisible() override { return false; }
  void quit() override { quit_(); }
  bool ask(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
  Result<std::optional<fs::path>> chooseFolder(const std::string&, const fs::path&) override {
    return fail("there's no folder chooser without a desktop; set the folder in the settings file or start Tamsell "
                "on your desktop");
  }
  void paint(const WindowLook&) override {}
  void setBackground(const std::string&, const std::string&) override {}
  bool systemDark() override { return false; }
  void bringToFront() override {}
  bool inform(const std::string&, const std::string&) override { return false; }
  bool hasWindows() override { return false; }
  bool trayShown() override { return false; }
  TraySurface* tray() override { return nullptr; }
  NotificationService* notifications() override { return nullptr; }

 private:
  std::function<void()> quit_;
};

}  // namespace tamsell::shell
