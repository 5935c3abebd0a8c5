// The listing of a Valheim world from before 1.0 on arbitrary ".fwl" bytes:
// whatever the file holds, the world is listed by its name, with a UID only
// when the metadata could be read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "games/valheim/generations.h"

using namespace tamsell::games;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ValheimListed l = valheimLegacyListed("Old World", bytes);
  if (!l.legacy || l.world.LocalName != "Old World" || l.world.Size != 0) std::abort();
  return 0;
}
