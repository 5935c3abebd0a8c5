// Setting a group's server up in a member's Cloudflare account, and upgrading
// it later, through Cloudflare's public API: an R2 bucket with a rule that
// aborts stale multipart uploads, the account's Workers subdomain, the server
// script this application carries with its bindings and a fresh group token,
// switched on at the Workers default domain.
//
// Two settings say where Cloudflare is: $TAMSELL_CLOUDFLARE_API (the API's
// version 4 base address) and $TAMSELL_WORKERS_DOMAIN (the Workers default
// domain, "[scheme://]host[:port]"); unset, the real ones. Nothing else
// differs between a test against the local stand-in and real use.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "group/cloudflare_date.h"  // kCompatibilityDate, generated from worker/wrangler.jsonc

namespace tamsell::group {

inline constexpr std::string_view kCloudflareAPI = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kWorkersDomain = "workers.dev";
inline constexpr std::string_view kR2DashboardPage = "https://dash.cloudflare.com/?to=/:account/r2/overview";
inline constexpr std::string_view kScriptName = "tamsell";
inline constexpr std::string_view kBucketName = "tamsell-saves";
inline constexpr std::string_view kLifecycleRuleID = "tamsell-abort-stale-uploads";

// The Cloudflare API's base address: $TAMSELL_CLOUDFLARE_API, else the real one.
std::string cloudflareAPIBase();

// Where the Workers default domain serves scripts: https on the real domain;
// the setting may name another scheme and a port (the local stand-in serves
// plain http on a loopback port).
struct WorkersDomain {
  std::string scheme = "https";
  std::string host = std::string(kWorkersDomain);
  std::string port;  // empty: the scheme's own
  // scheme://<script>.<subdomain>.<host>[:port]
  std::string serverAddress(std::string_view script, std::string_view subdomain) const;
};
// $TAMSELL_WORKERS_DOMAIN, else the real one; a setting that isn't
// "[http[s]://]host[:port]" is refused with a sentence.
Result<WorkersDomain> workersDomain();

// One error of Cloudflare's answer envelope.
struct CfError {
  int code = 0;
  std::string message;
};
using CfErrors = std::vector<CfError>;

// The feature words the script this application carries announces in its
// hello (the vocabulary's features, which the script imports).
const std::vector<std::string>& helloFeatures();

// "tamsell", or "tamsell-" and six characters of the invite code alphabet in
// lower case.
bool isGroupScript(std::string_view name);
// The "has-groups" refusal for that many groups already in the account.
Error groupsExist(int count);
// The "group-exists" refusal.
Error groupExists();
// 2n lower-case hexadecimal digits from n random bytes.
std::string randomHex(size_t n);

// The metadata of a script upload: a first setup carries the group token as a
// secret; an upgrade (no token) keeps the stored one.
Json scriptMetadata(std::string_view bucket, const std::optional<std::string>& groupToken, bool migrations);
// A multipart/form-data body: the metadata, then the script as an ES module.
std::string multipartBody(std::string_view boundary, std::string_view metadata, std::string_view script);
// A random boundary that occurs in none of the given texts.
std::string newBoundary(std::initializer_list<std::string_view> texts);

class CfClient {
 public:
  // The token is trimmed of white space. An empty base means cloudflareAPIBase().
  explicit CfClient(std::string_view token, std::string base = "");

  // The time limit of each exchange.
  std::chrono::seconds timeLimit{60};
  // The script this client deploys (default: the one this application carries).
  std::string_view script;

  // One call: method and path below the base address, a body with its
  // content type (none when empty). The answer's `result` on success (and
  // its `result_info`, a listing's page numbers, in *resultInfo when given);
  // otherwise "couldn't reach Cloudflare: ...", "unexpected response from
  // Cloudflare (%d)" (also for an answer nested implausibly deep) or
  // "Cloudflare: %s (code %d)", with Cloudflare's whole error list in
  // *errors when given.
  Result<Json> call(std::string_view method, std::string_view path, std::string body = "",
                    std::string_view contentType = "", CfErrors* errors = nullptr,
                    Json* resultInfo = nullptr) const;
  // The same with a JSON value as the body.
  Result<Json> callJSON(std::string_view method, std::string_view path, const std::optional<Json>& value,
                        CfErrors* errors = nullptr) const;

  // Uploads the script under `name` with its bindings: with the group token
  // on a first setup, keeping the stored one otherwise; with the Durable
  // Object migration unless the script already carries it (and once more
  // without it when Cloudflare refuses the migration).
  Status deployWorker(const std::string& accountPath, const std::string& name, const std::string& bucket,
                      const std::optional<std::string>& groupToken) const;
  Status uploadScript(const std::string& accountPath, const std::string& name, const Json& metadata,
                      CfErrors* errors = nullptr) const;
  // The script's migration tag; empty when it has none, the account doesn't
  // have it, or the listing fails.
  std::string migrationTag(const std::string& accountPath, const std::string& name) const;
  bool hasScript(const std::string& accountPath, const std::string& name) const;
  // "group-exists" or "has-groups" when the account already runs groups
  // other than ownName; no objection when the listing fails.
  Status checkGroups(const std::string& accountPath, const std::string& ownName) const;
  // Sets the rule that aborts multipart uploads older than a day; a failure is only logged.
  void abortStaleUploads(const std::string& accountPath, const std::string& bucket) const;

  // The account IDs the token sees, in Cloudflare's order, from every page of
  // the list; the two sentences about a token that doesn't work or sees no
  // account.
  Result<std::vector<std::string>> accounts() const;
  // The script names of an account (fails when the listing does).
  Result<std::vector<Json>> scripts(const std::string& accountPath) const;

 private:
  std::string token_;
  std::string base_;
};

// "/accounts/<id>", the ID escaped.
std::string accountPath(std::string_view accountId);

// ---- setup and upgrade --------------------------------------------------------

// Called with a step word ("account", "storage", "server", "online") and
// false when the step starts, true when it is done.
using ProgressFn = std::function<void(std::string_view step, bool done)>;
// The setup suffix for an account ID (empty: the unsuffixed names).
using SuffixFn = std::function<std::string(const std::string& accountId)>;

// What a deployment carries and how long it waits; the defaults are the real ones.
struct Deployment {
  std::string_view script;  // empty: the script this application carries
  std::vector<std::string> features;  // with a script of its own: the features it announces
  std::chrono::seconds onlineWait{180}, onlinePoll{4};    // setup: the new server's first hello
  std::chrono::seconds upgradeWait{120}, upgradePoll{3};  // upgrade: the new version's hello
  std::chrono::seconds helloLimit{300};                   // each hello
};

struct Provisioned {
  std::string serverUrl;
  std::string token;  // the new group token
};

// Sets a group's server up. mode: "" (refused when the account already runs
// groups), "replace" (the first group's names, a new token, its bucket kept)
// or any other word (a further group beside the others, suffixed names).
// The account's Workers subdomain is made only when Cloudflare answers that
// it has none yet (setting it renames the account's one); any other failure
// to read it stops the setup.
Result<Provisioned> provisionCloudflare(std::string_view apiToken, const std::string& mode, const SuffixFn& suffix,
                                        const ProgressFn& progress, const Deployment& d = {});

// Upgrades the group's server at serverUrl to the carried script, keeping its
// group token, and waits until it answers with the script's features.
Status upgradeCloudflare(std::string_view apiToken, const std::string& serverUrl, const std::string& groupToken,
                         const ProgressFn& progress, const Deployment& d = {});

}  // namespace tamsell::group
