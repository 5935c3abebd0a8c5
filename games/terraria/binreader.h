// Little-endian reading of Terraria's binary files: a position over a byte
// buffer and a sticky first error. Once an error is set every read returns a
// zero value and consumes nothing; callers check the error once at the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tamsell::games {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool validUTF8(std::string_view s);

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  // Keeps the first error only.
  void setError(std::string_view msg) {
    if (err_.empty()) err_ = msg;
  }

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

  // n bytes, or an empty view (and "unexpected EOF") when fewer are left.
  std::string_view bytes(size_t n) {
    if (failed()) return {};
    if (n > remaining()) {
      setError("unexpected EOF");
      return {};
    }
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void skip(size_t n) { bytes(n); }

  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  int16_t i16() { return static_cast<int16_t>(le(2)); }
  int32_t i32() { return static_cast<int32_t>(le(4)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  int64_t i64() { return static_cast<int64_t>(le(8)); }
  double f64() {
    uint64_t bits = le(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  bool boolean() {
    uint8_t b = u8();
    if (b > 1) {
      setError("bad bool");
      return false;
    }
    return b == 1;
  }

  // An unsigned base-128 length: 7 bits per byte, least significant first, at
  // most 5 bytes.
  uint64_t length() {
    uint64_t v = 0;
    for (int i = 0; i < 5; i++) {
      uint8_t b = u8();
      if (failed()) return 0;
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    setError("bad string length");
    return 0;
  }

  // A length-prefixed UTF-8 string of at most 256 bytes.
  std::string str() {
    uint64_t n = length();
    if (failed()) return {};
    if (n > 256) {
      setError("string too long");
      return {};
    }
    std::string_view v = bytes(static_cast<size_t>(n));
    if (failed()) return {};
    if (!validUTF8(v)) {
      setError("bad string");
      return {};
    }
    return std::string(v);
  }

 private:
  uint64_t le(size_t n) {
    std::string_view b = bytes(n);
    if (b.size() != n) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
  std::string err_;
};

inline bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (n > s.size() - i - 1) return false;  // cut short
    for (size_t k = 1; k <= n; k++) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace tamsell::games
