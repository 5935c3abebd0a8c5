// Unpacking a downloaded world archive with every check before anything is
// kept: the manifest must name this world, every entry must be expected and
// safe, and no entry may inflate past its declared size or the world's limit.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "local/archive.h"

namespace tamsell::local {

namespace {

// %q: the name in double quotes with special characters escaped.
std::string quoteName(std::string_view s) {
  // Names come from the archive and end up in error messages, so control characters are escaped to
  // keep a name from breaking the line.
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up pass through unchanged, which keeps UTF-8 names readable;
  // as negative values they would count as below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Byte 0x07 becomes \x07.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Owns one open archive. Copying is off because two owners would discard the same handle twice.
struct ZipHandle {
  zip_t* z = nullptr;
  ZipHandle() = default;
  explicit ZipHandle(zip_t* p) : z(p) {}
  ZipHandle(const ZipHandle&) = delete;
  ZipHandle& operator=(const ZipHandle&) = delete;
  ~ZipHandle() {
    // zip_discard closes without writing anything back.
    if (z) zip_discard(z);
  }
};

// On success the caller owns the handle and must discard it.
Result<zip_t*> openArchive(const ArchiveSource& src) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 passed with the buffer leaves the bytes with src, so src must outlive the handle. For a
  // file, -1 means up to its end.
  zip_source_t* s = src.path.empty() ? zip_source_buffer_create(src.bytes.data(), src.bytes.size(), 0, &err)
                                     : zip_source_file_create(src.path.c_str(), 0, -1, &err);
  if (!s) {
    // The text is copied first, because zip_error_fini frees what it points to.
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return failf("the downloaded archive can't be opened: {}", msg);
  }
  zip_t* z = zip_open_from_source(s, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    // zip_open_from_source takes over the source only when it succeeds, so it is freed here.
    zip_source_free(s);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return failf("the downloaded archive is damaged: {}", msg);
  }
  zip_error_fini(&err);
  return z;
}

struct Entry {
  zip_uint64_t index;
  std::string name;
  zip_uint64_t size;
};

// Shared count of bytes extracted, to stop a world that inflates past the
// limit, and of bytes kept in memory, so that a world of many mid-sized files
// is not held in memory whole either.
struct Budget {
  std::mutex mu;
  int64_t used = 0;
  int64_t limit;
  int64_t inMemory = 0;
  // The count is raised even when the answer is no, so once the limit is passed the other workers'
  // next calls fail too.
  bool take(int64_t n) {
    std::lock_guard lock(mu);
    used += n;
    return used <= limit;
  }
  // Reserves the declared size before reading and doesn't give it back, so the limit holds for the
  // sum of all files that share this budget. Testing size alone first keeps the addition from
  // overflowing on a huge value.
  bool keepInMemory(int64_t size) {
    std::lock_guard lock(mu);
    if (size > kMemoryLimit || inMemory + size > kMemoryLimit) return false;
    inMemory += size;
    return true;
  }
};

// Checks each chunk before storing it and returns a file only if the total equals the declared
// size. The handle must not be used by another thread meanwhile.
Result<games::FilePtr> extract(zip_t* z, const Entry& e, const fs::path& work, Budget& budget) {
  zip_file_t* zf = zip_fopen_index(z, e.index, 0);
  if (!zf) return failf("the downloaded archive is damaged: {}", zip_strerror(z));
  bool toDisk = !budget.keepInMemory(static_cast<int64_t>(e.size));
  std::string mem;
  fs::path path;
  int fd = -1;
  if (toDisk) {
    path = work / ("file-" + randomID(12));
    // O_EXCL refuses a name that already exists, a link included, and 0600 keeps the content
    // private to the user.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      zip_fclose(zf);
      return fail(ioError("create", path, errno));
    }
  } else {
    mem.reserve(e.size);
  }
  std::vector<char> buf(1 << 20);
  zip_uint64_t total = 0;
  Status st = ok();
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      st = failf("the downloaded archive is damaged: {}", zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    // An entry declared as 100 bytes whose first read yields 150 stops here with nothing stored.
    if (total > e.size) {
      st = failf("the downloaded world's file {} is larger than its archive says, so it wasn't opened", quoteName(e.name));
      break;
    }
    if (!budget.take(n)) {
      st = fail("the downloaded world is larger than any world Tamsell shares, so it wasn't opened");
      break;
    }
    if (toDisk) {
      st = writeAllFd(fd, buf.data(), static_cast<size_t>(n), path);
    } else {
      mem.append(buf.data(), static_cast<size_t>(n));
    }
    if (!st) break;
  }
  zip_fclose(zf);
  // A failed close can mean lost bytes, so it counts as an error, but an earlier error is kept.
  if (fd >= 0 && ::close(fd) != 0 && st) st = fail(ioError("close", path, errno));
  if (st && total != e.size) st = failf("the downloaded world's file {} is shorter than its archive says", quoteName(e.name));
  if (!st) {
    // No File refers to the partial file yet, so it has to be removed here.
    if (toDisk) ::unlink(path.c_str());
    return fail(st.error());
  }
  return toDisk ? games::File::owned(path, static_cast<int64_t>(total)) : games::File::inMemory(std::move(mem));
}

}  // namespace

