// Downloaded archives are outside input: unpacking must refuse or succeed,
// never crash, and leave nothing behind on refusal.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/random.h"
#include "local/archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path work = [] {
    fs::path p = fs::temp_directory_path() / ("tamsell-fuzz-unzip-" + tamsell::randomID(8));
    fs::create_directories(p);
    return p;
  }();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto a = tamsell::local::unzipWorld({.bytes = bytes}, "terraria", "terraria-w-12345678", work, {}, 64 << 20);
  if (!a) {
    if (!fs::is_empty(work)) std::abort();  // a refusal leaves nothing behind
  }
  auto b = tamsell::local::unzipWorld({.bytes = bytes}, "", "Farm_1", work, {"Farm_1", "SaveGameInfo"}, 64 << 20);
  (void)b;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) fs::remove_all(e.path(), ec);
  return 0;
}
