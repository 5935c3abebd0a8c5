// Setting a group's server up and upgrading it against the Cloudflare
// stand-in (tools/cloudflare-standin), which checks every call as Cloudflare
// would and runs each uploaded script on workerd at its Workers address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/random.h"
#include "group/api.h"
#include "group/cloudflare.h"
#include "group/embedded.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kTokenDidntWork =
    "That token didn't work. Make sure you copied the whole token, and that it was made from the \"Edit Cloudflare "
    "Workers\" template. (";
constexpr const char* kNoAccount =
    "That token can't see any Cloudflare account. Create it from the \"Edit Cloudflare Workers\" template and pick "
    "your account";

// A script that deploys (it has the hub class) but whose every answer is `status` with `body`.
std::string stubScript(int status, const std::string& body) {
  return fmt::format(
      "export class GroupHub {{ constructor(state, env) {{}} fetch() {{ return new Response('') }} }}\n"
      "export default {{ fetch() {{ return new Response('{}', {{ status: {}, headers: {{ 'content-type': "
      "'application/json' }} }}) }} }};\n",
      body, status);
}

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cf_ = CloudflareStandin::shared(TAMSELL_SOURCE_DIR, &why);
    ASSERT_NE(cf_, nullptr) << "no Cloudflare stand-in: " << why;
    fast.onlineWait = 20s;
    fast.onlinePoll = 1s;
    fast.upgradeWait = 20s;
    fast.upgradePoll = 1s;
    fast.helloLimit = 10s;
  }

  // A fresh API token that sees the accounts given (objects describing new ones, or IDs).
  std::string tokenFor(const Json& accounts, std::vector<std::string>* ids = nullptr) {
    std::string token = "cf-" + randomID(20);
    auto got = cf_->addToken(token, accounts);
    if (ids) *ids = got;
    return token;
  }
  std::string tokenWithAccount(Json account = Json::object(), std::string* id = nullptr) {
    std::vector<std::string> ids;
    std::string token = tokenFor(Json::array({account}), &ids);
    if (id) *id = ids.empty() ? "" : ids.front();
    return token;
  }

  Result<Provisioned> provision(const std::string& apiToken, const std::string& mode, const std::string& suffix,
                                const Deployment& d) {
    steps.clear();
    return provisionCloudflare(
        apiToken, mode,
        [&, suffix](const std::string& account) {
          askedFor.push_back(account);
          return suffix;
        },
        [&](std::string_view step, bool done) { steps.push_back(fmt::format("{} {}", step, done ? "done" : "start")); },
        d);
  }
  Result<Provisioned> provision(const std::string& apiToken, const std::string& mode = "",
                                const std::string& suffix = "") {
    return provision(apiToken, mode, suffix.empty() ? randomID(6) : suffix, fast);
  }
  Status upgrade(const std::string& apiToken, const Provisioned& p, const Deployment& d) {
    steps.clear();
    return upgradeCloudflare(apiToken, p.serverUrl, p.token, [&](std::string_view step, bool done) {
      steps.push_back(fmt::format("{} {}", step, done ? "done" : "start"));
    }, d);
  }
  size_t callCount() const { return cf_->calls().size(); }
  // The calls since `from` whose "METHOD /path" contains `part`.
  size_t callsSince(size_t from, const std::string& part) const {
    auto calls = cf_->calls();
    return static_cast<size_t>(std::count_if(calls.begin() + static_cast<long>(std::min(from, calls.size())),
                                             calls.end(),
                                             [&](const std::string& c) { return c.find(part) != std::string::npos; }));
  }

  CloudflareStandin* cf_ = nullptr;
  Deployment fast;
  std::vector<std::string> steps, askedFor;
};

const std::vector<std::string> kSetupSteps = {"account start", "account done", "storage start", "storage done",
                                              "server start",  "server done",  "online start",  "online done"};

