#include "games/stardew/xmlscan.h"

#include <fmt/format.h>

namespace tamsell::games::stardew {

namespace {

bool isNameStart(unsigned char c) { return c == '_' || c == ':' || static_cast<unsigned>((c | 0x20) - 'a') < 26u || c >= 0x80; }
bool isNameChar(unsigned char c) { return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view localName(std::string_view n) {
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

}  // namespace

bool XmlScanner::fail(std::string msg) {
  err_ = fmt::format("XML syntax error at byte {}: {}", pos_, msg);
  return false;
}

bool XmlScanner::next(Token& t) {
  if (!err_.empty() || truncated_ || pos_ >= d_.size()) return false;
  size_t start = pos_;
  if (d_[pos_] != '<') {
    size_t lt = d_.find('<', pos_);
    pos_ = lt == std::string_view::npos ? d_.size() : lt;
    t = Token{TokKind::Text, {}, start, pos_};
    return true;
  }
  auto until = [&](std::string_view term, TokKind kind) {
    size_t at = d_.find(term, pos_);
    if (at == std::string_view::npos) {
      truncated_ = true;
      return false;
    }
    pos_ = at + term.size();
    t = Token{kind, {}, start, pos_};
    return true;
  };
  std::string_view rest = d_.substr(pos_);
  if (rest.starts_with("<!--")) {
    pos_ += 4;
    return until("-->", TokKind::Comment);
  }
  if (rest.starts_with("<![CDATA[")) {
    pos_ += 9;
    return until("]]>", TokKind::CData);
  }
  if (rest.starts_with("<?")) {
    pos_ += 2;
    return until("?>", TokKind::ProcInst);
  }
  if (rest.starts_with("<!")) {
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
  bool endTag = rest.size() > 1 && rest[1] == '/';
  pos_ += endTag ? 2 : 1;
  if (pos_ >= d_.size()) {
    truncated_ = true;
    return false;
  }
  if (!isNameStart(static_cast<unsigned char>(d_[pos_]))) {
    return fail(endTag ? "expected element name after </" : "expected element name after <");
  }
  size_t nameStart = pos_;
  while (pos_ < d_.size() && isNameChar(static_cast<unsigned char>(d_[pos_]))) pos_++;
  std::string_view name = localName(d_.substr(nameStart, pos_ - nameStart));
  // The rest of the tag: attributes (quoted or not) up to ">" or "/>".
  char quote = 0;
  for (; pos_ < d_.size(); pos_++) {
    char c = d_[pos_];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      bool empty = !endTag && d_[pos_ - 1] == '/' && pos_ - 1 >= nameStart + name.size();
      pos_++;
      t = Token{endTag ? TokKind::End : (empty ? TokKind::StartEnd : TokKind::Start), name, start, pos_};
      return true;
    } else if (c == '<') {
      return fail(fmt::format("unexpected < in tag {}", name));
    } else if (endTag && !isSpace(c)) {
      return fail(fmt::format("invalid characters between </{} and >", name));
    }
  }
  truncated_ = true;
  return false;
}

}  // namespace tamsell::games::stardew
