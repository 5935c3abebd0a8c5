// Drawing the map of a large Terraria world (8400 × 2400 tiles: layers,
// biomes, caves, ores, liquids, walls, buildings, the dungeon and the
// underworld, built with the test kit) against gzip -1 of the same world
// file, measured in the same run. Each side runs in a child process pinned to
// one core, so its time and peak resident memory are its own.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "bench/measure.h"
#include "games/terraria/world_map.h"
#include "testing/games/terraria/build.h"

using namespace tamsell;
using namespace tamsell::bench;
using namespace tamsell::games;
using testbuild::Tile;

namespace {

constexpr int32_t kWidth = 8400, kHeight = 2400;
// Rows count downwards from the sky: the surface band ends at 650, the rock layer starts at 950
// and the underworld at 2200.
constexpr int32_t kSurface = 650, kRock = 950, kHell = kHeight - 200;

// Gives the same number for the same place and seed, so the world needs no stored random state and
// columns can be made in any order. The unsigned arithmetic wraps by design, and separate seeds
// keep features such as trees and gems independent.
uint32_t hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// Smooth noise in [0, 1) with features about `cell` tiles across.
double noise(int32_t x, int32_t y, int32_t cell, uint32_t seed) {
  // Finds the cell and the position in it, then blends the values at its four corners. With x = 20
  // and cell = 16, cx is 1 and fx is 0.25, so the left corner weighs 0.75 and the right 0.25. x
  // and y must not be negative, as the remainder would be too.
  int32_t cx = x / cell, cy = y / cell;
  double fx = static_cast<double>(x % cell) / cell, fy = static_cast<double>(y % cell) / cell;
  // Dividing by 2^32 maps the 32-bit hash to [0, 1).
  auto at = [&](int32_t i, int32_t j) { return hash(cx + i, cy + j, seed) / 4294967296.0; };
  double top = at(0, 0) * (1 - fx) + at(1, 0) * fx, bottom = at(0, 1) * (1 - fx) + at(1, 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// The weights add up to 1, so the sum stays in [0, 1) and thresholds such as 0.66 keep their
// meaning. It uses up three seeds, from `seed` to `seed + 2`.
double terrain(int32_t x, int32_t y, uint32_t seed) {
  return 0.5 * noise(x, y, 16, seed) + 0.3 * noise(x, y, 5, seed + 1) + 0.2 * noise(x, y, 2, seed + 2);
}

enum class Biome { Forest, Ocean, Snow, Desert, Corruption, Jungle };

Biome biomeAt(int32_t x) {
  // The ranges include their left edge and exclude the right: column 1499 is forest and 1500 snow.
  // Whatever no range claims is forest, including the town and dungeon columns.
  if (x < 500 || x >= kWidth - 500) return Biome::Ocean;
  if (x >= 1500 && x < 2300) return Biome::Snow;
  if (x >= 3000 && x < 3700) return Biome::Desert;
  if (x >= 4700 && x < 5200) return Biome::Corruption;
  if (x >= 5700 && x < 6900) return Biome::Jungle;
  return Biome::Forest;
}

// Type -1 with a wall stands for an open room, as column() uses it in the town and the dungeon.
Tile block(int type, int wall = 0) {
  Tile t;
  t.type = type;
  t.wall = wall;
  return t;
}

Tile pool(Tile::Liquid kind, int wall = 0) {
  Tile t;
  t.liquid = 255;
  t.kind = kind;
  t.wall = wall;
  return t;
}

// One column of the world, top to bottom.
void column(int32_t x, std::vector<Tile>& col) {
  const Biome b = biomeAt(x);
  // The noise adds 0 to 119 rows to 530, so the ground starts between rows 530 and 649 and never
  // below kSurface. Two noises at 0.5 give 530 + 60 = 590. The ocean floor lies 60 rows higher,
  // and water covers it from row 480 down.
  const int32_t surf = kSurface - 120 + static_cast<int32_t>(90 * noise(x, 0, 180, 7) + 30 * noise(x, 0, 40, 8)) -
                       (b == Biome::Ocean ? 60 : 0);
  const bool tree = b == Biome::Forest && hash(x, 0, 11) % 11 == 0;
  const bool town = x >= 4100 && x < 4300;
  const bool dungeon = x >= 7400 && x < 7700;
  // These are the forest's tiles; the switch replaces just those that differ, so the jungle keeps
  // stone 1 and the ocean keeps wall 2.
  int grass = 2, dirt = 0, stone = 1, wall = 2;
  switch (b) {
    case Biome::Ocean: grass = dirt = 53; break;
    case Biome::Snow: grass = dirt = 147, stone = 161, wall = 40; break;
    case Biome::Desert: grass = dirt = 53, stone = 396, wall = 187; break;
    case Biome::Corruption: grass = 23, stone = 25, wall = 3; break;
    case Biome::Jungle: grass = 60, dirt = 59, wall = 64; break;
    case Biome::Forest: break;
  }
  for (int32_t y = 0; y < kHeight; y++) {
    Tile& t = col[static_cast<size_t>(y)];
    // The buffer is reused for the next column, so each tile starts empty or it would keep what
    // the last column left there.
    t = Tile{};
    if (y < surf) {
      if (y == surf - 1 && b != Biome::Ocean && hash(x, y, 12) % 3 == 0) {  // grass and flowers
        t = block(3);
        t.frameX = static_cast<int16_t>(18 * (hash(x, y, 13) % 20));
      }
      if (b == Biome::Ocean && y >= kSurface - 170) t = pool(Tile::Water);
      // A tree fills the 14 rows above the ground. The topmost has a frame of its own, and the
      // trunk below cycles through frameY 0, 18 and 36.
      if (tree && y >= surf - 14) {
        t = block(5);
        t.frameX = y == surf - 14 ? 22 : 0;
        t.frameY = y == surf - 14 ? 198 : static_cast<int16_t>(18 * (y % 3));
      }
      // Later lines overwrite earlier ones: a row is first wall, then perhaps floor or roof, then
      // side, torch or chest. The paint comes last because block() returns a new tile and would
      // drop it.
      if (town && y >= surf - 12) {
        t = block(-1, 4);                                            // wood walls
        if (y == surf - 12 || y == surf - 1) t = block(38, 4);       // brick floors and roofs
        if (x % 40 == 0 || x % 40 == 39) t = block(30);              // wooden sides
        if (y == surf - 6 && x % 13 == 0) t = block(4, 4);           // torches
        if (y == surf - 2 && x % 17 == 0) t = block(21, 4);            // chests
        if (y == surf - 12 && x % 7 == 0) t.paint = 1;               // a red roof stripe
      }
      continue;
    }
    const int32_t depth = y - surf;
    const double n = terrain(x, y, 1), cave = terrain(x, y, 2), ore = noise(x, y, 3, 3);
    if (dungeon && y < 1300) {
      // The dungeon is a grid of cells 30 wide and 20 high, every third one solid along each row.
      // The first four columns and rows of a cell are brick: at x = 7400, row 700 is brick (700 %
      // 20 is 0) and row 710 is open.
      bool room = (x / 30 + y / 20) % 3 != 0 && x % 30 > 3 && y % 20 > 3;
      t = room ? block(-1, 7) : block(41, 7);
      // Row 19 of a cell is the last open one above the next cell's brick, so the spikes stand on
      // the floor.
      if (room && y % 20 == 19 && x % 5 == 0) t = block(48, 7);  // spikes
      continue;
    }
    if (y >= kHell) {
      // Rows 2251 to 2299 are the open underworld, with lava in the last seven. The buildings, 40
      // columns wide in each 400, are set afterwards and replace lava where they meet it.
      if (y > kHeight - 150 && y < kHeight - 100) {
        t = y > kHeight - 108 ? pool(Tile::Lava) : Tile{};
        if (x % 400 < 40 && y > kHeight - 140) t = (x % 400 < 2 || y % 10 == 0) ? block(75) : block(-1, 14);
      } else {
        t = block(n > 0.62 ? 58 : 57);
      }
      continue;
    }
    if (depth == 0) {
      t = block(grass);
    } else if (y < kRock) {
      // Here stone needs n above 0.58, but only 0.33 below kRock, so the deeper layer is stonier.
      // Walls begin more than 20 rows down.
      t = block(n > 0.58 ? stone : dirt, depth > 20 ? wall : 0);
      // Hashing x / 4 and y / 4 gives a whole 4 × 4 patch the same metal, so a vein isn't
      // speckled. Setting only the type keeps the wall.
      if (ore > 0.86) t.type = hash(x / 4, y / 4, 5) % 2 ? 7 : 6;  // copper, iron
      // Caves start more than 10 rows down, which leaves the ground closed, and they replace any
      // ore placed just before.
      if (cave > 0.66 && depth > 10) {
        t = block(-1, wall);
        // Water needs both the heart of a cave and one of the last nine rows in each 40, so most
        // of a cave stays dry.
        if (cave > 0.74 && y % 40 > 30) t = pool(Tile::Water, wall);
      }
    } else {
      t = block(n > 0.33 ? stone : dirt);
      if (b == Biome::Jungle) t.type = n > 0.5 ? 59 : 60;
      if (ore > 0.84) {
        static const int ores[] = {7, 6, 9, 8, 166, 167, 168, 169};
        t.type = ores[hash(x / 5, y / 5, 6) % 8];
      }
      // About one tile in 4000 becomes a gem of type 63 to 68, even where ore was just placed.
      if (hash(x, y, 9) % 4000 == 0) t.type = 63 + static_cast<int>(hash(x, y, 10) % 6);  // gems
      if (noise(x, y, 7, 16) > 0.55) t.wall = b == Biome::Jungle ? 64 : 1;
      if (cave > 0.63) {
        t = Tile{};
        // The tile below is solid when its cave noise is at most 0.63, so the seed and threshold
        // here must match those that carve the caves.
        if (terrain(x, y + 1, 2) <= 0.63 && hash(x, y, 14) % 4 == 0) {  // piles on a cave's floor
          t = block(185);
          t.frameX = static_cast<int16_t>(18 * (hash(x, y, 15) % 30));
        }
        // Emptying the tile dropped its wall. The same noise as above puts it back, so wall
        // patches run on from the rock through the cave.
        if (noise(x, y, 7, 16) > 0.55) t.wall = b == Biome::Jungle ? 64 : 1;
        // pool() makes a new tile, so a pile or wall set above is lost under liquid. The honey
        // test comes last and wins over water and lava in the jungle.
        if (cave > 0.72 && y % 50 > 38) t = pool(y > 1700 ? Tile::Lava : Tile::Water);
        if (b == Biome::Jungle && cave > 0.70 && y % 60 > 52) t = pool(Tile::Honey);
      }
    }
  }
}

std::string largeWorld() {
  testbuild::WorldSpec s;
  s.name = "Bench Large";
  s.width = kWidth;
  s.height = kHeight;
  s.surface = kSurface;
  s.rock = kRock;
  s.spawnX = 4200, s.spawnY = kSurface - 120;
  s.dungeonX = 7550, s.dungeonY = 400;
  s.tileTypes = 693;
  s.framed = {3, 4, 5, 21, 185};
  std::vector<Tile> col(kHeight);
  // The callback asks for single tiles, so the column is kept until x changes. That relies on
  // tiles being asked for column by column; in row order the result would be the same, but each
  // call would build 2400 tiles. Starting at -1 makes column 0 count as new.
  int32_t filled = -1;
  s.tiles = testbuild::tileSection(s, kWidth, kHeight, [&](int32_t x, int32_t y) {
    if (x != filled) {
      column(x, col);
      filled = x;
    }
    return col[static_cast<size_t>(y)];
  });
  return testbuild::buildWorld(s);
}

// The number of tile records (runs) in the world's tile section.
int64_t runsIn(const fs::path& world) {
  // A sink that ignores the tiles and counts the calls. The function returns -1 if the file can't
  // be opened or its tiles can't be read.
  struct Count : TerrariaTileSink {
    int64_t runs = 0;
    void start(int32_t, int32_t) override {}
    void run(int32_t, int32_t, int32_t, const TerrariaTile&) override { runs++; }
  } count;
  auto in = FileAccess::open(world);
  if (!in) return -1;
  TerrariaWorldRead head = readTerrariaWorld(**in, static_cast<int64_t>(fs::file_size(world)));
  return readTerrariaTiles(**in, head, count) ? count.runs : -1;
}

// Pins the calling process to the first core it may run on.
void oneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the allowed cores can't be read, the process runs on unpinned.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set)) {
      CPU_ZERO(&set);
      CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
      return;
    }
  }
}

