/*
 * Turns a world's tiles into a picture of one palette entry per byte and encodes it as an indexed
 * PNG. The tile reader drives a sink that works out a background for each row and then fills
 * vertical runs. The picture is next shrunk by a weighted vote, marked and encoded. Markers go on
 * after scaling, since their weight of 1 would lose the vote to the ground around them.
 */
#include "games/terraria/world_map.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>

#include "games/terraria/world_map_colours.h"

namespace tamsell::games {

namespace {

using namespace terramap;

// The game keeps the underworld in the bottom 200 rows; a liquid shows on the
// map from an eighth of a tile up.
constexpr int32_t kUnderworldRows = 200;
// The test against this is strict: an amount of 32 stays hidden and 33 shows.
constexpr int kLiquidShown = 32;
constexpr int kTree = 5, kLeaves = 192;
constexpr int16_t kTreeCrownY = 198;  // a tree's frames from here down are its top and branches

// Keeps references to the picture and the layout, so both must outlive it. start() must come
// before run(), which relies on the sizes and backgrounds set there.
class Painter : public TerrariaTileSink {
 public:
  Painter(TerrariaPicture& p, const TerrariaLayout& layout) : p_(p), layout_(layout) {}

  void start(int32_t width, int32_t height) override {
    p_.width = width;
    p_.height = height;
    p_.pixels.assign(static_cast<size_t>(width) * height, kUnknown);
    // The background of each row: the sky above the surface, then the
    // underground, the caverns and the underworld.
    int32_t hell = height - kUnderworldRows;
    background_.resize(static_cast<size_t>(height));
    // With 1200 rows and Rock at 400, the underworld begins at row 1000. If Rock were 1050, the
    // rows below it would stay cavern, because the underworld is drawn only when it starts beneath
    // the rock line.
    for (int32_t y = 0; y < height; y++) {
      uint8_t e = kCavern;
      if (y < layout_.Surface) {
        e = skyEntry(y, layout_.Surface);
      } else if (y < layout_.Rock) {
        e = kUnderground;
      } else if (y >= hell && hell > layout_.Rock) {
        e = kUnderworld;
      }
      background_[static_cast<size_t>(y)] = e;
    }
  }

  // A run goes down one column from (x, y), so each step moves a whole row width. Nothing is
  // clipped here: the run must lie within the size given to start().
  void run(int32_t x, int32_t y, int32_t count, const TerrariaTile& t) override {
    uint8_t* px = p_.pixels.data() + static_cast<size_t>(y) * p_.width + x;
    const size_t stride = static_cast<size_t>(p_.width);
    uint8_t e;
    if (t.type >= 0) {
      // A tree's top and its branches are drawn as leaves.
      bool leafy = t.type == kTree && t.frameY >= kTreeCrownY && t.frameX >= 22 && t.frameX < 88;
      e = tileEntry(leafy ? kLeaves : t.type, t.paint);
      // tileEntry gives kUnknown for such a type even when it is painted; the count adds tiles,
      // not runs.
      if (t.type >= kTileTypes) p_.unknownTiles += count;
    } else if (t.liquidKind != TerrariaLiquid::None && t.liquid > kLiquidShown) {
      e = liquidEntry(static_cast<int>(t.liquidKind));
    } else if (t.wall > 0) {
      e = wallEntry(t.wall, t.wallPaint);
      if (t.wall >= kWallTypes) p_.unknownWalls += count;
    } else {
      // The background changes with depth, so it is looked up for each row instead of using one
      // entry for the run.
      const uint8_t* bg = background_.data() + y;
      for (int32_t i = 0; i < count; i++, px += stride) *px = bg[i];
      return;
    }
    for (int32_t i = 0; i < count; i++, px += stride) *px = e;
  }

