/*
 * Sets up a group's server on Cloudflare and updates it later. Each Cloudflare request goes
 * through CfClient::call, which checks the base address, adds the token, unwraps the answer's
 * envelope and turns a refusal into an Error plus a list of codes that callers branch on.
 * provisionCloudflare takes account, bucket, subdomain, upload and polling in that order, since
 * the later steps need what the earlier ones found or made. upgradeCloudflare works back from the
 * group's address to the script and bucket names and uploads again without touching the stored
 * secret. A stage that fails never gets its "done" progress call.
 */
#include "group/cloudflare.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/http.h"
#include "base/text.h"
#include "base/log.h"
#include "base/random.h"
#include "group/address.h"
#include "group/api.h"
#include "group/embedded.h"
#include "group/invite.h"

namespace tamsell::group {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sent as the type of the worker.js part in multipartBody, which is how Cloudflare knows to load
// it as an ES module.
constexpr std::string_view kModuleType = "application/javascript+module";
// Cloudflare's largest page of the account list, and how many pages are read
// at most (a guard against an answer that never ends).
constexpr int kAccountsPerPage = 50;
constexpr int kMaxAccountPages = 200;
// Cloudflare's answers nest a few levels; anything far deeper isn't one.
constexpr int kMaxJsonDepth = 64;
// Cloudflare's answer to reading the Workers subdomain of an account that has none yet.
constexpr int kNoSubdomainYet = 10007;

// A variable that is set but blank counts as unset: two spaces trim to nothing, and the fallback
// is used.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string_view s = v ? trimSpace(v) : std::string_view();
  return std::string(s.empty() ? fallback : s);
}

