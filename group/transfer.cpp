/*
 * Carries out one HTTP exchange with the group's server through libcurl and words its transport
 * failures for the user. perform sets up and runs the request, while the callbacks share one
 * Transfer: they supply the body, collect the head and pass a successful answer to the sink, or
 * keep a refusal's body in the Outcome. MemorySink holds an answer in memory; ArchiveSink moves a
 * large one to a file and can continue a broken download. An error of a sink or reader goes into
 * Outcome::local and stops the transfer. transportError works afterwards from what the Outcome
 * recorded.
 */
#include "group/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/files.h"
#include "base/text.h"
#include "base/http.h"

namespace tamsell::group {

namespace {

// A whole non-negative decimal number, or -1.
int64_t number(std::string_view s) {
  // Eighteen digits always fit in an int64_t, so the conversion below can't overflow. Signs and
  // spaces are refused too, and a missing header, which headerOf gives as "", becomes -1.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::strtoll(std::string(s).c_str(), nullptr, 10);
}

const char* kTooMuchAnswer =
    "your group's server sent more than Tamsell expects (over 16 MB), so the answer was dropped";

Error tooMuchDownload(int64_t cap) {
  return Error(fmt::format(
      "your group's server sent more than the largest world Tamsell takes (over {}), so the download was dropped",
      byteCount(cap)));
}

const char* kOtherPart = "your group's server answered the rest of the download with another part of the world, so "
                         "the download was stopped";

}  // namespace

// KB and MB are rounded down, so 1536 gives "1 KB". GB gets one decimal, which is dropped when it
// is zero: 1.5 * 2^30 gives "1.5 GB" and 2^31 gives "2 GB".
std::string byteCount(int64_t n) {
  if (n < 1024) return fmt::format("{} byte{}", n, n == 1 ? "" : "s");
  if (n < (1 << 20)) return fmt::format("{} KB", n >> 10);
  if (n < (1LL << 30)) return fmt::format("{} MB", n >> 20);
  std::string gb = fmt::format("{:.1f}", static_cast<double>(n) / static_cast<double>(1LL << 30));
  if (gb.ends_with(".0")) gb.resize(gb.size() - 2);
  return gb + " GB";
}

// ---- sinks ----

std::string headerOf(const Headers& headers, std::string_view name) {
  // The comparison is exact, so name must be in lower case, as onHeader stores the names. The
  // first of several equal headers wins.
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

Status MemorySink::over() const { return fail(tooLarge_.empty() ? Error(kTooMuchAnswer) : Error(tooLarge_)); }

Status MemorySink::head(long, const Headers& headers) {
  // An announced length over the cap is refused before any of the body arrives. A missing or
  // unreadable length is -1 and passes, which leaves the check to write.
  if (number(headerOf(headers, "content-length")) > cap_) return over();
  return ok();
}

Status MemorySink::write(const char* p, size_t n) {
  // The real size is counted as well, since the announced one may be absent. A piece that would
  // pass the cap is refused whole.
  if (static_cast<int64_t>(body.size() + n) > cap_) return over();
  body.append(p, n);
  return ok();
}

ArchiveSink::~ArchiveSink() { drop(); }

// Frees the kept bytes wherever they are, in the file or in memory, and can be called repeatedly.
// It leaves from_, version_ and total_ as they are.
void ArchiveSink::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!file_.empty()) {
    std::error_code ec;
    fs::remove(file_, ec);
  }
  file_.clear();
  mem_.clear();
  // clear alone would keep the capacity, which can be large here.
  mem_.shrink_to_fit();
  size_ = 0;
}

Status ArchiveSink::startOver() {
  drop();
  from_ = -1;
  return ok();
}

// Moves the download from memory to a new file in the work folder; write sends later pieces there
// because fd_ is then set.
Status ArchiveSink::spill() {
  if (!dir_) return fail("there is no work folder for a large download");
  std::string pattern = (*dir_ / "download-XXXXXX.zip").string();
  // The 4 is the length of ".zip", which mkstemps leaves in place while it overwrites the X
  // characters in pattern, so pattern then holds the real path.
  int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) return fail(ioError("create a temporary file in", *dir_, errno));
  // Both members are set before the first write, so that drop closes and removes the file if that
  // write fails.
  fd_ = fd;
  file_ = pattern;
  if (!mem_.empty()) {
    if (auto st = writeAllFd(fd_, mem_.data(), mem_.size(), file_); !st) return st;
    mem_.clear();
    mem_.shrink_to_fit();
  }
  return ok();
}

