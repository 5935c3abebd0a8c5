// World details through the real group server: sent after uploads, filled in
// after downloads, and the world page's choice between the local copy's
// details and the server's.
#include <gtest/gtest.h>

#include "engine/local/zipwrite.h"
#include "engine/synctest.h"

namespace tamsell::engine {
namespace {

using namespace synctest;

// The in-game day the details of a view describe; -1 without details.
int dayOf(const std::optional<WorldView>& v) {
  if (!v || !v->details.is_object()) return -1;
  return v->details["date"].value("day", -1);
}

std::string sourceOf(const std::optional<WorldView>& v) { return v ? v->source + "@" + std::to_string(v->version) : "none"; }

// A version uploaded without details, as an older release of the application does.
void uploadBare(Computer& c, const Farm& f, int64_t base) {
  auto zip = local::zipBytes(f.files());
  ASSERT_TRUE(zip);
  group::BytesReaderAt reader(*zip);
  group::UploadInfo info;
  info.save = testkit::KitStardew().Summary(f.files()).value();
  info.uploadedBy = c.user;
  info.hash = hashOf(f);
  auto sent = c.api().upload(f.id, base, false, reader, static_cast<int64_t>(zip->size()), info);
  ASSERT_TRUE(sent) << sent.error().message;
}

TEST_F(SyncTest, DetailsFollowUploadsAndDownloads) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  Farm farm = testkit::coopFarm();
  ASSERT_NO_FATAL_FAILURE(share(ann, farm));
  ann.e().waitBackground();
  auto stored = ann.api().getDetails(farm.id);
  ASSERT_TRUE(stored && *stored) << "the upload sends the farm's details";
  EXPECT_EQ((*stored)->version, 1);
  EXPECT_EQ((*stored)->details["game"], "stardew");
  EXPECT_EQ((*stored)->details["farmName"], farm.name);
  EXPECT_EQ((*stored)->details["farmers"].size(), 3u);

  // Before Bo has the farm his page shows the group's details; the local
  // ones once he has played on.
  bo.refresh();
  EXPECT_EQ(sourceOf(bo.e().World(bo.group, farm.id)), "cloud@1");
  EXPECT_EQ(dayOf(bo.e().World(bo.group, farm.id)), 14);
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  bo.e().waitBackground();
  EXPECT_EQ(sourceOf(bo.e().World(bo.group, farm.id)), "cloud@1") << "the same day, unchanged: the group's";
  bo.write(hostedBy(farm, "222").onDay(15));
  bo.rescan();
  auto played = bo.e().World(bo.group, farm.id);
  EXPECT_EQ(sourceOf(played), "local@0");
  EXPECT_EQ(dayOf(played), 15);
  EXPECT_EQ(played->details["farmers"][0]["name"], "Bo") << "his copy has him as the host";
  // A group that doesn't know the world, and a world nobody has: local only.
  EXPECT_EQ(sourceOf(bo.e().World("g_unknown", farm.id)), "local@0");
  EXPECT_EQ(sourceOf(bo.e().World(bo.group, "Nowhere_1")), "none");

  // A version shared without details (an older release) leaves the server's
  // details at the version before: Bo sees those, labelled with their version.
  Farm next = farm.onDay(16);
  ASSERT_NO_FATAL_FAILURE(uploadBare(ann, next, 1));
  Computer& cy = kit.computer("Cy");
  cy.refresh();
  auto older = cy.e().World(cy.group, farm.id);
  EXPECT_EQ(sourceOf(older), "cloud@1");
  EXPECT_EQ(dayOf(older), 14);
  // Downloading it fills the server's gap... only when there are none at all.
  ASSERT_NO_FATAL_FAILURE(take(cy, next, "333"));
  cy.e().waitBackground();
  EXPECT_EQ(ann.api().getDetails(farm.id).value()->version, 1) << "details of some version exist: left alone";
  EXPECT_EQ(sourceOf(cy.e().World(cy.group, farm.id)), "local@0") << "his copy is further along";
}

TEST_F(SyncTest, DetailsMissingOnTheServerAreFilledIn) {
  Computer& ann = kit.computer("Ann");
  Computer& cy = kit.computer("Cy");
  Proxy proxy(kit.url());
  std::atomic<bool> detailsDown{false};
  proxy.answer = [&](const std::string& method, const std::string& path) -> std::optional<std::pair<int, std::string>> {
    if (detailsDown && method == "GET" && path.find("/details") != std::string::npos) {
      return std::pair{503, R"({"error":"unavailable"})"};
    }
    return std::nullopt;
  };
  Computer& bo = kit.computer("Bo", proxy.url());
  Farm farm = testkit::coopFarm();
  // Shared by an older release: the server has the farm but no details.
  ann.write(farm);
  ann.rescan();
  ASSERT_NO_FATAL_FAILURE(uploadBare(ann, farm, 0));
  ASSERT_FALSE(ann.api().getDetails(farm.id).value().has_value());

  // A download sends the details the server lacks, from the files it placed.
  ASSERT_NO_FATAL_FAILURE(take(cy, farm, "333"));
  cy.e().waitBackground();
  auto filled = ann.api().getDetails(farm.id).value();
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->version, 1);
  EXPECT_EQ(filled->details["farmers"][0]["name"], "Cy") << "after the host swap";

  // The next version comes bare too; Bo's server can't tell about details
  // while he downloads it, so the back-fill sends nothing.
  Farm next = farm.onDay(20);
  ASSERT_NO_FATAL_FAILURE(uploadBare(ann, next, 1));
  detailsDown = true;
  ASSERT_NO_FATAL_FAILURE(take(bo, next, "222"));
  bo.e().waitBackground();
  EXPECT_EQ(ann.api().getDetails(farm.id).value()->version, 1) << "an error isn't an answer of none";
  // His copy is exactly the latest version: its details are the group's, and go up.
  auto v = bo.e().World(bo.group, farm.id);
  EXPECT_EQ(sourceOf(v), "cloud@2");
  EXPECT_EQ(dayOf(v), 20);
  bo.e().waitBackground();
  auto sent = ann.api().getDetails(farm.id).value();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->version, 2);
  EXPECT_EQ(sent->details["farmers"][0]["name"], "Bo");
  EXPECT_EQ(sent->details["game"], "stardew");
}

}  // namespace
}  // namespace tamsell::engine
