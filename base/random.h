#pragma once

#include <string>

namespace tamsell {

// The 31 characters IDs and invite codes are drawn from (no 0, 1, I, L, O).
inline constexpr std::string_view kIDAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

// n characters drawn uniformly from kIDAlphabet with a cryptographically strong
// source, lower-cased.
std::string randomID(size_t n);
// The same in upper case (invite codes).
std::string randomCode(size_t n);
// Fills buf with strong random bytes; aborts if the system source fails.
void randomBytes(void* buf, size_t n);

}  // namespace tamsell
