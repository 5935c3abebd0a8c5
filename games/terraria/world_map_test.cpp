/*
 * Checks the map drawing end to end: the tests describe small worlds, encode them to save-file
 * bytes with the testbuild helpers, run them through DrawMap and read the resulting PNG back pixel
 * by pixel. Some tests go one level lower and call readTerrariaWorld, drawTerrariaTiles or
 * scaleTerrariaPicture directly, where a picture still holds palette indexes instead of colours.
 * Other tests feed damaged, cut or unsupported worlds and compare the exact error message. The
 * helpers at the top build specs, wrap bytes as Files and unpack results, so each test holds just
 * its world and its expectations.
 */
#include "games/terraria/world_map.h"

#include <gtest/gtest.h>
#include <png.h>

#include <map>
#include <utility>

#include "base/files.h"
#include "games/registry.h"
#include "games/terraria/terraria.h"
#include "games/terraria/world_map_colours.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"

namespace tamsell::games {
namespace {

using terramap::Rgb;
using testbuild::Tile;
using testbuild::WorldSpec;

// Rows lie one after another without padding, three bytes per pixel. A width and height of 0 mean
// the PNG could not be read.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    // Doesn't check its bounds, so x and y must lie inside the picture. In a picture 4 wide, pixel
    // (3, 2) starts at byte (2 * 4 + 3) * 3 = 33.
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// The PNG's pixels as RGB, through libpng's own reader.
Decoded decode(const std::string& png) {
  // Zeroed first and then given its version, as libpng's simplified API demands before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  // Set after the header is read, because that call fills in the file's own format. PNG_IMAGE_SIZE
  // depends on it, so the buffer is sized after this line.
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, which is the layout at() computes its index
  // for.
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return d;
  // The size is set last, so a picture whose pixels failed to decode stays 0 × 0 and fails the
  // size checks in the tests.
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

// Needs a TerrariaGame registered under this ID, since the cast's result is dereferenced straight
// away.
const TerrariaGame& game() { return *dynamic_cast<const TerrariaGame*>(gameByID("terraria")); }

// Files with the world as their one entry; a test that needs more files adds them to the result.
Files inMemory(const std::string& bytes) { return {{kTerrariaEntry, File::inMemory(bytes)}}; }

// Empty on success, so comparing it with an expected message also fails when a drawing that should
// be refused goes through.
std::string errorOf(const Result<std::string>& r) { return r ? "" : r.error().message; }

// A world of width × height tiles without spawn or dungeon markers, its
// surface and rock layers at the rows given, its tiles from at(x, y).
template <typename At>
WorldSpec unmarkedWorld(int32_t width, int32_t height, double surface, double rock, At&& at) {
  WorldSpec s;
  s.width = width;
  s.height = height;
  s.surface = surface;
  s.rock = rock;
  // -1 lies outside the grid on both axes, which keeps the markers from covering pixels that a
  // test looks at.
  s.spawnX = s.spawnY = s.dungeonX = s.dungeonY = -1;
  // Comes last because tileSection is handed the spec itself, which must already have its size.
  s.tiles = testbuild::tileSection(s, width, height, std::forward<At>(at));
  return s;
}

// A world drawn from rows of characters, one per tile.
WorldSpec worldFrom(const std::vector<std::string>& rows, const std::map<char, Tile>& legend) {
  // Needs at least one row, and all rows as long as the first, which sets the width. A character
  // the legend lacks makes at() throw instead of drawing something by default.
  WorldSpec s;
  s.width = static_cast<int32_t>(rows[0].size());
  s.height = static_cast<int32_t>(rows.size());
  // Types must be below this number to count as known; the highest one used in the legend below is
  // 226.
  s.tileTypes = 693;
  s.framed = {4, 5, 21};  // torches, trees and chests carry frame coordinates
  s.tiles = testbuild::tileSection(s, s.width, s.height, [&](int32_t x, int32_t y) {
    return legend.at(rows[static_cast<size_t>(y)][static_cast<size_t>(x)]);
  });
  return s;
}

// A type of -1 leaves the cell without a block, so tile(-1, 4) is a bare wall.
Tile tile(int type, int wall = 0) {
  Tile t;
  t.type = type;
  t.wall = wall;
  return t;
}

// The type keeps its default, so the cell holds liquid and no block. The amount defaults to the
// full 255.
Tile liquid(Tile::Liquid kind, int amount = 255, int wall = 0) {
  Tile t;
  t.liquid = amount;
  t.kind = kind;
  t.wall = wall;
  return t;
}

// Compares two grids of letters: the world as built and the picture as it should look. Most
// letters stand for the same thing in both; the differences are the point, such as empty cells
// turning into a background by depth and the markers covering what lies under them.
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
  // Paint replaces the brick's own colour: 'b' and 'P' are both type 38, but 'P' is expected as
  // (229, 0, 0).
  painted.paint = 1;  // red
  Tile torch = tile(4);
  // Type 4 is in the framed list, so its frame coordinates take up bytes in the section. If they
  // were not read past, the tiles below in the column would be misread.
  torch.frameX = 22;
  Tile wired = tile(1, 2);  // stone with red and yellow wire and an actuator, over a dirt wall
  // Expected to come out as plain stone: the 'k' cells of the world are 's' in the picture, so
  // neither wires, actuator nor the wall behind show.
  wired.red = wired.yellow = wired.actuator = true;
  // Two entries test precedence: 'o' is water in front of a wall and must show as water, while 'q'
  // with an amount of 20 must show the underground behind it.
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
  // Puts rows 0 to 5 in the sky, 6 to 11 underground and 12 to 19 in the caverns, which is where
  // the digits, 'U' and 'K' change over in the expected picture.
  s.surface = 6;
  s.rock = 12;
  // Each marker is a 7 × 7 square around its point with a black edge one pixel wide. Spawn at (44,
  // 3) covers columns 41 to 47 and rows 0 to 6, and the dungeon at (44, 16) rows 13 to 19, so both
  // just fit against the picture's edges.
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
  // Every letter of the expected grid needs an entry here, as the comparison looks it up with
  // at(), which throws on a missing one.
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
  // The size is asserted, not just expected, because the loops below index the expected rows by
  // the picture's size.
  ASSERT_EQ(d.width, 48);
  ASSERT_EQ(d.height, 20);
  int wrong = 0;
  for (int y = 0; y < d.height; y++) {
    for (int x = 0; x < d.width; x++) {
      char want = expected[static_cast<size_t>(y)][static_cast<size_t>(x)];
      Rgb got = d.at(x, y), rgb = colours.at(want);
      // The counter goes up for differing pixels alone, as && stops at the first false operand.
      // Ten are reported one by one, and the rest still count towards the total checked at the
      // end.
      if (got != rgb && wrong++ < 10) {
        // The unary plus promotes a channel to int, so that it prints as a number and not as a
        // character.
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") should be '" << want << "' (" << +rgb.r << "," << +rgb.g
                      << "," << +rgb.b << ") but is (" << +got.r << "," << +got.g << "," << +got.b << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Runs each saved world through two levels. The picture from drawTerrariaTiles tells how many
// tiles and walls were unknown, which the PNG can't show; DrawMap then has to give a PNG of the
// same size.
TEST(TerrariaMap, RealWorldsDrawWholeWithKnownTypes) {
  const fs::path artifacts = fs::path(TAMSELL_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  for (const char* name : {"SM_Classic", "SM_Expert", "SM_Master", "SM_Journey"}) {
    SCOPED_TRACE(name);
    std::string bytes = testdata::gunzipped(std::string("tedit-1.4.0.3/") + name + ".wld.gz");
    ASSERT_FALSE(bytes.empty());
    MemoryAccess in(bytes);
    TerrariaWorldRead head = readTerrariaWorld(in, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(head.ok());
    // Takes the same source again, because head carries the section offsets and the frame bits but
    // not the tile bytes.
    auto pic = drawTerrariaTiles(in, head);
    ASSERT_TRUE(pic) << pic.error().message;
    EXPECT_EQ(pic->width, 4200);
    EXPECT_EQ(pic->height, 1200);
    EXPECT_EQ(pic->unknownTiles, 0);
    EXPECT_EQ(pic->unknownWalls, 0);

    auto png = game().DrawMap(inMemory(bytes));
    ASSERT_TRUE(png) << errorOf(png);
    Decoded d = decode(*png);
    EXPECT_EQ(d.width, 4200);
    EXPECT_EQ(d.height, 1200);
    // Leaves one PNG per world in the build directory, where it can be looked at after the run.
    ASSERT_TRUE(writeFile(artifacts / (std::string("terraria-map-") + name + ".png"), *png));
  }
}

TEST(TerrariaMap, TModLoaderWorldsDrawToo) {
  // Dirt fills just the bottom row, so the pixel checked at (3, 2), the far corner, would differ
  // if rows and columns were swapped or the picture were upside down.
  WorldSpec s = unmarkedWorld(4, 3, 0, 0, [](int32_t, int32_t y) { return y == 2 ? tile(0) : Tile{}; });
  const auto* drawer = gameByID("tmodloader")->as<MapDrawer>();
  ASSERT_NE(drawer, nullptr);
  Files files = inMemory(testbuild::buildWorld(s));
  // The second file stands beside the world and holds no real mod data; the drawing must succeed
  // with it there.
  files["world.twld"] = File::inMemory("mods");
  Decoded d = decode(drawer->DrawMap(files).value());
  EXPECT_EQ(d.width, 4);
  EXPECT_EQ(d.at(3, 2), (Rgb{151, 107, 75}));
}

// Every case must end in the same refusal, whatever the damage. The cases change the tile section
// or the size in the header, and buildWorld wraps them in an otherwise regular file.
TEST(TerrariaMap, DamagedTileDataIsRefused) {
  // A world of 2 × 3 tiles whose header knows 12 tile types, type 4 with frame coordinates.
  auto world = [](std::string tiles, int32_t width = 2, int32_t height = 3) {
    WorldSpec s;
    s.width = width;
    s.height = height;
    s.framed = {4};
    s.tiles = std::move(tiles);
    return testbuild::buildWorld(s);
  };
  const std::string empty = "\x40\x02";  // an empty tile and two more like it
  // Asserted before the damaged cases, so that their refusals can be put down to the damage and
  // not to the spec they share. Each column has 1 + 2 = 3 tiles, which is exactly the height; a
  // count of 3 would reach a fourth row.
  ASSERT_TRUE(game().DrawMap(inMemory(world(empty + empty)))) << "the undamaged world";
  // The highest type allowed with 12 known ones. The first column is one such tile plus an empty
  // one repeated once, again 3 rows. Type 12 in the cases below is the first one refused.
  ASSERT_TRUE(game().DrawMap(inMemory(world(std::string("\x02\x0b\x40\x01", 4) + empty)))) << "type 11 is known";
  // Strings that contain a zero byte are built with an explicit length, since a plain literal
  // would end at the zero. The size falls back to 2 × 3 unless a case gives its own.
  struct Case {
    const char* what;
    std::string tiles;
    int32_t width = 2, height = 3;
  } cases[] = {
      {"a count past the column's foot", "\x40\x03" + empty},
      {"a two-byte count past the column's foot", std::string("\x80\x03\x00", 3) + empty},
      {"a negative count", "\x80\xff\xff" + empty},
      {"a tile type the file doesn't know", std::string("\x02\x0c\x40\x01", 4) + empty},
      {"a two-byte tile type the file doesn't know", std::string("\x22\x0b\x01\x40\x01", 5) + empty},
      {"frame coordinates cut by the section's end", empty + std::string("\x02\x04\x00", 3)},
      {"a count cut by the section's end", empty + "\x40"},
      {"a column missing", empty},
      {"bytes left after the last column", empty + empty + std::string(1, '\0')},
      {"a world too large to draw", empty + empty, 100000, 100000},
      {"fewer bytes than the columns need", empty + empty, 1000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto png = game().DrawMap(inMemory(world(c.tiles, c.width, c.height)));
    EXPECT_EQ(errorOf(png), kNotTerrariaWorld);
  }
}

TEST(TerrariaMap, WorldsTheMapCannotDrawSayWhy) {
  // Valid on its own, so each copy below is refused for the one field changed in it.
  WorldSpec good;
  good.width = 2;
  good.height = 3;
  good.tiles = "\x40\x02\x40\x02";
  WorldSpec newer = good, older = good, cut = good;
  // One above the newest format the reader parses in full. The reader still returns such a world,
  // marked Partial, so this message has to come from the drawing side.
  newer.version = 327;  // a format this build doesn't know
  // The highest version readTerrariaWorld refuses as too old.
  older.version = 224;
  // Without a matching footer the reader returns the world together with an error, and the drawing
  // must pass that error on.
  cut.footer = false;
  struct Case {
    const char* what;
    Files files;
    std::string error;
  } cases[] = {
      {"no world file", Files{}, "world is missing its .wld file"},
      {"a newer format", inMemory(testbuild::buildWorld(newer)),
       "this world was saved by a newer Terraria; drawing its map needs a Tamsell update"},
      {"an older format", inMemory(testbuild::buildWorld(older)),
       "this world was saved by an old Terraria. Open it in a current Terraria first"},
      {"a world still being written", inMemory(testbuild::buildWorld(cut)),
       "world file is incomplete (Terraria may still be writing it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(game().DrawMap(c.files)), c.error);
  }
}

TEST(TerrariaMap, ScaledDownKeepsTheAspectAndWhatStandsOut) {
  // 300 × 120: sky above row 40, stone below with a 30 × 30 block of gold,
  // a vein of gold and a seam of water one row high each.
  WorldSpec s = unmarkedWorld(300, 120, 40, 60, [](int32_t x, int32_t y) {
    if (y < 40) return Tile{};
    // In the picture scaled three to one this block covers columns 50 to 59 and rows 20 to 29, so
    // (55, 25) lies inside it and (49, 25) is the stone right beside it.
    if (x >= 150 && x < 180 && y >= 60 && y < 90) return tile(8);
    if (y == 100 && x < 30) return tile(8);  // a vein one row high
    if (y == 106 || (y >= 111 && y < 114 && x < 30)) return liquid(Tile::Water);  // a seam, a pool
    return tile(1);
  });
  Files files = inMemory(testbuild::buildWorld(s));
  const Rgb stone{128, 128, 128}, gold{185, 164, 23}, water{9, 61, 191};

  // 0 means no bound, 300 is the exact width and 500 is more than there is: none of them may
  // change the size, so a picture is never enlarged.
  for (int maxWidth : {0, 300, 500}) {
    Decoded d = decode(game().DrawMap(files, maxWidth).value());
    EXPECT_EQ(d.width, 300) << maxWidth;
    EXPECT_EQ(d.height, 120) << maxWidth;
  }
  // Each pixel now stands for 3 × 3 tiles. Output row 33 covers world rows 99 to 101 with the vein
  // at 100, row 35 covers 105 to 107 with the seam at 106, and row 37 is water in all three rows,
  // 111 to 113.
  Decoded d = decode(game().DrawMap(files, 100).value());
  ASSERT_EQ(d.width, 100);
  ASSERT_EQ(d.height, 40);
  EXPECT_EQ(d.at(55, 25), gold);
  EXPECT_EQ(d.at(49, 25), stone);
  EXPECT_EQ(d.at(5, 33), gold) << "one row of ore in three outweighs the stone around it";
  EXPECT_EQ(d.at(5, 35), stone) << "one row of water in three doesn't";
  EXPECT_EQ(d.at(5, 37), water);
  // The blue channel is 255 in each sky shade, so this holds whichever shade the scaled row gets.
  EXPECT_EQ(d.at(5, 5).b, 255) << "sky";

  // Sizes that don't divide evenly keep the aspect to the nearest pixel.
  TerrariaPicture large;
  large.width = 8400;
  large.height = 2400;
  large.pixels.assign(8400u * 2400u, terramap::kCavern);
  // 2400 * 4096 / 8400 is 1170.3, which gives 1170 rows.
  TerrariaPicture scaled = scaleTerrariaPicture(std::move(large), 4096);
  EXPECT_EQ(scaled.width, 4096);
  EXPECT_EQ(scaled.height, 1170);
  EXPECT_EQ(scaled.at(4095, 1169), terramap::kCavern);

  // Within both bounds: the side over its bound by more sets the scale.
  struct Case {
    int32_t w, h, maxW, maxH, outW, outH;
  } cases[] = {
      {2400, 8400, 4096, 4096, 1170, 4096},  // tall
      {8400, 2400, 4096, 4096, 4096, 1170},  // wide
      {5000, 5000, 4096, 4096, 4096, 4096},
      {4096, 4097, 4096, 4096, 4095, 4096},  // over by one row
      {4100, 4100, 4096, 4090, 4090, 4090},  // both over, the height by more
      {300, 120, 0, 100, 250, 100},          // a height bound alone
      {300, 120, 4096, 4096, 300, 120},      // within: as it is
  };
  for (const auto& c : cases) {
    TerrariaPicture p;
    p.width = c.w;
    p.height = c.h;
    // The cast makes the product a size_t instead of a 32-bit int.
    p.pixels.assign(static_cast<size_t>(c.w) * c.h, terramap::kCavern);
    TerrariaPicture out = scaleTerrariaPicture(std::move(p), c.maxW, c.maxH);
    EXPECT_EQ(std::pair(out.width, out.height), std::pair(c.outW, c.outH)) << c.w << " x " << c.h;
    // The pixel count must follow the new size, because at() and the encoder depend on the two
    // agreeing.
    EXPECT_EQ(out.pixels.size(), static_cast<size_t>(out.width) * out.height);
  }
  // The same rule through DrawMap: the height is three times its bound and the width 1.2 times, so
  // the height sets the scale and 120 becomes 40.
  WorldSpec tall = unmarkedWorld(120, 300, 40, 60, [](int32_t, int32_t y) { return y < 40 ? Tile{} : tile(1); });
  Decoded t = decode(game().DrawMap(inMemory(testbuild::buildWorld(tall)), 100, 100).value());
  EXPECT_EQ(std::pair(t.width, t.height), std::pair(40, 100));
}

TEST(TerrariaMap, LayersByDepthDownToTheUnderworld) {
  // One column 300 deep: sky to 50, underground to 90, caverns to the
  // underworld's 200 rows at the foot.
  WorldSpec s = unmarkedWorld(1, 300, 50, 90, [](int32_t, int32_t) { return Tile{}; });
  std::string bytes = testbuild::buildWorld(s);
  MemoryAccess access(bytes);
  TerrariaWorldRead head = readTerrariaWorld(access, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(head.ok());
  auto pic = drawTerrariaTiles(access, head);
  ASSERT_TRUE(pic) << pic.error().message;
  // The picture holds palette indexes here. The checks come in pairs on both sides of each border,
  // 49 and 50, 89 and 90, 99 and 100, where an error of one row would show.
  EXPECT_EQ(pic->at(0, 0), terramap::kSky);
  EXPECT_EQ(pic->at(0, 49), terramap::kSky + terramap::kSkySteps - 1);
  EXPECT_EQ(pic->at(0, 50), terramap::kUnderground);
  EXPECT_EQ(pic->at(0, 89), terramap::kUnderground);
  EXPECT_EQ(pic->at(0, 90), terramap::kCavern);
  EXPECT_EQ(pic->at(0, 99), terramap::kCavern);
  EXPECT_EQ(pic->at(0, 100), terramap::kUnderworld);
  EXPECT_EQ(pic->at(0, 299), terramap::kUnderworld);
  // Starts at 1 because each shade is compared with the one above it. Equal neighbours pass; a
  // darker green further down does not.
  for (int i = 1; i < terramap::kSkySteps; i++) {
    Rgb above = terramap::palette()[terramap::kSky + i - 1], below = terramap::palette()[terramap::kSky + i];
    EXPECT_LE(above.g, below.g) << "the sky pales towards the surface";
  }
}

}  // namespace
}  // namespace tamsell::games
