/*
 * Hashes data given in pieces or in one call, and turns bytes into hex text.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamsell {

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // Finishes the hash; call it once, after the last update.
  std::array<uint8_t, 32> digest();
  std::string hexDigest();  // lower-case hex

 private:
  // Defined in the source file, which keeps OpenSSL's headers out of this one.
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256Hex(std::string_view data);
std::string hexEncode(const uint8_t* data, size_t n);

}  // namespace tamsell
