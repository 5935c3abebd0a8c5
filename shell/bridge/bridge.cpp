#include "shell/bridge/bridge.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "base/random.h"
#include "base/sha256.h"
#include "shell/assets.h"

namespace tamsell::shell {

namespace {

constexpr size_t kMaxCall = 4 << 20;        // a call's body
constexpr size_t kMaxQueued = 512;          // events waiting for one slow stream
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr int64_t kWriteSeconds = 5;        // each write of an answer
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of descriptors
constexpr const char* kCookie = "tamsell_session";

// Goes through all the bytes even after a difference, so the time taken doesn't tell how much of a
// guess was right. Only a different length returns early.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Given "a=1; tamsell_session=ab", the first part doesn't match, the second loses its leading
// space, and "ab" is returned. The "=" is part of the prefix, so a cookie whose name merely starts
// the same isn't taken. No match gives "".
std::string cookieValue(const std::string& header) {
  std::string_view rest(header);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const std::string name = std::string(kCookie) + "=";
    if (part.starts_with(name)) return std::string(part.substr(name.size()));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

std::string contentType(std::string_view path) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".jpg", "image/jpeg"},
  };
  // The order of the table doesn't matter, since no ending in it is the tail of another: "x.json"
  // doesn't end with ".js". The comparison is case-sensitive, and an unknown ending is served as
  // plain bytes.
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// A body sent as it is. The bridge only ever talks over loopback, where
// compressing costs far more than it saves: the library would brotli-compress
// every text body at its highest level (most of a second for the script
// bundle), and it leaves bodies of a known length from a provider alone.
void sendAsIs(httplib::Response& res, std::shared_ptr<const std::string> owned, std::string_view body,
              const std::string& type) {
  // The provider runs after the route handler has returned, so it must keep the bytes alive
  // itself: owned holds them for as long as body points into them. For files embedded in the
  // program owned is null, as those bytes last as long as the process.
  res.set_content_provider(body.size(), type,
                           [owned = std::move(owned), body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, length);
                           });
}

const char* kNoFrontEnd = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tamsell</title>
<style>body{font:16px system-ui,sans-serif;margin:3em;color:#132F4C;background:#F7FAFE}
@media (prefers-color-scheme:dark){body{color:#EDF5FF;background:#0D1B2C}}</style></head>
<body><h1>Tamsell</h1><p>This copy of Tamsell was built without its screens. Tamsell keeps your worlds in sync
from the tray all the same.</p></body></html>
)";


// One connection whose request head has been read already: httplib reads the
// head from the buffer first, then the rest (a call's body) from the socket
// until one deadline for all of it; each write waits a limited time.
class HeadFirst final : public httplib::Stream {
 public:
  HeadFirst(int fd, std::string head, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), head_(std::move(head)), deadline_(deadline) {}

  bool is_readable() const override { return at_ < head_.size() || readable(); }
  bool is_writable() const override { return wait(POLLOUT, kWriteSeconds * 1000); }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ < head_.size()) {
      size_t n = std::min(size, head_.size() - at_);
      std::memcpy(ptr, head_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!readable()) return -1;
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Whether the socket has bytes (or its end) before the deadline.
  bool readable() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 && wait(POLLIN, left.count());
  }
  bool wait(short events, int64_t ms) const {
    pollfd p{fd_, events, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int fd_;
  std::string head_;
  std::chrono::steady_clock::time_point deadline_;
  mutable size_t at_ = 0;
};

// Where a request head ends, or npos: after the first line that is exactly
// CR LF, lines being split at LF, which is where httplib's reader ends it
// (it skips lines that end in a bare LF, so "\n\n" ends nothing). The reader
// never needs a byte past this point to finish the head; it may need fewer
// (it answers a malformed request line at once).
size_t headEnd(std::string_view data) {
  size_t at = data.find("\n\r\n");
  return at == std::string_view::npos ? at : at + 3;
}


// The media type of a Content-Type header, without parameters or case.
std::string mediaType(std::string_view header) {
  header = header.substr(0, header.find(';'));
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return lowerASCII(header);
}

void refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_content("forbidden\n", "text/plain");
}

}  // namespace

// The library's request handling, given connections this bridge accepted and
// read the heads of. Each connection carries one request.
class BridgeServer : public httplib::Server {
 public:
  void serve(httplib::Stream& s) {
    bool closed = false;
    process_request(s, true, closed, nullptr);
  }
  // While this is set, event streams keep going; clearing it ends them.
  void open(int fd) { svr_sock_ = fd; }
  void halt() { svr_sock_ = INVALID_SOCKET; }
};

// One open event stream: events wait here until its connection takes them.
struct Bridge::Stream {
  // Guards only this stream. The code here never holds it together with the bridge's mu_, so the
  // two can't deadlock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mu);
      // Set under the lock so that a provider can't test the flag, miss the notification and then
      // sleep on. Closing is final, and events still queued are not sent.
      closed = true;
    }
    cv.notify_all();
  }
};

