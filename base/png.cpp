/*
 * Works on the chunk framing of a PNG held in memory: a 4-byte big-endian length, a 4-byte type,
 * the data, then a checksum over type and data. pngSize checks the fixed-size head and the closing
 * chunk, and withPngText calls it first so that it can splice at a known offset. pngText checks
 * only the signature and walks the chunks itself, so it also works on a truncated file.
 */
#include "base/png.h"

#include <array>

namespace tamsell {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// The explicit length matters: without it the view would stop at the first zero byte and be empty.
constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);

uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

void putBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

uint32_t pngCrc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  // One table step for each byte: the low 8 bits pick the entry and the rest shifts down.
  for (char ch : bytes) c = table[(c ^ uint8_t(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::optional<PngSize> pngSize(std::string_view png) {
  // At least 8 + 25 + 12 = 45 bytes, which keeps the fixed offsets read below in range.
  if (png.size() < kSignature.size() + 25 + kEnd.size() || !png.starts_with(kSignature)) return std::nullopt;
  if (be32(png, 8) != 13 || png.substr(12, 4) != "IHDR") return std::nullopt;
  // The checksum covers the 4 type bytes and 13 data bytes from 12 on, so it is stored at 12 + 17
  // = 29.
  if (pngCrc32(png.substr(12, 17)) != be32(png, 29)) return std::nullopt;
  if (!png.ends_with(kEnd)) return std::nullopt;
  PngSize s{be32(png, 16), be32(png, 20)};
  if (s.width == 0 || s.height == 0) return std::nullopt;
  return s;
}

std::optional<std::string> withPngText(std::string_view png, std::string_view keyword, std::string_view text) {
  if (!pngSize(png) || keyword.empty() || keyword.size() > 79) return std::nullopt;
  std::string chunk = "tEXt";
  chunk.append(keyword);
  chunk.push_back('\0');
  chunk.append(text);
  std::string out;
  out.reserve(png.size() + chunk.size() + 8);
  out.append(png.substr(0, 33));  // the signature and the header
  // The length field counts the data without the type: keyword "Title" and text "abc" make a
  // 13-byte chunk and a length of 9.
  putBe32(out, static_cast<uint32_t>(chunk.size() - 4));
  out.append(chunk);
  putBe32(out, pngCrc32(chunk));
  out.append(png.substr(33));
  return out;
}

std::optional<std::string> pngText(std::string_view png, std::string_view keyword) {
  if (!png.starts_with(kSignature)) return std::nullopt;
  size_t at = kSignature.size();
  while (at + 12 <= png.size()) {
    uint32_t length = be32(png, at);
    std::string_view type = png.substr(at + 4, 4);
    // The loop condition keeps this subtraction from wrapping, and a length running past the end
    // stops the walk.
    if (type == "IDAT" || type == "IEND" || length > png.size() - at - 12) return std::nullopt;
    if (type == "tEXt") {
      std::string_view data = png.substr(at + 8, length);
      // Requiring the zero byte after the keyword keeps "Ti" from matching a "Title" chunk.
      if (data.size() > keyword.size() && data.starts_with(keyword) && data[keyword.size()] == '\0' &&
          pngCrc32(png.substr(at + 4, length + 4)) == be32(png, at + 8 + length)) {
        return std::string(data.substr(keyword.size() + 1));
      }
    }
    at += 12 + static_cast<size_t>(length);
  }
  return std::nullopt;
}

}  // namespace tamsell
