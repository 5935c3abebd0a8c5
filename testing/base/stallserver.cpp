/*
 * Answers loopback clients from a list of scripted replies, one connection at a time on its own
 * thread, and keeps each accepted socket open afterwards, so a client expecting more bytes waits
 * until the destructor shuts it down. That thread shares quit_, conns_ and requests_ with the
 * callers under mu_. Separately, timeToStop measures how quickly a blocked call ends once its stop
 * token fires.
 */
#include "testing/base/stallserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsell {

StallServer::StallServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  int port = 0;
  listen_ = listenLoopback(16, port);
  url_ = "http://127.0.0.1:" + std::to_string(port);
  // Started last, since serve() reads listen_ and replies_ at once.
  thread_ = std::thread([this] { serve(); });
}

// Gives the offset of the blank line that ends the head; `in` may already hold body bytes beyond
// it. Nothing when the peer closes or the read fails first.
std::optional<size_t> readRequestHead(int fd, std::string& in) {
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
  }
  return end;
}

int listenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

StallServer::~StallServer() {
  {
    // Every blocked accept and read ends; a connection accepted after this sees quit_.
    std::lock_guard lock(mu_);
    quit_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  // Joined before any close, so the thread can't use a descriptor number that has since been
  // reused.
  thread_.join();
  for (int c : conns_) ::close(c);
  ::close(listen_);
}

std::vector<std::string> StallServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool StallServer::waitRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void StallServer::serve() {
  // A connection that ends before its head still uses up its index: with two replies, the third
  // connection is left unanswered.
  for (size_t i = 0;; ++i) {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      std::lock_guard lock(mu_);
      if (quit_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
    }
    std::string in;
    if (!readRequestHead(c, in)) continue;  // the client went away, or the server is ending
    {
      std::lock_guard lock(mu_);
      requests_.push_back(in.substr(0, in.find("\r\n")));
    }
    cv_.notify_all();
    if (i < replies_.size()) {
      const std::string& r = replies_[i];
      for (size_t off = 0; off < r.size();) {
        // MSG_NOSIGNAL turns a vanished client into an error instead of a fatal SIGPIPE.
        ssize_t w = ::send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
  }
}

std::string httpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Nothing when `ready` stays false for ten seconds; the call is still stopped and joined, so one
// that ignores its token blocks here.
std::optional<std::chrono::milliseconds> timeToStop(const std::function<bool()>& ready,
                                                    const std::function<void(std::stop_token)>& call,
                                                    std::chrono::milliseconds settle) {
  using Clock = std::chrono::steady_clock;
  std::jthread t(call);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  bool held;
  while (!(held = ready()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (held) std::this_thread::sleep_for(settle);
  auto asked = Clock::now();
  t.request_stop();
  t.join();
  if (!held) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
}

}  // namespace tamsell
