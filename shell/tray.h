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

// The plain icon with the state's badge (a ring for busy, a dot for new or
// conflict) cut into its top-right corner; the plain bytes for the idle state
// or when they aren't a PNG.
std::string badgedIcon(TrayState state, std::string_view plainPng);

// The embedded tray icon file of that name; empty (and a log line) when missing.
std::string trayIcon(std::string_view name);

// What shows the icon and its text (the desktop's indicator, or nothing).
class TraySurface {
 public:
  virtual ~TraySurface() = default;
  virtual void setIcon(TrayState state, const std::string& png) = 0;
  virtual void setText(const std::string& text) = 0;
};

// Sets the text and the icon only when they change; icons are drawn once per
// state and kept.
class Tray {
 public:
  explicit Tray(TraySurface* surface, std::string plainPng) : surface_(surface), plain_(std::move(plainPng)) {}
  void update(const engine::View& v);
  // The last text set (for tests and the log).
  std::string text();

 private:
  TraySurface* surface_;
  std::string plain_;
  std::mutex mu_;
  std::optional<std::string> lastText_;
  std::optional<TrayState> lastState_;
  std::map<TrayState, std::string> icons_;
};

}  // namespace tamsell::shell
