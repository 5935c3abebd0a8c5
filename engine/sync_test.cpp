// Sharing worlds between computers through the real group server: uploads,
// downloads, farmer picks, conflicts, automatic uploads, removal, and a
// download cut short by a killed process.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>

#include "base/files.h"
#include "base/random.h"
#include "engine/history.h"
#include "local/archive.h"
#include "local/work.h"
#include "local/world.h"
#include "local/zipwrite.h"
#include "engine/view.h"
#include "testing/engine/kit.h"
#include "testing/engine/sync.h"
#include "testing/games/valheim/encoder.h"

namespace tamsell::engine {
namespace {

using namespace std::chrono_literals;
using namespace synctest;

// ---- sharing and taking a farm --------------------------------------------------------------

TEST_F(SyncTest, AFriendTakesASharedFarmAsTheHostOfTheirOwnCopy) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));

  // The sharer plays the host farmer, and the group's server knows it.
  auto mine = ann.state(farm.id);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->baseVersion, 1);
  EXPECT_EQ(mine->baseHash, hashOf(farm));
  EXPECT_EQ(mine->myFarmerId, "-111");
  EXPECT_TRUE(mine->autoUpload);
  EXPECT_EQ(ann.activityOf("upload").back().msg, "Uploaded to the cloud (Year 2, Summer 14)");

  bo.refresh();
  auto listed = bo.listed(farm.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->farmName, farm.name);
  EXPECT_EQ(listed->latestVersion, 1);
  EXPECT_EQ(claimsOf(listed->claims), (Claims{{"-111", "Ann"}}));

  // Without a farmer of his own Bo can't take it; Ann's farmer isn't his to pick.
  EXPECT_EQ(text(bo.e().Download(bo.group, farm.id, false)),
            "no-farmer: Pick your character on " + farm.name + " first, so you play as yourself.");
  EXPECT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "-111")), "taken: That character is Ann's. Pick your own.");
  EXPECT_FALSE(bo.hasFarm(farm.id));

  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  // Bo's copy is Ann's upload with Bo's farmer as the host: byte for byte what
  // the host swap of that farmer makes, and nothing else changed.
  Farm bos = hostedBy(farm, "222");
  EXPECT_NE(bos.bytes(), farm.bytes());
  EXPECT_EQ(bo.farmBytes(farm.id), bos.bytes());
  auto his = bo.state(farm.id);
  ASSERT_TRUE(his);
  EXPECT_EQ(his->baseVersion, 1);
  EXPECT_EQ(his->baseHash, hashOf(bos));
  EXPECT_EQ(his->myFarmerId, "222");
  EXPECT_EQ(bo.activityOf("download").back().msg, "Downloaded the latest version. Ready to play!");
  EXPECT_FALSE(fs::exists(bo.backups(farm.id))) << "nothing was replaced, so nothing was backed up";

  // The server recorded who took it, and both claims.
  ann.refresh();
  listed = ann.listed(farm.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->lastDownloadBy.value_or(""), "Bo");
  EXPECT_EQ(claimsOf(listed->claims), (Claims{{"-111", "Ann"}, {"222", "Bo"}}));

  // The freshly written copy is not uploaded back, and both may play.
  bo.advance(10s);
  bo.e().pass();
  bo.advance(10s);
  bo.e().pass();
  bo.refresh();
  EXPECT_EQ(bo.listed(farm.id)->latestVersion, 1);
  EXPECT_EQ(text(bo.e().CheckPlay(bo.group, farm.id)), "ok");
  EXPECT_EQ(text(ann.e().CheckPlay(ann.group, farm.id)), "ok");
  Computer& cy = kit.computer("Cy");
  EXPECT_EQ(text(cy.e().CheckPlay(cy.group, farm.id)), "this farm isn't on this computer yet");
}

TEST_F(SyncTest, PickingAFarmerRehostsTheLocalCopyOnlyWhenThatIsSafe) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  Farm synced = hostedBy(farm, "222");

  // While the game is open the pick is recorded (and claimed) but the files stay.
  bo.setRunning("stardew", true);
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "333")), "ok");
  EXPECT_EQ(bo.farmBytes(farm.id), synced.bytes());
  EXPECT_EQ(bo.state(farm.id)->myFarmerId, "333");
  bo.setRunning("stardew", false);

  // With progress that isn't uploaded the files stay too.
  Farm played = synced.onDay(20);
  bo.write(played);
  bo.rescan();
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "333")), "ok");
  EXPECT_EQ(bo.farmBytes(farm.id), played.bytes());

  // A synced copy, game closed: Cy's old farmer becomes the host, the copy
  // still counts as in sync, and the replaced copy is in the backups.
  bo.write(synced);
  bo.rescan();
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "333")), "ok");
  Farm rehosted = hostedBy(synced, "333");
  EXPECT_EQ(bo.farmBytes(farm.id), rehosted.bytes());
  auto st = bo.state(farm.id);
  EXPECT_EQ(st->baseVersion, 1);
  EXPECT_EQ(st->baseHash, hashOf(rehosted));
  auto backup = newestBackup(bo.backups(farm.id));
  ASSERT_TRUE(backup);
  EXPECT_EQ(testkit::zipEntries(*backup), synced.bytes());
  {
    std::lock_guard lock(bo.e().mu);
    EXPECT_FALSE(bo.e().pending.count(farm.id));
    EXPECT_FALSE(bo.e().busy.count(farm.id));
  }
  ann.refresh();
  EXPECT_EQ(claimsOf(ann.listed(farm.id)->claims), (Claims{{"-111", "Ann"}, {"333", "Bo"}}));

  // An empty pick clears it; the copy isn't touched.
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "")), "ok");
  EXPECT_EQ(bo.state(farm.id)->myFarmerId, "");
  EXPECT_EQ(bo.farmBytes(farm.id), rehosted.bytes());
}