// Decides whether the coming bytes continue those already kept or replace them. A from_ of zero or
// more marks a continuation expected to begin at that byte; -1 means that none is pending.
Status ArchiveSink::head(long status, const Headers& headers) {
  restart_ = false;
  std::string version = headerOf(headers, "x-save-version");
  if (from_ >= 0 && status == 206) {
    // "bytes <first>-<last>/<whole>"
    std::string range = headerOf(headers, "content-range");
    int64_t first = -1, whole = -1;
    if (range.starts_with("bytes ")) {
      std::string_view r = std::string_view(range).substr(6);
      auto dash = r.find('-'), slash = r.find('/');
      if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
        // For "bytes 500-999/1000", r is "500-999/1000" with the dash at 3 and the slash at 7,
        // which gives first = 500 and whole = 1000. A whole of "*" means an unknown size and
        // becomes -1.
        first = number(r.substr(0, dash));
        whole = r.substr(slash + 1) == "*" ? -1 : number(r.substr(slash + 1));
      }
    }
    if (version != version_) {
      restart_ = true;  // never splice two versions together
      return fail("a newer version of this world arrived on your group's server during the download");
    }
    // The bytes are appended without another look at their position, so a part that begins
    // elsewhere, or belongs to a different total size, would corrupt the archive.
    if (first != from_ || (total_ >= 0 && whole != total_)) return fail(kOtherPart);
    if (total_ < 0) total_ = whole;
    from_ = -1;
    return ok();
  }
  if (from_ >= 0 && status != 200) return fail(kOtherPart);
  // A whole answer: the first one, or a server that sent all of it again.
  if (from_ >= 0 || size_ > 0) {
    if (auto st = startOver(); !st) return st;
  }
  from_ = -1;
  version_ = version;
  total_ = number(headerOf(headers, "content-length"));
  if (total_ > cap_) return fail(tooMuchDownload(cap_));
  // A download known to be large goes to the file from its first byte. With an unknown length
  // (-1), write makes the move once the size calls for it.
  if (total_ > kLargeArchive) return spill();
  return ok();
}

Status ArchiveSink::write(const char* p, size_t n) {
  int64_t after = size_ + static_cast<int64_t>(n);
  if (after > cap_) return fail(tooMuchDownload(cap_));
  // The piece that crosses the limit triggers the move. spill writes the earlier bytes first, so
  // the order in the file stays right.
  if (fd_ < 0 && after > kLargeArchive) {
    if (auto st = spill(); !st) return st;
  }
  if (fd_ >= 0) {
    if (auto st = writeAllFd(fd_, p, n, file_); !st) return st;
  } else {
    mem_.append(p, n);
  }
  // Raised after the bytes are stored, so a refused piece isn't counted.
  size_ = after;
  return ok();
}

Status ArchiveSink::finish() {
  if (fd_ < 0) return ok();
  // Closing can report a write error that earlier writes didn't. file_ stays set, so the
  // destructor still removes the file.
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail(ioError("write", file_, errno));
  return ok();
}

// ---- the exchange ----

namespace {

void initCurlOnce() {
  static std::once_flag once;
  // libcurl's global setup has to come before the first handle, and call_once makes threads that
  // start together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  const Exchange* x = nullptr;
  AnswerSink* sink = nullptr;
  Outcome* o = nullptr;
  long status = 0;  // of the answer whose head is arriving
  Headers headers;
  bool headDone = false;
};

size_t onRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const Body& b = *t->x->body;
  // sent is both the count for progress and the read position. With a body of 1000 bytes, 900 sent
  // and room for 16384, n is 100; at 1000 it is 0, which tells libcurl the body has ended.
  int64_t remaining = b.size() - t->o->sent;
  size_t n = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(size * nitems)));
  if (n == 0) return 0;
  if (!b.reader) {
    std::memcpy(buf, b.bytes.data() + t->o->sent, n);
    t->o->sent += static_cast<int64_t>(n);
    return n;
  }
  auto got = b.reader->readAt(b.offset + t->o->sent, buf, n);
  if (!got) {
    t->o->local = got.error();
    return CURL_READFUNC_ABORT;
  }
  // The length was announced in advance, so an early end is an error here. A short but non-empty
  // read is fine, as libcurl asks again.
  if (*got == 0) {
    t->o->local = Error("the archive ended before all of it was sent");
    return CURL_READFUNC_ABORT;
  }
  t->o->sent += static_cast<int64_t>(*got);
  return *got;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. Returning anything but n stops the transfer.
