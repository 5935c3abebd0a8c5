// A tolerant XML tokeniser for save files: it reports tokens with their byte
// offsets and never decodes text. Texts and tag names are looked at 16 bytes
// at a time, attributes byte by byte. No namespace processing, end tags are
// not matched against start tags, entities are not looked at, attribute
// values may be unquoted. Only the shape of tags is checked.
#pragma once

#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamsell::games::stardew {

namespace xml {
#if defined(__SSE2__)
// Saves are mostly short tags and short texts, so their bytes are looked at
// 16 at a time: a call to memchr or a loop over a name's bytes costs more
// than the bytes themselves.
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned maskOf(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
inline unsigned bytesEqual(__m128i v, char c) { return maskOf(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))); }
inline __m128i between(__m128i v, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}
// The bytes that may start a name: letters, '_', ':' and bytes from 0x80 up.
inline __m128i nameStartBytes(__m128i v) {
  __m128i letter = between(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
  __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
  return _mm_or_si128(_mm_or_si128(letter, high), mark);
}
// The bytes that may be part of a name: those that may start one (given),
// digits, '-' and '.'.
inline __m128i nameBytes(__m128i v, __m128i starts) {
  __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
  return _mm_or_si128(_mm_or_si128(starts, between(v, '0', '9')), mark);
}
#endif
}  // namespace xml

enum class TokKind { Start, End, StartEnd, Text, Comment, ProcInst, Directive, CData };

struct Token {
  TokKind kind;
  std::string_view name;  // local name (after any prefix) of a start or end tag
  size_t begin;           // offset of the token's first byte
  size_t end;             // offset just after its last byte
};

class XmlScanner {
 public:
  // With wide false every token is cut by the general code alone (tests
  // compare the two ways).
  explicit XmlScanner(std::string_view data, bool wide = true) : d_(data), wide_(wide) {}

  // Next token; false at the end of the input, when the input ends inside a
  // tag (truncated = true), or on a syntax error (error() non-empty).
  bool next(Token& t) { return quick(t) || slow(t); }
  // Next token that isn't text.
  bool nextMarkup(Token& t) {
    while (next(t)) {
      if (t.kind != TokKind::Text) return true;
    }
    return false;
  }
  const std::string& error() const { return err_; }
  bool truncated() const { return truncated_; }
  size_t offset() const { return pos_; }

 private:
  bool quick(Token& t);
  bool slow(Token& t);
  bool fail(std::string msg);
  bool until(std::string_view term, size_t start, TokKind kind, Token& t);
  bool special(size_t start, Token& t);
  std::string_view d_;
  size_t pos_ = 0;
  std::string err_;
  bool truncated_ = false;
  bool wide_ = true;
};

// Most tokens of a save are short texts and tags like "<name>" or "</name>":
// those are cut here, 16 bytes at a time, without a call. Everything else,
// and anything near the end of the data, is left to slow().
inline bool XmlScanner::quick(Token& t) {
#if defined(__SSE2__)
  if (pos_ + 32 > d_.size() || !wide_ || truncated_ || !err_.empty()) return false;
  const char* p = d_.data() + pos_;
  if (*p != '<') {
    unsigned lt = xml::bytesEqual(xml::load16(p), '<');
    if (!lt) return false;
    size_t end = pos_ + static_cast<size_t>(__builtin_ctz(lt));
    t = Token{TokKind::Text, {}, pos_, end};
    pos_ = end;
    return true;
  }
  const bool endTag = p[1] == '/';
  const char* name = p + 1 + endTag;
  __m128i v = xml::load16(name);
  __m128i starts = xml::nameStartBytes(v);
  unsigned stop = ~xml::maskOf(xml::nameBytes(v, starts)) & 0xFFFFu;
  if (!stop || !(xml::maskOf(starts) & 1)) return false;
  unsigned len = static_cast<unsigned>(__builtin_ctz(stop));
  // A prefix ("x:name") goes the slow way.
  if (name[len] != '>' || (xml::bytesEqual(v, ':') & ((1u << len) - 1))) return false;
  size_t end = pos_ + static_cast<size_t>(name - p) + len + 1;
  t = Token{endTag ? TokKind::End : TokKind::Start, std::string_view(name, len), pos_, end};
  pos_ = end;
  return true;
#else
  (void)t;
  return false;
#endif
}

}  // namespace tamsell::games::stardew
