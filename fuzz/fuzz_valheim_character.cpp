// The Valheim character reader on arbitrary bytes: the whole file, and the
// player data on its own (so the fuzzer reaches it without a valid profile).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "games/valheim/character_reader.h"

using namespace tamsell;
using namespace tamsell::games;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto c = readValheimCharacter(bytes)) {
    (void)dumpJson(toJson(*c));
    (void)c->visited(1);
  }
  ValheimCharacter player;
  if (player.readPlayer(bytes)) (void)dumpJson(toJson(player));
  return 0;
}
