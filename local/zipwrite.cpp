/*
 * Builds a zip whose entries are compressed in parallel but written in order. pack runs on the
 * caller's thread: it reads each file block by block, gives every block to a Pool worker that runs
 * deflateBlock, and queues a Job holding the future result. drainOne takes jobs from the front of
 * that queue and passes their output to minizip, so minizip is never used from two threads.
 * writeZip and zipBytes differ in where minizip writes: to a file, or to a MemSink through the mem
 * callbacks.
 */
#include "local/zipwrite.h"

#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <minizip/zip.h>

#include "base/files.h"

namespace tamsell::local {

namespace {

// The farthest back deflate can refer, 2^15 bytes, and so the most that is worth carrying from one
// block to the next.
constexpr size_t kDict = 32768;
// General-purpose flag bit 11: the entry's name is UTF-8.
constexpr unsigned long kUtf8Name = 1u << 11;

// Whether name needs the UTF-8 flag: not plain ASCII, and well-formed UTF-8
// (a name in some other encoding is left unflagged, as zip tools expect).
bool utf8Name(std::string_view name) {
  bool ascii = true;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    // The top bits of the lead byte give the length. A stray continuation byte, or 0xF8 and up,
    // gives 0 and fails the name.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > name.size()) return false;
    // The mask drops the length bits. For C3 A9 it is 0x7F >> 2 = 0x1F, so cp starts as 3 and ends
    // as (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
      auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 that two bytes must reach),
    // surrogates and values past the end of Unicode.
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    ascii = ascii && len == 1;
    i += len;
  }
  return !ascii;
}

// ---- a small pool of compression workers -----------------------------------------

class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; i++) threads_.emplace_back([this](std::stop_token st) { work(st); });
  }
  ~Pool() {
    // Only asks for the stop. The jthreads join when threads_ is destroyed, which happens first
    // because it is declared last, so the queue and the mutex outlive the workers.
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work(std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // After a stop request this returns whether jobs are left, so workers go on until the
        // queue is empty and no promise stays unset.
        if (!cv_.wait(lock, st, [&] { return !jobs_.empty(); })) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so that workers compress at the same time.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
};

// One block of one file compressed as a piece of the file's raw deflate stream.
Result<std::string> deflateBlock(const std::string& in, const std::string& dict, bool last, int level) {
  z_stream z{};
  // Negative window bits mean raw deflate: no zlib header or checksum, which would break the
  // stream when the pieces are joined.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("couldn't start deflate");
  if (!dict.empty()) deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  std::string out;
  // Sized for the worst case up front, as there is no loop that grows the output.
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc;
  if (last) {
    rc = deflate(&z, Z_FINISH);
    // With Z_FINISH even Z_OK means the stream wasn't finished, so it is turned into an error for
    // the check below.
    if (rc != Z_STREAM_END) rc = Z_STREAM_ERROR;
  } else {
    // Byte-align the end so the next block's output can follow directly.
    rc = deflate(&z, Z_BLOCK);
    if (rc == Z_OK) rc = deflate(&z, Z_SYNC_FLUSH);
  }
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_OK && rc != Z_STREAM_END) return fail("compressing a world file failed");
  out.resize(n);
  return out;
}

// ---- minizip output into a file or into memory --------------------------------

struct MemSink {
  std::string data;
  // Where the next write lands; after a memSeek this can be before the end of data.
  size_t pos = 0;
};

// The opaque pointer is zipBytes' MemSink; handing it back makes it the stream that the other
// callbacks receive.
voidpf memOpen(voidpf opaque, const void*, int) { return opaque; }
uLong memRead(voidpf, voidpf, void*, uLong) { return 0; }
uLong memWrite(voidpf, voidpf stream, const void* buf, uLong n) {
  auto* m = static_cast<MemSink*>(stream);
  // Grows only past the end: minizip seeks back to fill in an entry's CRC and sizes, and those
  // bytes are overwritten in place.
  if (m->pos + n > m->data.size()) m->data.resize(m->pos + n);
  std::memcpy(m->data.data() + m->pos, buf, n);
  m->pos += n;
  return n;
}
ZPOS64_T memTell(voidpf, voidpf stream) { return static_cast<MemSink*>(stream)->pos; }
long memSeek(voidpf, voidpf stream, ZPOS64_T off, int origin) {
  auto* m = static_cast<MemSink*>(stream);
  size_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->data.size();
  m->pos = base + off;
  return 0;
}
int memClose(voidpf, voidpf) { return 0; }
int memError(voidpf, voidpf) { return 0; }

