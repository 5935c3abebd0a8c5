// The loopback bridge between the front end and the UI service: an HTTP
// server on 127.0.0.1 (a random port) that only answers a page holding the
// launch's key. The key arrives once in the start URL ("/?k=KEY"); the answer
// sets it as an HttpOnly, SameSite=Strict cookie and redirects to the same
// address without it. Every request must carry that cookie and a Host of
// 127.0.0.1 or localhost with the port (a page elsewhere can't reach it, nor a
// name rebound to this computer).
//
//   POST /rpc      {"method": name, "args": [...]} → {"result": value} or {"error": text}
//   GET  /events   Server-Sent Events: every event the application emits
//   GET  /theme.js the theme for the page's first paint (never cached)
//   anything else  the embedded front end
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
}

namespace tamsell::shell {

class Bridge {
 public:
  struct Handlers {
    std::function<Result<Json>(const std::string& method, const Json& args)> call;
    std::function<std::string()> themeScript;
  };

  explicit Bridge(Handlers h);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts listening on 127.0.0.1 (port 0: any free one).
  Status start(int port = 0);
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/?k=KEY": the address a window (or browser) opens first.
  std::string startURL() const;
  // Sends an event to every open event stream.
  void emit(const std::string& event, const Json& payload);
  // Open event streams (tests wait for one before they emit).
  size_t streams();

 private:
  struct Stream;
  bool allowed(const std::string& host, const std::string& cookie) const;

  Handlers h_;
  std::string key_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
};

}  // namespace tamsell::shell
