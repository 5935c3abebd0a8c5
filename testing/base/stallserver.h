// For tests: a loopback stand-in for a server that stops answering. For each
// connection it reads the request's head, writes the next scripted reply (a
// whole answer, the beginning of one, or nothing once the script has run out)
// and then stays silent, holding the connection open until it is destroyed.
// It never reads a request's body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tamsell {

class StallServer {
 public:
  explicit StallServer(std::vector<std::string> replies = {});
  ~StallServer();
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;

  const std::string& url() const { return url_; }
  // The request lines ("GET /api/hello HTTP/1.1") whose heads have arrived, in order.
  std::vector<std::string> requests();
  // Waits until at least n request heads have arrived; false when the time is up.
  bool waitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void serve();

  std::vector<std::string> replies_;
  int listen_ = -1;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<int> conns_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A listening TCP socket on 127.0.0.1 at a free port (close-on-exec); sets port.
// Returns -1 when the socket can't be made.
int listenLoopback(int backlog, int& port);

// Reads from a connection until a request's head has arrived; in holds what
// was read (the head and perhaps the start of the body). Returns where the
// blank line after the head begins, or nothing when the connection ended first.
std::optional<size_t> readRequestHead(int fd, std::string& in);

// A whole HTTP/1.1 answer with the given status and body, closing the connection.
std::string httpAnswer(int status, const std::string& body);

// Runs call(token) on a thread of its own; once ready() holds (asked every few
// milliseconds for at most 10 s) and `settle` more has passed, so that the call
// is left waiting, requests a stop and returns how long the call then took to
// return. When ready() never held the stop is requested all the same, and the
// answer is empty.
std::optional<std::chrono::milliseconds> timeToStop(const std::function<bool()>& ready,
                                                    const std::function<void(std::stop_token)>& call,
                                                    std::chrono::milliseconds settle = std::chrono::milliseconds(250));

}  // namespace tamsell
