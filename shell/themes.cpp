/*
 * Turns the stored theme settings into the colours a window is painted with and into the script
 * text the page reads. themeOf replaces values it doesn't know with the defaults, and paintLook,
 * which windowOptions also goes through, picks the light or dark pair from the palette table. That
 * table is a constant built on first use, so no call depends on an earlier one.
 */
#include "shell/themes.h"

#include <array>

namespace tamsell::shell {

namespace {

struct Palette {
  std::string_view key, game;
  WindowColours colours;
};

const std::array<Palette, 6>& palettes() {
  // The four colours follow the field order of WindowColours: canvasLight, surfaceLight,
  // canvasDark, surfaceDark.
  static const std::array<Palette, 6> all{{
      {"clearSky", "", {"#F7FAFE", "#FFFFFF", "#0D1B2C", "#14263B"}},
      {"lake", "", {"#F7FAFE", "#FFFFFF", "#0D1B2C", "#14263B"}},
      {"heather", "", {"#F7FAFE", "#FFFFFF", "#0D1B2C", "#14263B"}},
      {"harvest", "stardew", {"#FBF8F1", "#FFFFFF", "#1A1710", "#24201A"}},
      {"cavern", "terraria", {"#F8F6F4", "#FFFFFF", "#1A1613", "#241F1B"}},
      {"fjord", "valheim", {"#F5F7F8", "#FFFFFF", "#111518", "#191E23"}},
  }};
  return all;
}

}  // namespace

Json toJson(const ThemeView& t) {
  return Json{{"appearance", t.appearance}, {"palette", t.palette}, {"gamePalettes", t.gamePalettes}};
}

std::optional<WindowColours> windowColours(std::string_view palette) {
  for (const auto& p : palettes()) {
    if (p.key == palette) return p.colours;
  }
  return std::nullopt;
}

bool knownPalette(std::string_view palette) { return windowColours(palette).has_value(); }

std::string gamePalette(std::string_view game) {
  if (game == "tmodloader") game = "terraria";  // a Terraria world with mods
  for (const auto& p : palettes()) {
    // Without the first test an empty game name would match clearSky, whose game field is empty
    // too.
    if (!p.game.empty() && p.game == game) return std::string(p.key);
  }
  return "";
}

ThemeView themeOf(const engine::Config& cfg) {
  ThemeView t;
  if (cfg.appearance == "light" || cfg.appearance == "dark") t.appearance = cfg.appearance;
  if (knownPalette(cfg.palette)) t.palette = cfg.palette;
  t.gamePalettes = cfg.gamePalettes.value_or(true);
  return t;
}

bool isDark(const ThemeView& t, bool systemDark) {
  if (t.appearance == "system") return systemDark;
  return t.appearance == "dark";
}

WindowLook paintLook(const ThemeView& t, bool systemDark) {
  // value_or evaluates its argument even for a known palette, so clearSky must stay in the table:
  // the dereference relies on it.
  WindowColours c = windowColours(t.palette).value_or(*windowColours("clearSky"));
  bool dark = isDark(t, systemDark);
  return WindowLook{dark ? c.canvasDark : c.canvasLight, dark ? c.surfaceDark : c.surfaceLight,
                    t.appearance == "system" ? "" : t.appearance};
}

// At creation the system's preference isn't asked: "system" starts light.
WindowLook windowOptions(const ThemeView& t) { return paintLook(t, false); }

std::string themeScript(const ThemeView& t) { return "window.__tamsellTheme = " + dumpJson(toJson(t)) + ";\n"; }

}  // namespace tamsell::shell