Bridge::Bridge(Handlers h) : Bridge(std::move(h), Limits{}) {}

Bridge::Bridge(Handlers h, Limits limits)
    : h_(std::move(h)), limits_(limits), srv_(std::make_unique<BridgeServer>()) {
  // 32 random bytes become 64 hex characters. The key and the session are drawn separately, so the
  // key, which appears in an address, says nothing about the cookie's value.
  unsigned char raw[32];
  randomBytes(raw, sizeof raw);
  key_ = hexEncode(raw, sizeof raw);
  randomBytes(raw, sizeof raw);
  session_ = hexEncode(raw, sizeof raw);
}

// stop may already have been called; a second call finds no thread to join and no descriptors to
// close.
Bridge::~Bridge() { stop(); }

// Valid only after start has succeeded, since the port isn't known before.
std::string Bridge::origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string Bridge::startURL() const { return origin() + "?k=" + key_; }

bool Bridge::allowed(const std::string& host, const std::string& cookie) const {
  std::string port = ":" + std::to_string(port_);
  // The name and port must match exactly, so a request that reached this port under any other host
  // name is refused.
  if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
  return sameText(cookieValue(cookie), session_);
}

// Who may ask: a Host of this bridge, a request this origin's pages or the
// user started, the key once (it opens a session), the session's cookie, and
// for calls this origin's script sending JSON. True when the request was
// answered here (refused, or redirected after the key).
bool Bridge::gate(const httplib::Request& req, httplib::Response& res) {
  std::string host = req.get_header_value("Host");
  std::string port = ":" + std::to_string(port_);
  if (host != "127.0.0.1" + port && host != "localhost" + port) {
    refuse(res, 403);
    return true;
  }
  // What the browser says started the request: the user (none), a page of
  // this bridge (same-origin), or another site. Calls and events are only
  // ever made by the bridge's own pages.
  std::string site = lowerASCII(req.get_header_value("Sec-Fetch-Site"));
  bool api = req.path == "/rpc" || req.path == "/events";
  if (!site.empty() && site != "same-origin" && (api || site != "none")) {
    refuse(res, 403);
    return true;
  }
  // The key, once: it opens a session, and the address loses it. The
  // redirect always stays on this origin.
  if (req.has_param("k")) {
    if (!sameText(req.get_param_value("k"), key_)) {
      refuse(res, 403);
      return true;
    }
    std::string query;
    for (const auto& [k, v] : req.params) {
      if (k == "k") continue;
      query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(k) + "=" +
               httplib::detail::encode_query_param(v);
    }
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Cache-Control", "no-store");
    res.set_redirect("/" + query, 303);
    return true;
  }
  if (!allowed(host, req.get_header_value("Cookie"))) {
    refuse(res, 403);
    return true;
  }
  // A call comes from this origin's script, as JSON: a form or a no-cors
  // request from elsewhere can't send both.
  if (req.path == "/rpc") {
    if (req.get_header_value("Origin") != "http://" + host) {
      refuse(res, 403);
      return true;
    }
    if (mediaType(req.get_header_value("Content-Type")) != "application/json") {
      refuse(res, 415);
      return true;
    }
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  return false;
}

// POST /rpc: one call of the service.
void Bridge::answerCall(const httplib::Request& req, httplib::Response& res) {
  auto body = parseJson(req.body);
  Json out;
  if (!body) {
    out = Json{{"error", "a call must be JSON: " + body.error().message}};
  } else if (!body->is_object() || !body->contains("method") || !(*body)["method"].is_string()) {
    out = Json{{"error", "a call needs a method name and a list of arguments"}};
  } else {
    Json args = body->contains("args") ? (*body)["args"] : Json::array();
    auto r = h_.call((*body)["method"].get<std::string>(), args);
    out = r ? Json{{"result", *r}} : Json{{"error", r.error().message}};
    if (!r && !r.error().subject.empty()) out["subject"] = r.error().subject;
  }
  res.set_header("Cache-Control", "no-store");
  auto text = std::make_shared<const std::string>(dumpJson(out));
  sendAsIs(res, text, *text, "application/json");
}

// GET /events: an event stream of its own (the oldest goes past the limit).
void Bridge::openEvents(httplib::Response& res) {
  auto stream = std::make_shared<Stream>();
  std::shared_ptr<Stream> oldest;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      res.status = 503;
      return;
    }
    streams_.push_back(stream);
    if (streams_.size() > limits_.maxStreams) {
      oldest = streams_.front();
      streams_.erase(streams_.begin());
    }
  }
  if (oldest) oldest->close();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(stream->mu);
        if (stream->queue.empty() && !stream->closed) stream->cv.wait_for(lock, kKeepAlive);
        if (stream->closed) {
          sink.done();
          return true;
        }
        if (stream->queue.empty()) {
          lock.unlock();
          return sink.write(": keep-alive\n\n", 14);
        }
        std::string chunk;
        while (!stream->queue.empty()) {
          chunk += stream->queue.front();
          stream->queue.pop_front();
        }
        lock.unlock();
        return sink.write(chunk.data(), chunk.size());
      },
      [this, stream](bool) {
        stream->close();
        std::lock_guard lock(mu_);
        std::erase(streams_, stream);
      });
}

