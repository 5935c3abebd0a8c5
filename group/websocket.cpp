// The WebSocket client on Boost.Beast. Each socket owns one I/O thread; every
// operation on the Beast stream starts and completes on that thread (Beast
// streams are not thread-safe), and the calling thread waits for the result.
// Time limits and stop requests end an operation by closing the connection.
#include "group/websocket.h"

#include "group/address.h"
#include "base/http.h"

#include <utility>  // before the Boost 1.74 headers, which use std::exchange without it

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace tamsell::group {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string describe(milliseconds d) {
  if (d.count() % 1000 == 0) {
    auto s = d.count() / 1000;
    return fmt::format("{} second{}", s, s == 1 ? "" : "s");
  }
  return fmt::format("{} ms", d.count());
}

// The state one waiting caller shares with the handlers of its operation.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
  Status result;      // under mu
  std::string reason;  // loop thread only: why the connection was closed under the operation
};

void finish(const std::shared_ptr<Op>& op, Status s) {
  std::lock_guard lock(op->mu);
  if (op->done) return;
  op->result = std::move(s);
  op->done = true;
  op->cv.notify_all();
}

// One I/O thread and its context; stopped and joined explicitly by the owner.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class WS>
class Socket final : public WebSocket {
 public:
  Socket(WebSocketURL url, const WebSocketOptions& opt)
      : url_(std::move(url)), opt_(opt), ssl_(makeContext(url_.tls)), ws_(makeStream()) {}

  ~Socket() override {
    // The thread goes first: no handler may run while the stream is destroyed.
    loop_.stop();
  }

  Status open(std::stop_token st) {
    return run(
        [this](const std::shared_ptr<Op>& op) { startOpen(op); }, opt_.openLimit, std::move(st),
        fmt::format("couldn't open the connection to {} within {}", url_.hostHeader(), describe(opt_.openLimit)));
  }

  Result<std::string> read(milliseconds limit, std::stop_token st) override {
    std::lock_guard turn(readMu_);
    std::string text;
    auto s = run(
        [this, &text](const std::shared_ptr<Op>& op) {
          ws_.async_read(buf_, [this, op, &text](beast::error_code ec, size_t) {
            if (ec) {
              failOp(op, ec);
              return;
            }
            // The caller waits until finish(), so its text is still there.
            text = beast::buffers_to_string(buf_.data());
            buf_.consume(buf_.size());
            finish(op, ok());
          });
        },
        limit, std::move(st), fmt::format("no message from the server within {}", describe(limit)));
    if (!s) return fail(s.error());
    return text;
  }

  Status write(std::string_view text) override {
    std::lock_guard turn(writeMu_);
    auto msg = std::make_shared<std::string>(text);
    return run(
        [this, msg](const std::shared_ptr<Op>& op) {
          ws_.async_write(asio::buffer(*msg), [this, op, msg](beast::error_code ec, size_t) {
            if (ec) {
              failOp(op, ec);
              return;
            }
            finish(op, ok());
          });
        },
        std::nullopt, {}, "");
  }

  void close() override {
    auto op = std::make_shared<Op>();
    asio::post(loop_.ioc(), [this, op] {
      shutNow();
      finish(op, ok());
    });
    wait(op);
  }

 private:
  // The system's trusted roots (OpenSSL's default paths), TLS 1.2 at least.
  static asio::ssl::context makeContext(bool tls) {
    asio::ssl::context c(asio::ssl::context::tls_client);
    if (!tls) return c;  // a plain socket only needs one to exist
    beast::error_code ignored;  // without roots every server fails the check below: that is the safe outcome
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }

