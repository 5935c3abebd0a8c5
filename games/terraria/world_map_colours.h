// The colours of a Terraria world's map: one palette of at most 256 entries
// (the picture is an indexed-colour PNG), with every tile and wall type of
// the supported releases placed in a group the game draws alike (dirt, stone,
// each biome's grass, each ore and gem, bricks, wood, furniture, ...), the
// liquids, the sky by depth, the underground, cavern and underworld
// backgrounds, paint, and the spawn and dungeon markers.
#pragma once

#include <array>
#include <cstdint>

namespace tamsell::games::terramap {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Tile types 0..753 and wall types 0..366: the newest supported release's.
inline constexpr int kTileTypes = 754;
inline constexpr int kWallTypes = 367;
inline constexpr int kSkySteps = 32;

// Palette entries that are not a tile or wall group.
enum Entry : uint8_t {
  kUnknown = 0,  // a type above the table, in a neutral grey
  kWater = 1,
  kLava,
  kHoney,
  kShimmer,
  kUnderground,  // the background between the surface and the caverns
  kCavern,
  kUnderworld,
  kSpawnMarker,
  kDungeonMarker,
  kMarkerEdge,
  kSky,  // kSkySteps entries, from the top of the world down to the surface
};

const std::array<Rgb, 256>& palette();
// How telling an entry is when a picture is scaled down (a block of pixels
// takes the entry with the most weight): ores, gems and treasure outweigh
// the ground around them; backgrounds weigh least.
const std::array<uint8_t, 256>& weights();
// The number of entries in use.
int paletteSize();

// The entry of a tile type, a wall type (kUnknown above the table), a
// painted tile or wall (paint 1..29; 0 and the paints the map doesn't show,
// negative and illuminant, give the type's own entry), a liquid (TerrariaLiquid).
uint8_t tileEntry(int type, int paint = 0);
uint8_t wallEntry(int wall, int paint = 0);
uint8_t liquidEntry(int kind);
// The sky's entry at a depth (0 at the top) above the surface.
uint8_t skyEntry(int32_t y, double surface);

}  // namespace tamsell::games::terramap
