/*
 * Compiles a pattern once into an owned PCRE2 object and runs the searches against it. Each search
 * makes its own match data, because matching writes group offsets there while the compiled code is
 * only read. Offsets come back as pairs, start at 2i and end at 2i + 1 for group i, and are cut
 * out of the caller's text as copies. findAll and replaceAll repeat the match from a moving
 * position and must step past empty matches themselves.
 */
#include "base/regex.h"

// Has to be defined before pcre2.h is included: it maps the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tamsell {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it. A moved-from Regex holds no Impl, so it may only be assigned to or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IgnoreCase) opts |= PCRE2_CASELESS;
  if (flags & Multiline) opts |= PCRE2_MULTILINE;
  if (flags & DotAll) opts |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off,
                                   nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return failf("invalid pattern at {}: {}", off, reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if unavailable
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  return Regex(std::move(impl));
}

namespace {
// Created from the pattern, so it has room for all of its groups.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

bool Regex::search(std::string_view text) const {
  MatchData m(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, m.md, nullptr);
  // A negative code means no match or a matching error such as an exceeded limit; both give false.
  return rc >= 0;
}

std::vector<std::string> Regex::match(std::string_view text) const {
  MatchData m(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, m.md, nullptr);
  if (rc < 0) return {};
  // Counts the groups in the pattern rather than those that took part, so the result's size is
  // fixed for a pattern: (a)|(b) on "a" gives "a", "a" and "".
  uint32_t n = pcre2_get_ovector_count(m.md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; i++) {
    if (ov[2 * i] == PCRE2_UNSET) {
      out.emplace_back();
    } else {
      out.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  return out;
}

std::vector<std::vector<std::string>> Regex::findAll(std::string_view text) const {
  std::vector<std::vector<std::string>> all;
  MatchData m(impl_->code);
  size_t pos = 0;
  // The end position itself is tried too, since an empty match can occur there.
  while (pos <= text.size()) {
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, m.md, nullptr);
    if (rc < 0) break;
    uint32_t n = pcre2_get_ovector_count(m.md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    std::vector<std::string> groups;
    for (uint32_t i = 0; i < n; i++) {
      groups.emplace_back(ov[2 * i] == PCRE2_UNSET ? std::string_view() : text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    all.push_back(std::move(groups));
    // After an empty match the search moves on one byte, or it would find the same match forever.
    pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return all;
}

// Builds the result from the gaps between matches and copies of repl. An empty match also carries
// over the character after it: x* on "ab" with "-" gives "-a-b-".
std::string Regex::replaceAll(std::string_view text, std::string_view repl) const {
  std::string out;
  MatchData m(impl_->code);
  size_t pos = 0;
  while (pos <= text.size()) {
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, m.md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    out.append(text.substr(pos, ov[0] - pos));
    out.append(repl);
    if (ov[1] == ov[0]) {
      // Empty match: copy one whole character and move on.
      if (ov[1] >= text.size()) {
        pos = text.size() + 1;
        break;
      }
      // UTF-8 continuation bytes have the form 10xxxxxx; skipping them keeps a two-byte character
      // such as C3 A9 in one piece, with repl never landing inside it.
      size_t next = ov[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) next++;
      out.append(text.substr(ov[1], next - ov[1]));
      pos = next;
    } else {
      pos = ov[1];
    }
  }
  // The text after the last match, or the whole text when nothing matched.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace tamsell
