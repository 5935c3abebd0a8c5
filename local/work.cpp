/*
 * Makes private work folders under the data folder's tmp and deletes them again: newWork creates
 * one, a WorkDir given its path removes it, and clearWork wipes the root.
 */
#include "local/work.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/random.h"

namespace tamsell::local {

fs::path tmpRoot(const fs::path& dataDir) { return dataDir / "tmp"; }

void clearWork(const fs::path& dataDir) {
  std::error_code ec;
  fs::remove_all(tmpRoot(dataDir), ec);
}

Result<fs::path> newWork(const fs::path& dataDir) {
  fs::path root = tmpRoot(dataDir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failf("couldn't create {}: {}", root.string(), ec.message());
  ::chmod(root.c_str(), 0700);
  for (int attempt = 0; attempt < 8; attempt++) {
    fs::path p = root / ("work-" + randomID(10));
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    // Only a name that is already taken is worth another try.
    if (errno != EEXIST) return fail(ioError("create", p, errno));
  }
  return fail("couldn't create a work folder");
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // Errors go into ec and are dropped, since a destructor mustn't throw.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace tamsell::local
