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
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto equal = [](__m128i v, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  };
  if (*p != '<') {
    unsigned lt = equal(load(p), '<');
    if (!lt) return false;
    size_t end = pos_ + static_cast<size_t>(__builtin_ctz(lt));
    t = Token{TokKind::Text, {}, pos_, end};
    pos_ = end;
    return true;
  }
  const bool endTag = p[1] == '/';
  const char* name = p + 1 + endTag;
  // Letters, '_' and bytes from 0x80 up may start a name; letters, digits,
  // '_', '-', '.' and bytes from 0x80 up may follow. A ':' (a prefix) goes
  // the slow way.
  auto in = [](__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  __m128i v = load(name);
  __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
  __m128i starts = _mm_or_si128(_mm_or_si128(letter, high), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  __m128i follows = _mm_or_si128(_mm_or_si128(starts, in(v, '0', '9')),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
  unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(follows)) & 0xFFFFu;
  if (!stop || !(_mm_movemask_epi8(starts) & 1)) return false;
  unsigned len = static_cast<unsigned>(__builtin_ctz(stop));
  if (name[len] != '>') return false;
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