// Settles which names to expect, from the manifest or else from expectedNames, then matches the
// entries against them, and extracts only after that.
Result<Unzipped> unzipWorld(const ArchiveSource& src, const std::string& gameIn, const std::string& saveID,
                            const fs::path& work, const std::vector<std::string>& expectedNames,
                            int64_t maxWorldBytes, bool needManifest) {
  const std::string game = games::gameOrDefault(gameIn);
  auto opened = openArchive(src);
  if (!opened) return fail(opened.error());
  // Closes the main handle on each return below.
  ZipHandle h(*opened);

  zip_int64_t count = zip_get_num_entries(h.z, 0);
  std::vector<Entry> entries;
  std::optional<Entry> manifestEntry;
  for (zip_int64_t i = 0; i < count; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW returns the name's bytes as stored, without conversion, so they are compared
    // exactly with the expected names.
    if (zip_stat_index(h.z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return failf("the downloaded archive is damaged: {}", zip_strerror(h.z));
    }
    // An entry without a declared size counts as 0, so extract refuses it at its first byte.
    Entry e{static_cast<zip_uint64_t>(i), st.name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0};
    if (e.name == kManifestName) {
      if (!manifestEntry) manifestEntry = e;
      continue;
    }
    entries.push_back(std::move(e));
  }

  Unzipped out;
  std::set<std::string> expected;
  if (manifestEntry) {
    if (manifestEntry->size > 1 << 20) return fail("the downloaded world's manifest is unreadable");
    // The manifest has its own 1 MiB budget, so it doesn't use up the world's.
    Budget unlimited{.limit = 1 << 20, .inMemory = 0};
    auto f = extract(h.z, *manifestEntry, work, unlimited);
    if (!f) return fail("the downloaded world's manifest is unreadable");
    auto m = manifestFromJson((*f)->Bytes().value());
    if (!m) return fail(m.error());
    std::string mgame = games::gameOrDefault(m->Game);
    if (mgame != game || m->ID != saveID) {
      return failf("the download is a different world ({} {}), so it wasn't opened", m->Game, m->ID);
    }
    for (const auto& n : m->Files) {
      // Checking the listed names is enough: below, an entry not on this list ends the unpacking.
      if (!safeZipName(n)) return failf("the downloaded world has a file Tamsell won't write: {}", quoteName(n));
    }
    expected.insert(m->Files.begin(), m->Files.end());
    out.manifest = std::move(*m);
  } else {
    // For the default game a missing manifest is accepted even with needManifest; other games need
    // the caller to name the files and not insist on one.
    if (game != games::kDefaultGame && (needManifest || expectedNames.empty())) {
      return fail("the downloaded world has no manifest, so it wasn't opened");
    }
    expected.insert(expectedNames.begin(), expectedNames.end());
  }

  // Decide what to extract, and check the declared sizes, before extracting anything.
  std::vector<Entry> wanted;
  std::set<std::string> seen;
  int64_t declared = 0;
  for (const auto& e : entries) {
    if (!expected.count(e.name)) {
      // Without a manifest, entries the caller didn't name are skipped instead.
      if (out.manifest) return failf("the downloaded world has a file its manifest doesn't list: {}", quoteName(e.name));
      continue;
    }
    if (!seen.insert(e.name).second) return failf("the downloaded world has the file {} twice", quoteName(e.name));
    declared += static_cast<int64_t>(std::min<zip_uint64_t>(e.size, INT64_MAX / 4));
    wanted.push_back(e);
  }
  // wanted holds only expected names, each once, so equal counts mean none is missing.
  if (wanted.size() != expected.size()) return fail("downloaded save is missing files");
  // The declared sizes allow an early refusal; the budget below still counts the real bytes.
  if (declared > maxWorldBytes) {
    return fail("the downloaded world is larger than any world Tamsell shares, so it wasn't opened");
  }

  // Extract: large entries of an archive on disk in parallel, one handle per worker.
  Budget budget{.limit = maxWorldBytes};
  // The placeholder marks entries no worker got to. Each index is handed out once, so workers
  // write to different slots without a lock.
  std::vector<Result<games::FilePtr>> results(wanted.size(), fail("not extracted"));
  // hardware_concurrency may return 0, hence the 1. Three files on eight cores give three workers.
  size_t workers = src.path.empty() ? 1 : std::min<size_t>(wanted.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto run = [&](zip_t* z) {
    // stop is tested before an index is taken, so after a failure the entries in progress run to
    // their end and no new ones start.
    for (size_t i; !stop && (i = next++) < wanted.size();) {
      results[i] = extract(z, wanted[i], work, budget);
      if (!results[i]) stop = true;
    }
  };
  std::vector<std::jthread> pool;
  std::vector<std::unique_ptr<ZipHandle>> extra;
  for (size_t w = 1; w < workers; w++) {
    auto z = openArchive(src);
    // A handle that won't open only means fewer workers; those running take the remaining entries.
    if (!z) break;
    auto handle = std::make_unique<ZipHandle>();
    handle->z = *z;
    extra.push_back(std::move(handle));
    // The handle is copied into the lambda, since z ends with this pass of the loop.
    pool.emplace_back([&, zz = *z] { run(zz); });
  }
  // This thread works too, so with one worker no thread is started.
  run(h.z);
  // Joins the workers. That must happen before results is read, and before the handles in extra
  // are discarded.
  pool.clear();

  Status failed = ok();
  for (size_t i = 0; i < wanted.size(); i++) {
    if (results[i]) {
      out.files[wanted[i].name] = *results[i];
    } else if (failed && !(stop && results[i].error().message == "not extracted")) {
      // Keeps the first real error in archive order and passes over slots that were left out
      // because of stop.
      failed = fail(results[i].error());
    }
  }
  if (!failed) {
    // Remove what was extracted to disk before the failure.
    for (const auto& [name, f] : out.files) {
      // Files held in memory have an empty path.
      if (!f->path().empty()) ::unlink(f->path().c_str());
    }
    return fail(failed.error());
  }
  return out;
}

}  // namespace tamsell::local
