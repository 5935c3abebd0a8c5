// A tolerant XML tokeniser for save files: it reports tokens with their byte
// offsets and never decodes text. Text is skipped with memchr; only the bytes
// of tags are looked at one by one. No namespace processing, end tags are not
// matched against start tags, entities are not looked at, attribute values may
// be unquoted. Only the shape of tags is checked.
#pragma once

#include <string>
#include <string_view>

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
  explicit XmlScanner(std::string_view data) : d_(data) {}

  // Next token; false at the end of the input, when the input ends inside a
  // tag (truncated = true), or on a syntax error (error() non-empty).
  bool next(Token& t);
  const std::string& error() const { return err_; }
  bool truncated() const { return truncated_; }
  size_t offset() const { return pos_; }

 private:
  bool fail(std::string msg);
  bool until(std::string_view term, size_t start, TokKind kind, Token& t);
  bool special(size_t start, Token& t);
  std::string_view d_;
  size_t pos_ = 0;
  std::string err_;
  bool truncated_ = false;
};

}  // namespace tamsell::games::stardew
