/*
 * Starts Node.js server scripts as child processes for the tests and hands back objects that stop
 * them again. The start functions of TestServer differ in folder, script, token and ready line,
 * and they all end in launch, which spawns node, reads its stdout through a pipe until the ready
 * line is complete, and takes the URL from that output. CloudflareStandin owns such a server,
 * picks its settings out of the captured lines and publishes them in this process's environment.
 * Its control requests then go over HTTP to the same URL. The shared variants keep one instance in
 * a function-local static.
 */
#include "testing/group/servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/random.h"
#include "group/embedded.h"

extern char** environ;

namespace tamsell::group {

namespace fs = std::filesystem;

namespace {

// Returns at most the last 2000 bytes, so a 5000-byte log is cut from offset 3000. An unreadable
// log gives "", which leaves the caller's message without a tail.
std::string logTail(const fs::path& log) {
  auto text = readFile(log);
  if (!text) return "";
  std::string s = *text;
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

}  // namespace

// An empty token is replaced here because launch leaves out --token when it gets one.
Result<std::unique_ptr<TestServer>> TestServer::start(const fs::path& repo, std::string token) {
  return launch(repo, "worker", token.empty() ? randomID(24) : token, {});
}

Result<std::unique_ptr<TestServer>> TestServer::start(const fs::path& repo, std::string token, const Env& env) {
  return launch(repo, "worker", token.empty() ? randomID(24) : token, Launch{.env = env});
}

// The empty token and the script name together leave the command line at just the port: no
// --persist and no --token.
Result<std::unique_ptr<TestServer>> TestServer::startDiscordStandin(const fs::path& repo) {
  return launch(repo, "worker", "", Launch{.script = "test/discord-standin.mjs"});
}

// The static's initializer runs once, so a failed start is remembered too: later calls get nullptr
// and the same error with no new attempt, and their repo is ignored.
TestServer* TestServer::shared(const fs::path& repo, std::string* error) {
  static std::string startError;
  static std::unique_ptr<TestServer> server = [&]() -> std::unique_ptr<TestServer> {
    auto s = start(repo);
    if (!s) {
      startError = s.error().message;
      return nullptr;
    }
    return std::move(*s);
  }();
  if (error) *error = startError;
  return server.get();
}

Result<std::unique_ptr<TestServer>> TestServer::startDirectory(const fs::path& repo) {
  return launch(repo, "directory", "", {});
}

// Ready only at the domain line, since CloudflareStandin::start looks for both settings in the
// lines captured up to then.
Result<std::unique_ptr<TestServer>> TestServer::startCloudflare(const fs::path& repo, std::string token) {
  return launch(repo, "tools/cloudflare-standin", std::move(token), Launch{.lastLine = "TAMSELL_WORKERS_DOMAIN="});
}

Result<std::unique_ptr<TestServer>> TestServer::launch(const fs::path& repo, const std::string& folder,
                                                      std::string token, const Launch& how) {
  // Node resolves this path after the change of folder below, so repo has to be absolute.
  fs::path script = repo / folder / how.script;
  const std::string_view lastLine = how.lastLine;
  const bool serving = how.script == "serve.mjs";
  // The stand-in runs on the group server's packages.
  fs::path packages = repo / (fs::exists(repo / folder / "package.json") ? folder : "worker");
  if (!fs::exists(packages / "node_modules")) {
    return failf("the {} server's packages are missing: run `npm ci` in {}", folder, packages.string());
  }
  // From here on an early return destroys s, which removes the folder and stops node if it is
  // running.
  std::unique_ptr<TestServer> s(new TestServer());
  s->token_ = std::move(token);
  s->dir_ = fs::temp_directory_path() / ("tamsell-server-" + randomID(10));
  std::error_code ec;
  fs::create_directories(s->dir_ / "persist", ec);
  if (ec) return failf("couldn't create {}: {}", s->dir_.string(), ec.message());

  // Close-on-exec keeps both pipe ends out of the new process; the copy that adddup2 makes as
  // descriptor 1 stays open there.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail(std::string("couldn't make a pipe: ") + std::strerror(errno));
  fs::path log = s->dir_ / "server.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Stderr goes to a file rather than the pipe, so it can't mix with the ready line and logTail
  // can quote it on failure.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // workerd refuses a worker file outside its starting folder, so the server
  // starts in its own folder whatever the test's working folder is.
  std::string workerDir = (repo / folder).string();
  posix_spawn_file_actions_addchdir_np(&fa, workerDir.c_str());
  // Port 0 lets the system choose a free port; the real one is learned from the printed URL.
  std::vector<std::string> args = {"node", script.string(), "--port", "0"};
  if (serving) {
    args.push_back("--persist");
    args.push_back((s->dir_ / "persist").string());
  }
  if (!s->token_.empty()) {
    args.push_back("--token");
    args.push_back(s->token_);
  }
  // These pointers refer into args, so args must not change between here and the spawn. The same
  // holds for envp and vars.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This process's environment, with the given variables set on top.
  std::vector<std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string_view v(*e);
    bool replaced = false;
    // The "=" makes the whole name match: an override of PATH drops "PATH=/bin" but keeps
    // "PATHEXT=x".
    for (const auto& [name, value] : how.env) replaced |= v.starts_with(name + "=");
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [name, value] : how.env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&s->pid_, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // A failed spawn leaves the pid unspecified, and the destructor would signal any positive
    // value.
    s->pid_ = -1;
    return failf("couldn't start node ({}): the group server tests need Node.js on PATH", std::strerror(rc));
  }

