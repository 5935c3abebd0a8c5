// A thin wrapper over PCRE2 with Unicode classes (UTF + UCP) and the JIT.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tamsell {

class Regex {
 public:
  enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4 };

  static Result<Regex> compile(std::string_view pattern, unsigned flags = None);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // True when the pattern matches anywhere in text. Invalid UTF-8 never matches
  // inside the broken bytes but does not fail the search.
  bool search(std::string_view text) const;
  // Replaces every match with repl (taken literally).
  std::string replaceAll(std::string_view text, std::string_view repl) const;
  // The capture groups of the first match (group 0 is the whole match);
  // empty when there is none.
  std::vector<std::string> match(std::string_view text) const;
  // The capture groups of every non-overlapping match, in order.
  std::vector<std::vector<std::string>> findAll(std::string_view text) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsell
