// World details through the real group server: sent after uploads, filled in
// after downloads, and the world page's choice between the local copy's
// details and the server's.
#include <sys/stat.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/png.h"
#include "local/zipwrite.h"
#include "engine/maps.h"
#include "testing/base/png.h"
#include "testing/engine/sync.h"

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
  std::function<void()> beforeDetails;  // run once, as the back-fill asks for the details
  std::mutex beforeMu;
  proxy.answer = [&](const std::string& method, const std::string& path) -> std::optional<std::pair<int, std::string>> {
    if (method != "GET" || path.find("/details") == std::string::npos) return std::nullopt;
    if (detailsDown) return std::pair{503, R"({"error":"unavailable"})"};
    std::function<void()> once;
    {
      std::lock_guard lock(beforeMu);
      once = std::exchange(beforeDetails, nullptr);
    }
    if (once) once();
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

  // Another farm shared bare; Bo plays on (day 25) while his download's
  // back-fill is under way: those details aren't version 1's, so none go up.
  Farm other = testkit::coopFarm();
  ann.write(other);
  ann.rescan();
  ASSERT_NO_FATAL_FAILURE(uploadBare(ann, other, 0));
  detailsDown = false;
  {
    std::lock_guard lock(beforeMu);
    beforeDetails = [&] { bo.write(hostedBy(other.onDay(25), "222")); };
  }
  ASSERT_NO_FATAL_FAILURE(take(bo, other, "222"));
  bo.e().waitBackground();
  EXPECT_EQ(beforeDetails, nullptr) << "the back-fill asked for the details";
  EXPECT_EQ(bo.farmBytes(other.id), hostedBy(other.onDay(25), "222").bytes());
  EXPECT_FALSE(ann.api().getDetails(other.id).value().has_value()) << "no details of another world under version 1";
}


// ---- world maps ----

games::Files terrariaFiles(const std::string& wld) {
  games::Files f;
  f["world.wld"] = games::File::inMemory(wld);
  return f;
}

// A Terraria world written into a computer's saves folder and shared, its
// background work (the map among it) done; its save ID, or "" when it failed.
std::string shareTerraria(Computer& c, const std::string& name, const std::string& world) {
  c.writeTerraria(name, world);
  c.rescan();
  const std::string id = terrariaID(c, name);
  if (id.empty()) return "";
  if (auto up = text(c.e().Upload(c.group, id, false, false)); up != "ok") {
    ADD_FAILURE() << "sharing " << name << ": " << up;
    return "";
  }
  c.e().waitBackground();
  return id;
}

// Where the world page's map comes from: "local@0", "cloud@<version>", "none".
std::string mapOf(const std::optional<WorldView>& v) {
  if (!v) return "no page";
  return v->map ? v->map->source + "@" + std::to_string(v->map->version) : "none";
}

// The width and height of a picture held in an optional or a result.
template <typename Held>
std::optional<std::pair<uint32_t, uint32_t>> sizeOf(const Held& png) {
  auto s = png ? pngSize(*png) : std::nullopt;
  return s ? std::optional(std::pair{s->width, s->height}) : std::nullopt;
}

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The uploader draws the world's map and sends the server its version's; a
// friend sees that map until he downloads the version, then his own copy's.
TEST_F(SyncTest, MapsAreDrawnSentAndShownFromTheNewerCopy) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  const std::string world = testkit::freshTeditWorld("SM_Classic.wld.gz");
  const std::string id = shareTerraria(ann, "Drawn", world);
  ASSERT_FALSE(id.empty());

  auto sent = ann.terraria->DrawMap(terrariaFiles(world), kMapSide, kMapSide);
  ASSERT_TRUE(sent);
  auto stored = ann.api().getMap(id);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->kind, group::MapAnswer::Kind::Map);
  EXPECT_TRUE(stored->map.png == *sent) << "the group's map is the world drawn at most 4096 pixels wide";
  EXPECT_EQ(stored->map.version, 1);

  // Her page: her copy's map (this 4200-tile world scaled to 4096 pixels),
  // where the bridge serves it.
  auto mine = ann.e().World(ann.group, id);
  ASSERT_EQ(mapOf(mine), "local@0");
  EXPECT_EQ(std::pair(mine->map->width, mine->map->height), sizeOf(sent));
  EXPECT_THAT(mine->map->url, ::testing::StartsWith("/map/" + ann.group + "/" + id + "?v="));
  EXPECT_EQ(sizeOf(ann.e().MapPicture(ann.group, id)), sizeOf(sent));
  EXPECT_EQ(modeOf(localMapFile(ann.data, id)), 0600u);
  EXPECT_EQ(modeOf(localMapFile(ann.data, id).parent_path()), 0700u);
  // A map gone missing is drawn again in the background, and the page told.
  std::atomic<int> told{0};
  ann.e().cb.onWorld = [&](const std::string& g, const std::string& save) { told += g == ann.group && save == id; };
  fs::remove(localMapFile(ann.data, id));
  EXPECT_EQ(mapOf(ann.e().World(ann.group, id)), "none");
  ann.e().waitBackground();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(ann.e().World(ann.group, id)->map->url, mine->map->url) << "the same picture, the same address";
  ann.e().waitBackground();
  EXPECT_EQ(told, 1) << "an unchanged world isn't drawn again";

  // Bo hasn't downloaded version 1: the group's map, fetched in the background.
  bo.refresh();
  EXPECT_EQ(mapOf(bo.e().World(bo.group, id)), "none");
  bo.e().waitBackground();
  auto theirs = bo.e().World(bo.group, id);
  ASSERT_EQ(mapOf(theirs), "cloud@1");
  EXPECT_EQ(std::pair(theirs->map->width, theirs->map->height), sizeOf(sent));
  EXPECT_EQ(sizeOf(bo.e().MapPicture(bo.group, id)), sizeOf(sent));
  for (const auto& [group, save] : std::vector<std::pair<std::string, std::string>>{
           {"-", id}, {"g_unknown", id}, {bo.group, "Nowhere_1"}, {bo.group, "../config"}}) {
    EXPECT_EQ(bo.e().MapPicture(group, save), std::nullopt) << group << " " << save;
  }
  // Once he has it, his own copy's.
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  bo.e().waitBackground();
  EXPECT_EQ(mapOf(bo.e().World(bo.group, id)), "local@0");
  EXPECT_EQ(sizeOf(bo.e().MapPicture(bo.group, id)), sizeOf(sent));

  // Removed from the group: its maps go, on the server and on his computer.
  ASSERT_EQ(text(bo.e().RemoveFromGroup(bo.group, id)), "ok");
  EXPECT_EQ(ann.api().getMap(id).value().kind, group::MapAnswer::Kind::None);
  EXPECT_FALSE(fs::exists(localMapFile(bo.data, id)));
  EXPECT_FALSE(fs::exists(cloudMapFile(bo.data, id)));
}

// A server from before maps (its hello doesn't name them) is sent none, and
// its members' pages show their own copies' maps only.
TEST_F(SyncTest, AServerWithoutMapsGetsNoneAndPagesShowLocalMaps) {
  Proxy proxy(kit.url());
  proxy.answer = [](const std::string&, const std::string& path) -> std::optional<std::pair<int, std::string>> {
    if (path != "/api/hello") return std::nullopt;
    return std::pair{200, std::string(R"({"ok":true,"server":3,"features":["feed","live","games","parts","group"]})")};
  };
  Computer& ann = kit.computer("Ann");
  Computer& cy = kit.computer("Cy", proxy.url());
  const std::string his = testkit::freshTeditWorld("SM_Expert.wld.gz");
  const std::string hisID = shareTerraria(cy, "Expert", his);
  ASSERT_FALSE(hisID.empty());
  EXPECT_EQ(ann.api().getMap(hisID).value().kind, group::MapAnswer::Kind::None);
  EXPECT_EQ(mapOf(cy.e().World(cy.group, hisID)), "local@0");

  // Ann's world has a map on the server, which Cy's older server hides.
  const std::string world = testkit::freshTeditWorld("SM_Classic.wld.gz");
  const std::string id = shareTerraria(ann, "Classic", world);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(ann.api().getMap(id).value().kind, group::MapAnswer::Kind::Map);
  cy.refresh();
  EXPECT_EQ(mapOf(cy.e().World(cy.group, id)), "none");
  cy.e().waitBackground();
  EXPECT_EQ(mapOf(cy.e().World(cy.group, id)), "none");
  ASSERT_EQ(text(cy.e().Download(cy.group, id, false)), "ok");
  cy.e().waitBackground();
  EXPECT_EQ(mapOf(cy.e().World(cy.group, id)), "local@0");
  EXPECT_EQ(proxy.count("/map"), 0u) << "no map was sent or asked for";
}

// A real PNG of width × height one-bit pixels, all black: a picture that
// decodes to width × height bytes and more, in a few kilobytes.
std::string blackPng(uint32_t width, uint32_t height) {
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    for (uint32_t n : {static_cast<uint32_t>(data.size())}) {
      for (int i = 3; i >= 0; i--) out += static_cast<char>(n >> (8 * i));
    }
    const uint32_t crc = pngCrc32(type + data);
    out += type + data;
    for (int i = 3; i >= 0; i--) out += static_cast<char>(crc >> (8 * i));
    return out;
  };
  std::string ihdr;
  for (uint32_t n : {width, height}) {
    for (int i = 3; i >= 0; i--) ihdr += static_cast<char>(n >> (8 * i));
  }
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, no interlace
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::string row(1 + (width + 7) / 8, '\0'), idat, buf(1 << 16, '\0');
  for (uint32_t y = 0; y <= height; y++) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A server's map larger than the server itself takes (so it didn't come
// from a member's application) is refused before it is stored, with a log
// line; the page shows the local copy's map or none.
TEST_F(SyncTest, AServersMapOverItsOwnSizeLimitIsNeverStored) {
  const std::string bomb = blackPng(23000, 23000);
  ASSERT_LT(bomb.size(), 100u << 10);
  ASSERT_EQ(pngSize(bomb)->width, 23000u);
  Proxy proxy(kit.url());
  proxy.body = [&](const std::string& method, const std::string& path) -> std::optional<std::string> {
    if (method == "GET" && path.ends_with("/map")) return bomb;
    return std::nullopt;
  };
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo", proxy.url());
  const std::string id = shareTerraria(ann, "Bomb", testkit::freshTeditWorld("SM_Classic.wld.gz"));
  ASSERT_FALSE(id.empty());
  const fs::path log = kit.root() / "bomb.log";
  initLog(log, true);
  bo.refresh();
  EXPECT_EQ(mapOf(bo.e().World(bo.group, id)), "none");
  bo.e().waitBackground();
  initLog("", true);
  EXPECT_GE(proxy.count("GET /api/saves/" + id + "/map"), 1u);
  EXPECT_EQ(mapOf(bo.e().World(bo.group, id)), "none");
  EXPECT_FALSE(fs::exists(cloudMapFile(bo.data, id)));
  EXPECT_THAT(readFile(log).value_or(""), ::testing::HasSubstr("23000 × 23000"));
  // One stored by an earlier release counts as none too.
  MapRecord old;
  old.group = bo.group;
  old.version = 1;
  ASSERT_TRUE(writeMap(bo.data, cloudMapFile(bo.data, id), bomb, old));
  EXPECT_EQ(mapOf(bo.e().World(bo.group, id)), "none");
  EXPECT_EQ(bo.e().MapPicture(bo.group, id), std::nullopt);
  // With the world on his computer, its own map.
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  bo.e().waitBackground();
  EXPECT_EQ(mapOf(bo.e().World(bo.group, id)), "local@0");
}

// A world taller (or wider) than a map may be is drawn within 4096 pixels on
// either side, for the page and for the server alike.
TEST_F(SyncTest, MapsOfHugeWorldsStayWithinTheSideLimit) {
  Computer& ann = kit.computer("Ann");
  const std::string world = testkit::terrariaWorldOfSize("Tall " + randomID(6), 2400, 33600);
  const std::string id = shareTerraria(ann, "Tall", world);
  ASSERT_FALSE(id.empty());
  const std::pair<uint32_t, uint32_t> bounded{293, 4096};
  auto mine = ann.e().World(ann.group, id);
  ASSERT_EQ(mapOf(mine), "local@0");
  EXPECT_EQ(std::pair(mine->map->width, mine->map->height), bounded);
  EXPECT_EQ(sizeOf(ann.e().MapPicture(ann.group, id)), bounded);
  auto stored = ann.api().getMap(id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(sizeOf(std::optional(stored->map.png)), bounded);
  EXPECT_EQ(sizeOf(ann.terraria->DrawMap(terrariaFiles(world))), std::pair(2400u, 33600u))
      << "the full-size drawing stays there for the command line";
}

// A map more bytes than a server takes is drawn again at half the size,
// down to 512 pixels; then none is sent.
TEST_F(SyncTest, AMapTooLargeIsDrawnNarrowerUntilItFits) {
  // Draws maps of `bytes(width)` bytes, noting the widths asked for.
  struct Drawer : games::MapDrawer {
    std::function<size_t(int)> bytes;
    mutable std::vector<int> widths;
    Result<std::string> DrawMap(const games::Files&, int maxWidth, int) const override {
      widths.push_back(maxWidth);
      return testpng::sized(static_cast<uint32_t>(maxWidth), 100, bytes(maxWidth));
    }
  };
  Computer& ann = kit.computer("Ann");
  const int64_t over = group::kMaxMap + 1;
  struct Case {
    const char* name;
    std::function<size_t(int)> bytes;
    std::optional<std::string> drawn;
    std::vector<int> widths;
    uint32_t sent;  // the width stored; 0: none
  } cases[] = {
      {"fits at once", [](int) { return 1000; }, std::nullopt, {4096}, 4096},
      {"fits at 1024", [&](int w) { return w > 1024 ? over : 1000; }, std::nullopt, {4096, 2048, 1024}, 1024},
      {"never fits", [&](int) { return over; }, std::nullopt, {4096, 2048, 1024, 512}, 0},
      {"drawn already and fitting", [](int) { return 1000; }, testpng::sized(3000, 100), {}, 3000},
      {"drawn already, too wide", [](int) { return 1000; }, testpng::sized(8400, 100), {4096}, 4096},
      {"drawn already, too tall", [](int) { return 1000; }, testpng::sized(100, 8400), {4096}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm = testkit::coopFarm();
    ASSERT_NO_FATAL_FAILURE(share(ann, farm));
    Drawer d;
    d.bytes = c.bytes;
    sendMap(ann.api(), d, farm.id, 1, farm.files(), c.drawn ? &*c.drawn : nullptr);
    EXPECT_EQ(d.widths, c.widths);
    auto got = ann.api().getMap(farm.id).value();
    EXPECT_EQ(got.kind == group::MapAnswer::Kind::Map ? pngSize(got.map.png)->width : 0u, c.sent);
  }
}

}  // namespace
}  // namespace tamsell::engine
