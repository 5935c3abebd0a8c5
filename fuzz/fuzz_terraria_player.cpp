// The Terraria player reader on arbitrary bytes. The first byte chooses the
// input: even, an encrypted player file as on disk; odd, decrypted bytes (so the
// fuzzer reaches the shallow and deep reads without having to encrypt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "games/terraria/player_reader.h"

using namespace tamsell;
using namespace tamsell::games;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (initLog("", false), true);  // no log lines on stderr
  (void)quiet;
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto c = (data[0] & 1) ? readTerrariaPlayerPlain(bytes) : readTerrariaPlayer(bytes);
  if (c) {
    (void)dumpJson(toJson(*c));
    (void)c->SpawnsIn(1, "World");
  }
  return 0;
}
