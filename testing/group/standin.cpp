/*
 * Plays a scripted HTTP server on a background thread, and builds the answers for it. The thread
 * accepts a connection, reads and records the request, asks the handler for the answer by request
 * number, sends it and closes. The recorded requests are shared with the test's thread under mu_.
 * Destruction wakes the thread out of whatever call it is blocked in and joins it.
 */
#include "testing/group/standin.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "testing/base/stallserver.h"

namespace tamsell::group {

namespace {

// Ends the connection with a reset rather than a close.
void resetOnClose(int c) {
  // Linger on with zero seconds makes close() drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished client into a
// false result instead of a SIGPIPE that ends the test process.
bool sendAll(int c, const char* p, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t w = ::send(c, p + off, n - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string ScriptedServer::Request::header(std::string_view name) const {
  // The leading line break ties the name to the start of a line, so "range" doesn't match inside
  // "content-range:".
  std::string key = "\r\n" + std::string(name) + ":";
  auto at = headers.find(key);
  if (at == std::string::npos) return "";
  auto from = headers.find_first_not_of(' ', at + key.size());
  auto end = headers.find("\r\n", at + key.size());
  return from == std::string::npos ? "" : headers.substr(from, end == std::string::npos ? end : end - from);
}

ScriptedServer::ScriptedServer(std::vector<Answer> answers)
    : ScriptedServer(Handler([answers = std::move(answers)](size_t n, const Request&) {
        return n < answers.size() ? answers[n] : none();
      })) {}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  int port = 0;
  fd_ = listenLoopback(8, port);
  url_ = "http://127.0.0.1:" + std::to_string(port);
  // Started last, since serve uses handler_ and fd_ at once.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

ScriptedServer::~ScriptedServer() {
  // The stop cuts the current connection and the shutdown wakes a waiting accept. The descriptor
  // is closed only after the join, so its number can't be reused under the thread.
  thread_.request_stop();
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// n also advances for a connection whose head couldn't be read; that one is recorded as an empty
// Request. The inner block ends the stop callback before c is closed, so a late stop can't hit a
// reused descriptor.
void ScriptedServer::serve(std::stop_token st) {
  for (size_t n = 0; !st.stop_requested(); ++n) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      // A stop ends a read or a paced answer in progress.
      std::stop_callback cut(st, [c] { ::shutdown(c, SHUT_RDWR); });
      std::string in;
      Request r;
      if (auto head = readRequestHead(c, in)) {
        size_t end = *head;
        r.line = in.substr(0, in.find("\r\n"));
        // The added break ends the last header line, as header() expects.
        r.headers = in.substr(0, end) + "\r\n";
        std::transform(r.headers.begin(), r.headers.end(), r.headers.begin(), ::tolower);
        // A missing header gives "", which converts to 0: no body is awaited.
        size_t length = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
        // Bytes read past the head already belong to the body.
        r.body = in.substr(end + 4);
        char buf[65536];
        while (r.body.size() < length) {
          ssize_t k = ::read(c, buf, sizeof buf);
          if (k <= 0) break;
          r.body.append(buf, static_cast<size_t>(k));
        }
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before answering, so a client that has its answer finds the request in
        // requests().
        requests_.push_back(r);
      }
      send(c, handler_(n, r), st);
    }
    ::close(c);
  }
}

void ScriptedServer::send(int c, const Answer& a, std::stop_token st) {
  size_t end = std::min(a.cutAt, a.bytes.size());
  // With 10 bytes, cutAt 7 and pace 3, the pieces are 3, 3 and 1. Without a pace, one piece holds
  // everything.
  size_t step = a.pace > 0 ? a.pace : end;
  for (size_t off = 0; off < end && !st.stop_requested(); off += step) {
    if (off > 0 && a.every.count() > 0) std::this_thread::sleep_for(a.every);
    if (!sendAll(c, a.bytes.data() + off, std::min(step, end - off))) return;
  }
  // An empty answer is never shorter than itself, so none() ends in a plain close.
  if (end < a.bytes.size() && a.reset) {
    // Let the bytes leave before the reset, which would otherwise discard them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resetOnClose(c);
  }
}

std::string answer(int status, const std::string& body, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string unmeasuredAnswer(int status, const std::string& body, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// For 10 bytes, "bytes=4-" gives the last 6 with "bytes 4-9/10", and "bytes=10-" gives 416. An end
// position in the request is ignored.
std::string rangeAnswer(const ScriptedServer::Request& r, const std::string& whole, const std::string& version) {
  std::string v = "X-Save-Version: " + version + "\r\n";
  std::string range = r.header("range");
  if (!range.starts_with("bytes=")) return answer(200, whole, v);
  size_t from = std::strtoul(range.c_str() + 6, nullptr, 10);
  if (from >= whole.size()) return answer(416, R"({"error":"range not satisfiable"})");
  return answer(206, whole.substr(from),
                v + "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(whole.size() - 1) + "/" +
                    std::to_string(whole.size()) + "\r\n");
}

}  // namespace tamsell::group
