// The Terraria world reader on arbitrary bytes: the whole-file read, the
// header and NPC sections on their own at a save format taken from the input,
// and, for a world that reads, its tiles drawn as a map (scaled, marked and
// written as PNG).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "games/terraria/world_map.h"
#include "games/terraria/world_map_colours.h"
#include "games/terraria/world_reader.h"

using namespace tamsell;
using namespace tamsell::games;

namespace {

// Small enough that a mutated header can't make each run slow.
constexpr int64_t kFuzzTiles = 1 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (initLog("", false), true);  // no log lines on stderr
  (void)quiet;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemoryAccess in(bytes);
  TerrariaWorldRead r = readTerrariaWorld(in, static_cast<int64_t>(size));
  if (r.world) (void)dumpJson(toJson(*r.world));
  // The tiles of any world whose header reads (a footer that doesn't match
  // stops nothing here, so that mutated tile data gets this far).
  if (r.world && r.world->Layout) {
    TerrariaWorldRead head = r;
    head.error.reset();
    if (auto pic = drawTerrariaTiles(in, head, kFuzzTiles)) {
      TerrariaPicture small = scaleTerrariaPicture(std::move(*pic), 1 + data[size - 1] % 64);
      markTerrariaPicture(small, *r.world->Layout, r.world->TilesW, r.world->TilesH);
      (void)encodeTerrariaPicture(small);
    }
  }
  // Scaling, markers and PNG on a picture made of the input's bytes.
  if (size >= 4) {
    TerrariaPicture p;
    p.width = 1 + data[0] % 97;
    p.height = static_cast<int32_t>(std::min<size_t>((size - 4) / static_cast<size_t>(p.width), 4096));
    if (p.height > 0) {
      for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; i++) {
        p.pixels.push_back(static_cast<uint8_t>(data[4 + i] % terramap::paletteSize()));
      }
      TerrariaLayout layout;
      layout.SpawnX = data[1] - 16, layout.SpawnY = data[2] - 16;
      layout.DungeonX = data[2], layout.DungeonY = data[3];
      TerrariaPicture small = scaleTerrariaPicture(std::move(p), 1 + data[3] % 50);
      markTerrariaPicture(small, layout, 97, 97);
      (void)encodeTerrariaPicture(small);
    }
  }

  if (size >= 2) {
    int version = 225 + (data[0] | (data[1] & 0x01) << 8) % 110;  // 225..334
    std::string_view section = bytes.substr(2);
    auto [w, complete] = parseTerrariaFlags(section, version);
    if (w) (void)dumpJson(toJson(*w));
    (void)complete;
    if (auto town = parseTerrariaNPCs(section, version)) (void)town->Count;
  }
  return 0;
}
