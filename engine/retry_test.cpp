// Which failures the automatic upload retries, which it leaves to the user,
// and what tells the view (and the checks that guard progress) that a world
// changed: its files, and the copies of it that come and go.
#include "base/random.h"
#include "engine/view.h"
#include "testing/engine/sync.h"

namespace tamsell::engine {
namespace {

using namespace synctest;

const SaveView* row(const View& v, const std::string& id) {
  for (const auto& s : v.saves) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

TEST_F(SyncTest, CopiesThatComeAndGoAreChangesOfTheWorld) {
  Computer& ann = kit.computer("Ann");
  std::string name = "Twins " + randomID(5);
  std::string world = testkit::terrariaWorld(name, 1 << 16);
  ann.writeTerraria("Twins", world);
  ann.rescan();
  std::string id = terrariaID(ann, "Twins");
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");
  ann.e().waitBackground();
  ann.refresh();
  View first = ann.e().View();
  ASSERT_TRUE(row(first, id));
  EXPECT_EQ(row(first, id)->status, "synced");

  // Ann plays on, and a second copy of the world turns up beside it.
  std::string played = world;
  played[played.size() / 2] ^= 0x01;  // some progress in the world's tiles
  ann.writeTerraria("Twins", played);
  ann.writeTerraria("Twins copy", played);
  settle(ann, 10s);
  View v = ann.e().View();
  ASSERT_TRUE(row(v, id));
  EXPECT_TRUE(row(v, id)->localError.starts_with("There are 2 copies of this world")) << row(v, id)->localError;
  // Refused once, told once, and not retried while nothing changes.
  auto warns = ann.activityOf("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, "there are 2 copies of " + name + " on this computer. Remove the extra ones first");
  EXPECT_TRUE(ann.activityOf("error").empty()) << "not a failure Tamsell can get past by trying again";
  settle(ann, 400s);
  EXPECT_EQ(ann.activityOf("warn").size(), 1u);
  {
    std::lock_guard lock(ann.e().mu);
    EXPECT_FALSE(ann.e().retries.count(id));
    EXPECT_FALSE(ann.e().pending.count(id));
  }

  // The copy goes. The world's own file didn't change, yet the error goes
  // with it, the progress shows, and a plain download won't overwrite it.
  fs::remove(ann.terrariaDir / "Twins copy.wld");
  ann.rescan();
  v = ann.e().View();
  EXPECT_EQ(row(v, id)->localError, "");
  EXPECT_EQ(row(v, id)->status, "local-newer");
  Status plain = ann.e().Download(ann.group, id, false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(Fixed::UnsyncedProgress));
  EXPECT_EQ(testkit::folderBytes(ann.terrariaDir), (Bytes{{"Twins.wld", played}}));
  // And the automatic upload, due again, now goes through.
  settle(ann, 10s);
  EXPECT_EQ(ann.state(id)->baseVersion, 2);
}

TEST_F(SyncTest, ADownloadOverAWorldThatKeptFailingClearsItsRetries) {
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  proxy.down = true;
  ann.write(farm.onDay(23));
  settle(ann);
  ASSERT_EQ(ann.activityOf("error").size(), 1u);
  ASSERT_TRUE(ann.e().View().offlineQueued);

  // Ann gives her progress up for the group's version.
  proxy.down = false;
  ann.refresh();
  ASSERT_EQ(text(ann.e().Download(ann.group, farm.id, true)), "ok");
  View v = ann.e().View();
  EXPECT_FALSE(v.offlineQueued);
  EXPECT_FALSE(row(v, farm.id)->queued);
  std::lock_guard lock(ann.e().mu);
  EXPECT_FALSE(ann.e().retries.count(farm.id));
  EXPECT_FALSE(ann.e().pending.count(farm.id));
}

TEST_F(SyncTest, ALargeFarmGoesInPartsWithoutALiveSession) {
  // No live session has told the server's features (as for tamsellctl, or
  // the application before it connects): the upload asks for them itself.
  Proxy proxy(kit.url());
  Computer& ann = kit.computer("Ann", proxy.url());
  Farm farm = testkit::coopFarm();
  // Random text in a comment: the archive stays above 32 MiB.
  // 62 letters carry under 6 bits each: 46 MiB of them pack to about 34 MiB.
  std::string noise(46 << 20, '\0');
  randomBytes(noise.data(), noise.size());
  std::string text64;
  static const char* kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (unsigned char c : noise) text64 += kLetters[c % 62];
  farm.main.insert(farm.main.rfind("</SaveGame>"), "<!--" + text64 + "-->");
  ann.write(farm);
  ann.rescan();
  {
    std::lock_guard lock(ann.e().mu);
    ASSERT_TRUE(ann.e().connLocked(ann.group)->features.empty());
  }
  // Its progress shows while it goes, a few times a second at most.
  std::vector<Progress> seen;
  auto start = std::chrono::steady_clock::now();
  ann.e().cb.onChange = [&] {
    std::lock_guard lock(ann.e().mu);
    if (auto t = ann.e().transfers.find(farm.id); t != ann.e().transfers.end()) seen.push_back(t->second);
  };
  ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ann.e().cb.onChange = [] {};
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.back().total, 32 << 20);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const Progress& a, const Progress& b) { return a.done < b.done; }));
  EXPECT_LE(seen.size(), 4 * seconds + 4);
  {
    std::lock_guard lock(ann.e().mu);
    EXPECT_TRUE(ann.e().transfers.empty()) << "no progress is left once it is done";
  }
  EXPECT_EQ(proxy.count("GET /api/hello"), 1u);
  EXPECT_EQ(proxy.count("POST /api/saves/" + farm.id + "/versions"), 0u);
  EXPECT_GE(proxy.count("PUT /api/saves/" + farm.id + "/uploads/"), 2u);
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 1);
}

}  // namespace
}  // namespace tamsell::engine
