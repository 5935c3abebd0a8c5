// The loopback bridge on its own: who may call, what a page elsewhere (or a
// slow or flooding local client) can and can't do to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "shell/bridge/bridge.h"

namespace tamsell::shell {
namespace {

using namespace std::chrono_literals;

// Opens a bare TCP connection, so a test can send half a request or one an HTTP client would tidy
// up. The caller owns the descriptor and closes it; a failed connect gives -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bridge may already have closed the connection, and MSG_NOSIGNAL turns that into an ignored
// error. Without it SIGPIPE would end the whole test run.
void sendAll(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads from fd into got until it holds `text` (or 10 s pass, or the connection ends).
void readUntil(int fd, std::string& got, std::string_view text) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  ssize_t n = 1;
  while (got.find(text) == std::string::npos && n > 0 && ::poll(&p, 1, 10'000) == 1) {
    n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
}

// The session cookie ("tamsell_session=…") the start address opens, or "".
std::string sessionCookie(int port, const std::string& startURL) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/?k=" + startURL.substr(startURL.find("?k=") + 3));
  if (!r) return "";
  std::string set = r->get_header_value("Set-Cookie");
  return set.substr(0, set.find(';'));
}

std::string ms(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Each test gets its own running bridge and a session already opened with the key, so its requests
// start out as the page's own would.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler counts calls and answers with the method's name, so a test can tell both that a
    // call ran and which one. The map handler stays empty, which is why a permitted map request
    // expects 404.
    bridge = std::make_unique<Bridge>(Bridge::Handlers{[this](const std::string& m, const Json&) -> Result<Json> {
                                                         calls++;
                                                         return Json(m);
                                                       },
                                                       [] { return std::string("window.__tamsellTheme = {};\n"); }});
    // The port is picked while starting, so the start URL and the origin can only be read after
    // this.
    ASSERT_TRUE(bridge->start());
    std::string start = bridge->startURL();
    key = start.substr(start.find("?k=") + 3);
    auto r = client().Get("/?k=" + key);
    ASSERT_TRUE(r);
    // The client doesn't follow redirects by default, so the 303 and its Set-Cookie header are
    // seen here.
    ASSERT_EQ(r->status, 303);
    std::string set = r->get_header_value("Set-Cookie");
    // Keeps the name=value pair before the first semicolon; the attributes after it don't belong
    // in a Cookie header.
    cookie = set.substr(0, set.find(';'));
    origin = "http://127.0.0.1:" + std::to_string(bridge->port());
  }
  void TearDown() override { bridge->stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers own() { return {{"Cookie", cookie}, {"Origin", origin}}; }
  // Sends the bytes exactly as written, with no session cookie added, and reads until the bridge
  // closes the connection. A request whose answer stays open, such as an event stream, would block
  // here.
  std::string raw(std::string_view request) {
    int fd = connectTo(bridge->port());
    sendAll(fd, request);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  std::unique_ptr<Bridge> bridge;
  std::string key, cookie, origin;
  // Atomic because the handler runs on the bridge's threads while the test reads the count.
  std::atomic<int> calls{0};
};

// What a page on another port of 127.0.0.1 (the same site, so the cookie goes
// along) can send: a no-cors fetch or a form (no JSON type), a script or frame
// (cross-site fetch metadata). Each is refused before the call runs.
TEST_F(BridgeTest, OnlyThisOriginsOwnPagesMakeCalls) {
  const std::string call = R"({"method":"SetName","args":["Mallory"]})";
  const std::string other = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string type;
    int status;
  } cases[] = {
      {"the page's own call", "POST", "/rpc", {{"Sec-Fetch-Site", "same-origin"}}, "application/json", 200},
      {"a call with a charset", "POST", "/rpc", {}, "application/json; charset=utf-8", 200},
      {"a form from another port", "POST", "/rpc", {{"Sec-Fetch-Site", "same-site"}, {"Origin", other}},
       "text/plain", 403},
      {"a no-cors fetch without fetch metadata", "POST", "/rpc", {{"Origin", other}}, "text/plain", 403},
      {"a text/plain call from this origin", "POST", "/rpc", {}, "text/plain", 415},
      {"a call without an origin", "POST", "/rpc", {{"Origin", ""}}, "application/json", 403},
      {"a call from another site", "POST", "/rpc", {{"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
      {"a call the user typed in", "POST", "/rpc", {{"Sec-Fetch-Site", "none"}}, "application/json", 403},
      {"events for another site", "GET", "/events", {{"Sec-Fetch-Site", "same-site"}}, "", 403},
      {"the page opened by the user", "GET", "/", {{"Sec-Fetch-Site", "none"}}, "", 200},
      {"the theme for the page", "GET", "/theme.js", {{"Sec-Fetch-Site", "same-origin"}}, "", 200},
      {"the theme as another site's script", "GET", "/theme.js", {{"Sec-Fetch-Site", "same-site"}}, "", 403},
      {"the page in another site's frame", "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"a world's map as another site's image", "GET", "/map/g_1/w_1", {{"Sec-Fetch-Site", "same-site"}}, "", 403},
      {"a world's map with no maps to serve", "GET", "/map/g_1/w_1", {{"Sec-Fetch-Site", "same-origin"}}, "", 404},
  };
  for (const auto& c : cases) {
    httplib::Headers h = own();
    for (const auto& [k, v] : c.headers) {
      h.erase(k);
      if (!v.empty()) h.emplace(k, v);
    }
    int before = calls;
    auto r = c.method == "POST" ? client().Post(c.path, h, call, c.type.c_str()) : client().Get(c.path, h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.path == "/rpc") {
      EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0) << c.name;
    }
  }
  // The answers that are served can't be framed or read by another site.
  auto page = client().Get("/", own());
  EXPECT_EQ(page->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'");
}

TEST_F(BridgeTest, TheKeyOpensASessionOfItsOwnAndTheRedirectStaysHome) {
  // The cookie is a session value, not the key: a key that leaks through a
  // cookie jar is no use, and the key itself as a cookie opens nothing.
  EXPECT_EQ(cookie.find(key), std::string::npos);
  auto r = client().Get("/", {{"Cookie", "tamsell_session=" + key}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // However the address is written, the redirect goes to this origin's "/".
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"//evil.example/?k=" + key, "/"},
           {"/settings?k=" + key, "/"},
           {"/?k=" + key + "&theme=dark", "/?theme=dark"},
       }) {
    std::string answer = raw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
                             "\r\n\r\n");
    // The line breaks on both sides pin the whole value. A Location of "//evil.example/" would
    // send a browser to that host, and it doesn't match "/".
    EXPECT_NE(answer.find("\r\nLocation: " + want + "\r\n"), std::string::npos) << path << "\n" << answer;
  }
}

TEST_F(BridgeTest, ACallNestedTooDeeplyIsRefusedAndTheBridgeLives) {
  // 5000 open brackets are far past the limit of 64. The second call below shows the bridge still
  // answers afterwards.
  std::string deep = R"({"method":"GetState","args":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = client().Post("/rpc", own(), deep, "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("nested deeper than 64"), std::string::npos) << r->body;
  EXPECT_EQ(calls, 0);
  r = client().Post("/rpc", own(), R"({"method":"GetState","args":[]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"result":"GetState"})");
}

// A bridge in a process of its own, so a case can lower its descriptor limit
// (never this process's) and read how much processor time it took.
class ChildBridge {
 public:
  // spare: descriptors left to the bridge once it listens (0: the limit as it is).
  ChildBridge(const Bridge::Limits& limits, int spare) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      Bridge b(Bridge::Handlers{[](const std::string& m, const Json&) -> Result<Json> { return Json(m); }, {}}, limits);
      if (!b.start()) ::_exit(2);
      if (spare > 0) leaveSpare(spare);
      std::string line = b.startURL() + "\n";
      (void)!::write(up[1], line.data(), line.size());
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
      b.stop();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_ = down[1];
    std::string line;
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(up[0]);
    url = line;
    size_t colon = line.find(':', 7);
    if (colon != std::string::npos) port = std::atoi(line.c_str() + colon + 1);
  }
  ~ChildBridge() { (void)finish(); }

  // Processor time the bridge's process has used, all its threads.
  std::chrono::milliseconds cpu() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i >= 14) ticks += std::stoll(field);  // utime, stime
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  // Stops the bridge: true when it stopped and exited cleanly in time.
  bool finish() {
    if (pid_ <= 0) return false;
    ::close(stop_);
    int status = -1;
    for (int i = 0; i < 400 && ::waitpid(pid_, &status, WNOHANG) == 0; i++) std::this_thread::sleep_for(50ms);
    if (status == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string url;
  int port = 0;

 private:
  // Lowers the descriptor limit so that exactly `spare` more can be opened.
  static void leaveSpare(int spare) {
    int top = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) top = std::max(top, std::stoi(e.path().filename()));
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(top + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (;;) {  // fill the gaps below, held until the process ends
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > top) {
        ::close(fd);
        break;
      }
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
};

// What a local user can do to the bridge without the key (and what the
// owner's own slow pages do), each rule seen alone under small limits. Each
// connection is opened in order; then the owner makes a call, and each
// connection is watched for how it ends.
TEST(BridgeConnections, NoConnectionKeepsACallWaiting) {
  using Clock = std::chrono::steady_clock;
  enum class Kind {
    Idle,           // sends nothing
    Head,           // a complete head, no cookie
    CapHead,        // a complete head exactly as long as the cap
    OverCapHead,    // one byte longer
    Trickle,        // a request line and a header ended by "\n\n" (no blank CR LF line), then "a\n" every 200 ms
    StalledBody,    // the owner's call: 10 bytes of its declared 100, then nothing
    TricklingBody,  // the same, then a byte every 200 ms
    Stream,         // the owner's event stream
  };
  enum class End {
    Open,        // still open when the case ends
    Cut,         // closed unanswered, at once
    CutAtHead,   // closed unanswered at the head's deadline
    Served,      // answered and closed, at once
    EndsAtBody,  // closed at the body's deadline
    Any,         // not looked at
  };
  struct Group {
    Kind kind;
    int count;
    End end;
  };
  struct Case {
    const char* name;
    Bridge::Limits limits;
    std::vector<Group> conns;
    std::optional<std::chrono::milliseconds> callWithin;  // the owner's call, made once all are open
    int spare = 0;                                        // descriptors left to the bridge
  };
  constexpr auto margin = 3s;  // for what isn't the rule a case tests
  const Case cases[] = {
      // Heads that end in bare line feeds, trickling forever: no worker is
      // taken, so the call goes through. (The deadline is short only to keep
      // the case short.)
      {"48 trickling heads ending in bare line feeds", {.headTime = 2s}, {{Kind::Trickle, 48, End::CutAtHead}}, 1s},
      {"a head that never ends", {.headTime = 1s}, {{Kind::Trickle, 1, End::CutAtHead}}},
      {"more connections than the bound",
       {.headTime = 60s, .maxWaiting = 4},
       {{Kind::Idle, 1, End::Cut}, {Kind::Idle, 4, End::Open}}},
      {"heads waiting for a worker count toward the bound",
       {.headTime = 60s, .maxWaiting = 3, .maxWorkers = 1},
       {{Kind::Stream, 1, End::Open}, {Kind::Head, 1, End::Cut}, {Kind::Head, 2, End::Open}, {Kind::Idle, 1, End::Open}}},
      {"a head as long as the cap", {.headTime = 60s, .maxHead = 2048}, {{Kind::CapHead, 1, End::Served}}},
      {"a head a byte longer than the cap", {.headTime = 60s, .maxHead = 2048}, {{Kind::OverCapHead, 1, End::Cut}}},
      {"a body that stalls, with one worker",
       {.bodyTime = 1s, .maxWorkers = 1},
       {{Kind::StalledBody, 1, End::EndsAtBody}},
       1s + margin},
      {"a body that trickles, with one worker",
       {.bodyTime = 1s, .maxWorkers = 1},
       {{Kind::TricklingBody, 1, End::EndsAtBody}},
       1s + margin},
      {"event streams past their limit",
       {.maxStreams = 4},
       {{Kind::Stream, 2, End::Served}, {Kind::Stream, 4, End::Open}},
       1s},
      // Out of descriptors: the bridge waits for some to come free instead
      // of spinning on the listening socket, and then takes the call.
      {"more connections than descriptors",
       {.headTime = 2s},
       {{Kind::Idle, 16, End::CutAtHead}, {Kind::Idle, 8, End::Any}},
       2s + margin,
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildBridge bridge(c.limits, c.spare);
    ASSERT_GT(bridge.port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(bridge.port);
    const std::string cookie = sessionCookie(bridge.port, bridge.url);
    ASSERT_NE(cookie, "");
    const std::string own = "Host: " + host + "\r\nCookie: " + cookie + "\r\n";
    const std::string body = "POST /rpc HTTP/1.1\r\n" + own + "Origin: http://" + host +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"method\":";
    auto padded = [&](size_t size) {
      std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: \r\n\r\n";
      return head.insert(head.size() - 4, size - head.size(), 'a');
    };

    struct Conn {
      int fd;
      Kind kind;
      End end;
      Clock::time_point opened;
      std::string got;
      std::optional<Clock::time_point> closed;
    };
    std::vector<Conn> conns;
    auto started = Clock::now();
    auto cpuBefore = bridge.cpu();
    for (const auto& g : c.conns) {
      for (int i = 0; i < g.count; i++) {
        auto before = Clock::now();  // a deadline can't start before the connection does
        Conn k{connectTo(bridge.port), g.kind, g.end, before, {}, {}};
        ASSERT_GE(k.fd, 0);
        switch (g.kind) {
          case Kind::Idle: break;
          case Kind::Head: sendAll(k.fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"); break;
          case Kind::CapHead: sendAll(k.fd, padded(c.limits.maxHead)); break;
          case Kind::OverCapHead: sendAll(k.fd, padded(c.limits.maxHead + 1)); break;
          case Kind::Trickle: sendAll(k.fd, "GET / HTTP/1.1\r\nX: y\n\n"); break;
          case Kind::StalledBody:
          case Kind::TricklingBody: sendAll(k.fd, body); break;
          case Kind::Stream: {
            // Open once its answer has begun: it holds a worker.
            sendAll(k.fd, "GET /events HTTP/1.1\r\n" + own + "\r\n");
            readUntil(k.fd, k.got, "\r\n\r\n");
            ASSERT_TRUE(k.got.starts_with("HTTP/1.1 200")) << k.got;
            break;
          }
        }
        conns.push_back(std::move(k));
      }
    }
    auto allOpen = Clock::now();

    std::optional<Clock::duration> callTook;
    std::thread call;
    if (c.callWithin) {
      call = std::thread([&] {
        httplib::Client owner("127.0.0.1", bridge.port);
        owner.set_read_timeout(15, 0);
        auto r = owner.Post("/rpc", {{"Cookie", cookie}, {"Origin", "http://" + host}},
                            R"({"method":"GetState","args":[]})", "application/json");
        if (r && r->status == 200 && r->body == R"({"result":"GetState"})") callTook = Clock::now() - allOpen;
      });
    }

    // Watch every connection until each that should end has ended (and a
    // little longer, for any that shouldn't), trickling meanwhile.
    Clock::duration longest = margin;
    for (const auto& g : c.conns) {
      if (g.end == End::CutAtHead) longest = std::max<Clock::duration>(longest, c.limits.headTime + margin);
      if (g.end == End::EndsAtBody) longest = std::max<Clock::duration>(longest, c.limits.bodyTime + margin);
    }
    auto settled = [&] {
      return std::all_of(conns.begin(), conns.end(), [](const Conn& k) {
        return k.closed || k.end == End::Open || k.end == End::Any;
      });
    };
    std::optional<Clock::time_point> quiet;
    auto nextTrickle = Clock::now();
    for (auto now = Clock::now(); now < allOpen + longest && (!quiet || now < *quiet); now = Clock::now()) {
      if (now >= nextTrickle) {
        for (auto& k : conns) {
          if (k.closed) continue;
          if (k.kind == Kind::Trickle) sendAll(k.fd, "a\n");
          if (k.kind == Kind::TricklingBody) sendAll(k.fd, " ");
        }
        nextTrickle = now + 200ms;
      }
      std::vector<pollfd> fds;
      for (const auto& k : conns) fds.push_back({k.closed ? -1 : k.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      now = Clock::now();
      for (size_t i = 0; i < conns.size(); i++) {
        if (!fds[i].revents) continue;
        char buf[4096];
        ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) conns[i].got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) conns[i].closed = now;
      }
      if (!quiet && settled()) quiet = now + 500ms;
    }
    if (call.joinable()) call.join();
    auto wall = Clock::now() - started;
    auto cpu = bridge.cpu();

    for (size_t i = 0; i < conns.size(); i++) {
      const Conn& k = conns[i];
      SCOPED_TRACE("connection " + std::to_string(i) + ": " + k.got.substr(0, k.got.find('\r')));
      std::string when = k.closed ? "closed " + ms(*k.closed - k.opened) + " after it opened" : "never closed";
      // Not before the deadline (give or take the two processes' clocks), nor long after.
      auto closedAfter = [&](Clock::duration from, Clock::duration to) {
        return k.closed && *k.closed - k.opened >= from - 20ms && *k.closed - k.opened < to;
      };
      switch (k.end) {
        case End::Open: EXPECT_FALSE(k.closed) << when; break;
        case End::Cut:
          EXPECT_EQ(k.got, "");
          EXPECT_TRUE(k.closed && *k.closed < allOpen + margin) << when;
          break;
        case End::Served:
          EXPECT_TRUE(k.got.starts_with("HTTP/1.1 ")) << k.got;
          EXPECT_TRUE(k.closed && *k.closed < allOpen + margin) << when;
          break;
        case End::CutAtHead:
          EXPECT_EQ(k.got, "");
          EXPECT_TRUE(closedAfter(c.limits.headTime, c.limits.headTime + margin)) << when;
          break;
        case End::EndsAtBody: EXPECT_TRUE(closedAfter(c.limits.bodyTime, c.limits.bodyTime + margin)) << when; break;
        case End::Any: break;
      }
      ::close(k.fd);
    }
    if (c.callWithin) {
      ASSERT_TRUE(callTook) << "the owner's call got no answer";
      EXPECT_LT(*callTook, *c.callWithin) << "answered after " << ms(*callTook);
    }
    // A bridge under any of these stays all but idle.
    EXPECT_LT(cpu - cpuBefore, wall / 4) << ms(cpu - cpuBefore) << " of processor time in " << ms(wall);
    EXPECT_TRUE(bridge.finish());
  }
}

// The body's deadline is for reading a request: an event stream, which reads
// nothing more and writes for as long as the page is open, outlives it.
TEST(BridgeConnections, AnEventStreamOutlivesTheBodyDeadline) {
  Bridge bridge(Bridge::Handlers{[](const std::string&, const Json&) -> Result<Json> { return Json(nullptr); }, {}},
                Bridge::Limits{.bodyTime = 200ms});
  ASSERT_TRUE(bridge.start());
  std::string cookie = sessionCookie(bridge.port(), bridge.startURL());
  ASSERT_NE(cookie, "");
  int fd = connectTo(bridge.port());
  sendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\nCookie: " + cookie +
                  "\r\n\r\n");
  for (int i = 0; i < 1000 && bridge.streams() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bridge.streams(), 1u);
  std::this_thread::sleep_for(600ms);  // well past the deadline
  bridge.emit("changed", Json{{"n", 1}});
  std::string got;
  readUntil(fd, got, "event: changed");
  EXPECT_NE(got.find("event: changed\ndata: {\"n\":1}"), std::string::npos) << got;
  ::close(fd);
  bridge.stop();
}

// TAMSELL_FRONTEND_DIR serves the built screens from a folder: nothing
// outside it, even through a symbolic link inside it.
TEST(BridgeFiles, TheScreensFolderServesNothingOutsideIt) {
  fs::path root = fs::temp_directory_path() / ("tamsell-front-" + randomID(8));
  fs::create_directories(root / "dist" / "assets");
  ASSERT_TRUE(writeFile(root / "dist" / "index.html", "<p>screens</p>", 0600));
  ASSERT_TRUE(writeFile(root / "dist" / "assets" / "app.js", "//", 0600));
  ASSERT_TRUE(writeFile(root / "secret.txt", "token", 0600));
  fs::create_symlink(root / "secret.txt", root / "dist" / "leak.txt");
  fs::create_directory_symlink(root, root / "dist" / "up");
  ::setenv("TAMSELL_FRONTEND_DIR", (root / "dist").c_str(), 1);
  Bridge bridge(Bridge::Handlers{[](const std::string&, const Json&) -> Result<Json> { return Json(nullptr); }, {}});
  ASSERT_TRUE(bridge.start());
  ::unsetenv("TAMSELL_FRONTEND_DIR");
  httplib::Client c("127.0.0.1", bridge.port());
  httplib::Headers h{{"Cookie", sessionCookie(bridge.port(), bridge.startURL())}};
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/", 200}, {"/assets/app.js", 200}, {"/leak.txt", 404}, {"/up/secret.txt", 404},
           {"/../secret.txt", 404}, {"/assets/../../secret.txt", 404}}) {
    auto r = c.Get(path, h);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body.find("token"), std::string::npos) << path;
  }
  bridge.stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tamsell::shell
