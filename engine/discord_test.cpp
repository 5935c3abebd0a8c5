// The Discord operations of the UI service on an engine: the gate, the poster
// name, and the calls against the real group server relaying to the Discord
// stand-in (worker/test/discord-standin.mjs).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "engine/discord.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "testing/group/servers.h"

namespace tamsell::engine {
namespace {

// Each test has a data folder of its own and a cfg it may still change until make() builds the
// engine. The engine works on a copy, so a later change to cfg doesn't reach it.
class DiscordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tamsell-discord-" + randomID(8));
    fs::create_directories(root);
    cfg.dir = root;
    cfg.configVersion = 2;
    cfg.userName = "Ana";
  }
  void TearDown() override {
    // The engine goes first: its destructor waits for background tasks, which could otherwise
    // still use the folder while it is being removed.
    engine.reset();
    fs::remove_all(root);
  }
  // Call it once per test, since each call adds another group "g1" to cfg. The features are set by
  // hand on the connection, where the gate looks for them.
  Engine& make(const std::string& url, const std::string& token, std::vector<std::string> features) {
    Group g = newGroup(url, token);
    g.id = "g1";
    cfg.groups.push_back(g);
    cfg.activeGroup = "g1";
    engine = std::make_unique<Engine>(cfg);
    std::lock_guard lock(engine->mu);
    engine->connLocked("g1")->features = std::move(features);
    return *engine;
  }
  fs::path root;
  Config cfg;
  std::unique_ptr<Engine> engine;
};

TEST_F(DiscordTest, AServerWithoutTheFeatureIsRefusedBeforeAnyRequest) {
  // Nothing listens at this address: a request would fail otherwise.
  Engine& e = make("http://127.0.0.1:1", "t", {"feed", "live", "games", "parts", "group"});
  auto settings = GetDiscord(e, "g1");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().display(), "server-outdated: Discord updates need a newer group server");
  EXPECT_EQ(SetDiscordWebhook(e, "g1", "https://discord.com/x").error().display(),
            "server-outdated: Discord updates need a newer group server");
  EXPECT_EQ(SetDiscordEvents(e, "g1", {{"notes", true}}).error().code, "server-outdated");
  EXPECT_EQ(RemoveDiscord(e, "g1").error().code, "server-outdated");
  EXPECT_EQ(TestDiscord(e, "g1").error().code, "server-outdated");
  // A group that isn't there is told apart from an outdated server: it has no connection whose
  // features could be judged.
  EXPECT_TRUE(GetDiscord(e, "nope").error().is(Fixed::GroupGone));
}

TEST_F(DiscordTest, OperationsGoOutUnderThePosterName) {
  auto standin = group::TestServer::startDiscordStandin(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(standin) << standin.error().message;
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR, "", {{"DISCORD_API_BASE", (*standin)->url()}});
  ASSERT_TRUE(server) << server.error().message;
  // Set before make() copies cfg. It differs from the user name "Ana", so "Annie" in setBy and
  // changedBy shows which of the two was sent.
  cfg.postAs = "Annie";
  Engine& e = make((*server)->url(), (*server)->token(), {"feed", "live", "discord"});

  // A webhook of the stand-in.
  group::API control((*standin)->url(), "");
  auto made = control.exchange("POST", "/_control/webhooks", group::Body::of("{}"));
  ASSERT_TRUE(made) << made.error().message;
  std::string url = parseJson(made->body).value()["url"].get<std::string>();

  auto bad = SetDiscordWebhook(e, "g1", "https://discord.com/api/webhooks/1/2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "discord-bad-url");
  auto on = SetDiscordWebhook(e, "g1", url);
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_EQ(on->setBy, "Annie");
  auto toggled = SetDiscordEvents(e, "g1", {{"milestones", false}});
  ASSERT_TRUE(toggled) << toggled.error().display();
  EXPECT_EQ(toggled->events.milestones, false);
  auto test = TestDiscord(e, "g1");
  ASSERT_TRUE(test) << test.error().display();
  EXPECT_TRUE(test->ok);
  ASSERT_TRUE(RemoveDiscord(e, "g1"));
  // After the removal the settings can still be read: status "off", with the name of whoever
  // removed the webhook.
  auto off = GetDiscord(e, "g1").value();
  EXPECT_EQ(off.status, "off");
  EXPECT_EQ(off.changedBy, "Annie");
}

}  // namespace
}  // namespace tamsell::engine