TEST_F(SyncTest, WithEveryFarmerTakenOnlyPlayingAsHostLetsYouDownload) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Computer& cy = kit.computer("Cy");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  ASSERT_TRUE(cy.api().claim(farm.id, "Dee", "333"));  // a member without Tamsell here
  cy.refresh();
  EXPECT_EQ(text(cy.e().Download(cy.group, farm.id, false)),
            "no-farmer: You don't have a character on " + farm.name +
                " yet. Join a co-op game hosted by a friend to make one, or choose to play as the host.");
  EXPECT_FALSE(cy.hasFarm(farm.id));

  ASSERT_EQ(text(cy.e().PlayAsHost(cy.group, farm.id, true)), "ok");
  ASSERT_EQ(text(cy.e().Download(cy.group, farm.id, false)), "ok");
  EXPECT_EQ(cy.farmBytes(farm.id), farm.bytes()) << "no farmer of Cy's own: the host stays Ann's";
  EXPECT_EQ(text(cy.e().CheckPlay(cy.group, farm.id)), "ok");
  EXPECT_EQ(cy.state(farm.id)->myFarmerId, "");

  // Having no farmer, and not playing as the host, she may not play it.
  ASSERT_EQ(text(cy.e().SetNoFarmer(cy.group, farm.id)), "ok");
  ASSERT_EQ(text(cy.e().PlayAsHost(cy.group, farm.id, false)), "ok");
  EXPECT_EQ(text(cy.e().CheckPlay(cy.group, farm.id)).substr(0, 10), "no-farmer:");
}

// ---- playing in parallel ----------------------------------------------------------------------------

class ParallelPlay : public SyncTest {
 protected:
  // Ann and Bo both play version 1; Ann uploads first (version 2); Bo's
  // automatic upload then meets a conflict.
  void SetUp() override {
    SyncTest::SetUp();
    if (HasFatalFailure()) return;
    ann = &kit.computer("Ann");
    bo = &kit.computer("Bo");
    farm = testkit::coopFarm();
    ASSERT_NO_FATAL_FAILURE(share(*ann, farm));
    ASSERT_NO_FATAL_FAILURE(take(*bo, farm, "222"));

    annPlayed = farm.onDay(15);
    ann->write(annPlayed);
    ann->rescan();
    ASSERT_EQ(text(ann->e().Upload(ann->group, farm.id, false, false)), "ok");

    boPlayed = hostedBy(farm, "222").onDay(16);
    bo->write(boPlayed);
    settle(*bo);
  }

  Computer* ann = nullptr;
  Computer* bo = nullptr;
  Farm farm, annPlayed, boPlayed;
};

TEST_F(ParallelPlay, TheSecondUploadIsAConflictAndNothingIsLost) {
  // Marked, told, not retried; a manual try meets the same conflict.
  {
    std::lock_guard lock(bo->e().mu);
    EXPECT_TRUE(bo->e().conflict[farm.id]);
    EXPECT_FALSE(bo->e().retries.count(farm.id));
    EXPECT_FALSE(bo->e().pending.count(farm.id));
  }
  auto warns = bo->activityOf("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg,
            "Not uploaded: someone else played this farm since your last download. Choose which version to keep.");
  Status again = bo->e().Upload(bo->group, farm.id, false, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Fixed::Conflict));
  EXPECT_EQ(again.error().message, "someone else uploaded a newer version of this farm");

  // A plain download would overwrite Bo's progress: refused, nothing touched.
  bo->refresh();
  Status plain = bo->e().Download(bo->group, farm.id, false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(Fixed::UnsyncedProgress));
  EXPECT_EQ(bo->farmBytes(farm.id), boPlayed.bytes());
  EXPECT_EQ(ann->farmBytes(farm.id), annPlayed.bytes());
  EXPECT_EQ(bo->state(farm.id)->baseVersion, 1);
}

TEST_F(ParallelPlay, KeepingTheirsBacksUpYours) {
  bo->refresh();
  ASSERT_EQ(text(bo->e().Download(bo->group, farm.id, true)), "ok");
  EXPECT_EQ(bo->farmBytes(farm.id), hostedBy(annPlayed, "222").bytes());
  auto backup = newestBackup(bo->backups(farm.id));
  ASSERT_TRUE(backup);
  EXPECT_EQ(testkit::zipEntries(*backup), boPlayed.bytes()) << "Bo's own progress must survive in the backup";
  std::lock_guard lock(bo->e().mu);
  EXPECT_FALSE(bo->e().conflict.count(farm.id));
  EXPECT_FALSE(bo->e().pending.count(farm.id)) << "the rewritten copy must not be uploaded back";
  EXPECT_EQ(bo->e().cfg.findGroup(bo->group)->saves.at(farm.id).baseVersion, 2);
}

