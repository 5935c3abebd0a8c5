// A tolerant XML tokeniser for save files: it reports tokens with their byte
// offsets and never decodes text. Where texts and tags end is found 64 bytes
// at a time, names are checked 16 bytes at a time, attributes byte by byte. No namespace processing, end tags are
// not matched against start tags, entities are not looked at, attribute
// values may be unquoted. Only the shape of tags is checked.
#pragma once

#include <cstdint>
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
  const std::string& error() const { return err_; }
  bool truncated() const { return truncated_; }
  size_t offset() const { return pos_; }

 private:
  bool quick(Token& t);
  size_t find(size_t from, bool closing);
  bool slow(Token& t);
  bool fail(std::string msg);
  bool until(std::string_view term, size_t start, TokKind kind, Token& t);
  bool special(size_t start, Token& t);
  std::string_view d_;
  size_t pos_ = 0;
  std::string err_;
  bool truncated_ = false;
  bool wide_ = true;
  // The 64 bytes from blk_ on: where their '<' and '>' are (bit i: byte blk_ + i).
  size_t blk_ = std::string_view::npos - 64;  // none yet
  uint64_t lt_ = 0, gt_ = 0;
};

// Most tokens of a save are short texts and tags like "<name>" or "</name>":
// those are cut here without a call. Where each ends comes from the masks of
// '<' and '>' of 64 bytes at a time, so the next token is found before this
// one's name has been checked. Everything else, and the last bytes of the
// data, is left to slow().
inline bool XmlScanner::quick(Token& t) {
#if defined(__SSE2__)
  const size_t n = d_.size();
  if (pos_ + 64 > n || !wide_ || truncated_ || !err_.empty()) return false;
  const char* p = d_.data() + pos_;
  if (*p != '<') {
    size_t lt = find(pos_, false);
    if (lt == std::string_view::npos) return false;
    t = Token{TokKind::Text, {}, pos_, lt};
    pos_ = lt;
    return true;
  }
  size_t gt = find(pos_ + 1, true);
  if (gt == std::string_view::npos) return false;
  const bool endTag = p[1] == '/';
  const char* name = p + 1 + endTag;
  // The name must fill the tag: 1 to 15 bytes, a byte that may start a name
  // first, no prefix ("x:name" goes the slow way).
  const size_t len = static_cast<size_t>(d_.data() + gt - name);
  if (len - 1 >= 15) return false;
  __m128i v = xml::load16(name);
  __m128i starts = xml::nameStartBytes(v);
  const unsigned whole = (1u << len) - 1;
  if ((xml::maskOf(xml::nameBytes(v, starts)) & whole) != whole || !(xml::maskOf(starts) & 1) ||
      (xml::bytesEqual(v, ':') & whole)) {
    return false;
  }
  t = Token{endTag ? TokKind::End : TokKind::Start, std::string_view(name, len), pos_, gt + 1};
  pos_ = gt + 1;
  return true;
#else
  (void)t;
  return false;
#endif
}

// The offset of the first '<' (or '>') at or after from, or npos when it
// would take a block of 64 bytes reaching past the end of the data.
inline size_t XmlScanner::find(size_t from, bool closing) {
#if defined(__SSE2__)
  for (;;) {
    if (from < blk_ || from >= blk_ + 64) {
      if (from + 64 > d_.size()) return std::string_view::npos;
      blk_ = from;
      lt_ = gt_ = 0;
      for (int i = 0; i < 4; i++) {
        __m128i v = xml::load16(d_.data() + from + 16 * i);
        lt_ |= static_cast<uint64_t>(xml::bytesEqual(v, '<')) << (16 * i);
        gt_ |= static_cast<uint64_t>(xml::bytesEqual(v, '>')) << (16 * i);
      }
    }
    uint64_t m = (closing ? gt_ : lt_) & (~uint64_t{0} << (from - blk_));
    if (m) return blk_ + static_cast<size_t>(__builtin_ctzll(m));
    from = blk_ + 64;
  }
#else
  (void)from;
  (void)closing;
  return std::string_view::npos;
#endif
}

}  // namespace tamsell::games::stardew
