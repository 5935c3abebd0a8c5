// Writing world archives: a standard zip with one Deflate entry per file,
// zero date and time. Entries are compressed in parallel (independent blocks
// of one raw deflate stream, each primed with the previous block's last
// 32 KiB), read once, and written in order as already-compressed entries.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "records/records.h"

namespace tamsell::local {

namespace fs = std::filesystem;

struct PackOptions {
  int level = 6;               // deflate level
  size_t blockSize = 1 << 20;  // bytes per compression job
  unsigned threads = 0;        // 0: one per core
};

// Writes the archive of files to path (created or truncated, mode 0644).
Status writeZip(const fs::path& path, const games::Files& files, const PackOptions& opt = {});
// The archive of files in memory.
Result<std::string> zipBytes(const games::Files& files, const PackOptions& opt = {});

}  // namespace tamsell::local
