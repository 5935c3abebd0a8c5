#include "base/random.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace tamsell {

void randomBytes(void* buf, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    // Without a strong random source no ID or code can be made safely.
    std::fputs("tamsell: the system's random source failed\n", stderr);
    std::abort();
  }
}

std::string randomCode(size_t n) {
  std::string out;
  out.reserve(n);
  const unsigned limit = 256 - 256 % kIDAlphabet.size();  // reject bytes that would bias the draw
  unsigned char buf[64];
  while (out.size() < n) {
    randomBytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(kIDAlphabet[b % kIDAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string randomID(size_t n) {
  std::string s = randomCode(n);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace tamsell
