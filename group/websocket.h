// A small WebSocket client: text messages over ws:// or wss://. TLS always
// checks the server's certificate chain against the system's trusted roots and
// its host name; there is no way to turn that off.
//
// One reader and one writer may use a socket at the same time (a pinger writes
// while the session reads); further readers or writers wait for their turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tamsell::group {

// The largest incoming message accepted unless the caller asks otherwise.
inline constexpr size_t kWebSocketMaxMessage = 4u << 20;

// A ws:// or wss:// address taken apart.
struct WebSocketURL {
  bool tls = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // "80" or "443" when the address names none
  std::string target;  // path and query, at least "/"
  // The Host header: the host, bracketed when IPv6, with the port when not the default.
  std::string hostHeader() const;
};
Result<WebSocketURL> parseWebSocketURL(std::string_view url);

struct WebSocketOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // sent with the opening request
  std::chrono::milliseconds openLimit{20000};                 // name lookup, connection, TLS and upgrade together
  size_t maxMessage = kWebSocketMaxMessage;                   // a longer message fails the read and the socket
};

class WebSocket {
 public:
  // Opens the socket; ends early, failing, when st is stopped.
  static Result<std::unique_ptr<WebSocket>> open(const std::string& url, const WebSocketOptions& opt,
                                                 std::stop_token st = {});
  virtual ~WebSocket() = default;

  // Waits for the next message (text or binary, returned as bytes). A failure
  // -- the peer closed, the time limit passed, st was stopped, a message too
  // long -- leaves the socket closed: every later call fails too.
  virtual Result<std::string> read(std::chrono::milliseconds limit, std::stop_token st = {}) = 0;
  // Sends one text message.
  virtual Status write(std::string_view text) = 0;
  // Closes the connection at once, without the closing handshake; a read or
  // write in progress on another thread ends with an error. Safe to repeat.
  virtual void close() = 0;
};

}  // namespace tamsell::group
