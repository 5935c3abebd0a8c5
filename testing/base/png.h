// For tests: PNG files whose framing is right (signature, header, end) with
// the size a test asks for; their pixels aren't meant to be decoded.
#pragma once

#include <cstdint>
#include <string>

#include "base/png.h"

namespace tamsell::testpng {

// A one-pixel PNG from another encoder: its checksums aren't this code's.
inline const std::string& pixel() {
  static const char bytes[] =
      "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\x0dIDAT\x78\x9c\x63\x68"
      "\x39\xfc\xff\x3f\0\x07\x5b\x03\x46\xc4\x33\x5c\x79\0\0\0\0IEND\xae\x42\x60\x82";
  static const std::string png(bytes, sizeof bytes - 1);
  return png;
}

// The pixel's framing with another size in its header (the checksum redone),
// padded with a text chunk to `total` bytes when that is larger.
inline std::string sized(uint32_t width, uint32_t height, size_t total = 0) {
  std::string p = pixel();
  for (int i = 0; i < 4; i++) {
    p[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    p[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  uint32_t crc = pngCrc32(std::string_view(p).substr(12, 17));
  for (int i = 0; i < 4; i++) p[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  if (total > p.size() + 12 + 2) {
    std::string padded = withPngText(p, "p", std::string(total - p.size() - 12 - 2, 'x')).value_or(p);
    return padded;
  }
  return p;
}

}  // namespace tamsell::testpng
