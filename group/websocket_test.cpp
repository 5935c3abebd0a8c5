// The WebSocket client against the real group hub (plain ws://) and a small
// TLS stand-in (wss://) whose certificate the test makes itself.
#include "group/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/random.h"
#include "group/api.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// On success there is no error to read, so a placeholder comes back; a test that expects a failure
// then shows "(no error)" instead of touching a missing error.
std::string errText(const auto& r) { return r ? std::string("(no error)") : r.error().message; }

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A listening socket on 127.0.0.1 and a free port.
int listenLocal(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, which lets the kernel pick a free one; getsockname()
  // below then overwrites the struct with the port really bound.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(WebSocket, AddressesTakenApart) {
  // A port is kept in hostHeader() unless it is the scheme's own default, so 443 is dropped for
  // wss but stays for ws. A fragment is cut off, and a target that begins with "?" gets a "/" in
  // front: "?token=no" becomes "/?token=no".
  struct Case {
    const char* url;
    bool tls;
    const char *host, *port, *target, *hostHeader;
  } good[] = {
      {"ws://127.0.0.1:8787/api/live", false, "127.0.0.1", "8787", "/api/live", "127.0.0.1:8787"},
      {"wss://Group.example.dev", true, "Group.example.dev", "443", "/", "Group.example.dev"},
      {"WSS://h:443/x?y=1#frag", true, "h", "443", "/x?y=1", "h"},
      {"ws://h:443/x", false, "h", "443", "/x", "h:443"},
      {"ws://[::1]:9/p", false, "::1", "9", "/p", "[::1]:9"},
      {"ws://h?token=no", false, "h", "80", "/?token=no", "h"},
  };
  for (const auto& c : good) {
    auto u = parseWebSocketURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->hostHeader(), c.hostHeader) << c.url;
  }
  for (const char* bad : {"http://h/api/live", "h:80", "ws://", "ws://:80/", "ws://h:0", "ws://h:99999", "ws://h:8x",
                          "ws://ann@h/", "ws://[::1/", "ws://[nope]/"}) {
    EXPECT_FALSE(parseWebSocketURL(bad)) << bad;
  }
}

class WebSocketWire : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = TestServer::shared(TAMSELL_SOURCE_DIR, &why);
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can use server_
    // without checking it.
    ASSERT_NE(server_, nullptr) << "no group server: " << why;
  }
  std::string liveURL() const { return "ws" + server_->url().substr(4) + "/api/live"; }
  WebSocketOptions withToken(std::string token) const {
    WebSocketOptions o;
    o.headers = {{"Authorization", "Bearer " + token}};
    o.openLimit = 10s;
    return o;
  }
  // Opens with the group's token and reads the hub's hello.
  std::unique_ptr<WebSocket> openHello(WebSocketOptions o = {}) {
    // Only missing headers are filled in, so a caller's own maxMessage or openLimit stays in
    // force.
    if (o.headers.empty()) o.headers = withToken(server_->token()).headers;
    auto ws = WebSocket::open(liveURL(), o);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can't be used in a function
    // that returns a value.
    EXPECT_TRUE(ws) << errText(ws);
    if (!ws) return nullptr;
    auto hello = (*ws)->read(10s);
    EXPECT_TRUE(hello) << errText(hello);
    if (hello) {
      EXPECT_EQ(getOr<std::string>(parseJson(*hello).value_or(Json()), "type", ""), "hello") << *hello;
    }
    // After a failed hello the socket is still returned, though that read has closed it: the test
    // is already marked as failed and its next operation fails too.
    return std::move(*ws);
  }
  TestServer* server_ = nullptr;
};

TEST_F(WebSocketWire, OpensWithTheTokenOnly) {
  auto refused = WebSocket::open(liveURL(), withToken("WRONG123"));
  EXPECT_THAT(errText(refused), HasSubstr("401")) << "the hub must refuse a wrong token";
  // Calls open() directly, since openHello() would add the token to empty headers.
  refused = WebSocket::open(liveURL(), WebSocketOptions{});
  EXPECT_THAT(errText(refused), HasSubstr("401"));

  auto ws = openHello();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->write("ping"));
  auto pong = ws->read(10s);
  ASSERT_TRUE(pong) << errText(pong);
  EXPECT_EQ(*pong, "pong");
}