 private:
  TerrariaPicture& p_;
  const TerrariaLayout& layout_;
  std::vector<uint8_t> background_;
};

// Serves libpng as both its output and its error pointer. The message is a plain array, so it can
// be filled just before a long jump; longer texts are cut.
struct PngSink {
  std::string* out;
  char message[200];
};

void pngWrite(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}

// Empty but not null: given null, libpng would use its own flush, which expects a FILE.
void pngFlush(png_structp) {}

// libpng requires that an error handler never returns; this one resumes at the setjmp in writePng.
[[noreturn]] void pngError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg);
  std::longjmp(png_jmpbuf(png), 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Writes the PNG into sink->out; false with sink->message on an error. Holds
// no object with a destructor across the long jump.
bool writePng(const TerrariaPicture& p, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Returns 0 at first and nonzero after an error in the calls below, which then frees both
  // structs.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color colours[256];
  const auto& pal = palette();
  const int used = paletteSize();
  for (int i = 0; i < used; i++) colours[i] = png_color{pal[static_cast<size_t>(i)].r, pal[static_cast<size_t>(i)].g,
                                                        pal[static_cast<size_t>(i)].b};
  png_set_PLTE(png, info, colours, used);
  // Maps are runs of a few colours: unfiltered rows, deflate's fastest level
  // and runs only (no search for longer matches) keep the encoding quick and
  // the file small.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_set_compression_buffer_size(png, 1 << 16);
  png_write_info(png, info);
  for (int32_t y = 0; y < p.height; y++) {
    png_write_row(png, p.pixels.data() + static_cast<size_t>(y) * p.width);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<TerrariaPicture> drawTerrariaTiles(RandomAccess& in, const TerrariaWorldRead& head, int64_t maxTiles) {
  if (!head.ok() || !head.world->Layout) return fail(kNotTerrariaWorld);
  TerrariaPicture p;
  Painter painter(p, *head.world->Layout);
  if (auto st = readTerrariaTiles(in, head, painter, maxTiles); !st) return fail(st.error());
  return p;
}

TerrariaPicture scaleTerrariaPicture(TerrariaPicture p, int32_t maxWidth, int32_t maxHeight) {
  const bool wide = maxWidth > 0 && p.width > maxWidth, tall = maxHeight > 0 && p.height > maxHeight;
  if (!wide && !tall) return p;
  const int64_t w = p.width, h = p.height;
  // The side over its bound by the larger factor sets the scale; the other
  // follows to the nearest pixel.
  const bool byWidth = wide && (!tall || w * maxHeight >= h * maxWidth);
  // Adding half the divisor rounds to nearest: 4200 by 1200 with maxWidth 1000 gives (2400000 +
  // 4200) / 8400 = 286 rows. The minimum of 1 keeps a very thin picture from vanishing.
  const int32_t ow = byWidth ? maxWidth : static_cast<int32_t>(std::max<int64_t>(1, (w * maxHeight * 2 + h) / (2 * h)));
  const int32_t oh = byWidth ? static_cast<int32_t>(std::max<int64_t>(1, (h * maxWidth * 2 + w) / (2 * w))) : maxHeight;
  TerrariaPicture out;
  out.width = ow;
  out.height = oh;
  out.unknownTiles = p.unknownTiles;
  out.unknownWalls = p.unknownWalls;
  out.pixels.resize(static_cast<size_t>(ow) * oh);
  const auto& weight = weights();
  // Shared by all blocks, so it must be all zero whenever a new block starts.
  std::array<uint32_t, 256> score{};
  for (int32_t oy = 0; oy < oh; oy++) {
    // Each block ends where the next begins, so no row is skipped or counted twice. For 1200 rows
    // into 286, block 0 takes rows 0 to 3 and block 5 takes rows 20 to 24.
    const int64_t y0 = oy * h / oh, y1 = std::max(y0 + 1, (oy + 1) * h / oh);
    for (int32_t ox = 0; ox < ow; ox++) {
      const int64_t x0 = ox * w / ow, x1 = std::max(x0 + 1, (ox + 1) * w / ow);
      uint8_t best = 0;
      uint32_t bestScore = 0;
      for (int64_t y = y0; y < y1; y++) {
        const uint8_t* row = p.pixels.data() + y * w;
        for (int64_t x = x0; x < x1; x++) {
          uint8_t e = row[x];
          // Three ore pixels of weight 5 score 15 and beat seven dirt pixels of weight 2 at 14. On
          // a tie the lower entry wins, whatever the scan order.
          uint32_t s = score[e] += weight[e];
          if (s > bestScore || (s == bestScore && e < best)) {
            best = e;
            bestScore = s;
          }
        }
      }
      // Clears just the entries this block touched, which is cheaper for small blocks than wiping
      // all 256.
      for (int64_t y = y0; y < y1; y++) {
        const uint8_t* row = p.pixels.data() + y * w;
        for (int64_t x = x0; x < x1; x++) score[row[x]] = 0;
      }
      out.pixels[static_cast<size_t>(oy) * ow + ox] = best;
    }
  }
  return out;
}

void markTerrariaPicture(TerrariaPicture& p, const TerrariaLayout& layout, int32_t worldWidth, int32_t worldHeight) {
  if (p.width <= 0 || p.height <= 0 || worldWidth <= 0 || worldHeight <= 0) return;
  // A picture 4200 wide gets r = 4, a square of 9 pixels a side.
  const int32_t r = std::clamp(p.width / 1000, 3, 8);
  auto mark = [&](int64_t tx, int64_t ty, uint8_t fill) {
    if (tx < 0 || ty < 0 || tx >= worldWidth || ty >= worldHeight) return;
    const int64_t cx = tx * p.width / worldWidth, cy = ty * p.height / worldHeight;
    for (int64_t y = cy - r; y <= cy + r; y++) {
      if (y < 0 || y >= p.height) continue;
      for (int64_t x = cx - r; x <= cx + r; x++) {
        if (x < 0 || x >= p.width) continue;
        bool edge = x == cx - r || x == cx + r || y == cy - r || y == cy + r;
        p.pixels[static_cast<size_t>(y * p.width + x)] = edge ? static_cast<uint8_t>(kMarkerEdge) : fill;
      }
    }
  };
  // The spawn marker is drawn last and so stays on top where the two overlap.
  mark(layout.DungeonX, layout.DungeonY, kDungeonMarker);
  mark(layout.SpawnX, layout.SpawnY, kSpawnMarker);
}

Result<std::string> encodeTerrariaPicture(const TerrariaPicture& p) {
  // The size check guarantees that every row handed to the PNG writer lies inside the buffer.
  if (p.width <= 0 || p.height <= 0 || p.pixels.size() != static_cast<size_t>(p.width) * p.height) {
    return fail("the map has no pixels");
  }
  std::string out;
  out.reserve(p.pixels.size() / 8 + 1024);
  PngSink sink{&out, {}};
  if (!writePng(p, &sink)) return failf("couldn't write the map as PNG: {}", sink.message);
  return out;
}

Result<std::string> terrariaMapPng(RandomAccess& in, const TerrariaWorldRead& head, int32_t maxWidth,
                                   int32_t maxHeight) {
  auto p = drawTerrariaTiles(in, head);
  if (!p) return fail(p.error());
  TerrariaPicture pic = scaleTerrariaPicture(std::move(*p), maxWidth, maxHeight);
  // The layout is present here, as drawTerrariaTiles fails without one.
  markTerrariaPicture(pic, *head.world->Layout, head.world->TilesW, head.world->TilesH);
  return encodeTerrariaPicture(pic);
}

}  // namespace tamsell::games
