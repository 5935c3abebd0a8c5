// A reader of Valve's text key-value files (".vdf", ".acf"): quoted or bare
// keys and values, nested { } blocks, "//" comments, and the escapes \\ \"
// \n \t inside quotes. Steam writes these; this reads what Tamsell needs from
// them (the list of Steam libraries) and refuses damaged files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamsell::games {

struct VdfNode {
  std::string key;
  std::string value;  // when not a block
  bool block = false;
  std::vector<VdfNode> children;  // when a block, in file order

  // The first child with this key (Steam's keys ignore case); nullptr when none.
  const VdfNode* find(std::string_view key) const;
};

// Larger files are refused before parsing; Steam's own are a few kilobytes.
inline constexpr size_t kMaxVdfBytes = 1 << 20;
// Blocks nested deeper than this are refused.
inline constexpr int kMaxVdfDepth = 32;

// The top-level pairs of a file; an error naming the line for a damaged one.
Result<std::vector<VdfNode>> parseVdf(std::string_view text);

// The library paths of a Steam "libraryfolders" file, in file order, as
// written (not checked): each numbered entry's "path", or, in the older form,
// the numbered entry's value itself.
Result<std::vector<std::string>> libraryFolderPaths(std::string_view text);

}  // namespace tamsell::games
