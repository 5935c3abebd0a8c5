// Worlds kept where Linux players have them, shared through the real group
// server: a farm in a Proton prefix on an SD card with a friend's native game,
// and a tModLoader world with the mods' data beside it.
#include "base/random.h"
#include "games/discover.h"
#include "testing/engine/sync.h"

namespace tamsell::engine {
namespace {

using namespace synctest;

// A Proton farm is the native game's farm: the same files, the same save ID,
// in a folder of the Windows game's prefix. Ann's Steam lists her SD card as
// a library, and the game's prefix is on it.
TEST_F(SyncTest, AProtonFarmSyncsWithANativeOne) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  fs::path home = ann.root / "home";
  fs::path card = ann.root / "run/media/mmcblk0p1";
  fs::path proton = card / "steamapps/compatdata/413150/pfx/drive_c/users/steamuser/AppData/Roaming/StardewValley/Saves";
  fs::create_directories(home / ".local/share/Steam/steamapps");
  ASSERT_TRUE(writeFile(home / ".local/share/Steam/steamapps/libraryfolders.vdf",
                        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (home / ".local/share/Steam").string() +
                            "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + card.string() + "\"\n\t}\n}\n"));
  Farm farm = testkit::coopFarm();
  Computer::writeTo(proton, farm);

  games::Places places;
  places.home = home;
  auto found = games::saveCandidates(*ann.stardew, places);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dir, proton);
  EXPECT_EQ(found[0].source, "Steam library on " + card.string());
  EXPECT_EQ(found[0].worlds, 1);
  ann.useSavesDir("stardew", found[0].dir);
  ASSERT_EQ(ann.idOf("stardew", farm.id), farm.id);
  ASSERT_EQ(text(ann.e().Upload(ann.group, farm.id, false, false)), "ok");

  // Bo's native copy is Ann's farm with his farmer as its host.
  ASSERT_NO_FATAL_FAILURE(take(bo, farm, "222"));
  Farm bos = hostedBy(farm, "222");
  EXPECT_EQ(bo.farmBytes(farm.id), bos.bytes());

  // He plays a day; Ann takes it back into the prefix, hosting again.
  Farm played = bos.onDay(15);
  bo.write(played);
  bo.rescan();
  ASSERT_EQ(text(bo.e().Upload(bo.group, farm.id, false, false)), "ok");
  ann.refresh();
  ASSERT_EQ(text(ann.e().Download(ann.group, farm.id, false)), "ok");
  EXPECT_EQ(worldFiles(testkit::folderBytes(proton / farm.id)), hostedBy(played, "-111").bytes());
  EXPECT_FALSE(fs::exists(ann.stardewDir / farm.id)) << "nothing was written to the native folder";
  EXPECT_EQ(ann.state(farm.id)->baseVersion, 2);
}

// tModLoader's world is its .wld and the mods' .twld: both go up in one
// archive and come down byte for byte, and the same world in Terraria is a
// world of another game that neither replaces.
TEST_F(SyncTest, ATModLoaderWorldTravelsWithItsModData) {
  Computer& ann = kit.computer("Ann");
  Computer& bo = kit.computer("Bo");
  std::string wld = testkit::terrariaWorld("Modded " + randomID(5));
  std::string twld(300 << 10, '\0');
  randomBytes(twld.data(), twld.size());
  ASSERT_TRUE(writeFile(ann.tmodloaderDir / "Modded.wld", wld));
  ASSERT_TRUE(writeFile(ann.tmodloaderDir / "Modded.twld", twld));
  ann.writeTerraria("Modded", wld);
  ann.rescan();
  std::string id = ann.idOf("tmodloader", "Modded");
  ASSERT_TRUE(id.starts_with("tmodloader-modded_")) << id;
  ASSERT_NE(ann.idOf("terraria", "Modded"), "");
  ASSERT_NE(ann.idOf("terraria", "Modded"), id);
  ASSERT_EQ(text(ann.e().Upload(ann.group, id, false, false)), "ok");

  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  EXPECT_EQ(testkit::folderBytes(bo.tmodloaderDir), (Bytes{{"Modded.wld", wld}, {"Modded.twld", twld}}));
  EXPECT_TRUE(testkit::folderBytes(bo.terrariaDir).empty());
  EXPECT_EQ(bo.state(id)->game, "tmodloader");
  EXPECT_EQ(bo.state(id)->baseHash, ann.state(id)->baseHash);

  // Only the mods' data changes (rewritten at the same length, later): that
  // is a change of the world, uploaded as version 2, and Bo's pair is
  // replaced whole, the old pair kept beside it and in the backups.
  auto listedTime = [&] {
    auto listed = ann.tmodloader->List(ann.tmodloaderDir);
    return listed && listed->size() == 1 ? listed->front().ModTime : Time{};
  };
  const Time before = listedTime();
  std::string twld2 = twld;
  twld2[1000] ^= 0x55;
  ASSERT_TRUE(writeFile(ann.tmodloaderDir / "Modded.twld", twld2));
  fs::last_write_time(ann.tmodloaderDir / "Modded.twld", fs::last_write_time(ann.tmodloaderDir / "Modded.wld") + 10s);
  EXPECT_GT(listedTime(), before);
  settle(ann);
  settle(ann);
  EXPECT_EQ(ann.api().record(id)->latestVersion, 2);
  bo.refresh();
  ASSERT_EQ(text(bo.e().Download(bo.group, id, false)), "ok");
  EXPECT_EQ(worldFiles(testkit::folderBytes(bo.tmodloaderDir)),
            (Bytes{{"Modded.wld", wld}, {"Modded.twld", twld2}, {"Modded.wld.bak", wld}, {"Modded.twld.bak", twld}}));
  auto backup = newestBackup(bo.backups(id));
  ASSERT_TRUE(backup);
  Bytes kept = testkit::zipEntries(*backup);
  kept.erase("tamsell.json");
  EXPECT_EQ(kept, (Bytes{{"world.wld", wld}, {"world.twld", twld}}));
  // Ann's Terraria world of the same file was never touched or shared.
  EXPECT_EQ(readFile(ann.terrariaDir / "Modded.wld").value(), wld);
  EXPECT_FALSE(ann.state(ann.idOf("terraria", "Modded")));
}

}  // namespace
}  // namespace tamsell::engine
