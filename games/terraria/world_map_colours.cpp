#include "games/terraria/world_map_colours.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace tamsell::games::terramap {

namespace {

// Inclusive ranges of type IDs.
struct Span {
  int from, to;
  Span(int id) : from(id), to(id) {}  // NOLINT: a single ID reads best as a bare number
  Span(int a, int b) : from(a), to(b) {}
};

struct Group {
  Rgb rgb;
  uint8_t weight;
  std::vector<Span> ids;
};

constexpr uint8_t kGround = 2, kWallWeight = 1, kRare = 5;

// Tile groups. A type in none of them is furniture (the last group).
const std::vector<Group>& tileGroups() {
  static const std::vector<Group> groups = {
      // The ground and what grows on it.
      {{151, 107, 75}, kGround, {0, 666, 668}},                                               // dirt
      {{128, 128, 128}, kGround, {1, 130, 131, 138, 165, {185, 187}, {647, 650}, 664, {693, 694}, {711, 716}, 749}},  // stone
      {{28, 216, 94}, kGround, {2, 477}},                                                     // grass
      {{22, 160, 82}, kGround, {3, 20, 27, 52, 73, 80, 81, {82, 84}, 227, 233, 324, 382, 484, 495, 518, 519, 529, 530, 549, 571, 590, 595, 615, 651, 652, 704, 705}},  // plants
      {{115, 82, 55}, kGround, {5, 191, 323, 383, 488, 596, 616, 634}},                       // tree trunks
      {{26, 196, 84}, kGround, {192, 384}},                                                   // leaves
      {{130, 115, 200}, kGround, {23, 24, 32, 636, 661}},                                     // corrupt grass
      {{98, 82, 140}, kGround, {25, 112, 163, 398, 400}},                                     // corruption
      {{208, 80, 80}, kGround, {199, 201, 205, 352, 662}},                                    // crimson grass
      {{128, 44, 45}, kGround, {200, 203, 234, 399, 401}},                                    // crimson
      {{78, 193, 227}, kGround, {109, 110, 113, 115, 129, 492}},                              // hallowed grass
      {{190, 180, 215}, kGround, {116, 117, 164, 402, 403}},                                  // hallow
      {{186, 168, 84}, kGround, {53, 458, 461}},                                              // sand
      {{152, 110, 66}, kGround, {396, 397, 404, 407}},                                        // sandstone, hardened sand, fossil
      {{211, 236, 241}, kGround, {147, 459}},                                                 // snow
      {{144, 195, 232}, kGround, {127, 161, 162}},                                            // ice
      {{106, 107, 118}, kGround, {123, 224}},                                                 // silt and slush
      {{146, 81, 68}, kGround, {40}},                                                         // clay
      {{92, 68, 73}, kGround, {59}},                                                          // mud
      {{143, 215, 29}, kGround, {60, 61, 62, 69, 74, 655, 703}},                              // jungle grass
      {{93, 127, 255}, kGround, {70, 71, 72, 190, 528}},                                      // glowing mushrooms
      {{68, 68, 76}, kGround, {57}},                                                          // ash
      {{110, 70, 60}, kGround, {633, 637, 638}},                                              // ash grass
      {{58, 48, 96}, kGround, {56}},                                                          // obsidian
      {{168, 178, 204}, kGround, {367}},                                                      // marble
      {{50, 46, 104}, kGround, {368}},                                                        // granite
      {{49, 134, 114}, kGround, {{179, 184}, 381, 534, 536, 539, 625, 627}},                 // moss
      {{182, 182, 192}, kGround, {51, 697}},                                                  // cobwebs
      {{210, 120, 30}, kGround, {225, 229, 230, 231, 444}},                                   // hive and honey
      {{223, 255, 255}, kGround, {189, 196, 460, {717, 719}}},                                // clouds
      {{194, 190, 232}, kGround, {659, 667}},                                                 // aetherium
      // The dungeon and the temple.
      {{72, 88, 128}, kGround, {41, 481}},   // blue dungeon brick
      {{70, 112, 90}, kGround, {43, 482}},   // green dungeon brick
      {{140, 82, 120}, kGround, {44, 483}},  // pink dungeon brick
      {{150, 150, 160}, kGround, {48}},      // spikes
      {{141, 56, 0}, kGround, {226, 232, 237}},  // Lihzahrd brick, its traps and altar
      // Ores, each in its colour.
      {{150, 67, 22}, kRare, {7}},       // copper
      {{129, 125, 93}, kRare, {166}},    // tin
      {{140, 101, 80}, kRare, {6}},      // iron
      {{62, 82, 114}, kRare, {167}},     // lead
      {{185, 194, 195}, kRare, {9}},     // silver
      {{132, 157, 127}, kRare, {168}},   // tungsten
      {{185, 164, 23}, kRare, {8}},      // gold
      {{160, 190, 205}, kRare, {169}},   // platinum
      {{120, 80, 140}, kRare, {37}},     // meteorite
      {{110, 95, 210}, kRare, {22}},     // demonite
      {{190, 45, 45}, kRare, {204}},     // crimtane
      {{200, 70, 40}, kRare, {58}},      // hellstone
      {{11, 80, 143}, kRare, {107}},     // cobalt
      {{230, 100, 60}, kRare, {221}},    // palladium
      {{91, 169, 169}, kRare, {108}},    // mythril
      {{235, 90, 200}, kRare, {222}},    // orichalcum
      {{210, 50, 90}, kRare, {111}},     // adamantite
      {{150, 150, 175}, kRare, {223}},   // titanium
      {{36, 190, 60}, kRare, {211}},     // chlorophyte
      {{90, 200, 180}, kRare, {408}},    // luminite
      // Gems (stone, trees and gemspark), each in its colour.
      {{40, 120, 250}, kRare, {63, 264, 585}},   // sapphire
      {{240, 40, 40}, kRare, {64, 266, 587}},    // ruby
      {{30, 200, 90}, kRare, {65, 265, 586}},    // emerald
      {{235, 190, 30}, kRare, {66, 263, 583}},   // topaz
      {{170, 60, 230}, kRare, {67, 262, 584}},   // amethyst
      {{220, 235, 255}, kRare, {68, 267, 588}},  // diamond
      {{235, 140, 30}, kRare, {268, 566, 589}},  // amber
      // Treasure and what people put up.
      {{230, 40, 100}, kRare, {12, 26, 31, 178, 236, 238, {330, 333}, 639, 665}},  // crystals, orbs, altars, coins
      {{200, 150, 60}, kRare, {21, 376, 441, 467, 468}},                          // chests
      {{160, 80, 60}, kGround, {28, 591, 653}},                                   // pots
      {{253, 221, 3}, 3, {4, 33, 34, 35, 42, 49, 92, 93, 95, 98, 100, 149, 173, 174, 215, 270, 271, 336, {340, 344}, 372, 390, 405, 429, 564, 572, 581, 592, 646, 660}},  // lights
      {{170, 70, 70}, kGround, {132, {135, 137}, {141, 144}, 209, 210, 212, 235, 411, {419, 425}, 428, 442, 443, 445, 597, 654, 726}},  // mechanisms
      {{137, 120, 67}, kGround, {213, 214, 353, 365, 366, 504}},  // ropes and chains
      {{120, 105, 90}, kGround, {314}},                           // minecart track
      {{160, 118, 80}, kGround, {30, 124, 157, 158, 159, 208, 253, 311, 321, 322, 562, 563, 574, 575, 578, 635, 734, 741}},  // wood
      {{184, 140, 96}, kGround, {19, 427, {435, 439}}},           // platforms
      {{190, 225, 235}, kGround, {54, 507, 508, 541}},            // glass
      {{145, 145, 150}, kGround, {38, 75, 118, 119, 120, 148, 151, 152, 156, {175, 177}, 198, 206, 248, 250, 272, 273, 274, 357, 369, 409, {415, 418}, 472, 473, 478, 479, {500, 503}, 546, 557, 618, 735, 737, 740, {744, 746}, 750}},  // bricks
      {{156, 74, 62}, kGround, {39, 76, 145, 153, 312, 313, 347, 370, 474, 727}},           // red bricks
      {{185, 160, 85}, kGround, {45, 46, 47, 150, 202, 284, 325, 348, 350, 743}},           // metal bricks and plating
      {{170, 120, 160}, kGround, {121, 122, 140, 146, 154, 155, 160, 188, {193, 195}, 197, 249, 251, 252, {255, 261}, 315, 346, 371, 385, 426, {430, 434}, {446, 448}, {512, 517}, 535, 537, 540, 626, 628, 641, {669, 692}, 722, {728, 732}, 736, 738, 739, 742, 747, 748}},  // coloured blocks
      {{176, 134, 100}, kGround, {}},  // furniture and everything else placed
  };
  return groups;
}

// Wall groups, darker than the tiles. A type in none of them is a built wall (the last group).
const std::vector<Group>& wallGroups() {
  static const std::vector<Group> groups = {
      {{96, 70, 52}, kWallWeight, {2, 16, 59, 61, 170, 171, {196, 199}, 261, 262, 270, 271, {284, 287}, 320}},  // dirt
      {{70, 70, 72}, kWallWeight, {1, {48, 58}, 185, {212, 215}, {250, 260}, 274, {300, 303}, 314, 349}},     // stone
      {{34, 80, 48}, kWallWeight, {60, 63, 65, 66, 68, 72}},                                                // grass and leaves
      {{60, 74, 34}, kWallWeight, {64, 67, {204, 207}, {292, 295}}},                                         // jungle
      {{58, 48, 46}, kWallWeight, {15, 247}},                                                               // mud
      {{66, 52, 88}, kWallWeight, {3, 69, {188, 191}, 217, 220, 246, 264, {276, 279}, 305, 308}},            // corruption
      {{100, 42, 42}, kWallWeight, {81, 83, {192, 195}, 218, 221, 268, 269, {280, 283}, 306, 309}},          // crimson
      {{92, 72, 112}, kWallWeight, {28, 70, {200, 203}, 219, 222, 248, 265, {288, 291}, 307, 310}},          // hallow
      {{96, 112, 128}, kWallWeight, {40, 249}},                                                             // snow
      {{72, 100, 134}, kWallWeight, {71, 266}},                                                             // ice
      {{118, 78, 44}, kWallWeight, {187, 216, 223, 275, 304, 311}},                                         // desert
      {{112, 74, 30}, kWallWeight, {86, 108}},                                                              // hive
      {{48, 56, 110}, kWallWeight, {74, 80}},                                                               // mushroom
      {{112, 118, 134}, kWallWeight, {178, 183, 272}},                                                      // marble
      {{26, 26, 62}, kWallWeight, {180, 184, 273}},                                                         // granite
      {{92, 38, 28}, kWallWeight, {13, {208, 211}, {296, 299}}},                                            // underworld
      {{38, 32, 64}, kWallWeight, {14, 20, 79, 267}},                                                       // obsidian
      {{46, 32, 26}, kWallWeight, {62, 236, 263}},                                                          // spider nest
      {{44, 50, 72}, kWallWeight, {7, 17, 94, 95, 100, 101}},                                               // blue dungeon
      {{44, 60, 58}, kWallWeight, {8, 18, 98, 99, 104, 105}},                                               // green dungeon
      {{76, 48, 72}, kWallWeight, {9, 19, 96, 97, 102, 103}},                                               // pink dungeon
      {{74, 30, 14}, kWallWeight, {87, 112}},                                                               // Lihzahrd
      {{84, 62, 44}, kWallWeight, {4, 27, 41, 42, 43, 78, 85, 106, 114, 115, {138, 141}, {149, 152}, 244, 312, 313, {315, 317}, 351, 353, 358}},  // wood
      {{60, 92, 104}, kWallWeight, {21, {88, 93}, {153, 166}, {241, 243}, 318}},                            // glass and gemspark
      {{48, 76, 140}, kWallWeight, {136, 137, 172, 226, 227, 347}},                                         // falls
      {{170, 180, 186}, kWallWeight, {73}},                                                                 // cloud
      {{64, 62, 66}, kWallWeight, {}},                                                                      // built walls
  };
  return groups;
}

// Paint 1..29 (12 colours, their deep versions, black, white, grey, brown, shadow).
Rgb paintColour(int paint) {
  static const Rgb base[12] = {{255, 0, 0},   {255, 127, 0}, {255, 255, 0}, {127, 255, 0}, {0, 255, 0},   {0, 255, 127},
                               {0, 255, 255}, {0, 127, 255}, {0, 0, 255},   {127, 0, 255}, {255, 0, 255}, {255, 0, 127}};
  auto scaled = [](Rgb c, int num, int den) {
    return Rgb{static_cast<uint8_t>(c.r * num / den), static_cast<uint8_t>(c.g * num / den),
               static_cast<uint8_t>(c.b * num / den)};
  };
  if (paint >= 1 && paint <= 12) return scaled(base[paint - 1], 9, 10);
  if (paint >= 13 && paint <= 24) return scaled(base[paint - 13], 3, 5);
  switch (paint) {
    case 25: return {40, 40, 40};
    case 26: return {245, 245, 245};
    case 27: return {150, 150, 150};
    case 28: return {150, 100, 60};
    default: return {20, 20, 20};  // 29, shadow
  }
}
constexpr int kPaints = 29;

struct Table {
  std::array<Rgb, 256> rgb{};
  std::array<uint8_t, 256> weight{};
  int used = 0;
  std::array<uint8_t, kTileTypes> tile{};
  std::array<uint8_t, kWallTypes> wall{};
  uint8_t paintedTile = 0, paintedWall = 0;  // the first of kPaints entries each