TEST_F(ParallelPlay, KeepingYoursStillKeepsTheirsOnTheServer) {
  ASSERT_EQ(text(bo->e().Upload(bo->group, farm.id, true, false)), "ok");
  {
    std::lock_guard lock(bo->e().mu);
    EXPECT_FALSE(bo->e().conflict.count(farm.id));
  }
  EXPECT_EQ(bo->state(farm.id)->baseVersion, 3);

  // Ann's version 2 is still stored beside Bo's forced version 3.
  auto meta = bo->api().call("GET", "/api/saves/" + farm.id);
  ASSERT_TRUE(meta) << meta.error().message;
  std::vector<std::pair<int64_t, std::string>> versions;
  for (const auto& v : (*meta)["versions"]) {
    versions.emplace_back(v["version"].get<int64_t>(), v["uploadedBy"].get<std::string>());
  }
  EXPECT_EQ(versions, (std::vector<std::pair<int64_t, std::string>>{{3, "Bo"}, {2, "Ann"}, {1, "Ann"}}));
  EXPECT_EQ((*meta)["versions"][0]["forced"], true);

  // Ann has nothing unsynced: she takes Bo's version without forcing, as her own host.
  ann->refresh();
  ASSERT_EQ(text(ann->e().Download(ann->group, farm.id, false)), "ok");
  EXPECT_EQ(ann->farmBytes(farm.id), hostedBy(boPlayed, "-111").bytes());
}

// ---- automatic uploads ----------------------------------------------------------------------------------

TEST_F(SyncTest, AutomaticUploadsWaitForTheWorldToSettle) {
  Computer& ann = kit.computer("Ann");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));

  // Saved every 2 s: never uploaded while the saving goes on.
  for (int day = 15; day <= 19; day++) {
    ann.write(farm.onDay(day));
    ann.advance(2s);
    ann.e().pass();
  }
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 1);
  ann.advance(5s);
  ann.e().pass();
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 2);
  EXPECT_EQ(ann.activityOf("upload").back().msg, "Saved to the cloud automatically (Year 2, Summer 19)");

  // A game that stops uploads its world in the same pass, and the play
  // session reports from which day to which it was played.
  ann.setRunning("stardew", true);
  ann.e().pass();
  ann.write(farm.onDay(20));
  ann.advance(1s);
  ann.e().pass();
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 2);
  ann.setRunning("stardew", false);
  ann.e().pass();
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 3);
  EXPECT_EQ(ann.sessionsEnded(), std::vector<std::string>{farm.id + " 19->20"});

  // With automatic uploads off, changes wait for the user.
  ASSERT_EQ(text(ann.e().SetAutoUpload(ann.group, farm.id, false)), "ok");
  ann.write(farm.onDay(21));
  settle(ann, 60s);
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 3);
  ASSERT_EQ(text(ann.e().SetAutoUpload(ann.group, farm.id, true)), "ok");
  ann.write(farm.onDay(22));
  settle(ann);
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 4);
}

TEST_F(SyncTest, AFailingServerIsRetriedWithGrowingWaitsAndOneError) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  const std::string sends = "POST /api/saves/" + farm.id + "/versions";
  ASSERT_EQ(proxy.count(sends), 1u);

  proxy.down = true;
  ann.write(farm.onDay(15));
  settle(ann);
  ASSERT_EQ(proxy.count(sends), 2u);
  for (auto [wait, attempts] : {std::pair{14s, 2u}, {1s, 3u}, {29s, 3u}, {1s, 4u}, {59s, 4u}, {1s, 5u}}) {
    ann.advance(wait);
    ann.e().pass();
    EXPECT_EQ(proxy.count(sends), attempts) << "after " << wait.count() << " s more";
  }
  auto errors = ann.activityOf("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg,
            "Couldn't save to the cloud (server error 503: service unavailable). Tamsell will keep trying.");
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 1);

  // The group's listing coming back makes the waiting upload due at once.
  ann.refresh();
  proxy.down = false;
  ann.refresh();
  ann.e().pass();
  EXPECT_EQ(proxy.count(sends), 6u);
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 2);
  EXPECT_EQ(ann.activityOf("error").size(), 1u);
  std::lock_guard lock(ann.e().mu);
  EXPECT_FALSE(ann.e().retries.count(farm.id));
}

TEST_F(SyncTest, ACopyPlayedAsSomeoneElseIsRefusedEveryTimeAndNotRetried) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));

  // Bo plays a copy hosted by Ann's farmer (say, one Ann sent him).
  bo.write(farm.onDay(15));
  settle(bo);
  const std::string refusal = "This copy of " + farm.name +
                              " was played as Ann's character, so it wasn't saved for the group. Download the "
                              "group's copy to play as yourself, or keep this one.";
  auto warns = bo.activityOf("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, refusal);
  EXPECT_EQ(text(bo.e().CheckPlay(bo.group, farm.id)), "wrong-host: " + refusal);
  {
    std::lock_guard lock(bo.e().mu);
    EXPECT_FALSE(bo.e().retries.count(farm.id));
    EXPECT_FALSE(bo.e().pending.count(farm.id));
  }
  bo.advance(600s);
  bo.e().pass();
  EXPECT_EQ(bo.activityOf("warn").size(), 1u) << "a refusal is not retried";

  // Each new save of the copy is refused again.
  bo.write(farm.onDay(16));
  settle(bo);
  EXPECT_EQ(bo.activityOf("warn").size(), 2u);
  EXPECT_EQ(bo.state(farm.id)->baseVersion, 1);

  // Only Bo himself, on purpose, can share it.
  EXPECT_EQ(text(bo.e().Upload(bo.group, farm.id, false, false)), "wrong-host: " + refusal);
  EXPECT_EQ(text(bo.e().Upload(bo.group, farm.id, true, true)), "wrong-host: " + refusal);
  ASSERT_EQ(text(bo.e().Upload(bo.group, farm.id, true, false)), "ok");
  auto listed = bo.listed(farm.id);
  ASSERT_TRUE(listed && listed->latest);
  EXPECT_EQ(listed->latestVersion, 2);
  EXPECT_EQ(listed->latest->uploadedBy, "Bo");
  EXPECT_EQ(listed->latest->hostId, "-111");
}

