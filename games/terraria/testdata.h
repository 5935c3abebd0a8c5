// The real Terraria files kept in testdata/terraria (worlds gzip-compressed).
#pragma once

#include <zlib.h>

#include <string>

namespace tamsell::games::testdata {

inline std::string terrariaPath(const std::string& rel) { return std::string(TAMSELL_SOURCE_DIR) + "/testdata/terraria/" + rel; }

// The decompressed content of a .gz file under testdata/terraria; empty on failure.
inline std::string gunzipped(const std::string& rel) {
  gzFile f = gzopen(terrariaPath(rel).c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return n < 0 ? "" : out;
}

}  // namespace tamsell::games::testdata