  uint8_t add(Rgb c, uint8_t w) {
    rgb[static_cast<size_t>(used)] = c;
    weight[static_cast<size_t>(used)] = w;
    return static_cast<uint8_t>(used++);
  }

  template <size_t N>
  void assign(std::array<uint8_t, N>& to, const std::vector<Group>& groups) {
    uint8_t fallback = 0;
    std::vector<bool> seen(N, false);
    for (const auto& g : groups) {
      uint8_t entry = add(g.rgb, g.weight);
      if (g.ids.empty()) fallback = entry;
      for (const auto& s : g.ids) {
        for (int id = s.from; id <= s.to; id++) {
          to[static_cast<size_t>(id)] = entry;
          seen[static_cast<size_t>(id)] = true;
        }
      }
    }
    for (size_t id = 0; id < N; id++) {
      if (!seen[id]) to[id] = fallback;
    }
  }

  Table() {
    add({180, 180, 180}, 1);  // kUnknown
    add({9, 61, 191}, kGround);    // kWater
    add({253, 32, 3}, kGround);    // kLava
    add({254, 194, 20}, kGround);  // kHoney
    add({196, 150, 236}, kGround);  // kShimmer
    add({74, 54, 40}, 1);           // kUnderground
    add({58, 54, 50}, 1);           // kCavern
    add({40, 30, 28}, 1);           // kUnderworld
    add({255, 230, 40}, 1);         // kSpawnMarker
    add({220, 70, 255}, 1);         // kDungeonMarker
    add({0, 0, 0}, 1);              // kMarkerEdge
    // The sky, from deep blue at the top to pale blue at the surface.
    const Rgb top{50, 40, 255}, bottom{145, 185, 255};
    for (int i = 0; i < kSkySteps; i++) {
      auto mix = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + (b - a) * i / (kSkySteps - 1)); };
      add({mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)}, 1);
    }
    assign(tile, tileGroups());
    assign(wall, wallGroups());
    // Falls and drips of liquid are drawn as their liquid.
    for (auto [type, liquid] : {std::pair{326, kWater}, {373, kWater}, {327, kLava}, {374, kLava}, {345, kHoney},
                                {375, kHoney}, {708, kShimmer}, {709, kShimmer}}) {
      tile[static_cast<size_t>(type)] = liquid;
    }
    paintedTile = static_cast<uint8_t>(used);
    for (int p = 1; p <= kPaints; p++) add(paintColour(p), kGround);
    paintedWall = static_cast<uint8_t>(used);
    for (int p = 1; p <= kPaints; p++) {
      Rgb c = paintColour(p);
      add({static_cast<uint8_t>(c.r / 2), static_cast<uint8_t>(c.g / 2), static_cast<uint8_t>(c.b / 2)}, kWallWeight);
    }
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

