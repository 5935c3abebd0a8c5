// Temporary work folders under the data folder's "tmp".
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tamsell::local {

namespace fs = std::filesystem;

// The work root: "tmp" in the data folder.
fs::path tmpRoot(const fs::path& dataDir);
// Deletes the work root and everything in it (left over from a crash).
void clearWork(const fs::path& dataDir);
// A fresh "work-*" folder inside the work root (parent created with mode 0755).
Result<fs::path> newWork(const fs::path& dataDir);

// Removes a work folder when it goes out of scope, whichever way.
class WorkDir {
 public:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace tamsell::local