TEST_F(ProvisionTest, SetsUpAServerThatAnswersWithTheNewToken) {
  std::string account;
  std::string apiToken = tokenWithAccount(Json::object(), &account);  // no Workers subdomain yet
  auto p = provision(apiToken, "", "k3m9px");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(steps, kSetupSteps);
  EXPECT_THAT(askedFor, ElementsAre(account));

  // A subdomain was made for the account; the address is the script's there.
  Json a = cf_->account(account);
  std::string sub = a["subdomain"];
  EXPECT_THAT(sub, MatchesRegex("tamsell-[0-9a-f]{6}"));
  std::string port = cf_->domain().substr(cf_->domain().rfind(':') + 1);
  EXPECT_EQ(p->serverUrl, "http://tamsell-k3m9px." + sub + ".workers.localhost:" + port);
  EXPECT_THAT(p->token, MatchesRegex("[2-9A-HJKMNP-Z]{8}"));

  // The bucket with its rule, and the script with its bindings and migration.
  EXPECT_EQ(a["buckets"]["tamsell-saves-k3m9px"]["lifecycle"],
            parseJson(R"({"rules":[{"id":"tamsell-abort-stale-uploads","enabled":true,"conditions":{"prefix":""},)"
                      R"("abortMultipartUploadsTransition":{"condition":{"type":"Age","maxAge":86400}}}]})")
                .value());
  Json script = a["scripts"]["tamsell-k3m9px"];
  EXPECT_EQ(script["migrationTag"], "v1");
  EXPECT_EQ(script["enabled"], true);
  EXPECT_EQ(script["secrets"], Json::array({"SYNC_TOKEN"}));
  EXPECT_EQ(script["metadata"]["compatibility_date"], kCompatibilityDate);
  EXPECT_EQ(script["bindings"][0]["bucket_name"], "tamsell-saves-k3m9px");
  // On Cloudflare the server counts wrong tokens by the address Cloudflare writes.
  EXPECT_THAT(script["bindings"], ::testing::Contains(Json{{"type", "plain_text"},
                                                           {"name", "CLIENT_ADDRESS_HEADER"},
                                                           {"text", "CF-Connecting-IP"}}));

  // The server runs the carried script: its hello is what the script's text says.
  auto hello = API(p->serverUrl, p->token).helloInfo();
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ((*hello)["features"].get<std::vector<std::string>>(), helloFeatures());
  auto other = API(p->serverUrl, "WRONGTOK").hello();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 401);

  // It counts wrong tokens by the address Cloudflare writes: one address is throttled, another isn't.
  auto from = [&](const std::string& address, const std::string& token) {
    HttpRequest req;
    req.url = p->serverUrl + "/api/hello";
    req.headers = {{"Authorization", "Bearer " + token}, {"CF-Connecting-IP", address}};
    auto r = httpDo(req);
    return r ? r->status : 0;
  };
  for (int i = 0; i < 20; i++) EXPECT_EQ(from("192.0.2.7", "WRONGTOK"), 401);
  EXPECT_EQ(from("192.0.2.7", p->token), 429);
  EXPECT_EQ(from("192.0.2.8", p->token), 200);
}

TEST_F(ProvisionTest, TheFirstListedAccountAndItsOwnSubdomain) {
  std::vector<std::string> ids;
  std::string sub = "crew" + randomID(6);
  std::string apiToken = tokenFor(Json::array({Json{{"subdomain", sub}}, Json::object()}), &ids);
  ASSERT_EQ(ids.size(), 2u);
  auto p = provision(apiToken, "beside", "abcdef");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_THAT(p->serverUrl, StartsWith("http://tamsell-abcdef." + sub + ".workers.localhost:"));
  EXPECT_EQ(cf_->account(ids[0])["subdomain"], sub);
  EXPECT_TRUE(cf_->account(ids[1])["scripts"].empty());
  EXPECT_TRUE(cf_->account(ids[1])["subdomain"].is_null());
}

TEST_F(ProvisionTest, GroupsAlreadyInTheAccount) {
  struct Case {
    std::vector<std::string> scripts;
    std::string suffix;
    std::string error;  // empty: no objection (the setup goes on to storage)
  } cases[] = {
      {{"tamsell-k3m9px"}, "abcdef", "has-groups: This Cloudflare account already runs a Tamsell group. A new group"},
      {{"tamsell-k3m9px", "tamsell-abcdef", "tamsell-222222", "other"}, "zzzzzz",
       "has-groups: This Cloudflare account already runs 3 Tamsell groups. A new group"},
      {{"tamsell", "tamsell-k3m9px"}, "abcdef", "group-exists: This Cloudflare account already runs a Tamsell group."},
      {{"tamsell"}, "abcdef", "group-exists: "},
      // Not group scripts: too short, a 0, not ours.
      {{"tamsell-k3", "tamsell-k3m9p0", "other", "tamsell-saves"}, "abcdef", ""},
      // A setup run again: its own script doesn't count.
      {{"tamsell-k3m9px"}, "k3m9px", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scripts.front() + " with suffix " + c.suffix);
    // R2 is off, so an unrefused setup stops at storage without deploying.
    std::string apiToken = tokenWithAccount(Json{{"r2", false}, {"scripts", c.scripts}});
    auto p = provision(apiToken, "", c.suffix);
    ASSERT_FALSE(p);
    if (c.error.empty()) {
      EXPECT_THAT(p.error().message, StartsWith("R2 storage isn't turned on"));
      EXPECT_EQ(steps, (std::vector<std::string>{"account start", "account done", "storage start"}));
    } else {
      EXPECT_THAT(p.error().display(), StartsWith(c.error));
      EXPECT_EQ(steps, (std::vector<std::string>{"account start"}));
    }
    // Replacing, or a further group, doesn't look.
    EXPECT_THAT(provision(apiToken, "replace", c.suffix).error().message, StartsWith("R2 storage"));
    EXPECT_THAT(provision(apiToken, "beside", c.suffix).error().message, StartsWith("R2 storage"));
  }
}

