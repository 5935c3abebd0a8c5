// The loopback bridge on its own: who may call, what a page elsewhere (or a
// slow local client) can and can't do to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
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
      // Headers is a multimap, so the old value has to go before the new one is added, or both
      // would be sent. An empty value only erases: {"Origin", ""} sends no Origin at all.
      h.erase(k);
      if (!v.empty()) h.emplace(k, v);
    }
    int before = calls;
    auto r = c.method == "POST" ? client().Post(c.path, h, call, c.type.c_str()) : client().Get(c.path, h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // The count runs on across the cases, so each looks at its own difference: 1 for a call
    // answered 200, 0 for a refused one, which shows the handler was never reached.
    if (c.path == "/rpc") EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0) << c.name;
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

// Any local user can open connections without the key: ones that trickle
// their headers, or never send any, and the owner's own event streams left
// open, must not keep a call waiting.
TEST_F(BridgeTest, SlowAndIdleConnectionsNeverKeepACallWaiting) {
  std::string port = std::to_string(bridge->port());
  std::vector<int> trickling, idle, streams;
  for (int i = 0; i < 32; i++) {
    int fd = connectTo(bridge->port());
    ASSERT_GE(fd, 0);
    // No blank line follows, so the head stays incomplete.
    sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n");
    trickling.push_back(fd);
  }
  // 300 silent connections alone exceed the default of 256 that may wait with unfinished heads.
  for (int i = 0; i < 300; i++) idle.push_back(connectTo(bridge->port()));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // Ten rounds of about two seconds each. A header line per round keeps these connections
    // active, so only a limit on the whole head can end them. Checking stop every 100 ms keeps the
    // join short.
    for (int round = 0; round < 10 && !stop; round++) {
      for (int fd : trickling) sendAll(fd, "X-Slow: yes\r\n");
      for (int i = 0; i < 20 && !stop; i++) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 32; i++) {
    int fd = connectTo(bridge->port());
    sendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + cookie + "\r\n\r\n");
    streams.push_back(fd);
  }
  // Stays below the 5 s allowed for a head, so that deadline hasn't yet cleared the slow
  // connections when the call is made.
  std::this_thread::sleep_for(2500ms);
  auto started = std::chrono::steady_clock::now();
  auto r = client().Post("/rpc", own(), R"({"method":"GetState","args":[]})", "application/json");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, 1s);
  EXPECT_LE(bridge->streams(), 8u) << "the oldest event streams are closed";
  // A head that never completes is cut off after a few seconds.
  std::this_thread::sleep_for(3500ms);
  char c;
  // About 6 s have passed by now, beyond the 5 s limit. A return of 0 means the other end closed;
  // a connection still open and quiet would give -1 at once instead of hanging the test.
  EXPECT_EQ(::recv(trickling[0], &c, 1, MSG_DONTWAIT), 0) << "a trickling connection is closed";
  stop = true;
  // The thread writes to these descriptors, so it has to finish before they are closed and their
  // numbers can be reused.
  trickle.join();
  for (auto* list : {&trickling, &idle, &streams}) {
    for (int fd : *list) ::close(fd);
  }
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
  // This link leads from inside the served folder to its parent, so /up/secret.txt names the real
  // file outside it.
  fs::create_directory_symlink(root, root / "dist" / "up");
  ::setenv("TAMSELL_FRONTEND_DIR", (root / "dist").c_str(), 1);
  Bridge bridge(Bridge::Handlers{[](const std::string&, const Json&) -> Result<Json> { return Json(nullptr); }, {}});
  // The variable stays set through construction and start, then is removed so later tests in this
  // process don't inherit it.
  ASSERT_TRUE(bridge.start());
  ::unsetenv("TAMSELL_FRONTEND_DIR");
  std::string start = bridge.startURL();
  httplib::Client c("127.0.0.1", bridge.port());
  auto set = c.Get("/?k=" + start.substr(start.find("?k=") + 3));
  ASSERT_TRUE(set);
  std::string cookie = set->get_header_value("Set-Cookie");
  httplib::Headers h{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/", 200}, {"/assets/app.js", 200}, {"/leak.txt", 404}, {"/up/secret.txt", 404},
           {"/../secret.txt", 404}, {"/assets/../../secret.txt", 404}}) {
    auto r = c.Get(path, h);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    // Checked apart from the status, so an error answer that carried the file's text would fail
    // too.
    EXPECT_EQ(r->body.find("token"), std::string::npos) << path;
  }
  bridge.stop();
  // Removes the links themselves without following them, so "up" pointing back at the root does no
  // harm.
  fs::remove_all(root);
}

}  // namespace
}  // namespace tamsell::shell
