#include "shell/bridge/bridge.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "shell/assets.h"

namespace tamsell::shell {

namespace {

constexpr size_t kMaxCall = 4 << 20;        // a call's body
constexpr size_t kMaxQueued = 512;          // events waiting for one slow stream
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr const char* kCookie = "tamsell_session";

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieValue(const std::string& header) {
  std::string_view rest(header);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const std::string name = std::string(kCookie) + "=";
    if (part.starts_with(name)) return std::string(part.substr(name.size()));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

std::string contentType(std::string_view path) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".jpg", "image/jpeg"},
  };
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// A body sent as it is. The bridge only ever talks over loopback, where
// compressing costs far more than it saves: the library would brotli-compress
// every text body at its highest level (most of a second for the script
// bundle), and it leaves bodies of a known length from a provider alone.
void sendAsIs(httplib::Response& res, std::shared_ptr<const std::string> owned, std::string_view body,
              const std::string& type) {
  res.set_content_provider(body.size(), type,
                           [owned = std::move(owned), body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, length);
                           });
}

const char* kNoFrontEnd = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tamsell</title>
<style>body{font:16px system-ui,sans-serif;margin:3em;color:#132F4C;background:#F7FAFE}
@media (prefers-color-scheme:dark){body{color:#EDF5FF;background:#0D1B2C}}</style></head>
<body><h1>Tamsell</h1><p>This copy of Tamsell was built without its screens. Tamsell keeps your worlds in sync
from the tray all the same.</p></body></html>
)";

}  // namespace

// One open event stream: events wait here until its connection takes them.
struct Bridge::Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

Bridge::Bridge(Handlers h) : h_(std::move(h)), srv_(std::make_unique<httplib::Server>()) {
  unsigned char raw[32];
  randomBytes(raw, sizeof raw);
  key_ = hexEncode(raw, sizeof raw);
}

Bridge::~Bridge() { stop(); }

std::string Bridge::startURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?k=" + key_; }

bool Bridge::allowed(const std::string& host, const std::string& cookie) const {
  std::string port = ":" + std::to_string(port_);
  if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
  return sameText(cookieValue(cookie), key_);
}

Status Bridge::start(int port) {
  httplib::Server& s = *srv_;
  // Every open event stream holds a thread: enough of them that calls never wait.
  s.new_task_queue = [] { return new httplib::ThreadPool(24); };
  s.set_payload_max_length(kMaxCall);
  s.set_keep_alive_timeout(30);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    std::string port = ":" + std::to_string(port_);
    if (host != "127.0.0.1" + port && host != "localhost" + port) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The key, once: it becomes the session cookie, and the address loses it.
    if (req.has_param("k")) {
      if (!sameText(req.get_param_value("k"), key_)) {
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      std::string query;
      for (const auto& [k, v] : req.params) {
        if (k == "k") continue;
        query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(k) + "=" +
                 httplib::detail::encode_query_param(v);
      }
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + key_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Cache-Control", "no-store");
      res.set_redirect(req.path + query, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!allowed(host, req.get_header_value("Cookie"))) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Post("/rpc", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = parseJson(req.body);
    Json out;
    if (!body || !body->is_object() || !body->contains("method") || !(*body)["method"].is_string()) {
      out = Json{{"error", "a call needs a method name and a list of arguments"}};
    } else {
      Json args = body->contains("args") ? (*body)["args"] : Json::array();
      auto r = h_.call((*body)["method"].get<std::string>(), args);
      out = r ? Json{{"result", *r}} : Json{{"error", r.error().message}};
    }
    res.set_header("Cache-Control", "no-store");
    auto text = std::make_shared<const std::string>(dumpJson(out));
    sendAsIs(res, text, *text, "application/json");
  });

  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        res.status = 503;
        return;
      }
      streams_.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stream->mu);
          if (stream->queue.empty() && !stream->closed) stream->cv.wait_for(lock, kKeepAlive);
          if (stream->closed) {
            sink.done();
            return true;
          }
          if (stream->queue.empty()) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string chunk;
          while (!stream->queue.empty()) {
            chunk += stream->queue.front();
            stream->queue.pop_front();
          }
          lock.unlock();
          return sink.write(chunk.data(), chunk.size());
        },
        [this, stream](bool) {
          {
            std::lock_guard lock(stream->mu);
            stream->closed = true;
          }
          std::lock_guard lock(mu_);
          std::erase(streams_, stream);
        });
  });

  s.Get("/theme.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(h_.themeScript ? h_.themeScript() : std::string("window.__tamsellTheme = {};\n"),
                    "text/javascript; charset=utf-8");
  });

  // While working on the screens, TAMSELL_FRONTEND_DIR serves them from a
  // built folder instead of the copy inside the program.
  const char* devDir = std::getenv("TAMSELL_FRONTEND_DIR");
  s.Get(".*", [dev = std::string(devDir ? devDir : "")](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    std::optional<std::string_view> bytes;
    std::shared_ptr<const std::string> owned;
    if (!dev.empty()) {
      fs::path rel = fs::path(path).lexically_normal();
      bool inside = !rel.empty() && rel.is_relative() && *rel.begin() != "..";
      Result<std::string> data = inside ? readFile(fs::path(dev) / rel) : fail("outside the folder");
      if (data) {
        owned = std::make_shared<const std::string>(std::move(*data));
        bytes = *owned;
      }
    } else {
      bytes = frontAsset(path);
    }
    if (!bytes && req.path == "/") {
      res.set_content(kNoFrontEnd, "text/html; charset=utf-8");
      return;
    }
    if (!bytes) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    if (path == "index.html") res.set_header("Cache-Control", "no-store");
    sendAsIs(res, owned, *bytes, contentType(path));
  });

  port_ = port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return fail("couldn't open the local address the windows talk to");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ok();
}

void Bridge::stop() {
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    open = streams_;
  }
  for (const auto& s : open) {
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
    }
    s->cv.notify_all();
  }
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

void Bridge::emit(const std::string& event, const Json& payload) {
  std::string chunk = "event: " + event + "\ndata: " + dumpJson(payload) + "\n\n";
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard lock(mu_);
    open = streams_;
  }
  for (const auto& s : open) {
    {
      std::lock_guard lock(s->mu);
      s->queue.push_back(chunk);
      while (s->queue.size() > kMaxQueued) s->queue.pop_front();
    }
    s->cv.notify_all();
  }
}

size_t Bridge::streams() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace tamsell::shell
