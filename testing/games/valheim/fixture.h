// Test-only: a temporary saves folder and data folder for the adapter's tests.
#pragma once

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/timefmt.h"
#include "games/valheim/placed.h"
#include "games/valheim/valheim.h"
#include "testing/games/valheim/encoder.h"

namespace tamsell::games {

// Sets a file's modification time to the given Unix second.
inline void setTime(const fs::path& p, int64_t unixSecs) {
  fs::last_write_time(p, fs::file_time_type::clock::now() -
                             std::chrono::duration_cast<fs::file_time_type::duration>(
                                 Clock::now() - fromUnixSeconds(unixSecs)));
}

class ValheimFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tamsell-valheim-" + randomID(10));
    saves = root / "saves";
    worlds = saves / "worlds_local";
    backups = root / "data" / "backups" / "valheim-midgard-89abcdef";
    fs::create_directories(worlds);
    setValheimDataDir(root / "data");
    // The game isn't running unless a test says so.
    setValheimRunningCheck([] { return false; });
  }
  void TearDown() override {
    setValheimReplaceHooks({});
    setValheimRunningCheck([] { return false; });
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The files of a world folder as on-disk Files, the way the engine reads them.
  games::Files diskFiles(const std::string& localName) {
    LocalWorld w;
    w.LocalName = localName;
    games::Files files;
    for (const auto& wf : game.Files(saves, w)) {
      std::error_code ec;
      files[wf.ZipName] = diskFile(wf.Path, static_cast<int64_t>(fs::file_size(wf.Path, ec)));
    }
    return files;
  }

  static games::Files inMemory(const std::map<std::string, std::string>& m) {
    games::Files files;
    for (const auto& [name, bytes] : m) files[name] = File::inMemory(bytes);
    return files;
  }

  static std::string message(const Status& s) { return s ? "" : s.error().message; }

  fs::path root, saves, worlds, backups;
  ValheimGame game;
};

}  // namespace tamsell::games
