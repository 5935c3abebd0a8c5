#include "games/terraria/world_map.h"

#include <gtest/gtest.h>
#include <png.h>

#include <map>

#include "base/files.h"
#include "games/registry.h"
#include "games/terraria/terraria.h"
#include "games/terraria/testbuild.h"
#include "games/terraria/testdata.h"
#include "games/terraria/world_map_colours.h"

namespace tamsell::games {
namespace {

using terramap::Rgb;
using testbuild::Tile;
using testbuild::WorldSpec;

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// The PNG's pixels as RGB, through libpng's own reader.
Decoded decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return d;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

const TerrariaGame& game() { return *dynamic_cast<const TerrariaGame*>(gameByID("terraria")); }

Files inMemory(const std::string& bytes) { return {{kTerrariaEntry, File::inMemory(bytes)}}; }

std::string errorOf(const Result<std::string>& r) { return r ? "" : r.error().message; }

// A world drawn from rows of characters, one per tile.
WorldSpec worldFrom(const std::vector<std::string>& rows, const std::map<char, Tile>& legend) {
  WorldSpec s;
  s.width = static_cast<int32_t>(rows[0].size());
  s.height = static_cast<int32_t>(rows.size());
  s.tileTypes = 693;
  s.framed = {4, 5, 21};  // torches, trees and chests carry frame coordinates
  s.tiles = testbuild::tileSection(s, s.width, s.height, [&](int32_t x, int32_t y) {
    return legend.at(rows[static_cast<size_t>(y)][static_cast<size_t>(x)]);
  });
  return s;
}

Tile tile(int type, int wall = 0) {
  Tile t;
  t.type = type;
  t.wall = wall;
  return t;
}

Tile liquid(Tile::Liquid kind, int amount = 255, int wall = 0) {
  Tile t;
  t.liquid = amount;
  t.kind = kind;
  t.wall = wall;
  return t;
}

TEST(TerrariaMap, SmallWorldPixelByPixel) {
  const std::vector<std::string> world = {
      "................................................",
      "..t.............................................",
      "...........VVVVV................................",
      "..T........VCPPV................................",
      "..T........bbbbb....~~~~........................",
      "gggggggggggggggggggg~~~~gggggSSSSnnniiii........",
      "ddddddddddddWWWWdddddddddddddSSSSnnniiii........",
      "dddGdddddddd....ddddkkkkdddddSSSSnniiiii........",
      "sssssssssss.qq.sssssooooRsssssssssssss..........",
      "sssssss....llll....sshhhhsssxxxxsssss...........",
      "mmmmmjjjjjmmmmmeeeeeeccccccppppppsss............",
      "mmmmmmmmmmmmmmmeeeeeeccccccppppppsss............",
      "sssssBBBBBBBBBsssss.LLLLLLs.....sss.............",
      "sssssB.......Bsssss.L....Ls.....ss..............",
      "sssssBBBBBBBBBsssss.LLLLLLsssssss...............",
      "ssssssssssssssssssssssssssssssss................",
      "................................................",
      "ssssssssssssssssssssssssssssssssssssssss........",
      "ssssssssssssssssssssssssssssssssssssssss........",
      "ssssssssssssssssssssssssssssssssssssssss........",
  };
  Tile painted = tile(38, 4);
  painted.paint = 1;  // red
  Tile torch = tile(4);
  torch.frameX = 22;
  Tile wired = tile(1, 2);  // stone with red and yellow wire and an actuator, over a dirt wall
  wired.red = wired.yellow = wired.actuator = true;
  const std::map<char, Tile> legend = {
      {'.', Tile{}},         {'d', tile(0)},   {'s', tile(1)},         {'g', tile(2)},   {'S', tile(53)},
      {'n', tile(147)},      {'i', tile(161)}, {'m', tile(59)},        {'j', tile(60)},  {'e', tile(25)},
      {'c', tile(203)},      {'p', tile(117)}, {'G', tile(8)},         {'R', tile(64)},  {'b', tile(38)},
      {'B', tile(41)},       {'L', tile(226)}, {'t', torch},           {'C', tile(21, 4)}, {'T', tile(5)},
      {'P', painted},        {'V', tile(-1, 4)}, {'W', tile(-1, 2)},   {'k', wired},
      {'~', liquid(Tile::Water)}, {'l', liquid(Tile::Lava)}, {'h', liquid(Tile::Honey)},
      {'x', liquid(Tile::Shimmer)}, {'o', liquid(Tile::Water, 200, 4)},
      {'q', liquid(Tile::Water, 20)},  // too thin to show
  };
  WorldSpec s = worldFrom(world, legend);
  s.surface = 6;
  s.rock = 12;
  s.spawnX = 44, s.spawnY = 3;
  s.dungeonX = 44, s.dungeonY = 16;

  const std::vector<std::string> expected = {
      "00000000000000000000000000000000000000000#######",
      "11t11111111111111111111111111111111111111#*****#",
      "22222222222VVVVV2222222222222222222222222#*****#",
      "33T33333333VCPPV3333333333333333333333333#*****#",
      "44T44444444bbbbb4444~~~~44444444444444444#*****#",
      "gggggggggggggggggggg~~~~gggggSSSSnnniiii5#*****#",
      "ddddddddddddWWWWdddddddddddddSSSSnnniiiiU#######",
      "dddGddddddddUUUUddddssssdddddSSSSnniiiiiUUUUUUUU",
      "sssssssssssUUUUsssss~~~~RsssssssssssssUUUUUUUUUU",
      "sssssssUUUUllllUUUUsshhhhsssxxxxsssssUUUUUUUUUUU",
      "mmmmmjjjjjmmmmmeeeeeeccccccppppppsssUUUUUUUUUUUU",
      "mmmmmmmmmmmmmmmeeeeeeccccccppppppsssUUUUUUUUUUUU",
      "sssssBBBBBBBBBsssssKLLLLLLsKKKKKsssKKKKKKKKKKKKK",
      "sssssBKKKKKKKBsssssKLKKKKLsKKKKKssKKKKKKK#######",
      "sssssBBBBBBBBBsssssKLLLLLLsssssssKKKKKKKK#%%%%%#",
      "ssssssssssssssssssssssssssssssssKKKKKKKKK#%%%%%#",
      "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK#%%%%%#",
      "ssssssssssssssssssssssssssssssssssssssssK#%%%%%#",
      "ssssssssssssssssssssssssssssssssssssssssK#%%%%%#",
      "ssssssssssssssssssssssssssssssssssssssssK#######",
  };
  const std::map<char, Rgb> colours = {
      // The sky by depth (rows 0..5 of a surface at 6), the underground and the caverns.
      {'0', {50, 40, 255}}, {'1', {65, 63, 255}}, {'2', {80, 86, 255}}, {'3', {99, 114, 255}},
      {'4', {114, 138, 255}}, {'5', {129, 161, 255}}, {'U', {74, 54, 40}}, {'K', {58, 54, 50}},
      // Ground, biomes, ore and gem.
      {'d', {151, 107, 75}}, {'s', {128, 128, 128}}, {'g', {28, 216, 94}}, {'S', {186, 168, 84}},
      {'n', {211, 236, 241}}, {'i', {144, 195, 232}}, {'m', {92, 68, 73}}, {'j', {143, 215, 29}},
      {'e', {98, 82, 140}}, {'c', {128, 44, 45}}, {'p', {190, 180, 215}}, {'G', {185, 164, 23}},
      {'R', {240, 40, 40}},
      // Buildings: brick, dungeon, temple, a torch, a chest, a tree, red paint, walls.
      {'b', {145, 145, 150}}, {'B', {72, 88, 128}}, {'L', {141, 56, 0}}, {'t', {253, 221, 3}},
      {'C', {200, 150, 60}}, {'T', {115, 82, 55}}, {'P', {229, 0, 0}}, {'V', {84, 62, 44}},
      {'W', {96, 70, 52}},
      // Liquids and the markers.
      {'~', {9, 61, 191}}, {'l', {253, 32, 3}}, {'h', {254, 194, 20}}, {'x', {196, 150, 236}},
      {'#', {0, 0, 0}}, {'*', {255, 230, 40}}, {'%', {220, 70, 255}},
  };

  auto png = game().DrawMap(inMemory(testbuild::buildWorld(s)));
  ASSERT_TRUE(png) << errorOf(png);
  Decoded d = decode(*png);
  ASSERT_EQ(d.width, 48);
  ASSERT_EQ(d.height, 20);
  int wrong = 0;
  for (int y = 0; y < d.height; y++) {
    for (int x = 0; x < d.width; x++) {
      char want = expected[static_cast<size_t>(y)][static_cast<size_t>(x)];
      Rgb got = d.at(x, y), rgb = colours.at(want);
      if (got != rgb && wrong++ < 10) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") should be '" << want << "' (" << +rgb.r << "," << +rgb.g
                      << "," << +rgb.b << ") but is (" << +got.r << "," << +got.g << "," << +got.b << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tamsell::games
