#include "engine/datalock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tamsell::engine {

DataLock::DataLock(DataLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

DataLock& DataLock::operator=(DataLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DataLock::~DataLock() { release(); }

void DataLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of the open file drops its flock
  fd_ = -1;
}

Result<DataLock> lockDataFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("couldn't create the data folder {}: {}", dir.string(), ec.message());
  // The configuration holds the groups' tokens and the backups the user's
  // saves: other users of this computer get no way in (an older folder is
  // tightened too).
  ::chmod(dir.c_str(), 0700);
  fs::path file = dir / kLockFileName;
  // Close-on-exec: a program started from here must not keep the folder locked
  // after this one has quit.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failf("couldn't open {}: {}", file.string(), std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return failf("Tamsell is already running on this data folder ({}). Quit it first.", dir.string());
    }
    return failf("couldn't lock the data folder {}: {}", dir.string(), std::strerror(err));
  }
  // The holder's process ID, for whoever looks; the lock, not the text, decides.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)n;
  }
  return DataLock(fd);
}

}  // namespace tamsell::engine
