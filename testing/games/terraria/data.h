// The real Terraria files kept in testdata/terraria (worlds gzip-compressed).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/random.h"
#include "games/terraria/terraria.h"
#include "games/terraria/world_reader.h"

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

// A world file under a name and GUID of its own (the same length as before,
// wherever the file holds them), so its save ID is no other test's, nor the
// same test's in an earlier run of the process; throws when it can't.
inline std::string withOwnName(std::string w) {
  auto inMemory = [](const std::string& bytes) {
    Files f;
    f["world.wld"] = File::inMemory(bytes);
    return f;
  };
  auto read = terrariaRead(inMemory(w));
  if (!read) throw std::runtime_error("an unreadable world: " + read.error().message);
  const std::string name = read->WorldName, fresh = randomID(name.size());
  const std::string was = std::string(1, static_cast<char>(name.size())) + name;
  for (size_t at = w.find(was); at != std::string::npos; at = w.find(was, at + 1)) {
    w.replace(at + 1, name.size(), fresh);
  }
  for (size_t at = 0; at + 16 <= std::min<size_t>(w.size(), 4096); at++) {
    if (dotnetGUID(std::string_view(w).substr(at, 16)) == read->Save.GUID) {
      randomBytes(w.data() + at, 16);
      break;
    }
  }
  auto again = terrariaRead(inMemory(w));
  if (!again || again->WorldName != fresh || again->Save.GUID == read->Save.GUID) {
    throw std::runtime_error("couldn't give the world a name and GUID of its own");
  }
  return w;
}

}  // namespace tamsell::games::testdata
