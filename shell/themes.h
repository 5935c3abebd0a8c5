// Light and dark, and the six colour palettes: what the windows are painted
// with before the page shows, and what the page's first paint reads from
// "/theme.js".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/config.h"

namespace tamsell::shell {

struct ThemeView {
  std::string appearance = "system";  // "system", "light" or "dark"
  std::string palette = "clearSky";
  bool gamePalettes = true;
};
Json toJson(const ThemeView& t);

// One palette's window colours ("#RRGGBB").
struct WindowColours {
  std::string canvasLight, surfaceLight, canvasDark, surfaceDark;
};

// The palette's window colours; nothing for an unknown key.
std::optional<WindowColours> windowColours(std::string_view palette);
bool knownPalette(std::string_view palette);
// "stardew" → "harvest", "terraria" → "cavern", "valheim" → "fjord"; empty otherwise.
std::string gamePalette(std::string_view game);

// The stored settings read as the front end sees them (unknown values fall back).
ThemeView themeOf(const engine::Config& cfg);

// What a window is created (or repainted) with.
struct WindowLook {
  std::string mainBackground;   // the canvas colour
  std::string panelBackground;  // the surface colour
  std::string appearance;       // "light", "dark" or "" (follow the system)
};
// At creation: the light colours unless the appearance is "dark"; forced
// appearance only for "light"/"dark".
WindowLook windowOptions(const ThemeView& t);
// When repainting: the dark or light side as decided (dark = isDark(t, systemDark)).
WindowLook paintLook(const ThemeView& t, bool systemDark);
bool isDark(const ThemeView& t, bool systemDark);

// The body of "/theme.js".
std::string themeScript(const ThemeView& t);

}  // namespace tamsell::shell
