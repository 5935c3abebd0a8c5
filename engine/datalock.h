// The lock on a data folder: one program at a time runs an engine on a
// configuration (the application or the command-line tool). An flock(2) on
// "tamsell.lock" in the folder, held for the life of the DataLock and
// released by the kernel when the process ends, however it ends.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tamsell::engine {

namespace fs = std::filesystem;

class DataLock {
 public:
  DataLock() = default;
  DataLock(DataLock&& o) noexcept;
  DataLock& operator=(DataLock&& o) noexcept;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  ~DataLock();

  bool held() const { return fd_ >= 0; }
  // Releases the lock now (the destructor does the same).
  void release();

 private:
  friend Result<DataLock> lockDataFolder(const fs::path& dir);
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kLockFileName = "tamsell.lock";

// Takes the data folder's lock, creating the folder when needed. Fails with
// "Tamsell is already running on this data folder (<dir>). Quit it first."
// while another program (or another lock in this one) holds it.
Result<DataLock> lockDataFolder(const fs::path& dir);

}  // namespace tamsell::engine
