// The Terraria world reader on arbitrary bytes: the whole-file read, and the
// header and NPC sections on their own at a save format taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "games/terraria/world_reader.h"

using namespace tamsell;
using namespace tamsell::games;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (initLog("", false), true);  // no log lines on stderr
  (void)quiet;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemoryAccess in(bytes);
  TerrariaWorldRead r = readTerrariaWorld(in, static_cast<int64_t>(size));
  if (r.world) (void)dumpJson(toJson(*r.world));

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