TEST_F(ProvisionTest, FailuresAtEachStepGiveTheirSentence) {
  struct Case {
    std::string name;
    Json account;                     // the account the token sees; null: none
    std::string call;                 // a call made to fail (empty: none)
    int code = 0;
    std::string error;                // the start of the message
    std::vector<std::string> steps;   // progress until it failed
  } cases[] = {
      {"no account", nullptr, "", 0, kNoAccount, {"account start"}},
      {"account list refused", Json::object(), "accounts", 9109, std::string(kTokenDidntWork) + "Cloudflare: refused (code 9109))",
       {"account start"}},
      {"R2 off", Json{{"r2", false}}, "", 0,
       "R2 storage isn't turned on for your Cloudflare account yet. Open "
       "https://dash.cloudflare.com/?to=/:account/r2/overview, click \"Purchase R2\" or \"Enable\" (the free tier is "
       "plenty), then try again",
       {"account start", "account done", "storage start"}},
      {"bucket refused", Json::object(), "create-bucket", 10001, "Cloudflare: refused (code 10001)",
       {"account start", "account done", "storage start"}},
      {"subdomain refused", Json::object(), "create-subdomain", 10036, "Cloudflare: refused (code 10036)",
       {"account start", "account done", "storage start", "storage done", "server start"}},
      {"upload refused", Json{{"subdomain", "s" + randomID(8)}}, "upload", 10021, "Cloudflare: refused (code 10021)",
       {"account start", "account done", "storage start", "storage done", "server start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string apiToken = c.account.is_null() ? tokenFor(Json::array()) : tokenWithAccount(c.account);
    if (!c.call.empty()) cf_->fault(c.call, c.code, "refused");
    size_t before = callCount();
    auto p = provision(apiToken);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message, StartsWith(c.error));
    EXPECT_EQ(steps, c.steps);
    // A refusal that isn't about migrations is not tried again.
    if (c.call == "upload") {
      EXPECT_EQ(callsSince(before, "PUT /accounts/"), 2u);  // the bucket's rule, the script
    }
  }
  // A token Cloudflare doesn't know.
  auto p = provision("not-a-token");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, std::string(kTokenDidntWork) + "Cloudflare: Authentication error (code 10000))");
}

// An account has one Workers subdomain, and setting it renames it, moving
// every workers.dev address in the account. Only Cloudflare's "none yet"
// (10007, as on a new account above) leads to making one; a read that fails
// otherwise stops the setup before anything is set or uploaded.
TEST_F(ProvisionTest, ASubdomainReadThatFailsStopsTheSetupWithoutRenaming) {
  const std::string prefix = "couldn't read this account's Workers subdomain: ";
  struct Case {
    std::string name;
    Json fault;
    std::string error;
  } cases[] = {
      {"server error", Json{{"status", 500}, {"code", 10002}, {"message", "An unknown error has occurred"}},
       prefix + "Cloudflare: An unknown error has occurred (code 10002)"},
      {"no permission", Json{{"status", 403}, {"code", 10000}, {"message", "Authentication error"}},
       prefix + "Cloudflare: Authentication error (code 10000)"},
      {"not Cloudflare's answer", Json{{"status", 502}, {"raw", "<html>Bad gateway</html>"}},
       prefix + "unexpected response from Cloudflare (502)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string account, sub = "s" + randomID(8);
    std::string apiToken = tokenWithAccount(Json{{"subdomain", sub}}, &account);
    Json fault = c.fault;
    fault["call"] = "subdomain";
    ASSERT_TRUE(cf_->control("POST", "/standin/faults", fault));
    size_t before = callCount();
    auto p = provision(apiToken);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.error);
    EXPECT_EQ(steps, (std::vector<std::string>{"account start", "account done", "storage start", "storage done",
                                               "server start"}));
    EXPECT_EQ(callsSince(before, "PUT /accounts/" + account + "/workers/subdomain"), 0u);
    EXPECT_EQ(callsSince(before, "/workers/scripts/"), 0u) << "nothing uploaded or switched on";
    EXPECT_EQ(cf_->account(account)["subdomain"], sub);
  }
}