// The status line of an answer whose envelope lists no error.
std::string statusLine(long status) {
  static const std::map<long, std::string_view> reasons = {
      {400, "Bad Request"},       {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},         {405, "Method Not Allowed"},    {409, "Conflict"},
      {413, "Payload Too Large"}, {429, "Too Many Requests"},     {500, "Internal Server Error"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"},   {504, "Gateway Timeout"}};
  auto it = reasons.find(status);
  // A status outside the table is given as the bare number, so 404 reads "404 Not Found" and 418
  // just "418".
  return it == reasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// An entry without a code gets 0 and one without a message gets empty text. A missing or non-array
// "errors" gives an empty list, which call then fills from the HTTP status.
CfErrors errorsOf(const Json& envelope) {
  CfErrors out;
  auto it = envelope.find("errors");
  if (it == envelope.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    CfError err;
    err.code = getOr<int>(e, "code", 0);
    err.message = getOr<std::string>(e, "message", "");
    out.push_back(std::move(err));
  }
  return out;
}

// Whether JSON text nests no deeper than `limit` arrays and objects (strings
// skipped), checked before parsing an answer from outside.
bool nestsWithin(std::string_view text, int limit) {
  // With a limit of 2, "[[1]]" passes and "[[[" is refused at the third bracket.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote doesn't end the string and the
        // brackets after it still count as text.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // True says nothing about validity: brackets needn't match in kind here, and parseJson judges
  // the rest.
  return true;
}

bool hasCode(const CfErrors& errors, int code) {
  return std::any_of(errors.begin(), errors.end(), [&](const CfError& e) { return e.code == code; });
}

// A Workers subdomain as Cloudflare names it: one DNS label.
bool isLabel(std::string_view s) {
  // Accepts lower case only, so the text has to be lowered first: "Ann-1" fails and "ann-1"
  // passes.
  return !s.empty() && s.size() <= 63 && s.front() != '-' && s.back() != '-' &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The cause goes in brackets because accounts wraps a failed request of any kind this way, a lost
// connection included.
Error tokenDidntWork(const Error& cause) {
  return Error(fmt::format(
      "That token didn't work. Make sure you copied the whole token, and that it was made from the \"Edit "
      "Cloudflare Workers\" template. ({})",
      cause.message));
}

// Tries `attempt` at once and then every `poll` until it succeeds or `limit`
// has passed since the first try; false when it never did.
bool waitFor(std::chrono::seconds limit, std::chrono::seconds poll, const std::function<bool()>& attempt) {
  // A steady clock, so a change of the system time can't shorten or stretch the wait.
  auto start = Clock::now();
  for (;;) {
    if (attempt()) return true;
    // Checked after a try and before the sleep, so the last try may start after the limit. With a
    // limit of 10 s, a poll of 3 s and instant answers, tries run at 0, 3, 6, 9 and 12 s.
    if (Clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(poll);
  }
}

void step(const ProgressFn& progress, std::string_view word, bool done) {
  if (progress) progress(word, done);
}

}  // namespace

// ---- settings ----------------------------------------------------------------

std::string cloudflareAPIBase() {
  // The paths given to CfClient::call start with a slash, so trailing ones are dropped to keep the
  // joined URL from having two.
  std::string base = envOr("TAMSELL_CLOUDFLARE_API", kCloudflareAPI);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Result<WorkersDomain> workersDomain() {
  std::string setting = envOr("TAMSELL_WORKERS_DOMAIN", kWorkersDomain);
  auto bad = [&] {
    return failf(
        "TAMSELL_WORKERS_DOMAIN ({}) isn't a Workers domain: give a host name, with http:// or https:// and a port "
        "when it needs them",
        setting);
  };
  // A setting without a scheme is read as https. The test looks for "://" and not just a colon,
  // because a bare host may have a port.
  bool schemed = setting.find("://") != std::string::npos;
  auto parts = splitAddress(schemed ? setting : "https://" + setting);
  // Only an empty path or a single slash gets through, since serverAddress uses scheme, host and
  // port and would lose anything more.
  if (!parts || (parts->target != "" && parts->target != "/")) return bad();
  if (parts->scheme != "https" && parts->scheme != "http") return bad();
  // The cast is needed because isalnum is undefined for a negative char, which a non-ASCII byte
  // can be.
  if (!std::all_of(parts->host.begin(), parts->host.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; })) {
    return bad();
  }
  // The host is lowered because upgradeCloudflare compares the end of a lowered host with it.
  return WorkersDomain{parts->scheme, lowerASCII(parts->host), parts->port};
}

std::string WorkersDomain::serverAddress(std::string_view script, std::string_view subdomain) const {
  // The script is the first label and the subdomain the second; upgradeCloudflare relies on this
  // order to get the script's name back from an address.
  return fmt::format("{}://{}.{}.{}{}{}", scheme, script, subdomain, host, port.empty() ? "" : ":", port);
}

// ---- the carried script ---------------------------------------------------------

const std::vector<std::string>& helloFeatures() {
  // Built on the first call and kept, so the returned reference stays valid while the program
  // runs.
  static const std::vector<std::string> features(wire::kFeatureWords.begin(), wire::kFeatureWords.end());
  return features;
}

// ---- names ------------------------------------------------------------------------

bool isGroupScript(std::string_view name) {
  // The invite code alphabet in lower case.
  static constexpr std::string_view kSuffixChars = "23456789abcdefghjkmnpqrstuvwxyz";
  if (name == kScriptName) return true;
  // Eight characters of prefix and six of suffix make 14. The alphabet leaves out 0, 1, i, l and
  // o, so "tamsell-ab23cd" matches and "tamsell-ab10cd" doesn't.
  if (name.size() != 14 || !name.starts_with("tamsell-")) return false;
  return std::all_of(name.begin() + 8, name.end(),
                     [](char c) { return kSuffixChars.find(c) != std::string_view::npos; });
}

// Has a code of its own, so a caller can tell this case from groupExists without reading the text.
Error groupsExist(int count) {
  std::string what = count == 1 ? "a Tamsell group" : fmt::format("{} Tamsell groups", count);
  return codedError(wire::Code::HasGroups,
                    "This Cloudflare account already runs {}. A new group gets its own server, storage and invite code "
                    "beside it, and they share the account's free 10 GB and daily requests.",
                    what);
}

Error groupExists() {
  return codedError(wire::Code::GroupExists,
                    "This Cloudflare account already runs a Tamsell group. Make a new group beside it, with its own "
                    "invite code and storage. Replacing the existing group instead makes a new invite code for it, and "
                    "everyone in it would have to join again. To update that group's server, use Update server in its "
                    "settings.");
}

// `n` counts bytes and each gives two digits, leading zero included, so randomHex(3) is six
// characters long.
std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  randomBytes(bytes.data(), n);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The client's methods that take an `account` expect this path, not the bare ID. The ID is escaped
// because it comes from an answer and ends up in a URL.
std::string accountPath(std::string_view accountId) { return "/accounts/" + urlEscape(accountId); }

// ---- the script upload -----------------------------------------------------------

Json scriptMetadata(std::string_view bucket, const std::optional<std::string>& groupToken, bool migrations) {
  Json bindings = Json::array();
  // The script finds its bindings under these names, so a name can change only together with the
  // script.
  bindings.push_back(Json{{"type", "r2_bucket"}, {"name", "BUCKET"}, {"bucket_name", bucket}});
  bindings.push_back(Json{{"type", "durable_object_namespace"}, {"name", "HUB"}, {"class_name", "GroupHub"}});
  // Cloudflare writes each client's address here, whatever the client sent:
  // the server counts wrong tokens per address by it.
  bindings.push_back(Json{{"type", "plain_text"}, {"name", "CLIENT_ADDRESS_HEADER"}, {"text", "CF-Connecting-IP"}});
  if (groupToken) bindings.push_back(Json{{"type", "secret_text"}, {"name", "SYNC_TOKEN"}, {"text", *groupToken}});
  Json m = Json::object();
  // Has to equal the name of the script's part in multipartBody.
  m["main_module"] = "worker.js";
  m["compatibility_date"] = kCompatibilityDate;
  m["bindings"] = std::move(bindings);
  // Cloudflare drops bindings that an upload doesn't list. An update passes no token, so this
  // keeps the stored SYNC_TOKEN; without it the members' token would stop working.
  if (!groupToken) m["keep_bindings"] = Json::array({"secret_text"});
  // Creates the GroupHub class with SQLite storage. The tag "v1" is what migrationTag reads back
  // on a later deploy, so deployWorker has to compare with the same word.
  if (migrations) m["migrations"] = Json{{"new_tag", "v1"}, {"new_sqlite_classes", Json::array({"GroupHub"})}};
  return m;
}

// The CRLF line ends and the blank line after each part's headers belong to the format. Both texts
// go in unescaped, so the boundary must not occur in either; newBoundary sees to that.
std::string multipartBody(std::string_view boundary, std::string_view metadata, std::string_view script) {
  return fmt::format(
      "--{0}\r\n"
      "Content-Disposition: form-data; name=\"metadata\"\r\n"
      "\r\n"
      "{1}\r\n"
      "--{0}\r\n"
      "Content-Disposition: form-data; name=\"worker.js\"; filename=\"worker.js\"\r\n"
      "Content-Type: {3}\r\n"
      "\r\n"
      "{2}\r\n"
      "--{0}--\r\n",
      boundary, metadata, script, kModuleType);
}

std::string newBoundary(std::initializer_list<std::string_view> texts) {
  for (;;) {
    // Drawn again if one of the texts contains it; with 16 random bytes a second round is very
    // unlikely.
    std::string b = "tamsell-" + randomHex(16);
    if (std::none_of(texts.begin(), texts.end(), [&](std::string_view t) { return t.find(b) != std::string_view::npos; })) {
      return b;
    }
  }
}

// ---- the client --------------------------------------------------------------------

CfClient::CfClient(std::string_view token, std::string base)
    : script(workerScript()), token_(trimSpace(token)), base_(base.empty() ? cloudflareAPIBase() : std::move(base)) {}

// Success gives the envelope's "result", or a null Json when it has none, so callers check the
// shape themselves. When no valid envelope arrives, `errors` stays empty and hasCode finds
// nothing, which callers treat as an ordinary failure.
Result<Json> CfClient::call(std::string_view method, std::string_view path, std::string body,
                            std::string_view contentType, CfErrors* errors, Json* resultInfo) const {
  // Cleared first because a caller may reuse its list: provisionCloudflare passes the same one to
  // the bucket and the subdomain calls, and a code left from the first would mislead the second.
  if (errors) errors->clear();
  if (resultInfo) *resultInfo = Json();
  // The API token goes with every call: only over https, or http on this computer.
  if (auto parts = splitAddress(base_);
      !parts || !(parts->scheme == "https" || (parts->scheme == "http" && isHomeNetworkHost(parts->host)))) {
    return failf("couldn't reach Cloudflare: Tamsell sends the API token only over https, not to {}", base_);
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!body.empty() || !contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  req.body = std::move(body);
  req.timeout = timeLimit;
  req.maxAnswer = static_cast<size_t>(kMaxAnswer);  // the group client's cap, far above any answer
  auto res = httpDo(req);
  if (!res) return failf("couldn't reach Cloudflare: {}", res.error().message);

  if (!nestsWithin(res->body, kMaxJsonDepth)) return failf("unexpected response from Cloudflare ({})", res->status);
  auto envelope = parseJson(res->body);
  // The envelope and not the HTTP status decides the outcome, so an answer without a boolean
  // "success" is turned away even with status 200.
  if (!envelope || !envelope->is_object() || !envelope->contains("success") || !(*envelope)["success"].is_boolean()) {
    return failf("unexpected response from Cloudflare ({})", res->status);
  }
  if ((*envelope)["success"].get<bool>()) {
    if (auto info = envelope->find("result_info"); resultInfo && info != envelope->end()) *resultInfo = *info;
    auto it = envelope->find("result");
    return it == envelope->end() ? Json() : *it;
  }
  CfErrors list = errorsOf(*envelope);
  // Keeps front() below valid. A 403 whose envelope lists nothing reads "Cloudflare: 403 Forbidden
  // (code 0)".
  if (list.empty()) list.push_back(CfError{0, statusLine(res->status)});
  Error e(fmt::format("Cloudflare: {} (code {})", list.front().message, list.front().code));
  e.status = static_cast<int>(res->status);
  // Moved only now, since the message above is built from the list.
  if (errors) *errors = std::move(list);
  return fail(std::move(e));
}

Result<Json> CfClient::callJSON(std::string_view method, std::string_view path, const std::optional<Json>& value,
                                CfErrors* errors) const {
  // nullopt sends no body and no content type; a null Json would be sent as the text "null".
  if (!value) return call(method, path, "", "", errors);
  return call(method, path, dumpJson(*value), "application/json", errors);
}

Result<std::vector<std::string>> CfClient::accounts() const {
  // Cloudflare pages the list (20 a page unless asked): every page, at the
  // largest size it gives, until result_info says there are no more.
  std::vector<std::string> ids;
  // 200 pages of 50 allow for 10,000 accounts.
  for (int page = 1; page <= kMaxAccountPages; ++page) {
    Json info;
    auto r = call("GET", fmt::format("/accounts?page={}&per_page={}", page, kAccountsPerPage), "", "", nullptr, &info);
    if (!r) return fail(tokenDidntWork(r.error()));
    if (!r->is_array() || r->empty()) break;
    for (const auto& a : *r) {
      // The list can shift between two page reads and repeat an ID, so known ones are skipped. The
      // order is kept, because provisionCloudflare takes the first.
      if (auto id = getOr<std::string>(a, "id", ""); !id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
      }
    }
    // 120 accounts give three pages, and the loop stops after the third. Without total_pages the
    // default 0 stops it after the first.
    if (page >= getOr<int>(info, "total_pages", 0)) break;
  }
  if (ids.empty()) {
    return fail(
        "That token can't see any Cloudflare account. Create it from the \"Edit Cloudflare Workers\" template and "
        "pick your account");
  }
  return ids;
}

// Entries that aren't objects are dropped, so callers can read fields straight away. A result that
// isn't an array gives an empty list, not an error.
Result<std::vector<Json>> CfClient::scripts(const std::string& account) const {
  auto r = callJSON("GET", account + "/workers/scripts", std::nullopt);
  if (!r) return fail(r.error());
  std::vector<Json> out;
  if (r->is_array()) {
    for (const auto& s : *r) {
      if (s.is_object()) out.push_back(s);
    }
  }
  return out;
}

// Empty text has three causes: the listing failed, the script isn't there, or it has no tag.
// Callers that need to know which have to ask further, as upgradeCloudflare does with hasScript.
std::string CfClient::migrationTag(const std::string& account, const std::string& name) const {
  auto list = scripts(account);
  if (!list) return "";
  for (const auto& s : *list) {
    if (getOr<std::string>(s, "id", "") == name) return getOr<std::string>(s, "migration_tag", "");
  }
  return "";
}

bool CfClient::hasScript(const std::string& account, const std::string& name) const {
  auto list = scripts(account);
  return list && std::any_of(list->begin(), list->end(),
                             [&](const Json& s) { return getOr<std::string>(s, "id", "") == name; });
}

Status CfClient::checkGroups(const std::string& account, const std::string& ownName) const {
  auto list = scripts(account);
  // A listing that can't be read counts as no groups, so setup goes on.
  if (!list) return ok();
  int count = 0;
  bool first = false;
  for (const auto& s : *list) {
    std::string id = getOr<std::string>(s, "id", "");
    // `ownName` is the script this setup is about to write; skipping it keeps a repeated setup
    // from being stopped by its own earlier upload.
    if (id == ownName || !isGroupScript(id)) continue;
    count++;
    first |= id == kScriptName;
  }
  // The plain name wins over the count: one such script beside two suffixed ones gives
  // groupExists, not "3 Tamsell groups".
  if (first) return fail(groupExists());
  if (count > 0) return fail(groupsExist(count));
  return ok();
}

void CfClient::abortStaleUploads(const std::string& account, const std::string& bucket) const {
  // The age is in seconds, so an unfinished upload is dropped after a day. The empty prefix below
  // applies the rule to the whole bucket.
  Json condition{{"type", "Age"}, {"maxAge", 86400}};
  Json rule{{"id", kLifecycleRuleID},
            {"enabled", true},
            {"conditions", Json{{"prefix", ""}}},
            {"abortMultipartUploadsTransition", Json{{"condition", condition}}}};
  Json body{{"rules", Json::array({rule})}};
  // A failure is only logged, so setup and update carry on without the rule.
  if (auto r = callJSON("PUT", account + "/r2/buckets/" + urlEscape(bucket) + "/lifecycle", body); !r) {
    logf("bucket lifecycle: {}", r.error().message);
  }
}

Status CfClient::uploadScript(const std::string& account, const std::string& name, const Json& metadata,
                              CfErrors* errors) const {
  // Serialised once, so the text checked for the boundary is the very text that is sent.
  std::string meta = dumpJson(metadata);
  std::string boundary = newBoundary({meta, script});
  auto r = call("PUT", account + "/workers/scripts/" + urlEscape(name), multipartBody(boundary, meta, script),
                "multipart/form-data; boundary=" + boundary, errors);
  if (!r) return fail(r.error());
  return ok();
}

Status CfClient::deployWorker(const std::string& account, const std::string& name, const std::string& bucket,
                              const std::optional<std::string>& groupToken) const {
  if (script.empty()) return fail("this build of Tamsell carries no server script");
  // A new script and a failed listing look alike here, as migrationTag gives "" for both. The
  // migration is sent in either case, and the second upload below handles a script that had it
  // already.
  bool migrations = migrationTag(account, name) != "v1";
  CfErrors errors;
  Status st = uploadScript(account, name, scriptMetadata(bucket, groupToken, migrations), &errors);
  // When no migration was sent, the failure can't be about one and is returned as it is.
  if (st || !migrations) return st;
  // The account may already have the migration (the listing that told us
  // otherwise failed): once more without it.
  bool aboutMigration = std::any_of(errors.begin(), errors.end(), [](const CfError& e) {
    return lowerASCII(e.message).find("migration") != std::string::npos;
  });
  if (!aboutMigration) return st;
  return uploadScript(account, name, scriptMetadata(bucket, groupToken, false));
}

// ---- setup ---------------------------------------------------------------------------

Result<Provisioned> provisionCloudflare(std::string_view apiToken, const std::string& mode, const SuffixFn& suffix,
                                        const ProgressFn& progress, const Deployment& d) {
  // Read first, so a bad setting stops the setup before anything is made in the account.
  auto domain = workersDomain();
  if (!domain) return fail(domain.error());
  CfClient cf(apiToken);
  if (!d.script.empty()) cf.script = d.script;

  step(progress, "account", false);
  auto ids = cf.accounts();
  if (!ids) return fail(ids.error());
  const std::string account = accountPath(ids->front());

  std::string script(kScriptName), bucket(kBucketName);
  // "replace" keeps the plain names, so the upload lands on the existing script and bucket.
  // Otherwise both names get the same suffix, which upgradeCloudflare needs to work out the bucket
  // from the script. An empty suffix leaves the plain names too.
  if (mode != "replace") {
    std::string s = suffix ? suffix(ids->front()) : "";
    if (!s.empty()) {
      script += "-" + s;
      bucket += "-" + s;
    }
  }
  // Only an empty mode runs the check, so a non-empty one is how a caller goes ahead in an account
  // that has groups.
  if (mode.empty()) {
    if (auto st = cf.checkGroups(account, script); !st) return fail(st.error());
  }
  step(progress, "account", true);

  step(progress, "storage", false);
  CfErrors errors;
  if (auto r = cf.callJSON("POST", account + "/r2/buckets", Json{{"name", bucket}}, &errors);
      !r && !hasCode(errors, 10004)) {  // 10004: the bucket is there already (an earlier attempt made it)
    if (hasCode(errors, 10042)) {
      return failf(
          "R2 storage isn't turned on for your Cloudflare account yet. Open {}, click \"Purchase R2\" or \"Enable\" "
          "(the free tier is plenty), then try again",
          kR2DashboardPage);
    }
    return fail(r.error());
  }
  cf.abortStaleUploads(account, bucket);
  step(progress, "storage", true);

  step(progress, "server", false);
  // An account has one Workers subdomain, and setting it renames it (moving
  // every workers.dev address of the account): one is made only when
  // Cloudflare says there is none yet; any other failure to read it stops here.
  std::string subdomain;
  auto current = cf.callJSON("GET", account + "/workers/subdomain", std::nullopt, &errors);
  if (current) {
    subdomain = lowerASCII(getOr<std::string>(*current, "subdomain", ""));
    if (subdomain.empty()) return fail("couldn't read this account's Workers subdomain: Cloudflare's answer names none");
    if (!isLabel(subdomain)) {
      return failf("Cloudflare names this account's Workers subdomain \"{}\", which Tamsell can't use in an address",
                   subdomain);
    }
  } else if (hasCode(errors, kNoSubdomainYet)) {
    // These names are shared by all Cloudflare accounts, hence the random part: three bytes give
    // six digits, as in "tamsell-0a1b2c".
    subdomain = "tamsell-" + randomHex(3);
    if (auto r = cf.callJSON("PUT", account + "/workers/subdomain", Json{{"subdomain", subdomain}}); !r) {
      return fail(r.error());
    }
  } else {
    return failf("couldn't read this account's Workers subdomain: {}", current.error().message);
  }
  // Made anew on every run, "replace" included, where the upload puts it in place of the old
  // secret and members with the earlier code have to join again.
  std::string token = newInviteCode();
  if (auto st = cf.deployWorker(account, script, bucket, token); !st) return fail(st.error());
  // The script has to exist before its workers.dev address can be turned on, and the polling below
  // needs that address.
  if (auto r = cf.callJSON("POST", account + "/workers/scripts/" + urlEscape(script) + "/subdomain",
                           Json{{"enabled", true}});
      !r) {
    return fail(r.error());
  }
  step(progress, "server", true);

  step(progress, "online", false);
  std::string address = domain->serverAddress(script, subdomain);
  // helloLimit bounds a single try and onlineWait the whole loop, so one hanging request can't use
  // up the wait by itself.
  bool up = waitFor(d.onlineWait, d.onlinePoll, [&] {
    API api(address, token);
    api.timeLimit = d.helloLimit;
    return api.hello().has_value();
  });
  // Nothing is taken down on this path: the bucket and the script stay in the account.
  if (!up) return failf("the server was created at {} but isn't answering yet. Wait a minute and try again", address);
  step(progress, "online", true);
  return Provisioned{address, token};
}

// ---- upgrade -------------------------------------------------------------------------

Status upgradeCloudflare(std::string_view apiToken, const std::string& serverUrl, const std::string& groupToken,
                         const ProgressFn& progress, const Deployment& d) {
  auto domain = workersDomain();
  if (!domain) return fail(domain.error());
  auto parts = splitAddress(serverUrl);
  std::string host = parts ? lowerASCII(parts->host) : "";
  // The leading dot makes the match end on a whole label, so a host that merely ends in the same
  // letters is refused.
  if (!parts || !host.ends_with("." + domain->host)) {
    return failf("Tamsell can only update servers at a {} address, and this group uses {}", domain->host, serverUrl);
  }
  // The first label is the script's name: a host starting "tamsell-ab23cd.ann." gives
  // "tamsell-ab23cd".
  const std::string script = host.substr(0, host.find('.'));
  CfClient cf(apiToken);
  if (!d.script.empty()) cf.script = d.script;

  step(progress, "account", false);
  auto ids = cf.accounts();
  if (!ids) return fail(ids.error());
  std::string account;
  for (const auto& id : *ids) {
    std::string path = accountPath(id);
    // The token may see several accounts, and the first one with this script is taken. A script
    // without a migration tag would be missed by the first test, so hasScript asks as well.
    if (!cf.migrationTag(path, script).empty() || cf.hasScript(path, script)) {
      account = path;
      break;
    }
  }
  // Also reached when the listings failed, since both lookups then report nothing found.
  if (account.empty()) {
    return failf(
        "couldn't find this group's server ({}) in that Cloudflare account. Use a token from the account that set up "
        "the group",
        script);
  }
  step(progress, "account", true);

  step(progress, "server", false);
  std::string bucket(kBucketName);
  // Has to give the name provisionCloudflare chose, or the server would be bound to a different
  // bucket. substr(8) cuts off "tamsell-", so "tamsell-ab23cd" adds "-ab23cd"; the plain script
  // keeps the plain bucket.
  if (script.starts_with("tamsell-")) bucket += "-" + script.substr(8);
  if (auto st = cf.deployWorker(account, script, bucket, std::nullopt); !st) return st;
  cf.abortStaleUploads(account, bucket);
  step(progress, "server", true);

  step(progress, "online", false);
  // A script passed in the Deployment brings its own feature list; the built-in one is measured
  // against helloFeatures.
  const auto& newest = d.script.empty() ? helloFeatures() : d.features;
  bool upgraded = waitFor(d.upgradeWait, d.upgradePoll, [&] {
    API api(serverUrl, groupToken);
    api.timeLimit = d.helloLimit;
    auto hello = api.helloInfo();
    if (!hello) return false;
    auto it = hello->find("features");
    // An answer without a feature list leaves nothing to compare and counts as upgraded.
    if (it == hello->end() || !it->is_array()) return true;
    // The previous server may go on answering for a while after the upload, so an answer alone
    // isn't enough: each expected word has to be there. Extra words are ignored, and an empty list
    // is met by any answer.
    return std::all_of(newest.begin(), newest.end(), [&](const std::string& f) {
      return std::find(it->begin(), it->end(), Json(f)) != it->end();
    });
  });
  if (!upgraded) return fail("the server was updated but isn't answering with the new version yet. Wait a minute and try again");
  step(progress, "online", true);
  return ok();
}

}  // namespace tamsell::group