TEST_F(WebSocketWire, OneReaderAndOneWriterAtOnce) {
  auto ws = openHello();
  ASSERT_TRUE(ws);
  constexpr int kPings = 200;
  std::atomic<int> written = 0;
  // Declared after ws and written, so it is joined before they are destroyed. If a read fails and
  // the test returns early, that read has closed the socket, the next write fails and the thread
  // ends.
  std::jthread writer([&] {
    for (int i = 0; i < kPings; ++i) {
      if (!ws->write("ping")) return;
      ++written;
    }
  });
  int pongs = 0;
  while (pongs < kPings) {
    auto m = ws->read(10s);
    ASSERT_TRUE(m) << errText(m) << " after " << pongs << " pongs";
    if (*m == "pong") ++pongs;  // other tests' events may arrive too
  }
  // The last pong can be read before the last write() has returned and been counted, so the count
  // is only final after the join.
  writer.join();
  EXPECT_EQ(written.load(), kPings);
}

TEST_F(WebSocketWire, ABlockedReadEnds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool stop, close;
    const char* error;
  } cases[] = {
      {"time limit", 300ms, false, false, "no message from the server within 300 ms"},
      {"stop", 60s, true, false, "cancelled"},
      {"close from another thread", 60s, false, true, "the connection was closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = openHello();
    ASSERT_TRUE(ws);
    std::stop_source stop;
    // Runs in every case; for the time limit it just sleeps, and the read ends by its own timer.
    std::jthread other([&] {
      std::this_thread::sleep_for(150ms);
      if (c.stop) stop.request_stop();
      // close() records no reason, so the read reports the aborted operation itself. A stop
      // records "cancelled" first, and failOp() prefers a recorded reason.
      if (c.close) ws->close();
    });
    auto t0 = Clock::now();
    auto m = ws->read(c.limit, stop.get_token());
    auto took = msSince(t0);
    EXPECT_EQ(errText(m), c.error);
    // Far below the 60 s limits, so passing shows that the stop or the close ended the read and
    // not its timer.
    EXPECT_LT(took, 5000);
    if (c.limit < 1s) {
      EXPECT_GE(took, c.limit.count());
    }
    // The read can return while close() is still waiting on the other thread; the join lets that
    // call finish before the socket is used again or destroyed.
    other.join();
    // The connection is gone for good: reads and writes fail at once.
    EXPECT_FALSE(ws->read(10s));
    EXPECT_FALSE(ws->write("ping"));
    ws->close();  // again: harmless
  }
}

TEST_F(WebSocketWire, RefusesAMessageOverTheLimit) {
  WebSocketOptions o = withToken(server_->token());
  o.maxMessage = 100;  // the hello fits; a post event doesn't
  auto ws = openHello(o);
  ASSERT_TRUE(ws);
  API api(server_->url(), server_->token());
  // Posted over a separate API connection; the hub then sends the event to the open socket, where
  // it exceeds the limit of 100.
  ASSERT_TRUE(api.createPost("w_" + randomID(8), "note", "Ann", std::string(200, 'x')));
  auto m = ws->read(10s);
  EXPECT_EQ(errText(m), "a message from the server was longer than 100 bytes");
}

