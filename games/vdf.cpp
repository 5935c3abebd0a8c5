/*
 * Parses Steam's text format of keys, values and braced blocks into a tree of VdfNode, and takes
 * the library folder paths out of one such file. Parser::pairs asks the Lexer for a key and then
 * its value, and calls itself for a nested block. The Lexer alone holds the position and line
 * count, so nested calls carry on where the outer one stopped. The first error ends the parse, and
 * no partial tree is returned.
 */
#include "games/vdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace tamsell::games {

namespace {

// Folds ASCII letters only. The size test must come first, because std::equal reads as many
// characters from b as a has.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

struct Token {
  enum Kind { End, Text, Open, Close } kind = End;
  std::string text;
  // The line the token starts on; a quoted text may run over several more.
  int line = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark
  }

  Result<Token> next() {
    skipBlank();
    Token t;
    t.line = line_;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (c == '{' || c == '}') {
      i_++;
      t.kind = c == '{' ? Token::Open : Token::Close;
      return t;
    }
    t.kind = Token::Text;
    if (c == '"') return quoted(std::move(t));
    // A bare word runs to white space, a brace, a quote or a comment.
    size_t start = i_;
    // Takes at least one character, since blanks, comments, braces and quotes were dealt with
    // before. A single slash stays in the word, but "a//b" ends after "a".
    while (i_ < s_.size() && !blank(s_[i_]) && s_[i_] != '{' && s_[i_] != '}' && s_[i_] != '"' &&
           !s_.substr(i_).starts_with("//")) {
      if (s_[i_] == '\0') return failf("line {}: a zero byte outside quotes", line_);
      i_++;
    }
    t.text = s_.substr(start, i_ - start);
    return t;
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

  // A comment is skipped up to its line break, not past it, so that the next round counts the
  // line.
  void skipBlank() {
    while (i_ < s_.size()) {
      if (s_[i_] == '\n') {
        line_++;
        i_++;
      } else if (blank(s_[i_])) {
        i_++;
      } else if (s_.substr(i_).starts_with("//")) {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else {
        break;
      }
    }
  }

  Result<Token> quoted(Token t) {
    i_++;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return failf("line {}: a quoted text is never closed", t.line);
      char c = s_[i_++];
      if (c == '"') return t;
      if (c == '\0') return failf("line {}: a zero byte inside quotes", line_);
      if (c == '\n') line_++;
      // A backslash as the very last byte has nothing to escape; it is kept, and the next round
      // reports the unclosed quote.
      if (c != '\\' || i_ >= s_.size()) {
        t.text += c;
        continue;
      }
      char e = s_[i_++];
      switch (e) {
        case '\\': t.text += '\\'; break;
        case '"': t.text += '"'; break;
        case 'n': t.text += '\n'; break;
        case 't': t.text += '\t'; break;
        default:  // not an escape Steam writes: kept as it stands
          t.text += '\\';
          // Hands the character back to the loop, so "\q" keeps both characters and a line break
          // after a backslash is still counted.
          i_--;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : lex_(s) {}

  // Pairs until the end of the file (depth 0) or the closing brace.
  Result<std::vector<VdfNode>> pairs(int depth, int openedOn) {
    std::vector<VdfNode> out;
    for (;;) {
      auto key = lex_.next();
      if (!key) return fail(key.error());
      if (key->kind == Token::End) {
        if (depth > 0) return failf("line {}: the block opened on line {} is never closed", key->line, openedOn);
        return out;
      }
      // The brace is consumed here, so the caller goes on with the key after the block.
      if (key->kind == Token::Close) {
        if (depth == 0) return failf("line {}: a closing brace with no block open", key->line);
        return out;
      }
      if (key->kind == Token::Open) return failf("line {}: a block without a key", key->line);
      auto value = lex_.next();
      if (!value) return fail(value.error());
      VdfNode node;
      node.key = std::move(key->text);
      if (value->kind == Token::Text) {
        node.value = std::move(value->text);
      } else if (value->kind == Token::Open) {
        // Tested before the recursion, which bounds how much stack a deeply nested file can use.
        if (depth + 1 > kMaxVdfDepth) return failf("line {}: blocks are nested too deeply", value->line);
        auto inner = pairs(depth + 1, value->line);
        if (!inner) return fail(inner.error());
        node.block = true;
        node.children = std::move(*inner);
      } else {
        return failf("line {}: the key \"{}\" has no value", key->line, node.key);
      }
      out.push_back(std::move(node));
    }
  }

 private:
  Lexer lex_;
};

// The empty test is needed because all_of is true for an empty key.
bool numbered(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Returns the first match among the direct children, or null. The pointer is valid as long as
// children isn't changed.
const VdfNode* VdfNode::find(std::string_view k) const {
  for (const auto& c : children) {
    if (sameKey(c.key, k)) return &c;
  }
  return nullptr;
}

Result<std::vector<VdfNode>> parseVdf(std::string_view text) {
  if (text.size() > kMaxVdfBytes) return fail("the file is too large");
  return Parser(text).pairs(0, 0);
}

Result<std::vector<std::string>> libraryFolderPaths(std::string_view text) {
  auto top = parseVdf(text);
  if (!top) return fail(top.error());
  const VdfNode* root = nullptr;
  for (const auto& n : *top) {
    if (n.block && sameKey(n.key, "libraryfolders")) {
      root = &n;
      break;
    }
  }
  if (!root) return fail("not a list of Steam libraries");
  std::vector<std::string> out;
  for (const auto& entry : root->children) {
    if (!numbered(entry.key)) continue;  // "contentstatsid" and the like
    // An entry is either the path itself, as in "1" "D:\\Games", or a block with a "path" value. A
    // block without one is passed over.
    if (!entry.block) {
      out.push_back(entry.value);
    } else if (const VdfNode* path = entry.find("path"); path && !path->block) {
      out.push_back(path->value);
    }
  }
  return out;
}

}  // namespace tamsell::games
