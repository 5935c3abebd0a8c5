// A local group server for tests: the real server script on workerd, started
// with `node worker/serve.mjs` on a free port, a fresh storage folder and a
// random token, and stopped when the value is destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace tamsell::group {

class TestServer {
 public:
  // Fails with a sentence naming what is missing (node, the server's packages)
  // or what the server printed when it didn't come up.
  static Result<std::unique_ptr<TestServer>> start(const std::filesystem::path& repo);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  TestServer() = default;
  pid_t pid_ = -1;
  std::string url_;
  std::string token_;
  std::filesystem::path dir_;  // storage and the server's log; removed at the end
};

}  // namespace tamsell::group
