// A group's server set up on Cloudflare (the stand-in, which runs each
// uploaded script on workerd), joined by the engine, used to share worlds,
// upgraded and replaced, as the application does it.
#include "engine/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "group/embedded.h"
#include "group/websocket.h"
#include "testing/engine/kit.h"
#include "testing/engine/sync.h"
#include "testing/group/servers.h"

namespace tamsell::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using synctest::text;
using testkit::Computer;
using testkit::Farm;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A null pointer comes with the reason in why. The fatal assertion here keeps the test body
    // from running, so the tests use cf_ without checking it.
    cf_ = group::CloudflareStandin::shared(TAMSELL_SOURCE_DIR, &why);
    ASSERT_NE(cf_, nullptr) << "no Cloudflare stand-in: " << why;
    fast.onlineWait = fast.upgradeWait = 30s;
    fast.onlinePoll = fast.upgradePoll = 1s;
  }

  // An API token that sees one new account (its ID in *account).
  std::string newAccount(std::string* account = nullptr) {
    std::string token = "cf-" + randomID(20);
    auto ids = cf_->addToken(token, Json::array({Json::object()}));
    // With no ID returned, *account keeps its old value and the token is still handed back.
    if (account && !ids.empty()) *account = ids.front();
    return token;
  }
  group::ProgressFn progress() {
    // Clearing here means steps holds just the latest run, so the upgrade can be compared with an
    // exact list. The callback captures this and must not outlive the fixture.
    steps.clear();
    return [this](std::string_view step, bool done) { steps.push_back(fmt::format("{} {}", step, done ? "done" : "start")); };
  }
  // Returns a copy made under the engine's lock, so tests can read it afterwards without holding
  // mu. An unknown ID gives an empty Group.
  static Group groupOf(Computer& c, const std::string& id) {
    std::lock_guard lock(c.e().mu);
    const Group* g = c.e().cfg.findGroup(id);
    return g ? *g : Group{};
  }
  static void share(Computer& c, const Farm& f) {
    // The listing has to arrive first, since a first share is refused until the cloud has been
    // checked; the rescan then lets the engine find the files just written. c.group must already
    // be set.
    c.refresh();
    c.write(f);
    c.rescan();
    ASSERT_EQ(text(c.e().Upload(c.group, f.id, false, false)), "ok");
  }

  // Opens the group's live socket at the server's address (through the
  // stand-in's front, under a name in localhost) and reads the hub's hello.
  static std::string liveHello(const Group& g) {
    group::WebSocketOptions o;
    o.headers = {{"Authorization", "Bearer " + g.token}};
    o.openLimit = 20s;
    auto ws = group::WebSocket::open("ws" + g.serverUrl.substr(4) + "/api/live", o);
    if (!ws) return ws.error().message;
    auto hello = (*ws)->read(20s);
    if (!hello) return hello.error().message;
    // Falls back to the raw message when it isn't JSON or has no "type". Errors come back as text
    // too, so a failed comparison with "hello" shows the cause.
    return getOr<std::string>(parseJson(*hello).value_or(Json()), "type", *hello);
  }

  group::CloudflareStandin* cf_ = nullptr;
  group::Deployment fast;
  std::vector<std::string> steps;
  testkit::Kit kit;
};

TEST_F(SetupTest, AServerSetUpHereSharesWorldsAndKeepsThemAndItsTokenThroughAnUpgrade) {
  std::string apiToken = newAccount();
  Computer ann("Ann", kit.root());

  // An older server first: its hello lacks "group".
  std::string older = group::workerScriptWithout("group");
  ASSERT_FALSE(older.empty()) << "the bundle's features aren't in the form this test edits";
  group::Deployment old = fast;
  old.script = older;
  auto made = setUpGroup(ann.e(), apiToken, "", progress(), old);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(steps.back(), "online done");
  // setUpGroup adds the group to the engine, not to the test's Computer, whose helpers use this
  // field.
  ann.group = made->groupId;
  Group g = groupOf(ann, made->groupId);
  EXPECT_TRUE(g.setUpHere);
  EXPECT_EQ(g.serverUrl, made->serverUrl);
  EXPECT_THAT(g.serverUrl, StartsWith("http://tamsell-"));
  {
    // The scope releases mu before the calls below, such as groupOf, lock it again.
    std::lock_guard lock(ann.e().mu);
    EXPECT_FALSE(ann.e().cfg.pendingSetup) << "the setup is no longer pending";
    EXPECT_EQ(ann.e().cfg.activeGroup, made->groupId);
  }
  // The token is in the data folder's configuration.
  EXPECT_THAT(readFile(ann.data / "config.json").value(), HasSubstr(g.token));

  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  EXPECT_EQ(liveHello(g), "hello");

  ASSERT_EQ(text(upgradeServer(ann.e(), made->groupId, apiToken, progress(), fast)), "ok");
  // g was copied before the upgrade, so this also proves that the old token still opens the live
  // socket.
  EXPECT_EQ(liveHello(g), "hello");
  EXPECT_EQ(steps, (std::vector<std::string>{"account start", "account done", "server start", "server done",
                                             "online start", "online done"}));
  EXPECT_EQ(groupOf(ann, made->groupId).token, g.token);
  auto answer = ann.api().helloInfo();
  ASSERT_TRUE(answer) << answer.error().message;
  // The older script lacked "group", so a full match shows that the carried script is now the one
  // answering.
  EXPECT_EQ((*answer)["features"].get<std::vector<std::string>>(), group::helloFeatures());

  // The world is still there: a friend joins with the same token and takes it.
  ann.refresh();
  ASSERT_TRUE(ann.listed(farm.id));
  EXPECT_EQ(ann.listed(farm.id)->latestVersion, 1);
  Computer bo("Bo", kit.root());
  bo.join(g.serverUrl, g.token);
  bo.refresh();
  // A download without a picked farmer is refused, and the host farmer belongs to Ann.
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "222")), "ok");
  ASSERT_EQ(text(bo.e().Download(bo.group, farm.id, false)), "ok");
  EXPECT_TRUE(bo.hasFarm(farm.id));
}