// Cloudflare pages the account list (20 a page unless asked, 50 at most):
// every page is read, at the largest size.
TEST_F(ProvisionTest, EveryPageOfTheAccountListIsRead) {
  for (int count : {1, 25, 50, 51, 120}) {
    SCOPED_TRACE(count);
    std::vector<std::string> ids;
    std::string apiToken = tokenFor(Json(std::vector<Json>(static_cast<size_t>(count), Json::object())), &ids);
    ASSERT_EQ(ids.size(), static_cast<size_t>(count));
    size_t before = callCount();
    auto got = CfClient(apiToken).accounts();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, ids);
    EXPECT_EQ(callsSince(before, "GET /accounts?"), static_cast<size_t>((count + 49) / 50));
    EXPECT_EQ(callsSince(before, "per_page=50"), static_cast<size_t>((count + 49) / 50));
  }
}

// A token that sees 25 accounts, the group's server in the 22nd: past the
// first page at Cloudflare's default size.
TEST_F(ProvisionTest, UpgradeFindsTheServerInAnAccountBeyondTheFirstPage) {
  std::vector<std::string> mine;
  std::string own = tokenFor(Json::array({Json::object()}), &mine);
  auto p = provision(own, "", "k3m9px");
  ASSERT_TRUE(p) << p.error().message;

  Json accounts = Json(std::vector<Json>(21, Json::object()));
  accounts.push_back(mine.front());
  for (int i = 0; i < 3; ++i) accounts.push_back(Json::object());
  std::vector<std::string> ids;
  std::string many = tokenFor(accounts, &ids);
  ASSERT_EQ(ids.size(), 25u);
  ASSERT_EQ(ids[21], mine.front());
  auto st = upgrade(many, *p, fast);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(cf_->account(mine.front())["scripts"]["tamsell-k3m9px"]["uploads"], 2);
}

TEST_F(ProvisionTest, AMigrationRefusalIsTriedOnceMoreWithoutIt) {
  std::string account;
  std::string apiToken = tokenWithAccount(Json::object(), &account);
  auto first = provision(apiToken, "replace", "");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_THAT(first->serverUrl, StartsWith("http://tamsell."));

  // The listing fails, so the migration goes along; Cloudflare refuses it
  // (the script has it), and the upload without it goes through. The
  // lifecycle rule failing doesn't stop the setup either.
  cf_->fault("scripts", 10000, "listing is down");
  cf_->fault("lifecycle", 10040, "rule refused");
  size_t before = callCount();
  auto again = provision(apiToken, "replace", "");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(callsSince(before, "/workers/scripts/tamsell"), 3u);  // two uploads, then the domain switch
  EXPECT_EQ(again->serverUrl, first->serverUrl);
  EXPECT_NE(again->token, first->token);
  EXPECT_EQ(cf_->account(account)["scripts"]["tamsell"]["uploads"], 2);

  // One retry only: a first upload refused about its migration is tried
  // without it, which Cloudflare refuses too (the class needs it).
  std::string fresh = tokenWithAccount(Json{{"subdomain", "s" + randomID(8)}});
  cf_->fault("upload", 10021, "Migration refused, try again");
  before = callCount();
  auto p = provision(fresh, "", "abcdef");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message, HasSubstr("Did you forget to apply a new-sqlite-class migration?"));
  EXPECT_EQ(callsSince(before, "PUT /accounts/"), 3u);  // the rule and two uploads
}