// One block on its way to the archive. fileStart and last tell drainOne when to open and close the
// entry; a file of one block has both set.
struct Job {
  bool fileStart = false;
  bool last = false;
  std::string name;
  std::future<Result<std::string>> out;
  // Filled in once the file has been read whole (known before its last job drains).
  std::shared_ptr<std::pair<uLong, int64_t>> crcSize;
};

// After a failure it stops reading and writing, waits for the blocks in flight and returns the
// error. Closing zf is left to the caller.
Status pack(zipFile zf, const games::Files& files, const PackOptions& opt) {
  unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  Pool pool(threads);
  // With 4 threads this is 10: once 10 jobs are queued the oldest is drained, so at most 9 wait
  // while the next block is read.
  const size_t window = 2 * threads + 2;  // blocks in flight: bounds memory
  std::deque<Job> jobs;
  bool entryOpen = false;
  Status failed = ok();

  zip_fileinfo zi{};
  zi.tmz_date.tm_mon = -1;      // with year 1980 and day 0 ...
  zi.tmz_date.tm_year = 1980;   // ... the DOS date and time are both zero
  // A dosDate of 0 makes minizip work the date out from tmz_date.
  zi.dosDate = 0;

  // minizip leaves the failed write's errno behind: a full disk says so.
  auto zipFailed = [](std::string what) -> Status {
    int err = errno;
    if (err == ENOSPC || err == EDQUOT) return fail(diskFull("Tamsell " + what));
    if (err != 0) return failf("Tamsell {} ({})", what, std::strerror(err));
    return fail("Tamsell " + what);
  };
  auto drainOne = [&]() -> Status {
    // The job leaves the queue before anything can fail, so the final loop never waits on a future
    // whose result was already taken.
    Job j = std::move(jobs.front());
    jobs.pop_front();
    // Waits for this block even if later ones are done, which keeps the archive in order.
    auto data = j.out.get();
    if (!data) return fail(data.error());
    if (j.fileStart) {
      errno = 0;
      // The 1 after the level is minizip's raw flag: the data is already deflated, so it is copied
      // as it is, and the size and CRC must be supplied at the close.
      int rc = zipOpenNewFileInZip4_64(zf, j.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       opt.level, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                       utf8Name(j.name) ? kUtf8Name : 0, 0);
      if (rc != ZIP_OK) return zipFailed(fmt::format("couldn't add {} to the archive", j.name));
      entryOpen = true;
    }
    errno = 0;
    if (!data->empty() && zipWriteInFileInZip(zf, data->data(), static_cast<unsigned>(data->size())) != ZIP_OK) {
      return zipFailed(fmt::format("couldn't write {} into the archive", j.name));
    }
    if (j.last) {
      errno = 0;
      if (zipCloseFileInZipRaw64(zf, static_cast<ZPOS64_T>(j.crcSize->second), j.crcSize->first) != ZIP_OK) {
        return zipFailed(fmt::format("couldn't finish {} in the archive", j.name));
      }
      entryOpen = false;
    }
    return ok();
  };

  for (const auto& [name, file] : files) {
    auto reader = file->Open();
    if (!reader) {
      failed = fail(reader.error());
      break;
    }
    // Fills one block; shorter only at the end of the file.
    auto readBlock = [&]() -> Result<std::string> {
      std::string b(opt.blockSize, '\0');
      size_t filled = 0;
      while (filled < b.size()) {
        auto got = (*reader)->read(b.data() + filled, b.size() - filled);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
      }
      b.resize(filled);
      return b;
    };
    // Both values cover the uncompressed bytes. The workers don't touch the pair, so it needs no
    // lock.
    auto crcSize = std::make_shared<std::pair<uLong, int64_t>>(crc32(0, nullptr, 0), 0);
    std::string dict;
    bool started = false;
    auto cur = readBlock();
    while (cur) {
      // Look one block ahead to know whether this one ends the file.
      Result<std::string> next = std::string();
      // A short block can only be the end, but a full one needs the look ahead. In a file of
      // exactly 2 MiB with 1 MiB blocks, the read after the second block is empty, so the second
      // is marked last.
      bool last = cur->size() < opt.blockSize;
      if (!last) {
        next = readBlock();
        if (!next) {
          cur = fail(next.error());
          break;
        }
        last = next->empty();
      }
      crcSize->first = crc32(crcSize->first, reinterpret_cast<const Bytef*>(cur->data()), static_cast<uInt>(cur->size()));
      crcSize->second += static_cast<int64_t>(cur->size());
      Job j;
      j.fileStart = !started;
      j.last = last;
      j.name = name;
      j.crcSize = crcSize;
      auto promise = std::make_shared<std::promise<Result<std::string>>>();
      j.out = promise->get_future();
      // Must come before cur and dict are moved into the job. With 10000-byte blocks the
      // dictionary grows to 10000, 20000 and 30000, then 40000 is cut at the front by 7232 to
      // 32768.
      std::string nextDict = cur->size() >= kDict ? cur->substr(cur->size() - kDict) : dict + *cur;
      if (nextDict.size() > kDict) nextDict.erase(0, nextDict.size() - kDict);
      pool.submit([promise, in = std::move(*cur), d = std::move(dict), last, level = opt.level] {
        promise->set_value(deflateBlock(in, d, last, level));
      });
      dict = std::move(nextDict);
      jobs.push_back(std::move(j));
      started = true;
      while (jobs.size() >= window) {
        if (auto st = drainOne(); !st) {
          failed = st;
          break;
        }
      }
      if (!failed || last) break;
      cur = std::move(next);
    }
    if (!cur) failed = fail(cur.error());
    if (!failed) break;
    if (crcSize->second != file->Size()) {
      failed = failf("{} changed while it was being read", name);
      break;
    }
  }
  // Finish what is in flight; after a failure only wait for the workers.
  while (!jobs.empty()) {
    if (failed) {
      Status st = drainOne();
      if (!st) failed = st;
    } else {
      jobs.front().out.wait();
      jobs.pop_front();
    }
  }
  // Open here only after a failure between an entry's first and last block; closed so that the
  // caller's zipClose finds no entry under way.
  if (entryOpen) zipCloseFileInZipRaw64(zf, 0, 0);
  return failed;
}

}  // namespace

Status writeZip(const fs::path& path, const games::Files& files, const PackOptions& opt) {
  errno = 0;
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return fail(ioError("create", path, errno ? errno : EIO));
  Status st = pack(zf, files, opt);
  errno = 0;
  // zipClose runs whatever pack returned, since it also frees zf, but its error counts only if
  // pack had none.
  if (zipClose(zf, nullptr) != ZIP_OK && st) st = fail(ioError("write", path, errno ? errno : EIO));
  return st;
}

Result<std::string> zipBytes(const games::Files& files, const PackOptions& opt) {
  MemSink sink;
  zlib_filefunc64_def io{memOpen, memRead, memWrite, memTell, memSeek, memClose, memError, &sink};
  zipFile zf = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) return fail("couldn't start an archive in memory");
  Status st = pack(zf, files, opt);
  // This also writes the central directory, so sink.data is complete only afterwards.
  if (zipClose(zf, nullptr) != ZIP_OK && st) st = fail("couldn't finish the archive in memory");
  if (!st) return fail(st.error());
  return std::move(sink.data);
}

}  // namespace tamsell::local
