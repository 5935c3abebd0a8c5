// The little-endian primitives of Valheim's save files: a reader over bytes in
// memory that keeps its position and the first error. After that error every
// read yields a zero value, so a caller reads a whole layout and checks once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamsell::games {

inline constexpr const char* kValheimCutShort = "Valheim file is cut short";
inline constexpr const char* kValheimBadStringLength = "Valheim file has a bad string length";
inline constexpr const char* kValheimStringTooLong = "Valheim file has a string too long to be real";
inline constexpr const char* kValheimBadListLength = "Valheim file has a bad list length";

inline constexpr int32_t kValheimMaxCount = 1 << 20;
inline constexpr uint64_t kValheimMaxString = 4096;

class ValheimReader {
 public:
  explicit ValheimReader(std::string_view data) : data_(data) {}
  // The reader keeps a view: the bytes must outlive it.
  explicit ValheimReader(std::string&&) = delete;

  bool ok() const { return !err_; }
  // The first error, if any.
  const std::optional<Error>& error() const { return err_; }
  // Records msg as the error unless one is already there.
  void failWith(const char* msg);
  size_t remaining() const { return data_.size() - pos_; }

  uint8_t u8();
  int16_t i16();
  uint16_t u16();
  int32_t i32();
  uint32_t u32();
  int64_t i64();
  float f32();
  double f64();
  void skip(size_t n);

  // A length in 7-bit groups, then that many bytes.
  std::string str();
  // A signed 32-bit count from 0 to 1,048,576.
  int32_t count();
  // A signed 32-bit length, then that many bytes (a view into the data).
  std::string_view blob();
  // A count, then that many strings.
  std::vector<std::string> strings();
  // A count, then that many pairs of a string and 4 bytes.
  void skipStringMap();

 private:
  const char* take(size_t n);
  template <typename T>
  T fixed();

  std::string_view data_;
  size_t pos_ = 0;
  std::optional<Error> err_;
};

}  // namespace tamsell::games