// A world's map: only what the handler finds for the IDs it knows, never a
// path made of them here. The query (the page's cache-buster) is ignored.
void Bridge::serveMap(const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> png = h_.map ? h_.map(req.matches[1].str(), req.matches[2].str()) : std::nullopt;
  if (!png) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  auto owned = std::make_shared<const std::string>(std::move(*png));
  sendAsIs(res, owned, *owned, "image/png");
}

namespace {

// The front end's files: the copy inside the program, or while working on the
// screens those of a built folder (`dev`), only files that really lie inside
// it, symbolic links followed.
void serveFile(const fs::path& dev, const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
  std::optional<std::string_view> bytes;
  std::shared_ptr<const std::string> owned;
  if (!dev.empty()) {
    std::error_code ec;
    fs::path rel = fs::path(path).lexically_normal();
    fs::path real = fs::weakly_canonical(dev / rel, ec);
    auto [d, r] = std::mismatch(dev.begin(), dev.end(), real.begin(), real.end());
    bool inside = !ec && !rel.empty() && rel.is_relative() && d == dev.end() && r != real.end();
    Result<std::string> data = inside ? readFile(real) : fail("outside the folder");
    if (data) {
      owned = std::make_shared<const std::string>(std::move(*data));
      bytes = *owned;
    }
  } else {
    bytes = frontAsset(path);
  }
  if (!bytes && req.path == "/") {
    res.set_content(kNoFrontEnd, "text/html; charset=utf-8");
    return;
  }
  if (!bytes) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  if (path == "index.html") res.set_header("Cache-Control", "no-store");
  sendAsIs(res, owned, *bytes, contentType(path));
}

}  // namespace

void Bridge::setRoutes() {
  httplib::Server& s = *srv_;
  s.set_payload_max_length(kMaxCall);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return gate(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  s.Post("/rpc", [this](const httplib::Request& req, httplib::Response& res) { answerCall(req, res); });
  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) { openEvents(res); });
  s.Get("/theme.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(h_.themeScript ? h_.themeScript() : std::string("window.__tamsellTheme = {};\n"),
                    "text/javascript; charset=utf-8");
  });
  s.Get(R"(/map/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { serveMap(req, res); });
  // TAMSELL_FRONTEND_DIR: the screens from a built folder instead of the copy inside the program.
  const char* devDir = std::getenv("TAMSELL_FRONTEND_DIR");
  std::error_code ec;
  fs::path dev = devDir && *devDir ? fs::weakly_canonical(devDir, ec) : fs::path();
  s.Get(".*", [dev](const httplib::Request& req, httplib::Response& res) { serveFile(dev, req, res); });
}

Status Bridge::start(int port) {
  setRoutes();
  // Non-blocking, because the acceptor takes new connections until accept4 finds none left; a
  // blocking socket would stall it there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("couldn't open the local address the windows talk to");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose a free port. getsockname then writes the real one into a, from
  // which port_ is set below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return fail("couldn't open the local address the windows talk to");
  }
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Must come before the thread starts, as must port_ and wakeFd_: the first request can arrive at
  // once and relies on all three.
  srv_->open(listenFd_);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return ok();
}

