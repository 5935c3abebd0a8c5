// A running engine following its group's hub live: events made by another
// member reach the engine's state, over the real server (the one-second
// delivery itself is measured by the live client's own tests).
#include <gtest/gtest.h>

#include <thread>

#include "base/random.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "group/feed.h"
#include "testing/group/servers.h"

namespace tamsell::engine {
namespace {

using namespace std::chrono_literals;

// Polls cond under the engine's lock until it holds or the time is up.
template <typename F>
bool within(Engine& e, std::chrono::milliseconds limit, F cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(e.mu);
      if (cond()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(EngineLive, AnotherMembersChangesArriveLive) {
  auto server = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(server) << server.error().message;
  fs::path dir = fs::temp_directory_path() / ("tamsell-live-" + randomID(8));
  fs::create_directories(dir);
  Config cfg;
  cfg.dir = dir;
  cfg.configVersion = 2;
  cfg.userName = "Ana";
  cfg.games = std::map<std::string, GameConfig>{};
  Group g = newGroup((*server)->url(), (*server)->token());
  cfg.groups.push_back(g);
  EngineOptions o;
  o.listRunning = [](const std::vector<const games::Game*>&) { return std::map<std::string, bool>{}; };
  o.tick = 200ms;
  auto e = std::make_unique<Engine>(cfg, o);

  std::mutex seenMu;
  std::vector<std::string> feed, removed, activity;
  e->cb.onFeed = [&](const std::string&, const std::string& type, const std::string&, const std::optional<Json>&,
                     bool live) {
    std::lock_guard lock(seenMu);
    feed.push_back(type + (live ? " live" : ""));
  };
  e->cb.onFarmRemoved = [&](const std::string&, const std::string& id, const std::string&, const std::string& by) {
    std::lock_guard lock(seenMu);
    removed.push_back(id + " by " + by);
  };
  e->cb.onActivity = [&](const std::string&, const std::string& save, const Json&) {
    std::lock_guard lock(seenMu);
    activity.push_back(save);
  };
  std::jthread loop([&](std::stop_token st) { e->run(st); });
  auto c = *e->conn(g.id);
  ASSERT_TRUE(within(*e, 20s, [&] { return c->live == "connected"; }));
  {
    std::lock_guard lock(e->mu);
    EXPECT_TRUE(c->feedOK);
    EXPECT_FALSE(c->outdated);
    EXPECT_NE(std::find(c->features.begin(), c->features.end(), "live"), c->features.end());
  }

  group::API other((*server)->url(), (*server)->token());
  group::UploadInfo info;
  info.save.FarmName = "Hill Farm";
  info.uploadedBy = "Bo";
  info.hash = "abc";
  info.game = "stardew";
  group::BytesReaderAt zip("not really a zip, the server doesn't look");
  ASSERT_TRUE(other.upload("Hill_1", 0, false, zip, static_cast<int64_t>(zip.bytes().size()), info));
  EXPECT_TRUE(within(*e, 5s, [&] { return c->cloud.count("Hill_1") && c->cloud.at("Hill_1").latestVersion == 1; }));

  auto post = group::createPost(other, "Hill_1", "next", "Bo", "water the crops");
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_TRUE(within(*e, 5s, [&] { return c->next.count("Hill_1") && c->next.at("Hill_1").size() == 1; }));

  // Another member's character in the world: the cards are fetched again on its event.
  ASSERT_TRUE(other.putCharacter("Hill_1", "m_abcdefghjkmnpqrs", "Bo", Json{{"name", "Hero"}}));
  EXPECT_TRUE(within(*e, 5s, [&] { return c->players.count("Hill_1") && c->players.at("Hill_1").size() == 1; }));

  // A tracked world removed by another member is forgotten here, its remover named.
  {
    std::lock_guard lock(e->mu);
    auto st = e->stateLocked(*c, "Hill_1");
    ASSERT_TRUE(st);
    (*st)->baseVersion = 1;
  }
  ASSERT_TRUE(other.removeSave("Hill_1", "Bo"));
  EXPECT_TRUE(within(*e, 5s, [&] {
    std::lock_guard lock(seenMu);  // the callback fires after the world is forgotten
    return !e->cfg.groups[0].saves.count("Hill_1") && !c->next.count("Hill_1") && !removed.empty();
  }));
  {
    std::lock_guard lock(seenMu);
    EXPECT_EQ(removed, std::vector<std::string>{"Hill_1 by Bo"});
    EXPECT_NE(std::find(feed.begin(), feed.end(), "post.created live"), feed.end());
    EXPECT_NE(std::find(activity.begin(), activity.end(), "Hill_1"), activity.end());
  }
  // The number of the last event applied is kept in the configuration.
  int64_t seq = 0;
  {
    std::lock_guard lock(e->mu);
    seq = e->cfg.groups[0].feedSeq;
  }
  EXPECT_GE(seq, 3);
  EXPECT_EQ(loadConfigFrom(dir, false).groups[0].feedSeq, seq);

  // Leaving ends the live session; nothing hangs.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(e->LeaveGroup(g.id));
  EXPECT_TRUE(c->left());
  loop.request_stop();
  loop.join();
  e.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamsell::engine
