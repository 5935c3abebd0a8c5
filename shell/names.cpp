#include "shell/names.h"

#include <cctype>
#include <string>

#include "base/regex.h"
#include "base/text.h"

namespace tamsell::shell {

namespace {


}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  std::string_view x = trimSpace(a), y = trimSpace(b);
  if (x == y) return true;
  if (x.empty() || y.empty()) return false;
  // One name as a literal pattern, matched caselessly against the whole other:
  // PCRE2's Unicode case folding. ASCII punctuation is escaped; other bytes
  // are literal in a pattern.
  std::string pattern = "\\A(?:";
  for (char c : x) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) pattern += '\\';
    pattern += c;
  }
  pattern += ")\\z";
  auto re = Regex::compile(pattern, Regex::IgnoreCase);
  return re && re->search(y);
}

}  // namespace tamsell::shell
