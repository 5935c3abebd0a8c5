#include "games/stardew/xmlscan.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tamsell::games::stardew {

namespace {

// Byte classes of tag names, for the bytes too near the end to be looked at
// 16 at a time.
enum : unsigned char { kNameStart = 1, kNameChar = 2, kSpace = 4 };

constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) {
    bool start = c == '_' || c == ':' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
    if (start) t[c] |= kNameStart | kNameChar;
    if (c == '-' || c == '.' || (c >= '0' && c <= '9')) t[c] |= kNameChar;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') t[c] |= kSpace;
  }
  return t;
}();

inline unsigned char cls(char c) { return kClass[static_cast<unsigned char>(c)]; }

// The offset of the next '<' at or after pos, or n.
inline size_t nextTag(const char* p, size_t pos, size_t n) {
#if defined(__SSE2__)
  if (pos + 16 <= n) {
    if (unsigned m = xml::bytesEqual(xml::load16(p + pos), '<')) return pos + static_cast<size_t>(__builtin_ctz(m));
    pos += 16;
  }
#endif
  const void* at = pos < n ? std::memchr(p + pos, '<', n - pos) : nullptr;
  return at ? static_cast<size_t>(static_cast<const char*>(at) - p) : n;
}

// The end of the name starting at pos (the first byte that isn't kNameChar,
// or n), with the offset just after its first ':' in colon (0 when none).
inline size_t nameEnd(const char* p, size_t pos, size_t n, size_t& colon) {
  colon = 0;
#if defined(__SSE2__)
  while (pos + 16 <= n) {
    __m128i v = xml::load16(p + pos);
    unsigned stop = ~xml::maskOf(xml::nameBytes(v, xml::nameStartBytes(v))) & 0xFFFFu;
    unsigned colons = xml::bytesEqual(v, ':');
    if (stop) colons &= (1u << __builtin_ctz(stop)) - 1;
    if (colons && !colon) colon = pos + static_cast<size_t>(__builtin_ctz(colons)) + 1;
    if (stop) return pos + static_cast<size_t>(__builtin_ctz(stop));
    pos += 16;
  }
#endif
  for (; pos < n && (cls(p[pos]) & kNameChar); pos++) {
    if (p[pos] == ':' && !colon) colon = pos + 1;
  }
  return pos;
}

}  // namespace

bool XmlScanner::fail(std::string msg) {
  err_ = fmt::format("XML syntax error at byte {}: {}", pos_, msg);
  return false;
}

bool XmlScanner::until(std::string_view term, size_t start, TokKind kind, Token& t) {
  size_t at = d_.find(term, pos_);
  if (at == std::string_view::npos) {
    truncated_ = true;
    return false;
  }
  pos_ = at + term.size();
  t = Token{kind, {}, start, pos_};
  return true;
}

// Comments, CDATA sections, processing instructions and directives: rare in
// saves, so plainly written.
bool XmlScanner::special(size_t start, Token& t) {
  std::string_view rest = d_.substr(pos_);
  if (rest.starts_with("<!--")) {
    pos_ += 4;
    return until("-->", start, TokKind::Comment, t);
  }
  if (rest.starts_with("<![CDATA[")) {
    pos_ += 9;
    return until("]]>", start, TokKind::CData, t);
  }
  if (rest.starts_with("<?")) {
    pos_ += 2;
    return until("?>", start, TokKind::ProcInst, t);
  }
  // A directive such as <!DOCTYPE ...>: brackets nest, quotes hide ">".
  pos_ += 2;
  int depth = 0;
  char quote = 0;
  for (; pos_ < d_.size(); pos_++) {
    char c = d_[pos_];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      depth++;
    } else if (c == '>') {
      if (depth == 0) {
        pos_++;
        t = Token{TokKind::Directive, {}, start, pos_};
        return true;
      }
      depth--;
    }
  }
  truncated_ = true;
  return false;
}

bool XmlScanner::slow(Token& t) {
  const size_t n = d_.size();
  if (!err_.empty() || truncated_ || pos_ >= n) return false;
  const char* p = d_.data();
  size_t start = pos_;
  if (p[pos_] != '<') {
    pos_ = nextTag(p, pos_, n);
    t = Token{TokKind::Text, {}, start, pos_};
    return true;
  }
  if (pos_ + 1 >= n) {
    truncated_ = true;
    return false;
  }
  char c1 = p[pos_ + 1];
  if (c1 == '!' || c1 == '?') return special(start, t);
  bool endTag = c1 == '/';
  pos_ += endTag ? 2 : 1;
  if (pos_ >= n) {
    truncated_ = true;
    return false;
  }
  if (!(cls(p[pos_]) & kNameStart)) {
    return fail(endTag ? "expected element name after </" : "expected element name after <");
  }
  size_t nameStart = pos_, colon = 0;
  pos_ = nameEnd(p, pos_, n, colon);
  std::string_view name(p + (colon ? colon : nameStart), pos_ - (colon ? colon : nameStart));
  // Most tags end right after the name.
  if (pos_ < n && p[pos_] == '>') {
    pos_++;
    t = Token{endTag ? TokKind::End : TokKind::Start, name, start, pos_};
    return true;
  }
  // The rest of the tag: attributes (quoted or not) up to ">" or "/>".
  char quote = 0;
  for (; pos_ < n; pos_++) {
    char c = p[pos_];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '>') {
      bool empty = !endTag && p[pos_ - 1] == '/';
      pos_++;
      t = Token{endTag ? TokKind::End : (empty ? TokKind::StartEnd : TokKind::Start), name, start, pos_};
      return true;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return fail(fmt::format("unexpected < in tag {}", name));
    } else if (endTag && !(cls(c) & kSpace)) {
      return fail(fmt::format("invalid characters between </{} and >", name));
    }
  }
  truncated_ = true;
  return false;
}

}  // namespace tamsell::games::stardew
