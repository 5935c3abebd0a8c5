// Writes small synthetic Terraria worlds and player files into a folder: the
// fuzz seeds (fuzz/seeds/terraria_*) and sample input for tamsellctl.
//   terraria_samples <worlds dir> <players dir>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "testing/games/terraria/build.h"

using namespace tamsell;
using namespace tamsell::games::testbuild;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: terraria_samples <worlds dir> <players dir>\n");
    return 2;
  }
  fs::path worlds = argv[1], players = argv[2];
  fs::create_directories(worlds);
  fs::create_directories(players);
  bool ok = true;
  for (int v : {225, 240, 260, 267, 279, 300, 315, 326}) {
    WorldSpec s;
    s.version = v;
    s.name = "Sample " + std::to_string(v);
    s.worldID = v;
    s.guid = std::string(15, '\x5a') + static_cast<char>(v);
    s.on = {{"hardmode", true}, {"eye", true}, {"drunk", true}, {"ooa1", true}, {"goblin", true}};
    ok = ok && writeFile(worlds / ("sample_" + std::to_string(v) + ".wld"), buildWorld(s)).has_value();
  }
  // Worlds with tiles: every kind of field in the tile records, runs of both
  // lengths, and the frame-coordinate table.
  for (int v : {227, 279, 326}) {
    WorldSpec s;
    s.version = v;
    s.name = "Tiles " + std::to_string(v);
    s.width = 24;
    s.height = 300;
    s.surface = 40;
    s.rock = 80;
    s.spawnX = 12, s.spawnY = 39;
    s.dungeonX = 3, s.dungeonY = 60;
    s.tileTypes = v >= 269 ? 693 : 623;
    s.framed = {4, 5, 21};
    s.tiles = tileSection(s, s.width, s.height, [&](int32_t x, int32_t y) {
      Tile t;
      if (y < 38) return t;
      t.type = (x * 7 + y / 9) % (v >= 269 ? 300 : 260);
      if (y % 17 == 0) t.type = 4;
      if (x == 5) t.type = -1;
      t.wall = y > 60 ? (x + y / 30) % 330 : 0;
      if (x > 18 && y > 150) t.liquid = 255, t.kind = static_cast<Tile::Liquid>(1 + (y / 40) % 4);
      t.paint = x == 7 ? 12 : 0;
      t.wallPaint = x == 8 ? 3 : 0;
      t.red = x == 9;
      t.slope = x == 10 ? 2 : 0;
      t.glowBlock = x == 11;
      t.frameX = 22;
      return t;
    });
    ok = ok && writeFile(worlds / ("tiles_" + std::to_string(v) + ".wld"), buildWorld(s)).has_value();
  }
  for (int v : {225, 262, 279, 310, 318, 319}) {
    PlayerSpec p;
    p.version = v;
    p.head = 88;
    p.spawns = {{v, "Sample " + std::to_string(v)}};  // the world of the same number
    p.powers = {0, 8};
    std::string plain = playerPlain(p);
    ok = ok && writeFile(players / ("plain_" + std::to_string(v) + ".bin"), "\x01" + plain).has_value();
    ok = ok && writeFile(players / ("sample_" + std::to_string(v) + ".plr"), encryptPlayer(plain)).has_value();
  }
  return ok ? 0 : 1;
}
