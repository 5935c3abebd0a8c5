/*
 * Runs an OpenSSL digest: the constructor starts it, update feeds it in pieces and digest finishes
 * it. Nothing restarts the context afterwards, so an object yields one hash, through either digest
 * or hexDigest but not both.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace tamsell {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_->md, data, n); }

std::array<uint8_t, 32> Sha256::digest() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

std::string Sha256::hexDigest() {
  auto d = digest();
  return hexEncode(d.data(), d.size());
}

std::string hexEncode(const uint8_t* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    // High four bits first, so the byte 0xaf becomes "af".
    s[2 * i] = hex[data[i] >> 4];
    s[2 * i + 1] = hex[data[i] & 15];
  }
  return s;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

}  // namespace tamsell
