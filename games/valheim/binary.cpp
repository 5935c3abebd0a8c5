/*
 * Reads Valheim's binary fields out of a byte view, moving one position forward. Each read goes
 * through take, which refuses once an error is set, checks the bounds, and then advances and
 * returns a pointer into the view. A take that fails leaves the position alone, and the loops over
 * counts stop as soon as err_ is set.
 */
#include "games/valheim/binary.h"

#include <bit>
#include <cstring>

namespace tamsell::games {

void ValheimReader::failWith(const char* msg) {
  if (!err_) err_ = Error(msg);
}

const char* ValheimReader::take(size_t n) {
  if (err_) return nullptr;
  if (n > remaining()) {
    failWith(kValheimCutShort);
    return nullptr;
  }
  const char* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

template <typename T>
T ValheimReader::fixed() {
  static_assert(std::endian::native == std::endian::little, "Valheim files are little-endian");
  const char* p = take(sizeof(T));
  if (!p) return T{};
  T v;
  // Copied rather than cast, since a field can start at an offset that is not aligned for T.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

uint8_t ValheimReader::u8() { return fixed<uint8_t>(); }
int16_t ValheimReader::i16() { return fixed<int16_t>(); }
uint16_t ValheimReader::u16() { return fixed<uint16_t>(); }
int32_t ValheimReader::i32() { return fixed<int32_t>(); }
uint32_t ValheimReader::u32() { return fixed<uint32_t>(); }
int64_t ValheimReader::i64() { return fixed<int64_t>(); }
float ValheimReader::f32() { return fixed<float>(); }
double ValheimReader::f64() { return fixed<double>(); }

void ValheimReader::skip(size_t n) { take(n); }

std::string ValheimReader::str() {
  uint64_t len = 0;
  for (int i = 0;; i++) {
    const char* p = take(1);
    if (!p) return {};
    auto b = static_cast<uint8_t>(*p);
    // Low groups come first: bytes AC 02 give 0x2C + (2 << 7) = 300. A fifth byte that still asks
    // for more is refused, so the shift stays at 28 or below.
    len |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
    if (i == 4) {
      failWith(kValheimBadStringLength);
      return {};
    }
  }
  if (len > kValheimMaxString) {
    failWith(kValheimStringTooLong);
    return {};
  }
  const char* p = take(len);
  if (!p) return {};
  return std::string(p, len);
}

int32_t ValheimReader::count() {
  int32_t n = i32();
  if (err_) return 0;
  if (n < 0 || n > kValheimMaxCount) {
    failWith(kValheimBadListLength);
    return 0;
  }
  return n;
}

std::string_view ValheimReader::blob() {
  int32_t n = i32();
  if (err_) return {};
  if (n < 0) {
    failWith(kValheimCutShort);
    return {};
  }
  // A blob has no cap of its own, unlike strings and counts; the bytes remaining are its limit.
  const char* p = take(static_cast<size_t>(n));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(n));
}

std::vector<std::string> ValheimReader::strings() {
  int32_t n = count();
  std::vector<std::string> out;
  for (int32_t i = 0; i < n && !err_; i++) {
    std::string s = str();
    if (!err_) out.push_back(std::move(s));
  }
  if (err_) out.clear();
  return out;
}

void ValheimReader::skipStringMap() {
  int32_t n = count();
  for (int32_t i = 0; i < n && !err_; i++) {
    str();
    skip(4);
  }
}

}  // namespace tamsell::games
