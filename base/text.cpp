/*
 * Trims, folds and quotes text that may contain broken UTF-8. Lower-casing and quoting walk the
 * string with one decoder, which reports a bad byte as -1 with length 1, so the walk always moves
 * on and picks up again at the next byte. The fold comparisons lower both sides in full first, so
 * each call builds two new strings.
 */
#include "base/text.h"

#include <clocale>
#include <cwctype>

#include <fmt/format.h>
#include <locale.h>

namespace tamsell {

// The result points into s and must not outlive its bytes; blank or empty input gives an empty
// view that points nowhere.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decode(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {-1, 1};
  // Keeps the lead byte's payload bits. For 0xC3 0xA9, n is 2, 0xC3 & 0x1F is 3, and (3 << 6) |
  // 0x29 gives 0xE9.
  int32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Turns away overlong forms and surrogates: 0xE0 0x80 0x80 has the right shape but would decode
  // to 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, n};
}

void encode(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

locale_t utf8Locale() {
  // Created once and kept for the life of the process. Passing it explicitly leaves the program's
  // global locale untouched.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (cp < 0) {
      out += s[i];
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else {
      // Encoded afresh because the lower-case letter may take a different number of bytes than the
      // original.
      encode(out, static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale())));
    }
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lowerText(a) == lowerText(b); }

bool startsWithFold(std::string_view s, std::string_view prefix) { return lowerText(s).starts_with(lowerText(prefix)); }

// An empty part is found in any text, the empty one included.
bool containsFold(std::string_view s, std::string_view part) {
  return lowerText(s).find(lowerText(part)) != std::string::npos;
}

std::string quoteName(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (cp < 0) {
      // Shows the raw byte, so 0xFF appears as \xff and the message itself stays valid UTF-8.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      // Control characters become visible text: an escape character (0x1B) is written as \x1b.
      out += fmt::format("\\x{:02x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tamsell
