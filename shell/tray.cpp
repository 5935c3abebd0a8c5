/*
 * Condenses the engine's view into one tray state with its text, and draws the icon that goes with
 * it. Tray::update runs each view through stateOf and, holding the mutex, hands the surface only
 * what changed; setDarkPanel does the same for a new panel theme. Both end in showIconLocked,
 * which has badgedIcon draw an icon the first time its name comes up and takes it from the map
 * afterwards.
 */
#include "shell/tray.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "shell/assets.h"

namespace tamsell::shell {

namespace {

std::string displayName(const engine::View& v, const engine::SaveView& s) {
  if (v.groups.size() <= 1 || s.groupId.empty()) return s.farmName;
  std::string group;
  for (const auto& g : v.groups) {
    if (g.id == s.groupId) group = g.name;
  }
  return s.farmName + " (" + group + ")";
}

}  // namespace

std::pair<TrayState, std::string> stateOf(const engine::View& v) {
  std::pair<TrayState, std::string> out{trayIdle, "Tamsell: all farms up to date"};
  const engine::SaveView* newer = nullptr;
  const engine::SaveView* saving = nullptr;
  for (const auto& s : v.saves) {
    if (s.status == "conflict") {
      out = {trayConflict, "Tamsell: " + displayName(v, s) + " needs a decision"};
      // A conflict outranks the other states: with both pointers cleared, neither branch below can
      // replace its text.
      newer = saving = nullptr;
      break;
    }
    if (!newer && s.status == "cloud-newer") newer = &s;
    if (!saving && (s.busy == "uploading" || s.pending)) saving = &s;
  }
  if (newer) {
    std::string by = newer->cloud && newer->cloud->latest ? newer->cloud->latest->uploadedBy : "a friend";
    out = {trayNew, "Tamsell: new from " + by + " on " + displayName(v, *newer)};
  } else if (saving) {
    std::string done;
    // The total must be above 0 because it is the divisor; 50 of 200 gives " 25%", rounded down.
    if (saving->transfer && saving->transfer->total > 0) {
      done = fmt::format(" {}%", saving->transfer->done * 100 / saving->transfer->total);
    }
    out = {trayBusy, "Tamsell: saving " + displayName(v, *saving) + "…" + done};
  } else if (out.first == trayIdle && v.offlineQueued) {
    out = {trayBusy, "Tamsell: offline, will save when back online"};
  }
  // Only the text is cut short before onboarding; the state, and with it the badge, stays as
  // worked out.
  if (!v.onboarded) out.second = "Tamsell";
  return out;
}

std::string_view badgeColour(TrayState state) {
  switch (state) {
    case trayBusy:
    case trayNew:
      return "#3584E4";
    case trayConflict:
      return "#E01B24";
    default:
      return "#000000";
  }
}

std::string trayIconName(TrayState state, bool darkPanel) {
  return fmt::format("tamsell-tray-{}-{}", darkPanel ? "dark" : "light", static_cast<int>(state));
}

std::string badgedIcon(TrayState state, std::string_view plainPng, bool darkPanel) {
  if (state == trayIdle && !darkPanel) return std::string(plainPng);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, plainPng.data(), plainPng.size())) return std::string(plainPng);
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> px(PNG_IMAGE_SIZE(image));
  // A row stride of 0 tells libpng that the rows are packed without gaps, which the pixel index
  // below relies on.
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::string(plainPng);
  }
  // The glyph in the panel's text colour: near-white on a dark panel.
  if (darkPanel) {
    // The fourth byte, alpha, is left alone, so the glyph keeps its shape and soft edges.
    for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = 0xF2;
  }
  std::string_view hex = badgeColour(state);
  // Offsets 1, 3 and 5 step over the "#": "#3584E4" gives 53, 132 and 228.
  auto channel = [&](size_t at) { return static_cast<png_byte>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)); };
  const png_byte br = channel(1), bg = channel(3), bb = channel(5);
  const double w = image.width;
  // All sizes follow the icon's width: at 100 pixels the radius is 19, the margin 2, the ring 7
  // thick and the centre at (79, 21).
  const double r = 0.19 * w, m = 0.02 * w, t = 0.07 * w;
  const double cx = w - r - m, cy = r + m;
  for (png_uint_32 y = 0; y < image.height && state != trayIdle; y++) {
    for (png_uint_32 x = 0; x < image.width; x++) {
      // Adding 0.5 measures from the middle of the pixel, not its corner.
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      png_byte* p = &px[(static_cast<size_t>(y) * image.width + x) * 4];
      double alpha = -1;
      if (state == trayBusy && d >= r - t && d <= r) {
        alpha = std::min({1.0, r - d + 0.5, d - (r - t) + 0.5});
      } else if (state != trayBusy && d <= r) {
        // Softens the rim: half a pixel or more inside the radius is opaque, exactly on it alpha
        // is 0.5.
        alpha = std::min(1.0, r - d + 0.5);
      } else if (d <= r + t) {
        alpha = 0;  // the gap between badge and icon, and the ring's hollow
      }
      // Still -1 means beyond the gap, where the glyph's own pixel stays.
      if (alpha < 0) continue;
      p[0] = br;
      p[1] = bg;
      p[2] = bb;
      p[3] = static_cast<png_byte>(255 * alpha);
    }
  }
  png_alloc_size_t size = 0;
  // This libpng macro takes image and size by name and makes a pass without a buffer, just to
  // learn how long the string must be.
  if (!png_image_write_get_memory_size(image, size, 0, px.data(), 0, nullptr)) return std::string(plainPng);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr)) return std::string(plainPng);
  out.resize(size);
  return out;
}

std::string trayIcon(std::string_view name) {
  auto bytes = trayAsset(name);
  if (!bytes) {
    logf("tray icon {} missing: {}", name, "not embedded in this build");
    return "";
  }
  return std::string(*bytes);
}

void Tray::update(const engine::View& v) {
  if (!surface_) return;
  auto [state, text] = stateOf(v);
  std::lock_guard lock(mu_);
  // lastText_ and lastState_ start out empty, so the first view sets both the text and the icon.
  if (text != lastText_) {
    lastText_ = text;
    surface_->setText(text);
  }
  if (state != lastState_) {
    lastState_ = state;
    showIconLocked();
  }
}

void Tray::setDarkPanel(bool dark) {
  if (!surface_) return;
  std::lock_guard lock(mu_);
  dark_ = dark;
  // Before the first update there is no state to draw; dark_ is kept and that update uses it.
  if (lastState_) showIconLocked();
}

// Callers hold mu_ and have made sure that lastState_ has a value.
void Tray::showIconLocked() {
  std::string name = trayIconName(*lastState_, dark_);
  if (name == lastIcon_) return;
  lastIcon_ = name;
  auto it = icons_.find(name);
  if (it == icons_.end()) it = icons_.emplace(name, badgedIcon(*lastState_, plain_, dark_)).first;
  surface_->setIcon(name, it->second);
}

std::string Tray::text() {
  std::lock_guard lock(mu_);
  return lastText_.value_or("");
}

}  // namespace tamsell::shell