TEST(WebSocket, OpeningFailsInTime) {
  int port = 0;
  int fd = listenLocal(port);  // accepts connections in the kernel, never answers
  ASSERT_GE(fd, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/live";
  WebSocketOptions o;
  // The kernel completes the connection from the listen backlog, so the opening gets stuck waiting
  // for the upgrade's answer, and the limit has to cover that step too.
  o.openLimit = 300ms;
  auto t0 = Clock::now();
  EXPECT_EQ(errText(WebSocket::open(url, o)), "couldn't open the connection to 127.0.0.1:" + std::to_string(port) +
                                                   " within 300 ms");
  EXPECT_GE(msSince(t0), 300);

  // Long enough that only the stop can end the second attempt within the 5 s checked below.
  o.openLimit = 60s;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  t0 = Clock::now();
  EXPECT_EQ(errText(WebSocket::open(url, o, stop.get_token())), "cancelled");
  EXPECT_LT(msSince(t0), 5000);
  ::close(fd);

  // Nobody listens there any more.
  EXPECT_THAT(errText(WebSocket::open(url, o)), HasSubstr("couldn't connect to 127.0.0.1:" + std::to_string(port)));
}

// ---- TLS ----

// A self-signed certificate naming only "localhost", and a server that
// completes the WebSocket upgrade over TLS and says one thing.
class TLSStandIn {
 public:
  // Builds the certificate, saves it as the file a client can trust, then sets up the server. The
  // thread starts last because serve() uses ctx_ and fd_ at once.
  TLSStandIn() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same, which makes the certificate self-signed and lets it serve
    // as its own trusted root.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert_, san, -1);
    // X509_add_ext() stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // The signature covers all the fields above, so it has to come after them.
    X509_sign(cert_, key_, EVP_sha256());

    certFile_ = fs::temp_directory_path() / ("tamsell-ca-" + randomID(8) + ".pem");
    BIO* out = BIO_new_file(certFile_.c_str(), "w");
    PEM_write_bio_X509(out, cert_);
    BIO_free(out);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    fd_ = listenLocal(port_);
    thread_ = std::jthread([this] { serve(); });
  }
  ~TLSStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes accept4(), whose failure ends serve(). The thread must be gone
    // before the context it uses is freed.
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
    std::error_code ec;
    fs::remove(certFile_, ec);
  }
  int port() const { return port_; }
  const fs::path& certFile() const { return certFile_; }

 private:
  // Serves one connection at a time and carries on after a failed handshake, because some test
  // cases refuse the certificate on purpose.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A silent client holds the thread for at most 5 s per receive, so the join in the
      // destructor can't hang on it.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) upgrade(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }
  // Answers the upgrade by hand: reads up to the blank line, derives the accept value from the
  // client's key, and sends the answer with one text frame behind it.
  static void upgrade(SSL* ssl) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    // Header names may come in any case, but the key's case matters: the name is looked up in the
    // lowered copy and the value cut from the original at the same offset.
    std::string lower = in;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) return;
    // The length of "sec-websocket-key:".
    at += 18;
    auto end = in.find("\r\n", at);
    std::string key = in.substr(at, end - at);
    key.erase(0, key.find_first_not_of(' '));
    // RFC 6455 appends this fixed text to the key; the base64 of the SHA-1 is the accept value,
    // and the client refuses the upgrade if it differs.
    std::string both = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(both.data(), both.size(), sha, &len, EVP_sha1(), nullptr);
    unsigned char accept[64];
    // 20 hash bytes become 28 characters and a closing NUL, so the buffer can be read as a C
    // string.
    EVP_EncodeBlock(accept, sha, static_cast<int>(len));
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                         "Sec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) + "\r\n\r\n";
    std::string said = "hello over tls";
    // A final text frame. The next byte is its length, 14, unmasked as server frames must be; this
    // short form only holds up to 125 bytes.
    answer += static_cast<char>(0x81);
    answer += static_cast<char>(said.size());
    answer += said;
    // The frame travels right behind the HTTP answer, so the client may receive it during the
    // handshake and must keep it for its first read.
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // Keeps the connection open until the client leaves or the receive time runs out; what arrives
    // is dropped.
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  fs::path certFile_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Points OpenSSL's default trust store at one file for the test's length.
class TrustOnly {
 public:
  explicit TrustOnly(const fs::path& file) {
    // Copied, because setenv() may invalidate the pointer from getenv(). An empty path leaves the
    // variable as it was.
    if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
    if (!file.empty()) ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustOnly() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  // Empty when the variable wasn't set, so the destructor removes it instead of setting it to an
  // empty text.
  std::optional<std::string> old_;
};

TEST(WebSocketTLS, TrustsOnlyAVerifiedChainForTheRightName) {
  TLSStandIn server;
  std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    bool trustTheCertificate;
    const char* error;  // nullptr: opens and reads
  } cases[] = {
      {"trusted, right name", "wss://localhost:" + port + "/api/live", true, nullptr},
      {"trusted, address not in the certificate", "wss://127.0.0.1:" + port + "/api/live", true,
       "the certificate of 127.0.0.1 couldn't be trusted (IP address mismatch)"},
      {"not trusted by the system", "wss://localhost:" + port + "/api/live", false,
       "the certificate of localhost couldn't be trusted (self-signed certificate)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before open(), which loads the default trust paths anew for each socket.
    TrustOnly trust(c.trustTheCertificate ? server.certFile() : fs::path());
    WebSocketOptions o;
    o.openLimit = 10s;
    auto ws = WebSocket::open(c.url, o);
    if (c.error) {
      // The words in brackets come from OpenSSL's own error text, so this check depends on its
      // exact wording.
      EXPECT_EQ(errText(ws), c.error);
      continue;
    }
    ASSERT_TRUE(ws) << errText(ws);
    auto m = (*ws)->read(10s);
    // A failed read puts its error text into the comparison, so the mismatch shows the cause.
    EXPECT_EQ(m.value_or(errText(m)), "hello over tls");
  }
}

}  // namespace
}  // namespace tamsell::group