TEST_F(SetupTest, ReplacingKeepsTheWorldsWithANewTokenAndAFurtherGroupGetsItsOwnNames) {
  std::string apiToken = newAccount();
  Computer ann("Ann", kit.root());
  auto first = setUpGroup(ann.e(), apiToken, "replace", progress(), fast);
  ASSERT_TRUE(first) << first.error().display();
  ann.group = first->groupId;
  // "replace" uses the plain name with no suffix, even on an account that has no group yet.
  EXPECT_THAT(first->serverUrl, StartsWith("http://tamsell.tamsell-"));
  // Read now, because the second setup overwrites the token in the configuration.
  std::string oldToken = groupOf(ann, first->groupId).token;
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));

  auto replaced = setUpGroup(ann.e(), apiToken, "replace", progress(), fast);
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->groupId, first->groupId) << "the same server is the same group here";
  EXPECT_EQ(replaced->serverUrl, first->serverUrl);
  std::string newToken = groupOf(ann, first->groupId).token;
  EXPECT_NE(newToken, oldToken);
  auto refused = group::API(first->serverUrl, oldToken).hello();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  ann.refresh();
  ASSERT_TRUE(ann.listed(farm.id)) << "the bucket and its worlds stay";

  // The account runs a group now: an ordinary setup is refused, a further one goes beside it.
  auto refusedSetup = setUpGroup(ann.e(), apiToken, "", progress(), fast);
  ASSERT_FALSE(refusedSetup);
  EXPECT_EQ(refusedSetup.error().code, "group-exists");
  auto beside = setUpGroup(ann.e(), apiToken, "beside", progress(), fast);
  ASSERT_TRUE(beside) << beside.error().display();
  EXPECT_NE(beside->groupId, first->groupId);
  // The suffix is six characters from 2-9 and a-z without i, l and o: "tamsell-7kq2mz." matches,
  // while the plain "tamsell." doesn't.
  EXPECT_THAT(beside->serverUrl, testing::MatchesRegex("http://tamsell-[2-9a-hjkmnp-z]{6}\\.tamsell-.*"));
  std::lock_guard lock(ann.e().mu);
  // Replacing kept the group's ID and the refused setup added nothing, so the two are the first
  // group and the one beside it.
  EXPECT_EQ(ann.e().cfg.groups.size(), 2u);
}

TEST_F(SetupTest, ASetupThatFailedHalfWayIsFinishedUnderTheSameNames) {
  std::string account;
  std::string apiToken = newAccount(&account);
  Computer ann("Ann", kit.root());
  // Nothing clears this fault later, yet the second setup must succeed, so it has to be used up by
  // the first attempt.
  cf_->fault("enable", 10007, "not now");
  auto failed = setUpGroup(ann.e(), apiToken, "", progress(), fast);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Cloudflare: not now (code 10007)");
  std::string suffix;
  {
    std::lock_guard lock(ann.e().mu);
    ASSERT_TRUE(ann.e().cfg.pendingSetup);
    EXPECT_EQ(ann.e().cfg.pendingSetup->accountId, account);
    suffix = ann.e().cfg.pendingSetup->suffix;
    EXPECT_TRUE(ann.e().cfg.groups.empty());
  }
  EXPECT_EQ(setupSuffix(ann.e(), account), suffix);
  // Asking for another account replaces the pending setup, so the next line's return to the first
  // account gets a third suffix. The check for the same account must therefore come before this
  // one.
  EXPECT_NE(setupSuffix(ann.e(), "another-account"), suffix);
  EXPECT_NE(setupSuffix(ann.e(), account), suffix) << "one pending setup at a time";

  // Back to the first account's attempt: its names come back with it.
  {
    std::lock_guard lock(ann.e().mu);
    // The calls above overwrote the pending setup, so it is put back by hand; otherwise the retry
    // would run under a different suffix.
    ann.e().cfg.pendingSetup = PendingSetup{suffix, account, "2026-01-01T00:00:00Z"};
  }
  auto made = setUpGroup(ann.e(), apiToken, "", progress(), fast);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_THAT(made->serverUrl, StartsWith("http://tamsell-" + suffix + "."));
  Json state = cf_->account(account);
  // One bucket and one script show that the retry reused the names: under new ones, whatever the
  // first attempt had made would still sit beside them.
  EXPECT_EQ(state["buckets"].size(), 1u);
  EXPECT_EQ(state["scripts"].size(), 1u);
}

}  // namespace
}  // namespace tamsell::engine