TEST_F(ProvisionTest, SetupRunAgainAfterTheServerNeverAnsweredFinishesWithTheSameNames) {
  std::string account;
  std::string apiToken = tokenWithAccount(Json::object(), &account);
  Deployment silent = fast;
  std::string stub = stubScript(503, R"({"error":"starting"})");
  silent.script = stub;
  silent.onlineWait = 3s;
  auto p = provision(apiToken, "", "k3m9px", silent);
  ASSERT_FALSE(p);
  std::string sub = cf_->account(account)["subdomain"];
  std::string address = "http://tamsell-k3m9px." + sub + "." + cf_->domain().substr(7);
  EXPECT_EQ(p.error().message, "the server was created at " + address + " but isn't answering yet. Wait a minute and try again");
  EXPECT_EQ(steps.back(), "online start");

  // The bucket is there already (10004), the subdomain too: the same names.
  size_t before = callCount();
  auto again = provision(apiToken, "", "k3m9px");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->serverUrl, address);
  EXPECT_EQ(steps, kSetupSteps);
  EXPECT_EQ(callsSince(before, "PUT /accounts/" + account + "/workers/subdomain"), 0u);
  EXPECT_EQ(cf_->account(account)["buckets"].size(), 1u);
  EXPECT_TRUE(API(again->serverUrl, again->token).hello());
}

TEST_F(ProvisionTest, UpgradeFindsTheScriptKeepsTheTokenAndWaitsForTheNewFeatures) {
  // Set up in account B with a token that sees only B, upgrade with one that sees A and B.
  std::vector<std::string> b, ab;
  std::string onlyB = tokenFor(Json::array({Json::object()}), &b);
  std::string both = tokenFor(Json::array({Json::object(), b.front()}), &ab);
  ASSERT_EQ(ab.size(), 2u);

  // An older server: its hello lacks "group" (the bundle's copy of the vocabulary without it).
  std::string older = workerScriptWithout("group");
  ASSERT_FALSE(older.empty()) << "the bundle's features aren't in the form this test edits";
  Deployment old = fast;
  old.script = older;
  auto p = provision(onlyB, "", "k3m9px", old);
  ASSERT_TRUE(p) << p.error().message;
  auto before = API(p->serverUrl, p->token).helloInfo();
  ASSERT_TRUE(before);
  EXPECT_THAT((*before)["features"], ::testing::Not(::testing::Contains("group")));

  auto st = upgrade(both, *p, fast);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(steps, (std::vector<std::string>{"account start", "account done", "server start", "server done",
                                             "online start", "online done"}));
  auto after = API(p->serverUrl, p->token).helloInfo();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ((*after)["features"].get<std::vector<std::string>>(), helloFeatures());
  Json script = cf_->account(b.front())["scripts"]["tamsell-k3m9px"];
  EXPECT_EQ(script["uploads"], 2);
  EXPECT_EQ(script["metadata"]["keep_bindings"], Json::array({"secret_text"}));
  EXPECT_FALSE(script["metadata"].contains("migrations"));
  EXPECT_TRUE(cf_->account(ab.front())["scripts"].empty());

  // A script that says it offers more than it answers keeps the upgrade waiting, until the limit.
  std::string boasting(workerScript());
  Deployment boast = fast;
  boast.script = boasting;
  boast.features = {"feed", "future"};
  boast.upgradeWait = 3s;
  st = upgrade(both, *p, boast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "the server was updated but isn't answering with the new version yet. Wait a minute and try again");
  EXPECT_EQ(steps.back(), "online start");
  // A hello without features ends the wait at once.
  std::string plain = stubScript(200, R"({"ok":true})");
  Deployment bare = fast;
  bare.script = plain;
  bare.features = {"feed", "future"};
  EXPECT_TRUE(upgrade(both, *p, bare));
}

TEST_F(ProvisionTest, UpgradeRefusals) {
  std::string apiToken = tokenWithAccount(Json{{"subdomain", "s" + randomID(8)}});
  size_t before = callCount();
  Provisioned elsewhere{"https://sync.example.com", "ABCDEFGH"};
  auto st = upgrade(apiToken, elsewhere, fast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "Tamsell can only update servers at a workers.localhost address, and this group uses https://sync.example.com");
  EXPECT_EQ(callCount(), before) << "refused before any call";
  EXPECT_TRUE(steps.empty());

  Provisioned missing{"http://tamsell-k3m9px.nobody." + cf_->domain().substr(7), "ABCDEFGH"};
  st = upgrade(apiToken, missing, fast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "couldn't find this group's server (tamsell-k3m9px) in that Cloudflare account. Use a token from the "
            "account that set up the group");
  st = upgrade("not-a-token", missing, fast);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith(kTokenDidntWork));
  st = upgrade(tokenFor(Json::array()), missing, fast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoAccount);
}

}  // namespace
}  // namespace tamsell::group