size_t onHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(buf, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one).
    t->headers.clear();
    t->headDone = false;
    auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A line
    // without a space gives 0, which is then treated like an interim answer.
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (t->status < 200 || t->headDone) return n;  // an interim answer's end, or after trailers
    // Trailers come through this callback too, after the body; the flag keeps them out of headers
    // and keeps the sink from getting a second head.
    t->headDone = true;
    t->o->status = t->status;
    t->o->headers = t->headers;
    // The sink doesn't hear of a refusal, so what it already holds stays untouched. The status and
    // headers are in the Outcome either way.
    if (t->status < 300) {
      if (auto st = t->sink->head(t->status, t->headers); !st) {
        t->o->local = st.error();
        // libcurl would report just a generic write error, so the sink's reason is kept in local
        // first.
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !t->headDone) {
    t->headers.emplace_back(lowerASCII(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onWrite(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  if (t->status >= 300) {
    // A refusal's body: only its message is read.
    if (static_cast<int64_t>(t->o->refusal.size() + n) > kMaxAnswer) {
      t->o->local = Error(kTooMuchAnswer);
      return CURL_WRITEFUNC_ERROR;
    }
    t->o->refusal.append(buf, n);
    return n;
  }
  if (auto st = t->sink->write(buf, n); !st) {
    t->o->local = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // Counts what the sink accepted; a refusal's body isn't included, which cutPartWay relies on.
  t->o->got += static_cast<int64_t>(n);
  return n;
}

// Called once the connection is made, before the request goes out.
int onConnected(void* userdata, char*, char*, int, int) {
  // transportError uses this to tell a timeout while connecting from one while waiting for the
  // answer.
  static_cast<Transfer*>(userdata)->o->connected = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

bool Outcome::timedOut() const { return rc == CURLE_OPERATION_TIMEDOUT; }

bool Outcome::cutPartWay() const {
  // A failure of our own (local) or a refusal doesn't count as cut. With status 200, 3 MB received
  // and CURLE_RECV_ERROR the result is true; with nothing received it is false.
  if (local || got == 0 || status < 200 || status >= 300) return false;
  return rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT;
}

namespace {

int onProgress(void* data, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(data);
  // Anything but GET is reported by its upload side. libcurl gives 0 for a total it doesn't know.
  bool up = t->x->method != "GET";
  t->x->progress(up ? ulNow : dlNow, up ? ulTotal : dlTotal);
  // A value other than 0 would make libcurl abort the transfer.
  return 0;
}

}  // namespace

Outcome perform(const Exchange& x, AnswerSink& sink) {
  Outcome o;
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    o.rc = CURLE_FAILED_INIT;
    o.local = Error("couldn't start an HTTP request");
    return o;
  }
  static const Body kNothing;
  Transfer t;
  t.x = &x;
  t.sink = &sink;
  t.o = &o;
  const Body& body = x.body ? *x.body : kNothing;

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  add("Authorization: Bearer " + x.token);
  // An empty value after the colon tells libcurl to leave out a header it would otherwise add by
  // itself.
  add("Expect:");  // the server never answers 100-continue
  bool hasType = false;
  for (const auto& [k, v] : x.headers) {
    if (lowerASCII(k) == "content-type") hasType = true;
    add(k + ": " + v);
  }
  // Otherwise libcurl would label a POST body as form data.
  if (!hasType) add("Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // Keeps libcurl from using signals for its timeouts, which isn't workable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An archive may rightly take long, so it has no limit on the whole time: it fails when it can't
  // connect in time or stays under lowSpeedBytes a second for lowSpeedTime. Other exchanges get
  // one limit that includes connecting.
  if (x.archive) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(x.limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(x.limits.lowSpeedBytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(x.limits.lowSpeedTime.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(x.timeLimit.count()));
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (x.progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (x.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method sends its body (possibly empty) with its length announced.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // This changes just the verb in the request line; the body is still sent the way a POST sends
    // it.
    if (x.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  }

  o.rc = curlPerform(c, x.cancel);
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  o.osErrno = osErrno;
  // The buffer holds the more specific text when libcurl wrote one; otherwise the general text for
  // the code is used.
  o.curlText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(static_cast<CURLcode>(o.rc)));
  if (o.rc == CURLE_OK && o.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &o.status);
  curl_off_t retryAfter = 0;
  // libcurl turns both forms of Retry-After, seconds and a date, into seconds, and gives 0 when
  // the header is absent. The field then keeps its initial value.
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) o.retryAfter = retryAfter;
  return o;
}

// ---- sentences for transport failures ----

namespace {

// The order must match kTemplates, which is indexed by these values. No row in kRows uses
// SlowLink; transportError picks it for a timeout.
enum class Kind { Unreachable, Cut, Closed, Slow, SlowLink, Secure, Address, Other };

struct Row {
  CURLcode code;
  Kind kind;
  const char* cause;  // nullptr: from the system's error number, else curl's own words
};

// One row per failure a user may meet; anything else is Kind::Other with curl's words.
constexpr Row kRows[] = {
    {CURLE_COULDNT_RESOLVE_HOST, Kind::Unreachable, "its name couldn't be looked up"},
    {CURLE_COULDNT_RESOLVE_PROXY, Kind::Unreachable, "the proxy's name couldn't be looked up"},
    {CURLE_COULDNT_CONNECT, Kind::Unreachable, nullptr},
    {CURLE_OPERATION_TIMEDOUT, Kind::Slow, nullptr},
    {CURLE_RECV_ERROR, Kind::Cut, nullptr},
    {CURLE_SEND_ERROR, Kind::Cut, nullptr},
    {CURLE_PARTIAL_FILE, Kind::Cut, "the answer ended early"},
    {CURLE_GOT_NOTHING, Kind::Closed, "empty reply"},
    {CURLE_SSL_CONNECT_ERROR, Kind::Secure, "the secure handshake failed"},
    {CURLE_PEER_FAILED_VERIFICATION, Kind::Secure, "its certificate couldn't be trusted"},
    {CURLE_SSL_CERTPROBLEM, Kind::Secure, "a certificate problem"},
    {CURLE_SSL_CIPHER, Kind::Secure, "no cipher both sides accept"},
    {CURLE_SSL_CACERT_BADFILE, Kind::Secure, "this computer's trusted certificates couldn't be read"},
    {CURLE_SSL_ISSUER_ERROR, Kind::Secure, "its certificate's issuer couldn't be checked"},
    {CURLE_SSL_INVALIDCERTSTATUS, Kind::Secure, "its certificate's status couldn't be checked"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Kind::Secure, "its key isn't the expected one"},
    {CURLE_SSL_SHUTDOWN_FAILED, Kind::Secure, "the secure connection didn't close properly"},
    {CURLE_UNSUPPORTED_PROTOCOL, Kind::Address, "Tamsell uses only http and https"},
    {CURLE_URL_MALFORMAT, Kind::Address, "it isn't a valid address"},
    {CURLE_TOO_MANY_REDIRECTS, Kind::Other, "too many redirects"},
    {CURLE_WEIRD_SERVER_REPLY, Kind::Other, "its answer wasn't HTTP"},
};

// Each sentence has one {} for the cause. The format is chosen at run time, so a wrong placeholder
// would show up when the failure happens and not when compiling.
constexpr const char* kTemplates[] = {
    /* Unreachable */ "Couldn't reach your group's server ({}); Tamsell will try again.",
    /* Cut */ "Your group's server stopped answering part-way ({}); Tamsell will try again.",
    /* Closed */ "Your group's server closed the connection without answering ({}); Tamsell will try again.",
    /* Slow */ "Your group's server took too long to answer ({}); Tamsell will try again.",
    /* SlowLink */ "The connection to your group's server was too slow ({}); Tamsell will try again.",
    /* Secure */ "Couldn't make a secure connection to your group's server ({}); check its address, or try again "
                 "later.",
    /* Address */ "Tamsell couldn't use your group's server address ({}).",
    /* Other */ "Couldn't talk to your group's server ({}); Tamsell will try again.",
};

std::string lowerFirst(std::string s) {
  // The cause stands in brackets within a sentence, so a leading ASCII capital is lowered.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string systemCause(long err, const char* otherwise) {
  switch (err) {
    // 0 means that libcurl recorded no system error, so the caller's words are used.
    case 0: return otherwise;
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case ECONNABORTED: return "connection aborted";
    case EPIPE: return "connection closed";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "no route to the server";
    case ETIMEDOUT: return "the connection timed out";
    default: return lowerFirst(std::strerror(static_cast<int>(err)));
  }
}

std::string seconds(std::chrono::seconds s) { return fmt::format("{} s", s.count()); }

// What got through before the failure, or "".
std::string progress(const Outcome& o, const Exchange& x, int64_t received, int64_t expected) {
  int64_t toSend = x.body ? x.body->size() : 0;
  // An upload that stopped part-way comes first: 2 MB sent of 5 MB gives "2 MB of 5 MB got
  // through". Once the body is fully sent, the received bytes are described.
  if (toSend > 0 && o.sent < toSend && o.sent > 0) {
    return fmt::format("{} of {} got through", byteCount(o.sent), byteCount(toSend));
  }
  if (received > 0) {
    if (expected > 0) return fmt::format("{} of {} got through", byteCount(received), byteCount(expected));
    return fmt::format("{} got through", byteCount(received));
  }
  return "";
}

std::string withProgress(std::string cause, const std::string& moved) {
  return moved.empty() ? cause : cause + "; " + moved;
}

}  // namespace

// Picks a sentence by kind and fills in the cause. received and expected come from the caller,
// apart from o.got, and o.local isn't looked at here.
Error transportError(const Outcome& o, const Exchange& x, int64_t received, int64_t expected) {
  auto code = static_cast<CURLcode>(o.rc);
  const Row* row = nullptr;
  for (const auto& r : kRows) {
    if (r.code == code) row = &r;
  }
  Kind kind = row ? row->kind : Kind::Other;
  std::string moved = progress(o, x, received, expected);
  std::string cause;
  // libcurl has one code for every timeout, so the phase it struck in is worked out from what was
  // connected, sent and received.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    int64_t toSend = x.body ? x.body->size() : 0;
    std::chrono::seconds limit = x.archive ? x.limits.lowSpeedTime : x.timeLimit;
    if (!o.connected) {
      kind = Kind::Unreachable;
      cause = "no connection within " + seconds(x.archive ? x.limits.connect : x.timeLimit);
    } else if (!moved.empty() && x.archive) {
      kind = Kind::SlowLink;
      // With a limit of 1024 bytes and 30 seconds this reads "less than 1 KB a second for 30 s; 2
      // MB of 5 MB got through".
      cause = fmt::format("less than {} a second for {}; {}", byteCount(x.limits.lowSpeedBytes), seconds(limit), moved);
    } else if (!moved.empty()) {
      cause = fmt::format("no whole answer within {}; {}", seconds(limit), moved);
    } else if (toSend > 0 && o.sent >= toSend && o.status == 0) {
      cause = fmt::format("all {} got through, then nothing arrived for {}", byteCount(toSend), seconds(limit));
    } else {
      cause = "nothing arrived for " + seconds(limit);
    }
  } else if (row && row->cause && kind == Kind::Secure) {
    // The row's words are general, so libcurl's own text is added to tell which certificate or
    // handshake problem it was.
    cause = fmt::format("{}: {}", row->cause, o.curlText);
  } else if (row && row->cause) {
    cause = withProgress(row->cause, kind == Kind::Cut ? moved : "");
  } else if (row) {
    // Rows without fixed words get here: a failed connect, send or receive. What got through is
    // added for a cut connection, as in "connection reset; 2 MB of 5 MB got through"; a failed
    // connect moved nothing.
    cause = withProgress(systemCause(o.osErrno, kind == Kind::Cut ? "the connection broke" : "no connection could be made"),
                         kind == Kind::Cut ? moved : "");
  } else {
    cause = lowerFirst(o.curlText);
  }
  return Error(fmt::format(fmt::runtime(kTemplates[static_cast<int>(kind)]), cause));
}

}  // namespace tamsell::group
