// The loopback bridge between the front end and the UI service: an HTTP
// server on 127.0.0.1 (a random port) that only answers a page holding the
// launch's key. The key arrives once in the start URL ("/?k=KEY"); the answer
// sets a session value of its own (not the key) as an HttpOnly, SameSite=Strict
// cookie and redirects to "/" without the key. Every request must carry that
// cookie and a Host of 127.0.0.1 or localhost with the port (a name rebound to
// this computer can't reach it).
//
// A page on another port of 127.0.0.1 is the same *site* to a browser, so the
// cookie alone doesn't keep it out: calls and the event stream refuse any
// Sec-Fetch-Site other than same-origin, a call needs this origin and a JSON
// content type (neither a cross-site form nor a no-cors fetch can send both),
// and pages and files are only for the user's own navigation (none) or this
// origin.
//
// Connections are read by one thread until their request's head is complete
// (within a few seconds in all, or they are closed), so slow or idle
// connections never hold a worker; a head ends where the request reader ends
// it, so a worker never reads a header line from the socket. A body has one
// deadline of its own from when a worker takes it up. Connections not yet with
// a worker are bounded; each connection carries one request.
//
//   POST /rpc      {"method": name, "args": [...]} → {"result": value} or {"error": text}
//   GET  /events   Server-Sent Events: every event the application emits
//   GET  /theme.js the theme for the page's first paint (never cached)
//   GET  /map/<group>/<save>  a world's map as the world page shows it (a PNG)
//   anything else  the embedded front end
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::shell {

class BridgeServer;
}  // namespace tamsell::shell

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tamsell::shell {

class Bridge {
 public:
  struct Handlers {
    std::function<Result<Json>(const std::string& method, const Json& args)> call;
    std::function<std::string()> themeScript;
    // A world's map (PNG bytes) by group and save ID as the address names
    // them; nothing when either is unknown or there is no map.
    std::function<std::optional<std::string>(const std::string& group, const std::string& save)> map;
  };

  // Limits on what a connection may take; tests shorten them.
  struct Limits {
    std::chrono::milliseconds headTime{5000};   // to send a request's head, from its connection
    std::chrono::milliseconds bodyTime{10000};  // to send its body, from when a worker takes it
    size_t maxHead = 16 << 10;                  // a request's head
    size_t maxWaiting = 256;                    // connections sending heads or waiting for a worker
    size_t maxWorkers = 48;                     // requests handled at once
    size_t maxStreams = 8;                      // open event streams (the oldest goes)
  };

  explicit Bridge(Handlers h);
  Bridge(Handlers h, Limits limits);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts listening on 127.0.0.1 (port 0: any free one).
  Status start(int port = 0);
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/": the origin every page and call comes from.
  std::string origin() const;
  // "http://127.0.0.1:PORT/?k=KEY": the address a window (or browser) opens first.
  std::string startURL() const;
  // Sends an event to every open event stream.
  void emit(const std::string& event, const Json& payload);
  // Open event streams (tests wait for one before they emit).
  size_t streams();

 private:
  struct Stream;
  struct Waiting;
  bool allowed(const std::string& host, const std::string& cookie) const;
  void acceptLoop();
  struct Ready {
    int fd;
    std::string head;
    std::chrono::steady_clock::time_point accepted;
  };
  void dispatch(Ready r);
  void work(Ready r);
  void setRoutes();
  bool gate(const httplib::Request& req, httplib::Response& res);
  void answerCall(const httplib::Request& req, httplib::Response& res);
  void openEvents(httplib::Response& res);
  void serveMap(const httplib::Request& req, httplib::Response& res);

  Handlers h_;
  Limits limits_;
  std::string key_;
  std::string session_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::unique_ptr<BridgeServer> srv_;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::deque<Ready> ready_;  // complete heads waiting for a worker
  size_t workers_ = 0;
  bool stopping_ = false;
};

}  // namespace tamsell::shell