TEST_F(SyncTest, AnUnchangedWorldCostsNoRequest) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  std::string world = testkit::terrariaWorld("Quiet " + randomID(5));
  ann.writeTerraria("Quiet", world);
  ann.rescan();
  std::string tid = terrariaID(ann, "Quiet");
  ASSERT_EQ(text(ann.e().Upload(ann.group, tid, false, false)), "ok");
  ann.e().waitBackground();  // the Terraria world's details
  proxy.clear();

  // Saved again with the same content: due, read, hashed, and nothing sent.
  ann.write(farm);
  ann.writeTerraria("Quiet", world);
  settle(ann, 10s);
  // The same after a restart, where every tracked world starts out pending.
  ann.restart();
  ann.e().scanLocal(true);
  ann.advance(10s);
  ann.e().pass();
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
  EXPECT_EQ(ann.activityOf("upload").size(), 0u) << "nothing was uploaded after the restart";
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 1);
  EXPECT_EQ(ann.state(tid)->baseVersion, 1);

  // Forced by hand, it is sent anyway.
  ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, true, false)), "ok");
  EXPECT_EQ(proxy.count("POST /api/saves/" + farm.id + "/versions"), 1u);
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 2);
}

// ---- first shares -----------------------------------------------------------------------------------------

TEST_F(SyncTest, FirstSharesThatCouldHurtTheGroupAreRefused) {
  Computer& bo = kit.computer("Bo");
  Farm bos = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(bo, bos));
  Computer& ann = kit.computer("Ann");

  std::string upper = bos.name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Farm clash = testkit::coopFarm().named("  " + upper + " ");
  Farm fresh = testkit::coopFarm().unplayed();
  Farm sized = testkit::coopFarm();
  for (const Farm& f : {clash, fresh, sized}) ann.write(f);
  std::string twiceName = "Twice " + randomID(5);
  std::string twice = testkit::terrariaWorld(twiceName);
  ann.writeTerraria("Twice_A", twice);
  ann.writeTerraria("Twice_B", twice);
  ann.rescan();
  std::string twiceID = terrariaID(ann, "Twice_A");  // Twice_B is its copy
  ASSERT_FALSE(twiceID.empty());
  ann.refresh();

  struct Case {
    const char* name;
    std::string group, id;
    std::string want;
  } cases[] = {
      {"unknown group", "g_nothere23", clash.id, "that group isn't on this computer any more"},
      {"not on this computer", ann.group, "Coop_100000001", "this world isn't on this computer"},
      {"two copies on disk", ann.group, twiceID,
       "there are 2 copies of " + twiceName + " on this computer. Remove the extra ones first"},
      {"named like a shared farm", ann.group, clash.id,
       "duplicate-name: Bo already shared a farm called " + bos.name +
           ", now Year 2, Summer 14. Share yours as a separate farm anyway?"},
      {"never played", ann.group, fresh.id,
       "unplayed: " + fresh.name +
           " hasn't been played yet (it's still Year 1, Spring 1), so it wasn't shared. Sleep once in the game "
           "first, or share it anyway."},
  };
  for (const auto& c : cases) {
    // Each refusal, automatic or by hand.
    for (bool automatic : {false, true}) {
      EXPECT_EQ(text(ann.e().Upload(c.group, c.id, false, automatic)), c.want) << c.name;
    }
  }
  EXPECT_FALSE(ann.state(clash.id));
  EXPECT_FALSE(ann.state(fresh.id));
  ann.refresh();
  EXPECT_FALSE(ann.listed(clash.id));

  // The size limit: a world of exactly the limit goes, one byte more doesn't.
  int64_t size = static_cast<int64_t>(sized.main.size() + sized.info.size());
  ann.stardew->setMaxWorldBytes(size - 1);
  EXPECT_EQ(text(ann.e().Upload(ann.group, sized.id, true, false)),
            "too-big: Coop is 0 MB, more than the 0 MB a farm can be in Tamsell, so it wasn't shared.");
  ann.stardew->setMaxWorldBytes(size);
  EXPECT_EQ(text(ann.e().Upload(ann.group, sized.id, false, false)), "ok");
  ann.stardew->setMaxWorldBytes(0);  // the game's own limit again

  // Forced, a clashing name and a brand-new farm are shared.
  EXPECT_EQ(text(ann.e().Upload(ann.group, clash.id, true, false)), "ok");
  EXPECT_EQ(text(ann.e().Upload(ann.group, fresh.id, true, false)), "ok");
  // A world of another game may carry the same name.
  bo.writeTerraria("Same", testkit::terrariaWorld(bos.name));
  bo.rescan();
  EXPECT_EQ(text(bo.e().Upload(bo.group, terrariaID(bo, "Same"), false, false)), "ok");
}

TEST_F(SyncTest, OtherGamesNeedAServerThatHoldsThem) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  ann.writeTerraria("Far", testkit::terrariaWorld("Far " + randomID(5)));
  Farm farm = testkit::coopFarm();
  ann.write(farm);
  ann.rescan();
  std::string tid = terrariaID(ann, "Far");

  proxy.down = true;
  EXPECT_EQ(text(ann.e().Upload(ann.group, tid, false, false)),
            "couldn't reach your group's server, so this world wasn't saved. Tamsell will try again");
  proxy.down = false;
  proxy.answer = [](const std::string&, const std::string& path) -> std::optional<std::pair<int, std::string>> {
    if (path == "/api/hello") return std::pair{200, std::string(R"({"ok":true,"server":1,"features":["feed"]})")};
    return std::nullopt;
  };
  EXPECT_EQ(text(ann.e().Upload(ann.group, tid, false, false)),
            "server-update: Your group's server needs an update to share Terraria worlds.");
  EXPECT_EQ(proxy.count("/versions"), 0u);
  // A Stardew Valley farm goes without asking.
  size_t hellos = proxy.count("GET /api/hello");
  EXPECT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
  EXPECT_EQ(proxy.count("GET /api/hello"), hellos);
}

