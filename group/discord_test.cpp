#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "group/discord.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace {

// The Discord stand-in's control routes (worker/test/discord-standin.mjs).
struct Standin {
  // Must stay declared before client: members are initialised in declaration order, and client
  // takes its address from server.
  std::unique_ptr<TestServer> server;
  httplib::Client client;
  // Reads the address from the member server, because the parameter s is empty once it has been
  // moved from.
  explicit Standin(std::unique_ptr<TestServer> s) : server(std::move(s)), client(server->url()) {}

  // Returns null JSON when there is no answer, no content or an unreadable body. A failed control
  // call therefore shows up later, when the test reads a member such as "id" from the result.
  Json post(const std::string& path, const Json& body) {
    auto r = client.Post(("/_control/" + path).c_str(), dumpJson(body), "application/json");
    if (!r || r->status == 204) return Json();
    return parseJson(r->body).value_or(Json());
  }
  Json get(const std::string& path) {
    auto r = client.Get(("/_control/" + path).c_str());
    // Null JSON on failure makes the loop in titles run zero times, so an unanswered request
    // counts as no messages yet and is tried again.
    return r ? parseJson(r->body).value_or(Json()) : Json();
  }
  void remove(const std::string& path) { client.Delete(("/_control/" + path).c_str()); }
  Json webhook(const Json& opts = Json::object()) { return post("webhooks", opts); }
  // The titles of the messages one webhook holds, waiting until there are n.
  std::vector<std::string> titles(const Json& hook, size_t n) {
    std::vector<std::string> out;
    // Polls up to 200 times with 50 ms pauses, about 10 seconds plus the time of the requests.
    // When time runs out the titles found so far are returned, so the caller's comparison fails
    // and shows what did arrive.
    for (int i = 0; i < 200; i++) {
      // Each round fetches the whole message list again; without clearing, the same titles would
      // be counted twice.
      out.clear();
      for (const auto& m : get("messages")) {
        // Messages of other webhooks and messages without embeds are skipped, so n counts titled
        // messages of this hook alone.
        if (m["webhook_id"] == hook["id"] && !m["embeds"].empty()) out.push_back(m["embeds"][0].value("title", ""));
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
};

// A group server relaying to a Discord stand-in, for the whole suite.
struct Relay {
  std::unique_ptr<Standin> discord;
  std::unique_ptr<TestServer> server;
  std::string error;
};

// The static is filled once, by the first caller. If either process fails to start, server stays
// null and error says why, so a test must check server before using it.
Relay& relay() {
  static Relay r = [] {
    Relay out;
    auto standin = TestServer::startDiscordStandin(TAMSELL_SOURCE_DIR);
    if (!standin) {
      out.error = standin.error().message;
      return out;
    }
    out.discord = std::make_unique<Standin>(std::move(*standin));
    auto server = TestServer::start(TAMSELL_SOURCE_DIR, "",
                                    {{"DISCORD_API_BASE", out.discord->server->url()}, {"DEV_TIME_SCALE", "0.001"}});
    if (!server) {
      out.error = server.error().message;
      return out;
    }
    out.server = std::move(*server);
    return out;
  }();
  return r;
}

TEST(Discord, SettingsAsTheUIGetsThem) {
  auto s = discordSettingsFromJson(parseJson(R"({"connected":true,"webhookName":null,"status":"ok","lastError":null,
      "lastOkAt":"2026-04-01T00:00:00.000Z","setBy":"Ann","setAt":null,"changedBy":null,"changedAt":null,
      "events":{"sessions":true,"newWorld":false,"joined":true,"updates":true,"nextUp":true,"notes":false,
                "conflicts":true,"removed":true,"milestones":false}})")
                                       .value());
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.webhookName, "");  // null: empty
  EXPECT_EQ(s.lastOkAt, "2026-04-01T00:00:00.000Z");
  // Comparing an optional with false succeeds only when it holds false; an empty one would fail.
  // This separates a toggle that is off from one the hub doesn't know.
  EXPECT_EQ(s.events.milestones, false);
  Json j = toJson(s);
  EXPECT_EQ(j["lastError"], "");
  EXPECT_EQ(j["events"]["milestones"], false);
  EXPECT_EQ(j["events"]["newWorld"], false);

  // A hub without the milestones toggle: the UI gets none either.
  auto older = discordSettingsFromJson(parseJson(R"({"connected":false,"status":"off","events":{"sessions":true}})").value());
  EXPECT_FALSE(older.events.milestones.has_value());
  EXPECT_FALSE(toJson(older)["events"].contains("milestones"));
  // The eight plain toggles are written even though the input named just sessions; milestones
  // would be the ninth.
  EXPECT_EQ(toJson(older)["events"].size(), 8u);
  // Comparing the text also fixes the member order, ok before error.
  EXPECT_EQ(dumpJson(toJson(DiscordTest{false, "Oops"})), R"({"ok":false,"error":"Oops"})");
}

TEST(Discord, TheGateWantsTheFeature) {
  EXPECT_TRUE(discordGate({"feed", "live", "discord"}));
  // A server with other features but not this one is refused. display() puts the code word in
  // front of the message, which is how the UI sees it.
  auto refused = discordGate({"feed", "live", "games"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "server-outdated: Discord updates need a newer group server");
}

TEST(Discord, RefusalsInTheUIsWords) {
  // The hub's answers as the mapping sees them, from a scripted server.
  struct Case {
    // The rows differ in method as well as status: 400 gets a code word for PUT and none for
    // PATCH, and 502 to a PUT keeps the hub's words without a code. The 401 text isn't the
    // scripted one; it comes from the API layer and passes through discordCall unchanged.
    const char* method;
    int status;
    const char* error;
    const char* want;  // display()
  } cases[] = {
      {"PUT", 400, "That isn't a Discord webhook URL.", "discord-bad-url: That isn't a Discord webhook URL."},
      {"PUT", 422, "Discord says this webhook doesn't exist.", "discord-unknown-webhook: Discord says this webhook doesn't exist."},
      {"PUT", 502, "Couldn't check the webhook with Discord. Try again in a minute.",
       "Couldn't check the webhook with Discord. Try again in a minute."},
      {"PATCH", 400, "unknown event type: shout", "unknown event type: shout"},
      {"PATCH", 409, "Discord isn't connected", "Discord isn't connected for this group any more"},
      {"POST", 409, "Discord isn't connected", "Discord isn't connected for this group any more"},
      {"POST", 429, "Wait a few seconds before sending another test message.",
       "Wait a few seconds before sending another test message."},
      {"GET", 401, "bad or missing token", "the server didn't accept this invite code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    httplib::Server srv;
    auto handler = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(dumpJson(Json{{"error", c.error}}), "application/json");
    };
    srv.Get("/api/discord", handler);
    srv.Put("/api/discord", handler);
    srv.Patch("/api/discord", handler);
    srv.Post("/api/discord/test", handler);
    // Binding before the thread starts makes the port known in time to build the API's address.
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    API api("http://127.0.0.1:" + std::to_string(port), "t");
    // POST exists on the test route alone in this scripted server; the other methods share the
    // settings route.
    std::string path = std::string(c.method) == "POST" ? "/api/discord/test" : "/api/discord";
    auto r = discordCall(api, c.method, path, Json::object());
    // Stopped and joined before the assertions. ASSERT_FALSE leaves the function on failure, and
    // destroying a thread that is still joinable would terminate the whole test program.
    srv.stop();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
    // The status must survive even where the wording was replaced, as for 409.
    EXPECT_EQ(r.error().status, c.status);
  }
}

TEST(Discord, AgainstTheRealServerAndTheStandin) {
  Relay& r = relay();
  ASSERT_TRUE(r.server) << r.error;
  Standin& discord = *r.discord;
  API api(r.server->url(), r.server->token());

  auto off = getDiscord(api);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(off->connected);
  EXPECT_EQ(off->status, "off");
  // This hub knows milestones and has it on before a webhook was ever connected.
  EXPECT_EQ(off->events.milestones, true);

  // Not a webhook URL; a webhook Discord deleted; Discord down.
  auto bad = setDiscordWebhook(api, "https://example.com/not-a-hook", "Ann");
  ASSERT_FALSE(bad);
  // The expected text has a ": " of its own after "In Discord", so it would come out cut if
  // discordCall split at the last separator.
  EXPECT_EQ(bad.error().display(),
            "discord-bad-url: That isn't a Discord webhook URL. In Discord: channel settings → Integrations → "
            "Webhooks → Copy Webhook URL");
  // Creating a webhook and deleting it gives a URL of the right form that no longer exists, which
  // leads to the 422 case rather than the 400 one.
  Json gone = discord.webhook();
  discord.remove("webhooks/" + gone["id"].get<std::string>());
  auto unknown = setDiscordWebhook(api, gone["url"].get<std::string>(), "Ann");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(),
            "discord-unknown-webhook: Discord says this webhook doesn't exist. It may have been deleted.");
  Json flaky = discord.webhook();
  // The fault is tied to this webhook's id, so the hook connected further down isn't affected.
  discord.post("faults", Json{{"faults", Json::array({Json{{"status", 500}, {"webhook", flaky["id"]}}})}});
  auto down = setDiscordWebhook(api, flaky["url"].get<std::string>(), "Ann");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().display(), "Couldn't check the webhook with Discord. Try again in a minute.");

