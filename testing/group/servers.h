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
#include "base/json.h"

namespace tamsell::group {

// The carried server script as an older server: its hello without `feature`
// (edited in the bundle's copy of the vocabulary's features). Empty when the
// bundle isn't in the form this edits.
std::string workerScriptWithout(std::string_view feature);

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
  // The Cloudflare stand-in (`node tools/cloudflare-standin/serve.mjs`),
  // accepting the API token `token`; ready once it has printed its settings.
  static Result<std::unique_ptr<TestServer>> startCloudflare(const std::filesystem::path& repo, std::string token);
  // The Discord stand-in (`node worker/test/discord-standin.mjs --port 0`):
  // Discord's webhook routes and the control routes of that file.
  static Result<std::unique_ptr<TestServer>> startDiscordStandin(const std::filesystem::path& repo);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The lines it printed on stdout until it was ready.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  TestServer() = default;
  struct Launch {
    Env env;                              // set on top of this process's environment
    std::string script = "serve.mjs";     // in the folder; only serve.mjs gets --persist
    std::string_view lastLine = "listening on ";  // ready once a line starting with it arrives
  };
  // `node <repo>/<folder>/<script> --port 0 [--persist <dir>] [--token T]`, run
  // in <repo>/<folder>.
  static Result<std::unique_ptr<TestServer>> launch(const std::filesystem::path& repo, const std::string& folder,
                                                   std::string token, const Launch& how);
  pid_t pid_ = -1;
  std::vector<std::string> lines_;
  std::string url_;
  std::string token_;
  std::filesystem::path dir_;  // storage and the server's log; removed at the end
};

// The Cloudflare stand-in for a test: this process's two Cloudflare settings
// point at it while it lives (and are unset again after).
class CloudflareStandin {
 public:
  static Result<std::unique_ptr<CloudflareStandin>> start(const std::filesystem::path& repo,
                                                          const std::string& apiToken);
  // One stand-in for the whole test run (its own API token), started on first
  // use; nullptr when it didn't start (error says why). Tests that share it
  // make accounts and tokens of their own (addToken). Each call points the
  // two settings at it again.
  static CloudflareStandin* shared(const std::filesystem::path& repo, std::string* error = nullptr);
  ~CloudflareStandin();
  // Sets this process's two Cloudflare settings to the stand-in's.
  void useSettings() const;

  const std::string& apiToken() const { return apiToken_; }
  const std::string& api() const { return api_; }        // TAMSELL_CLOUDFLARE_API
  const std::string& domain() const { return domain_; }  // TAMSELL_WORKERS_DOMAIN

  // The stand-in's test controls (see tools/cloudflare-standin/README.md).
  Result<Json> control(const std::string& method, const std::string& path, const Json& body = Json::object()) const;
  // Lets `token` see the accounts given (IDs, or objects describing new ones); their IDs.
  std::vector<std::string> addToken(const std::string& token, const Json& accounts) const;
  // The next `times` calls named `call` fail with Cloudflare's error `code`.
  void fault(const std::string& call, int code, const std::string& message, int times = 1, int status = 400) const;
  // Accounts, buckets, scripts (no secret values) and the calls made so far.
  Json state() const;
  // The account of the given ID in state().
  Json account(const std::string& id) const;
  // The API calls made so far ("METHOD /path").
  std::vector<std::string> calls() const;

 private:
  std::unique_ptr<TestServer> server_;
  std::string apiToken_, api_, domain_;
};

}  // namespace tamsell::group
