// File helpers shared by every layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

struct stat;

namespace tamsell {

namespace fs = std::filesystem;

// Writes bytes to path + ".tmp" (mode 0600), flushes them to disk, then renames
// over path. Returns the first error; the target is never left half-written.
Status writeAtomic(const fs::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> readFile(const fs::path& path);

// Opens a file that must be a plain file for reading: without blocking (a FIFO
// never holds the caller) and without following a link at its last step
// (O_NONBLOCK | O_NOFOLLOW), then fstat. A link, FIFO, socket, device or
// folder is refused with a sentence naming the path. The descriptor
// (close-on-exec) is the caller's to close; st, when given, gets its fstat.
// Every save file is read through this: a saves folder may be on a disk other
// users write to.
Result<int> openPlain(const fs::path& path, struct ::stat* st = nullptr);
// readFile through openPlain.
Result<std::string> readPlainFile(const fs::path& path);
// What a file of this mode is when it isn't a plain file ("a link", "a named
// pipe", "a socket", "a device", "a folder"); empty for a plain file.
std::string_view notPlainKind(unsigned mode);

// Asks the kernel to back a large buffer that is about to be filled with huge
// pages: filling 200 MB page by page costs more in page faults than in copying.
// Does nothing for small buffers.
void adviseLarge(void* data, size_t size);

// Writes all n bytes to an open descriptor (retrying short writes); path names
// the file in the error.
Status writeAllFd(int fd, const char* data, size_t n, const fs::path& path);

// Writes a file in place with the given mode (no rename).
Status writeFile(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

bool isDir(const fs::path& p);
// What a folder that should hold files is: "" (a folder this user can write
// into), "missing", "file" (something else is there) or "unwritable".
std::string folderProblem(const fs::path& p);
bool pathExists(const fs::path& p);

// The user's home folder ($HOME, else the password database); empty if unknown.
fs::path homeDir();
// $XDG_CONFIG_HOME, else ~/.config; empty if neither can be determined.
fs::path userConfigDir();

// A plain sentence for a failed system call on a path: a full disk
// (Fixed::DiskFull) and a refused permission in words a user can act on,
// other failures as "<what> <path>: <system's words>" (Fixed::NotExist for a
// missing file). `what` is the call's verb: "open", "read" or "stat" for
// reading, anything else ("create", "write", "rename", ...) for writing.
Error ioError(std::string_view what, const fs::path& p, int err);
// "Your disk is full: <what> (no space left on device)" (Fixed::DiskFull).
Error diskFull(std::string_view what);

}  // namespace tamsell