  // Connected (the URL trimmed), greeted, tested.
  Json hook = discord.webhook(Json{{"name", "farm-news"}});
  auto on = setDiscordWebhook(api, "  " + hook["url"].get<std::string>() + "\n", "Ann");
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->connected);
  EXPECT_EQ(on->webhookName, "farm-news");
  EXPECT_EQ(on->setBy, "Ann");
  // The webhook's token must not appear anywhere in the settings handed to the UI.
  EXPECT_EQ(dumpJson(toJson(*on)).find(hook["token"].get<std::string>()), std::string::npos);
  auto test = testDiscord(api, "Bo");
  ASSERT_TRUE(test) << test.error().message;
  EXPECT_TRUE(test->ok);
  // Sent straight after the first test, so the hub itself refuses it. That is an error result,
  // unlike a refusal by Discord, which would be a value with ok false.
  auto again = testDiscord(api, "Bo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Wait a few seconds before sending another test message.");
  auto titles = discord.titles(hook, 2);
  // Sorted so that the check doesn't depend on which of the two messages arrived first. Two titles
  // also show that the refused second test reached no channel.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Tamsell is connected", "Test message from Tamsell"}));

  // Toggles, and the hub's bare words for a PATCH it refuses.
  auto toggled = setDiscordEvents(api, {{"notes", true}, {"sessions", false}}, "Bo");
  ASSERT_TRUE(toggled) << toggled.error().message;
  EXPECT_TRUE(toggled->events.notes);
  EXPECT_FALSE(toggled->events.sessions);
  EXPECT_EQ(toggled->changedBy, "Bo");
  auto unknownToggle = setDiscordEvents(api, {{"shouting", true}}, "Bo");
  ASSERT_FALSE(unknownToggle);
  EXPECT_EQ(unknownToggle.error().display(), "unknown event type: shouting");

  // Disconnected: the channel is told; later changes find nothing connected.
  ASSERT_TRUE(removeDiscord(api, "Bo & Co"));
  // Waits for a third title after the greeting and the test message, then looks at the last one.
  EXPECT_EQ(discord.titles(hook, 3).back(), "Tamsell updates turned off");
  auto after = setDiscordEvents(api, {{"notes", false}}, "Ann");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "Discord isn't connected for this group any more");
  auto untested = testDiscord(api, "Ann");
  ASSERT_FALSE(untested);
  EXPECT_EQ(untested.error().display(), "Discord isn't connected for this group any more");
  auto settings = getDiscord(api).value();
  EXPECT_EQ(settings.status, "off");
  EXPECT_EQ(settings.changedBy, "Bo & Co");
  // Notes was switched on while connected, and the refused attempt to switch it off after the
  // disconnection changed nothing.
  EXPECT_TRUE(settings.events.notes);  // toggles outlive the disconnection
}

}  // namespace
}  // namespace tamsell::group
