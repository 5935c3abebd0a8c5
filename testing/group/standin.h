// For tests: a loopback stand-in for answers the real group server never
// gives. It takes one connection at a time, reads the request (head and the
// body its Content-Length announces), records it, and sends the scripted
// answer: whole, in paced pieces, or cut part-way by a reset or a plain close.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tamsell::group {

class ScriptedServer {
 public:
  struct Request {
    std::string line;     // "GET /path?query HTTP/1.1"
    std::string headers;  // raw, lower-cased
    std::string body;
    // The value of a header (name in lower case), or "".
    std::string header(std::string_view name) const;
  };

  struct Answer {
    std::string bytes;                   // head and body as they go on the wire
    size_t cutAt = std::string::npos;    // end the connection after this many bytes
    bool reset = true;                   // the cut is a reset, else a plain close
    size_t pace = 0;                     // when set, send this many bytes at a time...
    std::chrono::milliseconds every{0};  // ...this far apart
    Answer(std::string b) : bytes(std::move(b)) {}  // NOLINT: scripts list plain strings
    Answer(const char* b) : bytes(b) {}             // NOLINT
  };

  // The answer to the n-th request (from 0); the connection is closed without
  // an answer once the handler has nothing more (see `none`).
  using Handler = std::function<Answer(size_t n, const Request&)>;

  explicit ScriptedServer(std::vector<Answer> answers);
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& url() const { return url_; }
  std::vector<Request> requests();

  // An answer meaning "close the connection without a word".
  static Answer none() { return Answer(""); }

 private:
  void serve(std::stop_token st);
  void send(int c, const Answer& a, std::stop_token st);

  Handler handler_;
  int fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::jthread thread_;
};

// An HTTP/1.1 answer with Connection: close and the body's length, plus extra
// header lines (each ending "\r\n").
std::string answer(int status, const std::string& body, const std::string& extra = "");
// The same without Content-Length: the body ends where the connection does.
std::string unmeasuredAnswer(int status, const std::string& body, const std::string& extra = "");

// The answer a server that takes Range requests gives for `whole`: 206 with
// Content-Range for "Range: bytes=N-", else 200; both carry X-Save-Version.
std::string rangeAnswer(const ScriptedServer::Request& r, const std::string& whole, const std::string& version);

}  // namespace tamsell::group