// Reads each new connection's request head, all connections in one thread;
// a head that doesn't arrive whole within its time from the connection, or
// is larger than allowed, closes its connection. Complete ones go to the
// workers.
//
// Connections not yet with a worker (still sending their heads, or complete
// and waiting for one) are bounded together: past the bound the one accepted
// longest ago is closed, so a flood can't keep out a newer connection (an
// honest client's head is complete and on its way to a worker at once). When
// the process is out of descriptors the listening socket is left alone for a
// moment: it stays readable, and accepting again at once would only spin.
void Bridge::acceptLoop() {
  using Clock = std::chrono::steady_clock;
  std::deque<Ready> waiting;  // in the order they were accepted; head holds what came so far
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> paused;
  for (;;) {
    auto now = Clock::now();
    if (paused && now >= *paused) paused.reset();
    fds.assign({{paused ? -1 : listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}});
    auto wake = paused.value_or(Clock::time_point::max());
    for (const auto& p : waiting) {
      fds.push_back({p.fd, POLLIN, 0});
      wake = std::min(wake, p.accepted + limits_.headTime);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;  // stopping
    now = Clock::now();
    std::deque<Ready> still;
    for (size_t i = 0; i < waiting.size(); i++) {
      Ready& p = waiting[i];
      bool done = false, drop = false;
      if (fds[i + 2].revents) {
        char buf[4096];
        ssize_t got = ::recv(p.fd, buf, std::min(sizeof buf, limits_.maxHead + 1 - p.head.size()), 0);
        if (got > 0) {
          size_t from = p.head.size() >= 2 ? p.head.size() - 2 : 0;
          p.head.append(buf, static_cast<size_t>(got));
          size_t end = headEnd(std::string_view(p.head).substr(from));
          if (end != std::string_view::npos && from + end <= limits_.maxHead) done = true;
          else if (p.head.size() > limits_.maxHead) drop = true;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop = true;
        }
      }
      if (!done && !drop && now >= p.accepted + limits_.headTime) drop = true;
      if (done) {
        dispatch(std::move(p));
      } else if (drop) {
        ::close(p.fd);
      } else {
        still.push_back(std::move(p));
      }
    }
    waiting = std::move(still);
    if (!fds[0].revents) continue;
    for (;;) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) paused = now + kAcceptPause;
        break;
      }
      waiting.push_back({c, {}, now});
      std::lock_guard lock(mu_);
      if (waiting.size() + ready_.size() <= limits_.maxWaiting) continue;
      auto older = [](const Ready& a, const Ready& b) { return a.accepted < b.accepted; };
      auto oldest = std::min_element(ready_.begin(), ready_.end(), older);
      if (oldest != ready_.end() && older(*oldest, waiting.front())) {
        ::close(oldest->fd);
        ready_.erase(oldest);
      } else {
        ::close(waiting.front().fd);
        waiting.pop_front();
      }
    }
  }
  for (const auto& p : waiting) ::close(p.fd);
}

void Bridge::dispatch(Ready r) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    ::close(r.fd);
    return;
  }
  if (workers_ >= limits_.maxWorkers) {
    ready_.push_back(std::move(r));
    return;
  }
  workers_++;
  std::thread([this, r = std::move(r)]() mutable { work(std::move(r)); }).detach();
}

// One worker: serves connections until none is waiting. A body's deadline
// runs from when the worker takes its connection up.
void Bridge::work(Ready r) {
  for (;;) {
    int flags = ::fcntl(r.fd, F_GETFL);
    if (flags >= 0) ::fcntl(r.fd, F_SETFL, flags & ~O_NONBLOCK);
    {
      HeadFirst conn(r.fd, std::move(r.head), std::chrono::steady_clock::now() + limits_.bodyTime);
      srv_->serve(conn);
    }
    ::shutdown(r.fd, SHUT_RDWR);
    ::close(r.fd);
    std::lock_guard lock(mu_);
    if (ready_.empty() || stopping_) {
      for (auto& q : ready_) ::close(q.fd);
      ready_.clear();
      workers_--;
      idle_.notify_all();
      return;
    }
    r = std::move(ready_.front());
    ready_.pop_front();
  }
}

void Bridge::stop() {
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    open = streams_;
  }
  for (const auto& s : open) s->close();
  srv_->halt();
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    acceptor_.join();
  }
  std::unique_lock lock(mu_);
  for (auto& q : ready_) ::close(q.fd);
  ready_.clear();
  idle_.wait(lock, [this] { return workers_ == 0; });
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void Bridge::emit(const std::string& event, const Json& payload) {
  // The blank line at the end completes the event; without it the browser would go on collecting
  // lines.
  std::string chunk = "event: " + event + "\ndata: " + dumpJson(payload) + "\n\n";
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard lock(mu_);
    // Copies the shared pointers, so a stream that ends in the meantime stays valid, and mu_ is
    // free while the events are queued.
    open = streams_;
  }
  for (const auto& s : open) {
    {
      std::lock_guard lock(s->mu);
      // The event is added first and the queue trimmed after, so with 512 waiting the new one
      // stays and the oldest is lost.
      s->queue.push_back(chunk);
      while (s->queue.size() > kMaxQueued) s->queue.pop_front();
    }
    s->cv.notify_all();
  }
}

size_t Bridge::streams() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace tamsell::shell