TEST_F(SyncTest, AFirstShareWaitsForTheGroupsListing) {
  Proxy proxy(kit.url());
  proxy.down = true;
  Computer& ann = kit.computer("Ann", proxy.url());
  Farm farm = testkit::coopFarm();
  ann.write(farm);
  ann.rescan();
  EXPECT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)),
            "couldn't check the cloud yet, so this farm wasn't saved. Tamsell will try again");

  // Once tracked (here by picking her farmer), its automatic upload waits
  // too, and goes as soon as the listing arrives.
  ASSERT_EQ(text(ann.e().SetCharacter(ann.group, farm.id, "-111")), "ok");
  EXPECT_EQ(ann.farmBytes(farm.id), farm.bytes());
  ann.write(farm.onDay(15));
  settle(ann);
  auto errors = ann.activityOf("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg,
            "Couldn't save to the cloud (couldn't check the cloud yet, so this farm wasn't saved. Tamsell will try "
            "again). Tamsell will keep trying.");
  proxy.down = false;
  ann.refresh();
  ann.e().pass();
  EXPECT_EQ(proxy.count("/versions"), 1u);
  auto st = ann.state(farm.id);
  EXPECT_EQ(st->baseVersion, 1);
  EXPECT_EQ(st->myFarmerId, "-111");
  ann.refresh();
  EXPECT_EQ(claimsOf(ann.listed(farm.id)->claims), (Claims{{"-111", "Ann"}}));
}

TEST_F(SyncTest, ASaveIDIsNeverUsedAsAPath) {
  // A server that answers every download with a farm archive whose entries are
  // named after the save ID asked for, as a Stardew Valley archive is.
  Proxy proxy(kit.url());
  Computer& bo = kit.computer("Bo", proxy.url());
  Farm farm = testkit::coopFarm();
  proxy.answer = [&](const std::string& method, const std::string& path) -> std::optional<std::pair<int, std::string>> {
    if (method != "GET" || !path.ends_with("/versions/latest")) return std::nullopt;
    std::string id = path.substr(std::string("/api/saves/").size());
    id = id.substr(0, id.find('/'));
    for (size_t at = id.find("%2F"); at != std::string::npos; at = id.find("%2F")) id.replace(at, 3, "/");
    games::Files files{{id, games::File::inMemory(farm.main)}, {"SaveGameInfo", games::File::inMemory(farm.info)}};
    return std::pair{200, local::zipBytes(files).value()};
  };

  const std::string refused = "the group's server named this world \"{}\", which Tamsell won't use as a folder name";
  for (const std::string& id : std::vector<std::string>{"../../escaped", "../escaped", "a/b", "..", ".hidden", "C:evil",
                                                        std::string("nul\0byte", 8), ""}) {
    (void)bo.e().PlayAsHost(bo.group, id, true);  // no farmer check in the way
    EXPECT_EQ(text(bo.e().Download(bo.group, id, true)), fmt::format(fmt::runtime(refused), id)) << id;
  }
  EXPECT_EQ(proxy.count("/versions/latest"), 0u);
  for (const auto& [name, bytes] : testkit::folderBytes(kit.root())) {
    EXPECT_EQ(name.find("escaped"), std::string::npos) << "written outside the saves folder: " << name;
  }
  EXPECT_FALSE(fs::exists(bo.data / "backups"));

  // The same answer for a plain save ID is written where it belongs.
  ASSERT_EQ(text(bo.e().PlayAsHost(bo.group, farm.id, true)), "ok");
  ASSERT_EQ(text(bo.e().Download(bo.group, farm.id, false)), "ok");
  EXPECT_EQ(bo.farmBytes(farm.id), farm.bytes());
}

// ---- Terraria ------------------------------------------------------------------------------------------------

TEST_F(SyncTest, TerrariaWorldsArePlacedBesideOthersAndRefusedToOlderGames) {
  Computer& ann = kit.computer("Ann");
  Proxy proxy(kit.url());
  Computer& bo = kit.computer("Bo", proxy.url());
  std::string world = testkit::freshTeditWorld();
  ann.writeTerraria("SM_Classic", world);
  ann.rescan();
  std::string id = terrariaID(ann, "SM_Classic");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  ann.e().waitBackground();
  auto details = ann.api().getDetails(id);
  ASSERT_TRUE(details && *details) << "the upload sends the world's details";
  EXPECT_EQ((*details)->version, 1);
  EXPECT_EQ((*details)->details["game"], "terraria");

  // Bo has a world of his own under the same file name, and an older game.
  std::string his = testkit::terrariaWorld("His " + randomID(5));
  bo.writeTerraria("SM_Classic", his);
  bo.terraria->installed = {"1.4.0.2", 226, true};
  bo.rescan();
  bo.refresh();
  proxy.clear();
  EXPECT_EQ(text(bo.e().Download(bo.group, id, false)),
            "version-blocked: Ann saved this with Terraria 1.4.0.3. Update Terraria to play it.");
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{}) << "refused before anything was fetched";
  for (Status st : {bo.e().SetCharacter(bo.group, id, "1"), bo.e().SetNoFarmer(bo.group, id),
                    bo.e().PlayAsHost(bo.group, id, true)}) {
    EXPECT_EQ(text(st), "this game has no characters to choose between in a world");
  }

  // Not certainly older: it downloads, placed beside his world, never over it.
  bo.terraria->installed.Exact = false;
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  Bytes worlds = testkit::folderBytes(bo.terrariaDir);
  EXPECT_EQ(worlds, (Bytes{{"SM_Classic.wld", his}, {"SM_Classic_2.wld", world}}));
  auto st = bo.state(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->game, "terraria");
  EXPECT_EQ(st->localName, "SM_Classic_2");
  EXPECT_EQ(st->baseVersion, 1);

  // The next version replaces his copy, which the game's own backup and ours keep.
  std::string next = world;
  int32_t tiles = 0;
  std::memcpy(&tiles, next.data() + 30, 4);  // where the tile section starts
  next[static_cast<size_t>(tiles) + 16] ^= 0x01;
  ann.writeTerraria("SM_Classic", next);
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  worlds = testkit::folderBytes(bo.terrariaDir);
  EXPECT_EQ(worlds, (Bytes{{"SM_Classic.wld", his}, {"SM_Classic_2.wld", next}, {"SM_Classic_2.wld.bak", world}}));
  auto backup = newestBackup(bo.backups(id));
  ASSERT_TRUE(backup);
  Bytes kept = testkit::zipEntries(*backup);
  EXPECT_EQ(kept.erase("tamsell.json"), 1u) << "the backup names its world, as an archive does";
  EXPECT_EQ(kept, (Bytes{{"world.wld", world}}));
  EXPECT_EQ(bo.state(id)->baseVersion, 2);
}

