// The Valheim world readers on arbitrary bytes. Input starting with "VGEN" is
// a set of generation files (a one-byte name length, the name, a 32-bit
// length, the bytes; repeated) checked and described the way the adapter does
// for a download; anything else goes through every single-file reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "games/valheim/valheim.h"

using namespace tamsell;
using namespace tamsell::games;

namespace {

games::Files generationOf(std::string_view in) {
  games::Files files;
  while (!in.empty()) {
    size_t n = static_cast<uint8_t>(in[0]);
    if (in.size() < 1 + n + 4) break;
    std::string name(in.substr(1, n));
    uint32_t len = 0;
    std::memcpy(&len, in.data() + 1 + n, 4);
    in.remove_prefix(1 + n + 4);
    len = static_cast<uint32_t>(std::min<size_t>(len, in.size()));
    files[name] = File::inMemory(std::string(in.substr(0, len)));
    in.remove_prefix(len);
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    initLog("", false);
    return true;
  }();
  (void)quiet;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("VGEN")) {
    static const ValheimGame game;
    games::Files files = generationOf(bytes.substr(4));
    (void)game.Validate(files);
    if (auto info = game.Summary(files)) (void)dumpJson(toJson(*info));
    if (auto d = game.Details(files, "id")) (void)game.Progress(*d);
    (void)game.SaveVersion(files);
    return 0;
  }
  ValheimMeta soFar;
  (void)readValheimMeta(bytes, true);
  auto meta = readValheimMeta(bytes, false, &soFar);
  auto db = readValheimDB(bytes);
  auto chunks = readValheimChunks(bytes);
  if (chunks) {
    for (const auto& c : chunks->Chunks) (void)c.fileName();
  }
  (void)valheimChunkObjects(bytes);
  if (meta && db) {
    ValheimWorld w = valheimDetails(*meta, *db, chunks ? &*chunks : nullptr, 1, static_cast<int64_t>(size));
    (void)dumpJson(toJson(w));
    (void)valheimLabel(w);
  }
  return 0;
}
