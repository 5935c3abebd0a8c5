// One HTTP exchange of the API client: what it sends, where the answer's body
// goes (capped while it arrives), the limits that end it, and the sentence a
// user reads when the transport fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/readerat.h"

namespace tamsell::group {

namespace fs = std::filesystem;

// Archives above this size are sent in parts and downloaded into a temporary file.
inline constexpr int64_t kLargeArchive = 32LL << 20;
// The longest JSON answer accepted (far above any real one).
inline constexpr int64_t kMaxAnswer = 16LL << 20;
// The longest archive download accepted: the largest world plus slack.
inline constexpr int64_t kMaxDownload = (1LL << 30) + (16LL << 20);

using Headers = std::vector<std::pair<std::string, std::string>>;

// What to send: nothing, bytes, or a section of a reader.
struct Body {
  std::string bytes;
  ReaderAt* reader = nullptr;  // when set, `length` bytes from `offset`
  int64_t offset = 0;
  int64_t length = 0;
  static Body of(std::string b) { return Body{.bytes = std::move(b)}; }
  static Body section(ReaderAt& r, int64_t offset, int64_t length) {
    return Body{.reader = &r, .offset = offset, .length = length};
  }
  int64_t size() const { return reader ? length : static_cast<int64_t>(bytes.size()); }
};

// The limits of an archive transfer (upload, download, a part). It has no
// limit on its whole length, so a large world on a slow link takes as long as
// it needs while bytes keep moving.
struct ArchiveLimits {
  std::chrono::seconds connect{30};       // to make the connection
  int64_t lowSpeedBytes = 1024;           // fewer bytes a second than this...
  std::chrono::seconds lowSpeedTime{60};  // ...for this long end the transfer
  int64_t maxDownload = kMaxDownload;     // a longer download is dropped
};

// Where the body of an answer with a status below 300 goes.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Once the answer's head is complete, before any of its body.
  virtual Status head(long status, const Headers& headers) = 0;
  virtual Status write(const char* p, size_t n) = 0;
};

// An answer in memory, refused when announced or grown past its cap: a JSON
// answer's (kMaxAnswer), or another with the sentence said when it is over.
class MemorySink : public AnswerSink {
 public:
  MemorySink() = default;
  MemorySink(int64_t cap, std::string tooLarge) : cap_(cap), tooLarge_(std::move(tooLarge)) {}
  Status head(long status, const Headers& headers) override;
  Status write(const char* p, size_t n) override;
  std::string body;

 private:
  Status over() const;
  int64_t cap_ = kMaxAnswer;
  std::string tooLarge_;
};

// The value of an answer's header (its name in lower case), or "".
std::string headerOf(const Headers& headers, std::string_view name);

// An archive: in memory up to kLargeArchive, in a "download-*.zip" file in a
// work folder when announced larger or once it grows past that; refused when
// announced or grown past a cap. An unfinished file is removed when the sink
// is destroyed, unless taken.
class ArchiveSink : public AnswerSink {
 public:
  ArchiveSink(const fs::path* dir, int64_t cap) : dir_(dir), cap_(cap) {}
  ~ArchiveSink() override;
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;

  Status head(long status, const Headers& headers) override;
  Status write(const char* p, size_t n) override;

  // Asks the next answer for the rest from size(): it must be a 206 for the
  // same version of the same length starting there; a 200 starts over, and a
  // different version asks for a fresh download (restart()).
  void resume() { from_ = size_; }
  // Whether the last answer was another version than the one partly received.
  bool restart() const { return restart_; }
  // Drops everything received.
  Status startOver();
  // Closes the file; the whole body has arrived.
  Status finish();

  int64_t size() const { return size_; }
  int64_t total() const { return total_; }  // announced length of the whole, -1 when unknown
  const std::string& version() const { return version_; }
  int64_t from() const { return from_; }  // the offset asked for, -1 for the whole
  // The body: in memory (bytes) or the file, which then belongs to the caller.
  std::string takeBytes() { return std::move(mem_); }
  fs::path takeFile() { return std::exchange(file_, fs::path()); }

 private:
  Status spill();
  void drop();

  const fs::path* dir_;
  int64_t cap_;
  std::string mem_;
  int fd_ = -1;
  fs::path file_;
  int64_t size_ = 0;
  int64_t total_ = -1;
  std::string version_;
  int64_t from_ = -1;
  bool restart_ = false;
};

// One exchange to make.
struct Exchange {
  std::string method;
  std::string url;
  std::string token;
  const Body* body = nullptr;
  Headers headers;
  bool archive = false;             // archive limits instead of timeLimit
  std::chrono::seconds timeLimit{300};
  ArchiveLimits limits;
  std::stop_token cancel;
  // Told, while the body moves, how many of its bytes have gone (or come) and
  // of how many (0 when not known yet).
  std::function<void(int64_t now, int64_t total)> progress;
};

// How an exchange ended.
struct Outcome {
  int rc = 0;                  // the CURLcode
  long status = 0;             // of the final answer; 0 when none arrived
  Headers headers;             // of the final answer, names in lower case
  std::string refusal;         // the body of an answer of 300 or more (capped)
  int64_t retryAfter = 0;      // the seconds of the final answer's Retry-After (either form), 0 when none
  std::optional<Error> local;  // the reader or the sink failed: the exchange's error as it is
  int64_t sent = 0;            // request body bytes read out
  int64_t got = 0;             // answer body bytes handed to the sink
  bool connected = false;
  long osErrno = 0;
  std::string curlText;

  bool timedOut() const;
  // Cut after part of a successful answer's body had arrived.
  bool cutPartWay() const;
};

// Performs the exchange (no checks of address, latch or stop before it).
Outcome perform(const Exchange& x, AnswerSink& sink);

// The sentence for a transport failure (o.rc not 0), with its cause; `received`
// and `expected` count the answer's body across resumed attempts (-1: unknown).
Error transportError(const Outcome& o, const Exchange& x, int64_t received, int64_t expected);

// "512 bytes", "12 KB", "63 MB", "1.1 GB".
std::string byteCount(int64_t n);

}  // namespace tamsell::group
