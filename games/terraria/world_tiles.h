// Reading the tile section of a Terraria world file: every column of the
// world, top to bottom, as runs of equal tiles. Nothing is kept per tile: the
// reader hands each run to a sink (the map renderer draws straight from it).
#pragma once

#include <cstdint>

#include "games/terraria/world_reader.h"

namespace tamsell::games {

enum class TerrariaLiquid : uint8_t { None, Water, Lava, Honey, Shimmer };

// One tile as the tile section stores it.
struct TerrariaTile {
  int32_t type = -1;  // -1: no tile
  uint16_t wall = 0;  // 0: no wall
  uint8_t liquid = 0;  // amount, 0..255
  TerrariaLiquid liquidKind = TerrariaLiquid::None;
  uint8_t paint = 0, wallPaint = 0;
  int16_t frameX = 0, frameY = 0;
  uint8_t wires = 0;  // bits: red, blue, green, yellow
  bool actuator = false, inactive = false;
  uint8_t slope = 0;     // 0 none, 1 half brick, 2.. a slope
  uint8_t coatings = 0;  // bits: invisible block, invisible wall, glowing block, glowing wall
};

class TerrariaTileSink {
 public:
  virtual ~TerrariaTileSink() = default;
  // Once, when the world's size has passed the checks, before any run.
  virtual void start(int32_t width, int32_t height) = 0;
  // `count` tiles equal to `tile`, from (x, y) down column x.
  virtual void run(int32_t x, int32_t y, int32_t count, const TerrariaTile& tile) = 0;
};

// Reads the tile section of a world whose header `head` was read from `in`
// (head.ok(), a complete world). The whole section must decode into exactly
// TilesW × TilesH tiles ending at the section's end: data that runs past it,
// a count past a column's foot or a tile type the file's own header doesn't
// know is "not a Terraria world file", as is a world larger than maxTiles.
// Reads the file in pieces; a read error is returned as it is.
inline constexpr int64_t kMaxTerrariaTiles = 8400LL * 2400 * 4;
Status readTerrariaTiles(RandomAccess& in, const TerrariaWorldRead& head, TerrariaTileSink& sink,
                         int64_t maxTiles = kMaxTerrariaTiles);

}  // namespace tamsell::games
