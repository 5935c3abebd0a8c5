/*
 * Serves reads at absolute offsets under one contract: a short count means the data ended, and an
 * error means a negative offset or a failed system call. Both in-memory readers share one
 * bounds-checked copy, while the file reader loops over pread, which leaves the descriptor's own
 * position alone.
 */
#include "base/readerat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tamsell {

namespace {

Result<size_t> readMemory(std::string_view data, int64_t offset, char* buf, size_t n) {
  if (offset < 0) return fail("read at a negative offset");
  // Must come before the subtraction below, which would wrap for an offset past the end. With 10
  // bytes, offset 8 and n 4 copy 2.
  if (static_cast<uint64_t>(offset) >= data.size()) return size_t{0};
  size_t k = std::min(n, data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data.data() + offset, k);
  return k;
}

}  // namespace

Result<size_t> MemoryReaderAt::readAt(int64_t offset, char* buf, size_t n) {
  return readMemory(data_, offset, buf, n);
}

Result<size_t> BytesReaderAt::readAt(int64_t offset, char* buf, size_t n) {
  return readMemory(bytes_, offset, buf, n);
}

Result<std::unique_ptr<FileReaderAt>> FileReaderAt::open(const std::filesystem::path& path) {
  auto fd = openPlain(path);
  if (!fd) return fail(fd.error());
  return std::unique_ptr<FileReaderAt>(new FileReaderAt(*fd, path));
}

FileReaderAt::~FileReaderAt() { ::close(fd_); }

Result<size_t> FileReaderAt::readAt(int64_t offset, char* buf, size_t n) {
  if (offset < 0) return fail("read at a negative offset");
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(ioError("read", path_, errno));
    }
    // A short pread alone doesn't mean the end; only 0 does.
    if (k == 0) break;
    done += static_cast<size_t>(k);
  }
  return done;
}

}  // namespace tamsell