  WS makeStream() {
    if constexpr (std::is_same_v<WS, TLSStream>) {
      return WS(loop_.ioc(), ssl_);
    } else {
      return WS(loop_.ioc());
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

  static void wait(const std::shared_ptr<Op>& op) {
    std::unique_lock lock(op->mu);
    op->cv.wait(lock, [&] { return op->done; });
  }

  // Runs one operation on the loop and waits for it. start() begins it on the
  // loop's thread and must end in finish() or failOp(). When the limit passes
  // or st is stopped first, the connection is closed under it, which ends it.
  template <class Start>
  Status run(Start start, std::optional<milliseconds> limit, std::stop_token st, std::string timeoutText) {
    auto op = std::make_shared<Op>();
    auto timer = std::make_shared<asio::steady_timer>(loop_.ioc());
    asio::post(loop_.ioc(), [this, op, timer, limit, start = std::move(start), timeoutText = std::move(timeoutText)] {
      if (closed_) {
        finish(op, fail(closedReason_.empty() ? std::string("the connection is closed") : closedReason_));
        return;
      }
      if (limit) {
        timer->expires_after(*limit);
        timer->async_wait([this, op, timeoutText](beast::error_code ec) {
          if (ec) return;  // cancelled: the operation ended in time
          abort(op, timeoutText);
        });
      }
      start(op);
    });
    std::stop_callback onStop(st, [this, op] { asio::post(loop_.ioc(), [this, op] { abort(op, "cancelled"); }); });
    wait(op);
    asio::post(loop_.ioc(), [timer] { timer->cancel(); });
    std::lock_guard lock(op->mu);
    return op->result;
  }

  // Loop thread: closes the connection under a running operation.
  void abort(const std::shared_ptr<Op>& op, const std::string& why) {
    {
      std::lock_guard lock(op->mu);
      if (op->done) return;
    }
    if (op->reason.empty()) op->reason = why;
    if (closedReason_.empty()) closedReason_ = why;
    shutNow();
  }

  // Loop thread: the operation failed; the connection is of no further use.
  void failOp(const std::shared_ptr<Op>& op, beast::error_code ec) {
    std::string msg = op->reason.empty() ? explain(ec) : op->reason;
    if (closedReason_.empty()) closedReason_ = msg;
    shutNow();
    finish(op, fail(msg));
  }

  // Loop thread.
  void shutNow() {
    if (closed_) return;
    closed_ = true;
    resolver_.cancel();
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  std::string explain(beast::error_code ec) {
    if (ec == websocket::error::closed) return "the server closed the connection";
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return fmt::format("a message from the server was longer than {} bytes", opt_.maxMessage);
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated) {
      return "the connection was lost";
    }
    if (ec == asio::error::operation_aborted) return "the connection was closed";
    return ec.message();
  }

  // ---- opening: resolve, connect, TLS, upgrade (all on the loop thread) ----

  void startOpen(const std::shared_ptr<Op>& op) {
    ws_.read_message_max(opt_.maxMessage);
    ws_.set_option(websocket::stream_base::decorator([headers = opt_.headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "Tamsell");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // Names under "localhost" are this computer (RFC 6761), as libcurl resolves them.
    std::string lookup = lowerASCII(url_.host).ends_with(".localhost") ? "localhost" : url_.host;
    resolver_.async_resolve(lookup, url_.port, [this, op](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) {
        failOpen(op, ec, fmt::format("couldn't find {}", url_.host));
        return;
      }
      lowest().async_connect(r, [this, op](beast::error_code ec, const tcp::endpoint&) {
        if (ec) {
          failOpen(op, ec, fmt::format("couldn't connect to {}", url_.hostHeader()));
          return;
        }
        if constexpr (std::is_same_v<WS, TLSStream>) {
          startTLS(op);
        } else {
          startUpgrade(op);
        }
      });
    });
  }

  void startTLS(const std::shared_ptr<Op>& op) {
    SSL* ssl = ws_.next_layer().native_handle();
    // The certificate must name the host we asked for: a DNS name, or the IP address itself.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = isIPAddress(url_.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) == 1
                                        : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0) == 1 &&
                                              SSL_set_tlsext_host_name(ssl, url_.host.c_str()) == 1;
    if (!named) {
      failOp(op, asio::error::invalid_argument);
      return;
    }
    ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
    ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, op](beast::error_code ec) {
      if (ec) {
        long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
          failOpen(op, ec,
                   fmt::format("the certificate of {} couldn't be trusted ({})", url_.host,
                               X509_verify_cert_error_string(verify)),
                   false);
        } else {
          failOpen(op, ec, fmt::format("couldn't make a secure connection to {}", url_.hostHeader()));
        }
        return;
      }
      startUpgrade(op);
    });
  }

  void startUpgrade(const std::shared_ptr<Op>& op) {
    ws_.async_handshake(res_, url_.hostHeader(), url_.target, [this, op](beast::error_code ec) {
      if (ec) {
        if (ec == websocket::error::upgrade_declined && res_.result_int() != 0) {
          failOpen(op, ec,
                   fmt::format("the server answered {} {} instead of opening the live connection", res_.result_int(),
                               std::string(res_.reason())),
                   false);
        } else {
          failOpen(op, ec, fmt::format("the server at {} didn't open a WebSocket", url_.hostHeader()));
        }
        return;
      }
      ws_.text(true);
      finish(op, ok());
    });
  }

  // A failure while opening: the reason for a time-out or stop wins, else
  // "context: what happened" (or the context alone when it says it all).
  void failOpen(const std::shared_ptr<Op>& op, beast::error_code ec, const std::string& context, bool withCause = true) {
    std::string msg = !op->reason.empty() ? op->reason : withCause ? fmt::format("{}: {}", context, explain(ec)) : context;
    if (closedReason_.empty()) closedReason_ = msg;
    shutNow();
    finish(op, fail(msg));
  }

  Loop loop_;  // first: everything below uses its context
  WebSocketURL url_;
  WebSocketOptions opt_;
  asio::ssl::context ssl_;
  WS ws_;
  tcp::resolver resolver_{loop_.ioc()};
  websocket::response_type res_;
  beast::flat_buffer buf_;
  // Loop thread only.
  bool closed_ = false;
  std::string closedReason_;
  // A second reader or writer waits for its turn.
  std::mutex readMu_, writeMu_;
};

