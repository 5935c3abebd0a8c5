// PNG framing without decoding: the size in a picture's header, and a text
// chunk carried beside the pixels (which every viewer skips).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsell {

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The width and height of a PNG: the signature, a first chunk that is a whole
// IHDR with its checksum right, and the closing IEND chunk; nothing for
// anything else (a size of 0 included).
std::optional<PngSize> pngSize(std::string_view png);

// The PNG with a tEXt chunk of the keyword (1 to 79 Latin-1 characters) and
// text put right after its header; nothing when png isn't one.
std::optional<std::string> withPngText(std::string_view png, std::string_view keyword, std::string_view text);
// The text of the first tEXt chunk of the keyword before the pixels, when its
// checksum holds. Only the chunks ahead of the first IDAT are read, so the
// head of a file will do.
std::optional<std::string> pngText(std::string_view png, std::string_view keyword);

// The checksum of PNG chunks (CRC-32 of the type and data).
uint32_t pngCrc32(std::string_view bytes);

}  // namespace tamsell
