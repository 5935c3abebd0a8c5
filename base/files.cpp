/*
 * Wraps the system's file calls and turns their failures into Errors built from errno. Writing
 * goes through writeAllFd, either straight into the target (writeFile) or into a neighbouring .tmp
 * file that is synced and then renamed (writeAtomic). Both whole-file readers end in
 * readAllAndClose, which takes over the descriptor; they differ only in how they open the file.
 * Where a cleanup call comes before the error is built, errno is saved first, because that call
 * may change it. The folder queries use the error_code forms of std::filesystem, so a failed
 * lookup becomes an answer and not an exception.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsell {

Error ioError(std::string_view what, const fs::path& p, int err) {
  // The folder a write goes into ("create a temporary file in" names it itself).
  fs::path folder = what.ends_with(" in") ? p : p.parent_path();
  // Decides which path a refused permission names: the file itself for reading, but its folder for
  // writing. A refused rename of /a/b/x.tmp is reported as "can't write into /a/b".
  bool reading = what == "open" || what == "read" || what == "stat";
  Error e;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      e.message = fmt::format("Your disk is full: Tamsell couldn't write {} (no space left on device)", p.string());
      e.fixed = Fixed::DiskFull;
      return e;
    case EACCES:
    case EPERM:
      e.message = reading ? fmt::format("Tamsell can't read {} (permission denied)", p.string())
                          : fmt::format("Tamsell can't write into {} (permission denied)", folder.string());
      return e;
    case EROFS:
      e.message = fmt::format("Tamsell can't write into {} (the disk is read-only)", folder.string());
      return e;
    default:
      e.message = fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
      if (err == ENOENT) e.fixed = Fixed::NotExist;
      return e;
  }
}

Error diskFull(std::string_view what) {
  Error e(fmt::format("Your disk is full: {} (no space left on device)", what));
  e.fixed = Fixed::DiskFull;
  return e;
}

Status writeAllFd(int fd, const char* d, size_t left, const fs::path& p) {
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. With nothing
    // to write it isn't called at all and the result is ok.
    ssize_t n = ::write(fd, d, left);
    if (n < 0) {
      // A signal arrived before any byte was written; the same piece is tried again.
      if (errno == EINTR) continue;
      return fail(ioError("write", p, errno));
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

namespace {
Status writeAll(int fd, std::string_view bytes, const fs::path& p) { return writeAllFd(fd, bytes.data(), bytes.size(), p); }
}  // namespace

Status writeFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  // The mode counts only when the file is created, and the umask still applies; an existing file
  // keeps its bits. O_TRUNC empties the target before the first write, so a failure can leave it
  // partly written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(ioError("create", path, errno));
  auto st = writeAll(fd, bytes, path);
  // close runs in any case, but its error is reported only when the write succeeded, so the first
  // failure is the one returned.
  if (::close(fd) != 0 && st) return fail(ioError("close", path, errno));
  return st;
}

Status writeAtomic(const fs::path& path, std::string_view bytes) {
  // The temporary file lies beside the target and so normally on the same file system, which
  // rename needs.
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ioError("create", tmp, errno));
  ::fchmod(fd, 0600);  // an older .tmp may have had other bits
  auto st = writeAll(fd, bytes, tmp);
  // The data has to be on disk before the rename. Otherwise a crash could leave the new name
  // pointing at contents that were never stored.
  if (st && ::fsync(fd) != 0) st = fail(ioError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(ioError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(ioError("rename", tmp, err));
  }
  return ok();
}

namespace {

// Reads the rest of an open file and closes it.
Result<std::string> readAllAndClose(int fd, const fs::path& path) {
  std::string out;
  struct stat st {};
  // Only a hint: the size is 0 when fstat fails or the file reports none, and the loop below reads
  // to the real end either way.
  size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Read straight into the string (no zero-filling first), growing it when the
  // file turns out longer than it said.
  size_t have = 0;
  int err = 0;
  // The extra byte lets the first round notice the end. A 100,000-byte file gets room for 100,001;
  // read returns 100,000 and then 0, and the loop is done. If the file has grown, the next round
  // has room for 200,002.
  for (size_t want = std::max<size_t>(expected + 1, 65536);; want = std::max(want * 2, have + 65536)) {
    if (want > out.capacity()) {
      // Memory is reserved before the read because the huge-page advice helps most while the pages
      // are still untouched.
      out.reserve(want);
      adviseLarge(out.data(), out.capacity());
    }
    // Bytes from earlier rounds are kept, so reading goes on at `have`. The returned count becomes
    // the string's size.
    out.resize_and_overwrite(want, [&](char* buf, size_t n) {
      while (have < n) {
        ssize_t got = ::read(fd, buf + have, n - have);
        if (got < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
      }
      return have;
    });
    // A string filled to the brim may have more to come; a shorter one means the end was reached.
    if (err != 0 || out.size() < want) break;
  }
  ::close(fd);
  if (err != 0) return fail(ioError("read", path, err));
  return out;
}

Error notPlain(const fs::path& p, unsigned mode) {
  Error e(fmt::format("Tamsell won't open {}: it is {}, not a plain file", p.string(), notPlainKind(mode)));
  e.userFix = true;  // trying again can't help until the file is replaced
  return e;
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  // Follows links and can block on a named pipe, unlike readPlainFile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ioError("open", path, errno));
  return readAllAndClose(fd, path);
}

Result<std::string> readPlainFile(const fs::path& path) {
  auto fd = openPlain(path);
  if (!fd) return fail(fd.error());
  return readAllAndClose(*fd, path);
}

std::string_view notPlainKind(unsigned mode) {
  // Drops the permission bits and keeps the file type. Block and character devices both end up in
  // the default.
  switch (mode & S_IFMT) {
    case S_IFREG: return "";
    case S_IFLNK: return "a link";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a folder";
    default: return "a device";
  }
}

Result<int> openPlain(const fs::path& path, struct ::stat* out) {
  // O_NONBLOCK keeps a pipe without a writer from holding the call, and O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(notPlain(path, S_IFLNK));  // a link at the last step
    struct stat l {};
    if (err == ENXIO && ::lstat(path.c_str(), &l) == 0) return fail(notPlain(path, l.st_mode));  // a socket
    return fail(ioError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ioError("stat", path, err));
  }
  // The type comes from the open descriptor and not from the path, so the file checked is the file
  // that will be read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notPlain(path, st.st_mode));
  }
  // Reads of a plain file never wait on O_NONBLOCK; cleared all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (out) *out = st;
  return fd;
}

void adviseLarge(void* data, size_t size) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  // Rounds the start up and the end down to 2 MiB, so only whole huge pages inside the buffer are
  // advised. A 9 MiB buffer that starts at 3 MiB gives the range from 4 to 12 MiB. Buffers under 8
  // MiB have already returned.
  uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  // The result is dropped on purpose: without huge pages the buffer works just the same.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string folderProblem(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // status follows links, so a link to a folder counts as a folder and a dangling one as missing.
  if (p.empty() || st.type() == fs::file_type::not_found) return "missing";
  if (st.type() != fs::file_type::directory) return "file";
  // Creating a file in a folder takes both rights: write to add the entry and execute to reach it.
  if (::access(p.c_str(), W_OK | X_OK) != 0) return "unwritable";
  return "";
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path homeDir() {
  // A variable that is set but empty counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

fs::path userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  fs::path h = homeDir();
  // Without this check the result would be ".config", relative to whatever folder the process runs
  // in.
  if (h.empty()) return {};
  return h / ".config";
}

}  // namespace tamsell
