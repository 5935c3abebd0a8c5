// The tray icon's state and text, worked out from the state view, and the
// badged icons drawn once per state onto the plain template icon.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/view.h"

namespace tamsell::shell {

enum TrayState : int { trayIdle = 0, trayBusy = 1, trayNew = 2, trayConflict = 3 };

// The state and the tooltip text of a view.
std::pair<TrayState, std::string> stateOf(const engine::View& v);

// The plain icon (black on transparent) for a light or a dark panel, with the
// state's badge (a blue ring for busy, a blue dot for new, a red dot for a
// conflict) cut into its top-right corner. On a dark panel the glyph is drawn
// light; the badges keep their colours on both. The plain bytes for the idle
// state on a light panel, or when they aren't a PNG.
std::string badgedIcon(TrayState state, std::string_view plainPng, bool darkPanel = false);
// The badge colours, "#RRGGBB".
std::string_view badgeColour(TrayState state);
// The name an icon is shown under, one per state and panel theme
// ("tamsell-tray-dark-2").
std::string trayIconName(TrayState state, bool darkPanel);

// The embedded tray icon file of that name; empty (and a log line) when missing.
std::string trayIcon(std::string_view name);

// What shows the icon and its text (the desktop's indicator, or nothing).
class TraySurface {
 public:
  virtual ~TraySurface() = default;
  // The icon's name (trayIconName) and its PNG bytes.
  virtual void setIcon(const std::string& name, const std::string& png) = 0;
  virtual void setText(const std::string& text) = 0;
};

// Sets the text and the icon only when they change; icons are drawn once per
// state and panel theme, and kept.
class Tray {
 public:
  explicit Tray(TraySurface* surface, std::string plainPng) : surface_(surface), plain_(std::move(plainPng)) {}
  void update(const engine::View& v);
  // The panel turned dark or light: the icon follows (once there is one).
  void setDarkPanel(bool dark);
  // The last text set (for tests and the log).
  std::string text();

 private:
  TraySurface* surface_;
  std::string plain_;
  std::mutex mu_;
  std::optional<std::string> lastText_;
  void showIconLocked();

  std::optional<TrayState> lastState_;
  bool dark_ = false;
  std::string lastIcon_;
  std::map<std::string, std::string> icons_;  // by name
};

}  // namespace tamsell::shell