  // Wait for the line the server prints last when it is ready.
  std::string line;
  // True once the last line has arrived with its line break, as a read can end mid-line. When the
  // match is not at the start, at is the break before the line, so the search for the closing one
  // begins at at + 1.
  auto ready = [&] {
    size_t at = line.starts_with(lastLine) ? 0 : line.find("\n" + std::string(lastLine));
    return at != std::string::npos && line.find('\n', at + 1) != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted wait goes round again, where the time left is worked out anew
    // and ends the loop at zero.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means node closed its stdout, usually by exiting. This shows only because the parent
    // closed its own write end after the spawn.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  constexpr std::string_view kReady = "listening on ";
  auto at = line.find(kReady);
  auto eol = line.find('\n', at);
  // Covers the deadline, an early exit, and a last line that came without any "listening on ". The
  // log is read before s is destroyed and its folder removed.
  if (!ready() || at == std::string::npos) {
    return failf("the {} server didn't start; its log ends with:\n{}", folder, logTail(log));
  }
  // The prefix is 13 bytes: with at 0 and the line break at 34, the URL is the 21 bytes from
  // offset 13.
  s->url_ = line.substr(at + kReady.size(), eol - at - kReady.size());
  // Keeps complete lines only; text after the final line break is dropped.
  for (size_t from = 0, end; (end = line.find('\n', from)) != std::string::npos; from = end + 1) {
    s->lines_.push_back(line.substr(from, end - from));
  }
  return s;
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the exit before the folder is removed, so the server can't still be writing there,
    // and no zombie is left.
    waitpid(pid_, &status, 0);
  }
  // Errors go to ec because a destructor must not throw.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ---- the Cloudflare stand-in ----------------------------------------------------

Result<std::unique_ptr<CloudflareStandin>> CloudflareStandin::start(const fs::path& repo, const std::string& apiToken) {
  auto server = TestServer::startCloudflare(repo, apiToken);
  if (!server) return fail(server.error());
  std::unique_ptr<CloudflareStandin> s(new CloudflareStandin());
  s->server_ = std::move(*server);
  s->apiToken_ = apiToken;
  for (const auto& l : s->server_->lines()) {
    // Cuts at the first "=", so a value may contain more of them.
    if (l.starts_with("TAMSELL_CLOUDFLARE_API=")) s->api_ = l.substr(l.find('=') + 1);
    if (l.starts_with("TAMSELL_WORKERS_DOMAIN=")) s->domain_ = l.substr(l.find('=') + 1);
  }
  if (s->api_.empty() || s->domain_.empty()) return fail("the Cloudflare stand-in didn't print its settings");
  s->useSettings();
  return s;
}

CloudflareStandin* CloudflareStandin::shared(const fs::path& repo, std::string* error) {
  static std::string startError;
  static std::unique_ptr<CloudflareStandin> standin = [&]() -> std::unique_ptr<CloudflareStandin> {
    auto s = start(repo, "admin-" + randomID(16));
    if (!s) {
      startError = s.error().message;
      return nullptr;
    }
    return std::move(*s);
  }();
  if (error) *error = startError;
  if (standin) standin->useSettings();
  return standin.get();
}

void CloudflareStandin::useSettings() const {
  setenv("TAMSELL_CLOUDFLARE_API", api_.c_str(), 1);
  setenv("TAMSELL_WORKERS_DOMAIN", domain_.c_str(), 1);
}

// Unsets the variables rather than restoring what they held before start.
CloudflareStandin::~CloudflareStandin() {
  unsetenv("TAMSELL_CLOUDFLARE_API");
  unsetenv("TAMSELL_WORKERS_DOMAIN");
}

Result<Json> CloudflareStandin::control(const std::string& method, const std::string& path, const Json& body) const {
  HttpRequest req;
  req.method = method;
  req.url = server_->url() + path;
  req.headers = {{"Authorization", "Bearer " + apiToken_}, {"Content-Type", "application/json"}};
  // A GET goes out without a body, so the body argument is ignored for it.
  if (method != "GET") req.body = dumpJson(body);
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  // Parsed before the status is checked: an error answer that isn't JSON is reported as a parse
  // error, not by its status.
  auto j = parseJson(res->body);
  if (!j) return fail(j.error());
  if (res->status != 200) return failf("stand-in control {} {}: {} {}", method, path, res->status, res->body);
  return *j;
}

// A failed request gives an empty list, without the reason.
std::vector<std::string> CloudflareStandin::addToken(const std::string& token, const Json& accounts) const {
  auto r = control("POST", "/standin/tokens", Json{{"token", token}, {"accounts", accounts}});
  if (!r) return {};
  return getOr<std::vector<std::string>>(*r, "accounts", {});
}

void CloudflareStandin::fault(const std::string& call, int code, const std::string& message, int times,
                              int status) const {
  (void)control("POST", "/standin/faults",
                Json{{"call", call}, {"code", code}, {"message", message}, {"times", times}, {"status", status}});
}

Json CloudflareStandin::state() const {
  auto r = control("GET", "/standin/state");
  return r ? *r : Json();
}

// Fetches the state anew on each call; an unknown ID gives a null Json.
Json CloudflareStandin::account(const std::string& id) const {
  for (const auto& a : state().value("accounts", Json::array())) {
    if (a.value("id", "") == id) return a;
  }
  return Json();
}

std::vector<std::string> CloudflareStandin::calls() const {
  return getOr<std::vector<std::string>>(state(), "calls", {});
}

std::string workerScriptWithout(std::string_view feature) {
  std::string script(workerScript());
  size_t list = script.find("var features = [");
  if (list == std::string::npos) return "";
  // Searching from the list's start skips the same text earlier in the script. The match begins at
  // the line break before the entry.
  size_t line = script.find(fmt::format("\n  {{ word: \"{}\",", feature), list);
  if (line == std::string::npos) return "";
  // Removes that break and the entry up to, not including, the next break, so the neighbouring
  // lines stay intact. This relies on an entry taking one line.
  script.erase(line, script.find('\n', line + 1) - line);
  return script;
}

}  // namespace tamsell::group
