/*
 * Runs a Node.js server as a child process for a test and ties its life to a TestServer object.
 * The public start functions differ in the folder, script, token and environment they hand to
 * launch. That makes a temporary folder, spawns node with its output on a pipe and its errors in a
 * log, and waits up to 60 seconds for the line that gives the address. The object owns the process
 * and the folder, so its destructor cleans up after a failed start as well as after a finished
 * test.
 */
#include "group/testserver.h"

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
#include "base/random.h"

extern char** environ;

namespace tamsell::group {

namespace fs = std::filesystem;

namespace {

// Keeps at most the last 2000 bytes: of a 5000-byte log, bytes 3000 to 4999. A log that can't be
// read gives an empty string, so the caller's message still goes out.
std::string logTail(const fs::path& log) {
  auto text = readFile(log);
  if (!text) return "";
  std::string s = *text;
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::start(const fs::path& repo, std::string token) {
  // An empty token is replaced here because launch takes an empty one to mean that no --token
  // argument is passed.
  return launch(repo, "worker", token.empty() ? randomID(24) : token);
}

Result<std::unique_ptr<TestServer>> TestServer::start(const fs::path& repo, std::string token, const Env& env) {
  return launch(repo, "worker", token.empty() ? randomID(24) : token, env);
}

Result<std::unique_ptr<TestServer>> TestServer::startDiscordStandin(const fs::path& repo) {
  return launch(repo, "worker", "", {}, "test/discord-standin.mjs");
}

TestServer* TestServer::shared(const fs::path& repo, std::string* error) {
  // Both statics are set once, by the first call and with its repo. A failed start isn't tried
  // again: later calls get the same nullptr and the same message.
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
  return launch(repo, "directory", "");
}

Result<std::unique_ptr<TestServer>> TestServer::launch(const fs::path& repo, const std::string& folder,
                                                      std::string token, const Env& env,
                                                      const std::string& scriptName) {
  fs::path script = repo / folder / scriptName;
  const bool serving = scriptName == "serve.mjs";
  if (!fs::exists(repo / folder / "node_modules")) {
    return failf("the {} server's packages are missing: run `npm ci` in {}", folder, (repo / folder).string());
  }
  std::unique_ptr<TestServer> s(new TestServer());
  // An early return from here on destroys s, which removes whatever part of the folder was made.
  s->token_ = std::move(token);
  s->dir_ = fs::temp_directory_path() / ("tamsell-server-" + randomID(10));
  std::error_code ec;
  fs::create_directories(s->dir_ / "persist", ec);
  if (ec) return failf("couldn't create {}: {}", s->dir_.string(), ec.message());

  int out[2];
  // O_CLOEXEC keeps the pipe's own two descriptors out of node; the copy made on descriptor 1
  // below doesn't carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return fail(std::string("couldn't make a pipe: ") + std::strerror(errno));
  fs::path log = s->dir_ / "server.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // workerd refuses a worker file outside its starting folder, so the server
  // starts in its own folder whatever the test's working folder is.
  std::string workerDir = (repo / folder).string();
  posix_spawn_file_actions_addchdir_np(&fa, workerDir.c_str());
  std::vector<std::string> args = {"node", script.string(), "--port", "0"};
  if (serving) {
    args.push_back("--persist");
    args.push_back((s->dir_ / "persist").string());
  }
  if (!s->token_.empty()) {
    args.push_back("--token");
    args.push_back(s->token_);
  }
  std::vector<char*> argv;
  // args must be complete by now, since adding to it could move the strings these pointers refer
  // to.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This process's environment, with the given variables set on top.
  std::vector<std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string_view v(*e);
    bool replaced = false;
    // The "=" is part of the comparison, so setting PORT replaces "PORT=1" but leaves "PORTS=1"
    // alone.
    for (const auto& [name, value] : env) replaced |= v.starts_with(name + "=");
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&s->pid_, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // After a failed spawn the pid is unspecified, and the destructor would signal any positive
    // value.
    s->pid_ = -1;
    return failf("couldn't start node ({}): the group server tests need Node.js on PATH", std::strerror(rc));
  }

  // Wait for the one line the server prints when it is ready.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The parent's write end is closed by now, so a server that exits early makes read return 0 and
  // ends the wait at once.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  constexpr std::string_view kReady = "listening on ";
  auto at = line.find(kReady);
  auto eol = line.find('\n');
  if (at == std::string::npos || eol == std::string::npos) {
    // The log is read into the message before s is destroyed, because its destructor deletes the
    // log.
    return failf("the {} server didn't start; its log ends with:\n{}", folder, logTail(log));
  }
  // The prefix is 13 characters long, so with at = 0 and eol = 35 the address is the 22 characters
  // from index 13.
  s->url_ = line.substr(at + kReady.size(), eol - at - kReady.size());
  return s;
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure it no longer writes to the folder that is removed
    // next.
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace tamsell::group