TEST_F(SyncTest, LargeWorldsTravelInPartsThroughTemporaryFiles) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  Computer& bo = kit.computer("Bo");
  // Random tiles: the archive stays above 32 MiB, so it goes in parts.
  std::string world = testkit::terrariaWorld("Big " + randomID(5), (32 << 20) + 4096);
  ann.writeTerraria("Big", world);
  ann.rescan();
  std::string id = terrariaID(ann, "Big");
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  EXPECT_EQ(proxy.count("POST /api/saves/" + id + "/versions"), 0u);
  EXPECT_GE(proxy.count("PUT /api/saves/" + id + "/uploads/"), 2u);

  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  EXPECT_EQ(testkit::folderBytes(bo.terrariaDir), (Bytes{{"Big.wld", world}}));
  EXPECT_EQ(bo.state(id)->baseHash, ann.state(id)->baseHash);

  // Once the details are sent, no temporary file is left on either side.
  ann.e().waitBackground();
  bo.e().waitBackground();
  EXPECT_EQ(workFolders(ann.data), 0u);
  EXPECT_EQ(workFolders(bo.data), 0u);
  // The world written from a temporary file stays whole after it is gone.
  EXPECT_EQ(testkit::folderBytes(bo.terrariaDir), (Bytes{{"Big.wld", world}}));
}

// ---- Valheim ------------------------------------------------------------------------------------------------

TEST_F(SyncTest, AValheimWorldIsReplacedWholeByItsAdapter) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  vtest::WorldSpec world;
  std::string id = shareValheim(ann, world, 3);
  ASSERT_FALSE(id.empty());

  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  fs::path bos = bo.valheimDir / "worlds_local" / world.name;
  EXPECT_EQ(testkit::folderBytes(bos), Bytes(vtest::generation(world, 3)));
  EXPECT_EQ(bo.state(id)->game, "valheim");

  // The next generation replaces Bo's folder; the adapter keeps the old one
  // in the save's backup folder, and no backup archive is written beside it.
  vtest::WorldSpec later = world;
  later.netTime += 3600;
  vtest::writeGeneration(ann.valheimDir / "worlds_local" / world.name, later, 4);
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  EXPECT_EQ(testkit::folderBytes(bos), Bytes(vtest::generation(later, 4)));
  Bytes kept = testkit::folderBytes(bo.backups(id));
  ASSERT_FALSE(kept.empty());
  for (const auto& [name, bytes] : kept) EXPECT_NE(fs::path(name).extension(), ".zip") << name;
  Bytes oldFiles;
  for (const auto& [name, bytes] : kept) oldFiles[fs::path(name).filename().string()] = bytes;
  EXPECT_EQ(oldFiles, Bytes(vtest::generation(world, 3)));
  EXPECT_EQ(bo.state(id)->baseVersion, 2);

  // The kept folder is in the world's history, named from its own files.
  auto h = bo.e().History(bo.group, id);
  ASSERT_TRUE(h) << h.error().message;
  std::vector<std::string> backups;
  for (const auto& e : h->entries) {
    if (e.kind == "backup") backups.push_back(e.label);
  }
  EXPECT_THAT(backups, ::testing::ElementsAre("Day 30 · 1 boss"));  // generation 3: 54000 s, Eikthyr
  EXPECT_EQ(workFolders(bo.data), 0u);
}

