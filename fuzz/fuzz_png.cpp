// The PNG framing check stands between a group's server and the maps Tamsell
// stores and shows: on arbitrary bytes it must refuse or answer, never crash,
// and a picture it accepts keeps its size when Tamsell adds its record (a
// text chunk), which then reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/png.h"

using namespace tamsell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view png(reinterpret_cast<const char*>(data), size);
  (void)pngText(png, "tamsell");
  auto s = pngSize(png);
  if (!s) return 0;
  if (s->width == 0 || s->height == 0) std::abort();
  // The record: a text of the input's last bytes (no zero byte, as the keyword ends at one).
  std::string text(png.substr(png.size() - std::min<size_t>(png.size(), 40)));
  std::erase(text, '\0');
  auto tagged = withPngText(png, "tamsell", text);
  if (!tagged) std::abort();
  auto again = pngSize(*tagged);
  if (!again || again->width != s->width || again->height != s->height) std::abort();
  auto back = pngText(*tagged, "tamsell");
  if (!back || *back != text) std::abort();
  return 0;
}