template <class WS>
Result<std::unique_ptr<WebSocket>> openWith(WebSocketURL url, const WebSocketOptions& opt, std::stop_token st) {
  auto s = std::make_unique<Socket<WS>>(std::move(url), opt);
  auto opened = s->open(std::move(st));
  if (!opened) return fail(opened.error());
  return std::unique_ptr<WebSocket>(std::move(s));
}

}  // namespace

std::string WebSocketURL::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? "443" : "80")) h += ":" + port;
  return h;
}

Result<WebSocketURL> parseWebSocketURL(std::string_view url) {
  auto parts = splitAddress(url);
  if (!parts) return fail(parts.error());
  WebSocketURL u;
  if (parts->scheme == "ws") {
    u.tls = false;
  } else if (parts->scheme == "wss") {
    u.tls = true;
  } else {
    return failf("the address {} can't be used: it doesn't begin with ws:// or wss://", url);
  }
  u.host = std::move(parts->host);
  u.port = !parts->port.empty() ? parts->port : u.tls ? "443" : "80";
  u.target = parts->target.empty() ? "/" : parts->target;
  if (u.target.starts_with('?')) u.target = "/" + u.target;
  return u;
}

Result<std::unique_ptr<WebSocket>> WebSocket::open(const std::string& url, const WebSocketOptions& opt,
                                                   std::stop_token st) {
  auto u = parseWebSocketURL(url);
  if (!u) return fail(u.error());
  // The opening request carries the group's token: in the clear only where nobody else can read it.
  if (!u->tls && !isHomeNetworkHost(u->host)) {
    return failf("the address {} can't be used: a WebSocket in the clear (ws://) is only opened to this computer or "
                 "your home network; use wss://",
                 url);
  }
  if (st.stop_requested()) return fail("cancelled");
  if (u->tls) return openWith<TLSStream>(std::move(*u), opt, std::move(st));
  return openWith<PlainStream>(std::move(*u), opt, std::move(st));
}

}  // namespace tamsell::group