const std::array<Rgb, 256>& palette() { return table().rgb; }
const std::array<uint8_t, 256>& weights() { return table().weight; }
int paletteSize() { return table().used; }

uint8_t tileEntry(int type, int paint) {
  const Table& t = table();
  if (type < 0 || type >= kTileTypes) return kUnknown;
  if (paint >= 1 && paint <= kPaints) return static_cast<uint8_t>(t.paintedTile + paint - 1);
  return t.tile[static_cast<size_t>(type)];
}

uint8_t wallEntry(int wall, int paint) {
  const Table& t = table();
  if (wall <= 0 || wall >= kWallTypes) return kUnknown;
  if (paint >= 1 && paint <= kPaints) return static_cast<uint8_t>(t.paintedWall + paint - 1);
  return t.wall[static_cast<size_t>(wall)];
}

uint8_t liquidEntry(int kind) {
  switch (kind) {
    case 1: return kWater;
    case 2: return kLava;
    case 3: return kHoney;
    case 4: return kShimmer;
    default: return kUnknown;
  }
}

uint8_t skyEntry(int32_t y, double surface) {
  int step = surface > 0 ? static_cast<int>(y * kSkySteps / surface) : 0;
  return static_cast<uint8_t>(kSky + std::clamp(step, 0, kSkySteps - 1));
}

}  // namespace tamsell::games::terramap
