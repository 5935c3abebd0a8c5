// Steam's library lists are read from disks other users may write to: the
// VDF reader on arbitrary bytes must refuse or succeed, never crash. What it
// reads, written back in its quoted form and read again, is the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "games/vdf.h"

using namespace tamsell::games;

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write(const std::vector<VdfNode>& nodes, std::string& out) {
  for (const auto& n : nodes) {
    out += quoted(n.key);
    if (n.block) {
      out += " {\n";
      write(n.children, out);
      out += "}\n";
    } else {
      out += ' ' + quoted(n.value) + '\n';
    }
  }
}

bool same(const std::vector<VdfNode>& a, const std::vector<VdfNode>& b, int depth) {
  if (depth > kMaxVdfDepth || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].key != b[i].key || a[i].block != b[i].block) return false;
    if (a[i].block ? !same(a[i].children, b[i].children, depth + 1) : a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto top = parseVdf(text);
  (void)libraryFolderPaths(text);
  if (!top) return 0;
  if (!top->empty()) (void)top->front().find("path");
  std::string again;
  write(*top, again);
  auto reread = parseVdf(again);
  if (again.size() <= kMaxVdfBytes && (!reread || !same(*top, *reread, 0))) std::abort();
  return 0;
}