// Reads, draws and encodes the world's map into out; the child's exit status.
int drawMap(const fs::path& world, const fs::path& out, int32_t maxWidth) {
  // Call this in a child only, as the pin lasts for the rest of the process. The statuses 1 to 4
  // tell which step failed: opening, reading the head, drawing or writing.
  oneCore();
  auto in = FileAccess::open(world);
  if (!in) return 1;
  TerrariaWorldRead head = readTerrariaWorld(**in, static_cast<int64_t>(fs::file_size(world)));
  if (!head.ok()) return 2;
  auto png = terrariaMapPng(**in, head, maxWidth);
  if (!png) return 3;
  return writeFile(out, *png) ? 0 : 4;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("tamsell-bench-map-" + randomID(8));
  fs::create_directories(dir);
  const fs::path world = dir / "large.wld", full = dir / "full.png", scaled = dir / "scaled.png";
  if (!writeFile(world, largeWorld())) {
    std::printf("couldn't write the world\n");
    return 1;
  }
  const double worldMB = static_cast<double>(fs::file_size(world)) / 1e6;
  std::printf("world: %d x %d tiles in %lld runs, file %.1f MB\n", kWidth, kHeight,
              static_cast<long long>(runsIn(world)), worldMB);
  shell("cat '" + world.string() + "' > /dev/null");  // the page cache warm for both sides

  Measure ref = inChild([&] {
    // The pin is inherited across fork and exec, so it also holds for the gzip that system()
    // starts.
    oneCore();
    return WEXITSTATUS(std::system(("gzip -1 -c '" + world.string() + "' > /dev/null").c_str()));
  });
  // A width of 0 asks for the full map, one pixel per tile.
  Measure map = inChild([&] { return drawMap(world, full, 0); });
  Measure small = inChild([&] { return drawMap(world, scaled, 4096); });
  // Stops before the PNG sizes are read, as a failed child may have left no file.
  if (ref.status != 0 || map.status != 0 || small.status != 0) {
    std::printf("failed: gzip %d, map %d, scaled map %d\n", ref.status, map.status, small.status);
    fs::remove_all(dir);
    return 1;
  }
  std::printf("map, one pixel per tile (read + draw + PNG): %.2f s, peak %ld MB, PNG %.1f MB\n", map.seconds,
              map.maxRssMB, static_cast<double>(fs::file_size(full)) / 1e6);
  std::printf("map scaled to 4096 px wide:                  %.2f s, peak %ld MB, PNG %.1f MB\n", small.seconds,
              small.maxRssMB, static_cast<double>(fs::file_size(scaled)) / 1e6);
  std::printf("gzip -1 of the world file (reference):       %.2f s\n", ref.seconds);
  std::printf("map / gzip -1: %.2f\n", map.seconds / ref.seconds);
  // The targets apply to the full-size map only. A missed one is printed and leaves the exit
  // status at 0.
  std::printf("targets: under 1.5 s and 200 MB: %s\n", map.seconds < 1.5 && map.maxRssMB < 200 ? "met" : "MISSED");
  fs::remove_all(dir);
  return 0;
}
