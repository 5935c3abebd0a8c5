// Local servers for tests: the real group server (or invite directory) on
// workerd, started with `node <folder>/serve.mjs` on a free port and a fresh
// storage folder, and stopped when the value is destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tamsell::group {

class TestServer {
 public:
  // Fails with a sentence naming what is missing (node, the server's packages)
  // or what the server printed when it didn't come up.
  // token: the group token to give it (empty: a random one).
  static Result<std::unique_ptr<TestServer>> start(const std::filesystem::path& repo, std::string token = "");
  // Environment variables for the server on top of this process's own (the
  // development switches DISCORD_API_BASE and DEV_TIME_SCALE, which serve.mjs
  // passes on to the group server).
  using Env = std::vector<std::pair<std::string, std::string>>;
  static Result<std::unique_ptr<TestServer>> start(const std::filesystem::path& repo, std::string token,
                                                   const Env& env);
  // One group server for the whole test run, started on first use and stopped
  // at exit; nullptr when it didn't start (error says why). Tests that share it
  // must not depend on its event numbers or worlds staying as they left them.
  static TestServer* shared(const std::filesystem::path& repo, std::string* error = nullptr);
  // The invite directory (`node directory/serve.mjs`) the same way; no token.
  static Result<std::unique_ptr<TestServer>> startDirectory(const std::filesystem::path& repo);
  // The Discord stand-in (`node worker/test/discord-standin.mjs --port 0`):
  // Discord's webhook routes and the control routes of that file.
  static Result<std::unique_ptr<TestServer>> startDiscordStandin(const std::filesystem::path& repo);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  TestServer() = default;
  static Result<std::unique_ptr<TestServer>> launch(const std::filesystem::path& repo, const std::string& folder,
                                                   std::string token, const Env& env = {},
                                                   const std::string& script = "serve.mjs");
  pid_t pid_ = -1;
  std::string url_;
  std::string token_;
  std::filesystem::path dir_;  // storage and the server's log; removed at the end
};

}  // namespace tamsell::group