// A server that sends another version's archive under a version's number:
// the world it holds isn't the one the group's record lists, so nothing is
// placed, whether the host swap rewrites it or not, and a restore likewise.
TEST_F(SyncTest, AnArchiveThatIsntTheListedVersionIsNeverPlaced) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo", proxy.url());
  const std::string refused = "The downloaded world doesn't match version 2 that the server lists; nothing was changed. Try again.";
  group::API direct(kit.url(), kit.token());
  auto archiveOf = [&](const std::string& id, int64_t version) {
    auto got = direct.download(id, ann.data, version);
    EXPECT_TRUE(got) << got.error().message;
    return got && got->file.empty() ? got->bytes : std::string();
  };
  std::string served;  // what the proxy sends in place of a version's archive
  proxy.body = [&](const std::string& method, const std::string& path) -> std::optional<std::string> {
    if (method != "GET" || served.empty() || path.find("/versions/") == std::string::npos) return std::nullopt;
    return served;
  };

  // A Stardew Valley farm Bo takes as the host of his own copy (swapped).
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ann.write(farm.onDay(15));
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
  served = archiveOf(farm.id, 1);
  ASSERT_FALSE(served.empty());
  bo.refresh();
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "222")), "ok");
  EXPECT_EQ(text(bo.e().Download(bo.group, farm.id, false)), refused);
  EXPECT_FALSE(bo.hasFarm(farm.id));
  EXPECT_EQ(bo.state(farm.id)->baseVersion, 0);
  served.clear();
  ASSERT_EQ(text(bo.e().Download(bo.group, farm.id, false)), "ok");
  EXPECT_EQ(bo.farmBytes(farm.id), hostedBy(farm.onDay(15), "222").bytes());

  // A restore of a kept version is checked against that version's hash.
  served = archiveOf(farm.id, 2);
  EXPECT_EQ(text(bo.e().RestoreVersion(bo.group, farm.id, 1, false)),
            "The downloaded world doesn't match version 1 that the server lists; nothing was changed. Try again.");
  EXPECT_EQ(bo.farmBytes(farm.id), hostedBy(farm.onDay(15), "222").bytes());
  EXPECT_EQ(bo.state(farm.id)->baseVersion, 2);

  // A Valheim world, written as it comes (no swap).
  vtest::WorldSpec world;
  std::string id = shareValheim(ann, world, 3);
  ASSERT_FALSE(id.empty());
  served.clear();
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  vtest::WorldSpec later = world;
  later.netTime += 3600;
  vtest::writeGeneration(ann.valheimDir / "worlds_local" / world.name, later, 4);
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  served = archiveOf(id, 1);
  bo.refresh();
  EXPECT_EQ(text(bo.e().Download(bo.group, id, false)), refused);
  EXPECT_EQ(testkit::folderBytes(bo.valheimDir / "worlds_local" / world.name), Bytes(vtest::generation(world, 3)));
  EXPECT_EQ(bo.state(id)->baseVersion, 1);
  EXPECT_EQ(workFolders(bo.data), 0u);

  // Bo's listing is stale: the server gained versions 2 and 3 since, and
  // serves version 1's world (the one his listing knows) as the latest.
  std::string ages = testkit::terrariaWorld("Stale " + randomID(5), 1 << 12);
  ann.writeTerraria("Stale", ages);
  ann.rescan();
  const std::string stale = terrariaID(ann, "Stale");
  ASSERT_EQ(text(ann.e().Upload(ann.group, stale, false, false)), "ok");
  bo.refresh();
  for (int v = 2; v <= 3; v++) {
    ages[ages.size() / 2 + static_cast<size_t>(v)] ^= 0x01;
    ann.writeTerraria("Stale", ages);
    ann.rescan();
    ASSERT_EQ(text(ann.e().Upload(ann.group, stale, false, false)), "ok");
  }
  served = archiveOf(stale, 1);
  EXPECT_EQ(text(bo.e().Download(bo.group, stale, false)),
            "The downloaded world doesn't match version 3 that the server lists; nothing was changed. Try again.");
  EXPECT_TRUE(testkit::folderBytes(bo.terrariaDir).empty()) << "nothing was placed";
}

// A saves folder that can't take the world refuses the download before
// anything is fetched or written, in the words the settings use; a missing
// one is made.
TEST_F(SyncTest, ASavesFolderThatCantTakeTheWorldRefusesTheDownloadFirst) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  bo.refresh();
  ASSERT_EQ(text(bo.e().SetCharacter(bo.group, farm.id, "222")), "ok");
  fs::path file = bo.data / "not-a-folder";
  ASSERT_TRUE(writeFile(file, "a file", 0600));
  struct Case {
    const char* name;
    fs::path dir;
    std::string problem, want;
  } cases[] = {
      {"a file", file, "file", "Your Stardew Valley saves folder is a file, not a folder: " + file.string() + "."},
      {"a folder inside a file", file / "Saves", "missing",
       "Your Stardew Valley saves folder is a file, not a folder: " + file.string() + "."},
      {"a folder no one may write into", "/proc/1", "unwritable", "Tamsell can't write into /proc/1"},
      {"a folder not made yet", bo.data / "new" / "Saves", "missing", "ok"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(bo.e().mu);
      (*bo.e().cfg.games)["stardew"].savesDir = c.dir.string();
    }
    EXPECT_EQ(bo.e().View().games.at(0).savesDirProblem, c.problem) << c.name;
    EXPECT_EQ(text(bo.e().Download(bo.group, farm.id, false)), c.want) << c.name;
  }
  EXPECT_EQ(readFile(file).value(), "a file");
  EXPECT_TRUE(fs::exists(bo.data / "new" / "Saves" / farm.id / farm.id));
  EXPECT_EQ(workFolders(bo.data), 0u);
}

// ---- removal ---------------------------------------------------------------------------------------------------

