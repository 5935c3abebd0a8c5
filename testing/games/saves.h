// Test-only: a saves folder scanned the way the engine scans one (each world
// listed, read and hashed), on a thread with a deadline, for the tests of
// FIFOs and links among a game's save files.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/files.h"
#include "base/random.h"
#include "local/world.h"
#include "records/game.h"
#include "testing/base/files.h"

namespace tamsell::games::testsaves {

// Each listed world by local name: "" when it was read and hashed, else the
// sentence it was refused with ("(list)" holds a failed listing's).
using Scanned = std::map<std::string, std::string>;

inline Scanned scan(const Game& g, const fs::path& savesDir, const std::vector<fs::path>& fifos = {}) {
  Scanned out;
  bool inTime = testing::returnsWithin(testing::kNeverBlocks, fifos, [&] {
    auto worlds = g.List(savesDir);
    if (!worlds) {
      out["(list)"] = worlds.error().message;
      return;
    }
    for (const auto& w : *worlds) {
      auto files = local::readWorld(g, savesDir, w);
      auto hash = files ? local::hashFiles(*files) : Result<std::string>(fail(files.error()));
      out[w.LocalName] = hash ? "" : hash.error().message;
    }
  });
  EXPECT_TRUE(inTime) << "listing or reading " << savesDir << " waited on a FIFO";
  return out;
}

// The refusal of a world file that isn't a plain file.
inline std::string refused(const std::string& name, const std::string& kind) {
  return name + " in this world is " + kind + ", not a plain file, so Tamsell won't share or replace the world";
}

// A scratch folder (removed at the end) for a saves folder and a private file beside it.
struct Scratch {
  explicit Scratch(const std::string& prefix) : root(fs::temp_directory_path() / (prefix + randomID(8))) {}
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path secret() const { return root / "private" / "secret"; }
  fs::path root;
};

// A private file elsewhere and a link to it at `at`.
inline void linkTo(const fs::path& at, const fs::path& secret, const std::string& bytes) {
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_directories(secret.parent_path());
  ASSERT_TRUE(writeFile(secret, bytes, 0600));
  fs::create_symlink(secret, at);
}

// A FIFO in place of the file at `at`.
inline void fifoAt(const fs::path& at) {
  std::error_code ec;
  fs::remove(at, ec);
  ASSERT_TRUE(testing::makeFifo(at)) << at;
}

}  // namespace tamsell::games::testsaves
