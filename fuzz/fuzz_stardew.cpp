// Save files are read and rewritten by byte ranges: scanning, summarising,
// reading the details and swapping the host must never crash on any input.
#include <cstdint>
#include <string>

#include "games/stardew/details.h"
#include "games/stardew/savefile.h"
#include "games/stardew/xmlscan.h"

using namespace tamsell::games::stardew;

namespace {

// The tokeniser cuts most tokens 16 bytes at a time; the general code alone
// must cut the very same tokens.
void sameTokens(std::string_view data) {
  XmlScanner wide(data), narrow(data, false);
  Token a, b;
  for (;;) {
    bool more = wide.next(a);
    if (more != narrow.next(b)) __builtin_trap();
    if (!more) break;
    if (a.kind != b.kind || a.name != b.name || a.begin != b.begin || a.end != b.end) __builtin_trap();
  }
  if (wide.error() != narrow.error() || wide.truncated() != narrow.truncated()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line (if any) is the SaveGameInfo, the rest the main file.
  size_t nl = bytes.find('\n');
  std::string_view info = nl == std::string_view::npos ? std::string_view() : bytes.substr(0, nl);
  std::string_view main = nl == std::string_view::npos ? bytes : bytes.substr(nl + 1);
  sameTokens(bytes);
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