TEST_F(SyncTest, ARemovedWorldLeavesTheOthersAfterTwoListingsAndStaysOnDisk) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Computer& cy = kit.computer("Cy");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  cy.refresh();
  ASSERT_EQ(text(cy.e().PlayAsHost(cy.group, farm.id, true)), "ok");
  ASSERT_EQ(text(cy.e().Download(cy.group, farm.id, false)), "ok");  // hosted by Ann's farmer

  ASSERT_TRUE(ann.e().setBusy(farm.id, "uploading"));
  EXPECT_EQ(text(ann.e().RemoveFromGroup(ann.group, farm.id)), "wait until uploading finishes");
  ann.e().clearBusy(farm.id);
  ASSERT_EQ(text(ann.e().RemoveFromGroup(ann.group, farm.id)), "ok");
  EXPECT_FALSE(ann.state(farm.id));
  EXPECT_FALSE(ann.listed(farm.id));
  EXPECT_EQ(ann.farmBytes(farm.id), farm.bytes());

  // Bo: still there after one listing without it, gone after the second.
  bo.refresh();
  EXPECT_TRUE(bo.state(farm.id));
  bo.refresh();
  EXPECT_FALSE(bo.state(farm.id));
  EXPECT_EQ(bo.farmsRemoved(), std::vector<std::string>{farm.id});
  EXPECT_EQ(bo.activityOf("info").back().msg,
            "This farm was removed from the group. Your save on this computer is kept.");
  EXPECT_EQ(bo.farmBytes(farm.id), hostedBy(farm, "222").bytes());

  // Cy removes it too: already gone on the server, which still counts. His
  // copy was hosted by Ann's farmer, so it is remembered as Ann's world.
  ASSERT_EQ(text(cy.e().RemoveFromGroup(cy.group, farm.id)), "ok");
  EXPECT_FALSE(cy.state(farm.id));
  EXPECT_EQ(cy.farmBytes(farm.id), farm.bytes());
  std::lock_guard lock(cy.e().mu);
  EXPECT_EQ(cy.e().cfg.formerHost[farm.id], "Ann");
}

// ---- a download cut short -----------------------------------------------------------------------------------

// The real Stardew Valley adapter, telling the parent (through a pipe) the
// moment the download starts replacing files.
class Announcing : public testkit::KitStardew, public games::BeforeWriter {
 public:
  explicit Announcing(int fd) : fd_(fd) {}
  Status BeforeWrite(const std::vector<games::WorldFile>&) const override {
    char c = 'w';
    if (::write(fd_, &c, 1) != 1) return fail("couldn't tell the parent");
    return ok();
  }

 private:
  int fd_;
};

// In a forked child: a forced download with an engine of its own.
int downloadInChild(const fs::path& data, const std::string& group, const std::string& id, int fd) {
  games::Registry reg({std::make_shared<Announcing>(fd)});
  return childEngine(data, reg)->Download(group, id, true) ? 0 : 1;
}

TEST_F(SyncTest, AKilledDownloadLeavesWholeFilesAndARestartCleansUp) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  // Large enough that writing it takes a while.
  Farm farm = testkit::coopFarm().padded(8 << 20);
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  Farm boPlayed = hostedBy(farm, "222").onDay(20);
  Farm annPlayed = farm.onDay(21);
  ann.write(annPlayed);
  ann.rescan();
  ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
  ann.e().waitBackground();
  bo.e().waitBackground();
  const Bytes before = boPlayed.bytes();
  const Bytes after = hostedBy(annPlayed, "222").bytes();
  auto config = readFile(configPath(bo.data));
  ASSERT_TRUE(config);
  bo.stop();

  for (auto delay : {0us, 2000us, 8000us, 25000us}) {
    // Bo's progress (never uploaded) and his bookkeeping, as before the download.
    bo.write(boPlayed);
    ASSERT_TRUE(writeAtomic(configPath(bo.data), *config));
    bool writing = killAtStep([&](int fd) { return downloadInChild(bo.data, bo.group, farm.id, fd); }, delay);
    ASSERT_TRUE(writing) << "the download never reached the writing step";

    // Every world file is whole: the old one or the new one.
    Bytes now = worldFiles(bo.farmBytes(farm.id));
    ASSERT_EQ(now.size(), 2u);
    for (const auto& [name, bytes] : now) {
      EXPECT_TRUE(bytes == before.at(name) || bytes == after.at(name))
          << name << " is torn after a kill " << delay.count() << " us into writing";
    }
    // And Bo's progress is in the backups.
    auto backup = newestBackup(bo.backups(farm.id));
    ASSERT_TRUE(backup);
    EXPECT_EQ(testkit::zipEntries(*backup), before);
  }
  EXPECT_GT(workFolders(bo.data), 0u) << "the killed downloads leave their work folders";

  // Starting again clears the work folder; the download then completes.
  bo.restart();
  {
    std::jthread loop([&](std::stop_token st) { bo.e().run(st); });
    for (int i = 0; i < 500 && fs::exists(local::tmpRoot(bo.data)); i++) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(local::tmpRoot(bo.data)));
  bo.restart();  // without the run loop's tasks
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, farm.id, true)), "ok");
  EXPECT_EQ(bo.farmBytes(farm.id), after);
  EXPECT_EQ(bo.state(farm.id)->baseVersion, 2);
}

// A group server that stopped hearing this address (too many wrong tokens
// from it) is not asked again before the time it said; the group shows why.
TEST_F(SyncTest, AServerThatSaidWaitIsLeftAloneMeanwhile) {
  auto started = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(started) << started.error().message;
  const group::TestServer& guessed = **started;
  testkit::Proxy proxy(guessed.url());
  testkit::Computer ann("Ann", kit.root());
  ann.join(proxy.url(), guessed.token());
  auto conn = ann.e().conn(ann.group);
  ASSERT_TRUE(conn);
  ann.e().refreshGroup(**conn);
  for (int i = 0; i < 21; i++) (void)group::API(guessed.url(), "wrong-token").hello();

  ann.e().refreshGroup(**conn);
  View v = ann.e().View();
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_THAT(v.groups[0].cloudError, ::testing::HasSubstr("Try again in"));
  size_t asked = proxy.count("/api/saves");
  ann.e().refreshGroup(**conn);
  ann.e().refreshGroup(**conn);
  EXPECT_EQ(proxy.count("/api/saves"), asked) << "asked again before the time it said";
}

}  // namespace
}  // namespace tamsell::engine
