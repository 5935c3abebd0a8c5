// FIFOs and links among a farm's files: the listing never waits on one, and a
// farm whose file is a link (or a FIFO) is refused, never read through it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "local/archive.h"
#include "games/stardew/stardew.h"
#include "testing/games/saves.h"

namespace tamsell::games {
namespace {

using namespace testsaves;

const fs::path kCoop = fs::path(TAMSELL_SOURCE_DIR) / "testdata" / "stardew" / "Coop_123456789";

// A saves folder holding the Coop farm, and a private folder beside it.
struct Saves : Scratch {
  Saves() : Scratch("tamsell-svfiles-") {
    fs::create_directories(dir);
    fs::copy(kCoop, dir / "Coop_123456789", fs::copy_options::recursive);
  }
  fs::path coop(const std::string& name) const { return dir / "Coop_123456789" / name; }

  fs::path dir = root / "Saves";
};

const StardewGame game;

TEST(StardewSaveFiles, FifosAreNeverWaitedOn) {
  struct Case {
    const char* name;
    fs::path (*fifo)(const fs::path& saves);
    Scanned want;
  } cases[] = {
      {"a farm's main file", [](const fs::path& s) { return s / "Evil_1" / "Evil_1"; }, {{"Coop_123456789", ""}}},
      {"a FIFO where a farm folder goes", [](const fs::path& s) { return s / "Evil_1"; }, {{"Coop_123456789", ""}}},
      {"the SaveGameInfo of a farm",
       [](const fs::path& s) { return s / "Coop_123456789" / "SaveGameInfo"; },
       {{"Coop_123456789", refused("SaveGameInfo", "a named pipe")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saves saves;
    fs::path fifo = c.fifo(saves.dir);
    fifoAt(fifo);
    EXPECT_EQ(scan(game, saves.dir, {fifo}), c.want);
  }
}

TEST(StardewSaveFiles, LinkedFilesAreRefusedLinkedFarmFoldersRead) {
  const std::string main = readFile(kCoop / "Coop_123456789").value();
  const std::string info = readFile(kCoop / "SaveGameInfo").value();
  struct Case {
    const char* name;
    const char* file;  // linked to a private copy of itself
    Scanned want;
  } cases[] = {
      {"the main file", "Coop_123456789", {{"Coop_123456789", refused("Coop_123456789", "a link")}}},
      {"SaveGameInfo", "SaveGameInfo", {{"Coop_123456789", refused("SaveGameInfo", "a link")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saves saves;
    linkTo(saves.coop(c.file), saves.secret(), std::string(c.file) == "SaveGameInfo" ? info : main);
    EXPECT_EQ(scan(game, saves.dir), c.want);
  }

  // A farm folder that is itself a link is a farm like any other.
  Saves saves;
  fs::rename(saves.dir / "Coop_123456789", saves.root / "elsewhere");
  fs::create_directory_symlink(saves.root / "elsewhere", saves.dir / "Coop_123456789");
  EXPECT_EQ(scan(game, saves.dir), (Scanned{{"Coop_123456789", ""}}));
}

// A download never replaces a farm file that is a link: neither the link nor
// the file it leads to changes.
TEST(StardewSaveFiles, ALinkedFileIsNotReplaced) {
  Saves saves;
  LocalWorld w;
  w.LocalName = "Coop_123456789";
  linkTo(saves.coop("SaveGameInfo"), saves.secret(), "private bytes");
  Files fresh{{"Coop_123456789", File::inMemory("new main")}, {"SaveGameInfo", File::inMemory("new info")}};
  auto st = local::writeWorld(game.Files(saves.dir, w), fresh);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, refused("SaveGameInfo", "a link"));
  EXPECT_TRUE(fs::is_symlink(saves.coop("SaveGameInfo")));
  EXPECT_EQ(readFile(saves.secret()).value(), "private bytes");
  EXPECT_EQ(readFile(saves.coop("Coop_123456789")).value(), readFile(kCoop / "Coop_123456789").value());
}

}  // namespace
}  // namespace tamsell::games
