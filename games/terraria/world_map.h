// Drawing a Terraria world's map the way the game's own map looks: one pixel
// per tile (tiles over liquids over walls over the background of the layer),
// markers on the spawn point and the dungeon, as an indexed-colour PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "games/terraria/world_tiles.h"

namespace tamsell::games {

// A picture as palette entries (world_map_colours.h), row by row.
struct TerrariaPicture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  int64_t unknownTiles = 0, unknownWalls = 0;  // tiles whose tile or wall type is above the colour table
  uint8_t at(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The map of a world whose header `head` was read from `in` (head.ok()), one
// pixel per tile, without markers; the tile reader's errors as they are, and
// "not a Terraria world file" for a world without its layout.
Result<TerrariaPicture> drawTerrariaTiles(RandomAccess& in, const TerrariaWorldRead& head,
                                          int64_t maxTiles = kMaxTerrariaTiles);

// The picture scaled down to at most maxWidth pixels wide and maxHeight tall
// (a bound of 0: none), the aspect ratio kept: each pixel takes the most
// telling entry of the block it covers. A picture within both bounds is
// returned as it is.
TerrariaPicture scaleTerrariaPicture(TerrariaPicture p, int32_t maxWidth, int32_t maxHeight = 0);

// Markers on the spawn point and the dungeon, placed on a picture scaled from
// the world's width; each a filled square with a dark edge, larger on larger
// pictures, clipped at the picture's edges.
void markTerrariaPicture(TerrariaPicture& p, const TerrariaLayout& layout, int32_t worldWidth, int32_t worldHeight);

// An indexed-colour PNG of the picture.
Result<std::string> encodeTerrariaPicture(const TerrariaPicture& p);

// All of it for a world whose header `head` was read from `in`: the tiles,
// scaled within maxWidth and maxHeight (0: no bound), the markers and the PNG.
Result<std::string> terrariaMapPng(RandomAccess& in, const TerrariaWorldRead& head, int32_t maxWidth = 0,
                                   int32_t maxHeight = 0);

}  // namespace tamsell::games
