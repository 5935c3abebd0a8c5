// Save files are read and rewritten by byte ranges: scanning, summarising,
// reading the details and swapping the host must never crash on any input.
#include <cstdint>
#include <string>

#include "games/stardew/details.h"
#include "games/stardew/savefile.h"

using namespace tamsell::games::stardew;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line (if any) is the SaveGameInfo, the rest the main file.
  size_t nl = bytes.find('\n');
  std::string_view info = nl == std::string_view::npos ? std::string_view() : bytes.substr(0, nl);
  std::string_view main = nl == std::string_view::npos ? bytes : bytes.substr(nl + 1);
  auto scan = scanSave(skipBOM(main));
  auto summary = parseSaveInfo(main);
  (void)played(summary ? std::optional(*summary) : std::nullopt);
  childSpans(main);
  (void)parseWorld(main, "fuzz");
  if (summary) {
    for (const auto& f : summary->Farmers) {
      auto swapped = makeHost(main, info, f.ID);
      if (swapped) {
        // The swapped file must scan again.
        if (!scanSave(skipBOM(swapped->main))) __builtin_trap();
      }
    }
    makeHost(main, info, "no-such-farmer");
  }
  return 0;
}
