/*
 * Runs placements on real files in a temporary folder and compares what is left on disk. A crash
 * is played by throwing from the afterPlacingFile hook, which placeStaged doesn't catch, so the
 * journal, staged files and kept links stay as a killed program would leave them.
 * recoverPlacements then acts as the next start. The fixture's placement hash is computed from the
 * same new contents that get staged, which is what lets recovery recognise the new world.
 */
#include "local/placement.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "local/archive.h"
#include "local/world.h"

namespace tamsell::local {
namespace {

using games::File;
using games::Files;

struct Killed {};  // thrown from the placement hook: the program "dies" there

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run side by side out of each other's files.
    root = fs::temp_directory_path() / ("tamsell-place-" + randomID(8));
    data = root / "data";
    saves = root / "saves";
    fs::create_directories(data);
    fs::create_directories(saves / "Farm");
  }
  void TearDown() override {
    // The hook is global and may hold a lambda that refers to a test's local variables, so it must
    // not outlive the test.
    afterPlacingFile = nullptr;
    fs::remove_all(root);
  }

  // The order matters: files are renamed in this order, so a kill after one file leaves "Farm" new
  // and "SaveGameInfo" still staged.
  std::vector<games::WorldFile> targets() const {
    return {{"Farm", saves / "Farm" / "Farm"}, {"SaveGameInfo", saves / "Farm" / "SaveGameInfo"}};
  }
  void writeOld() {
    ASSERT_TRUE(writeFile(saves / "Farm" / "Farm", "old main"));
    ASSERT_TRUE(writeFile(saves / "Farm" / "SaveGameInfo", "old info"));
  }
  static Files fresh() { return {{"Farm", File::inMemory("new main")}, {"SaveGameInfo", File::inMemory("new info")}}; }
  Placement placement() const {
    Placement p;
    p.group = "g_1";
    p.save = "Farm";
    // Recovery compares this with the files on disk; without it no placement would count as
    // completed.
    p.hash = hashFiles(fresh()).value();
    return p;
  }
  // The walk includes dot files, so a leftover ".sync-tmp" or ".sync-old" shows up as an extra key
  // and fails the comparison.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(saves / "Farm")) out[e.path().filename()] = readFile(e.path()).value();
    return out;
  }
  // Removing a journal leaves the "placing" folder itself, so an empty folder counts as none.
  bool noJournal() const { return !fs::exists(data / "placing") || fs::is_empty(data / "placing"); }

  fs::path root, data, saves;
};

const std::map<std::string, std::string> kOld{{"Farm", "old main"}, {"SaveGameInfo", "old info"}};
const std::map<std::string, std::string> kNew{{"Farm", "new main"}, {"SaveGameInfo", "new info"}};

// A link or a FIFO where a file of the world goes is not replaced, and the
// file a link leads to is never written through it.
TEST_F(PlacementTest, LinksAndFifosWhereAFileGoesAreNotReplaced) {
  // The odd file is the second target, so the refusal comes after "Farm" has passed its check; the
  // test can then show that nothing was staged for "Farm" either.
  const fs::path info = saves / "Farm" / "SaveGameInfo";
  const fs::path secret = root / "secret";
  struct Case {
    const char* name;
    std::function<void()> put;
    std::string want;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(secret, info); },
       "SaveGameInfo in this world is a link, not a plain file, so Tamsell won't share or replace the world"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0); },
       "SaveGameInfo in this world is a named pipe, not a plain file, so Tamsell won't share or replace the world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(saves / "Farm" / "Farm", "old main"));
    ASSERT_TRUE(writeFile(secret, "private bytes"));
    c.put();
    Placement p = placement();
    auto st = stageWorld(data, targets(), fresh(), p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    // symlink_status reports the link itself. The std::string makes this a comparison of text, not
    // of pointers.
    EXPECT_EQ(fs::symlink_status(info).type(), c.name == std::string("a link") ? fs::file_type::symlink
                                                                                : fs::file_type::fifo);
    EXPECT_EQ(readFile(saves / "Farm" / "Farm").value(), "old main");
    EXPECT_EQ(readFile(secret).value(), "private bytes");
    EXPECT_FALSE(pathExists(saves / "Farm" / ".Farm.sync-tmp"));
    EXPECT_TRUE(noJournal());
    // Removes the link or FIFO, not the file behind the link, so the next case finds the name
    // free.
    fs::remove(info);
  }

  // A link where a copy goes is refused, not written through.
  fs::create_symlink(secret, saves / "Farm" / "copy");
  auto copied = copyTo(saves / "Farm" / "copy", *File::inMemory("new bytes"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message,
            "copy in this world is a link, not a plain file, so Tamsell won't share or replace the world");
  EXPECT_EQ(readFile(secret).value(), "private bytes");
}

// The cases share one save folder and run in turn, each starting from the old world again.
TEST_F(PlacementTest, EveryInterruptionEndsInTheOldWorldOrTheNewOne) {
  struct Case {
    const char* name;
    int killAfter;                             // files renamed when the program dies; 0: while staging
    std::function<void(const fs::path& farm)> then;  // what happens before the next start
    bool completed;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"killed while staging", 0, nullptr, false, kOld},
      {"killed between the two files", 1, nullptr, true, kNew},
      {"killed after both files", 2, nullptr, true, kNew},
      {"a staged file damaged after the kill", 1,
       [](const fs::path& farm) { ASSERT_TRUE(writeFile(farm / ".SaveGameInfo.sync-tmp", "garbage!")); },
       false, kOld},
      {"played on after both files", 2,
       [](const fs::path& farm) { ASSERT_TRUE(writeFile(farm / "Farm", "played main")); }, false,
       {{"Farm", "played main"}, {"SaveGameInfo", "new info"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeOld();
    Placement p = placement();
    // For killAfter 0 the case simply stops here: the journal says "staging" and both staged files
    // exist.
    ASSERT_TRUE(stageWorld(data, targets(), fresh(), p));
    if (tc.killAfter > 0) {
      int placed = 0;
      afterPlacingFile = [&](const fs::path&) {
        // With killAfter 1 this throws once "Farm" is renamed, with 2 once both are; the journal
        // says "placing" either way.
        if (++placed == tc.killAfter) throw Killed{};
      };
      EXPECT_THROW((void)placeStaged(data, p), Killed);
      afterPlacingFile = nullptr;
    }
    // "garbage!" has 8 bytes like "new info", so only the hash can tell them apart: recovery
    // renames it in, finds a mismatch and puts both old files back. In the played-on case no
    // staged file is left to rename, so the mismatch is taken as progress and the files stay.
    if (tc.then) tc.then(saves / "Farm");

    auto found = recoverPlacements(data);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].completed, tc.completed);
    EXPECT_EQ(found[0].placement.save, "Farm");
    if (found[0].completed) {
      EXPECT_FALSE(noJournal()) << "kept until the bookkeeping is saved";
      // The second run finds nothing to rename, yet the hash still matches, so it reports the
      // placement again.
      EXPECT_EQ(recoverPlacements(data).size(), 1u) << "found again by a start that dies before recording it";
      finishPlacement(data, found[0].placement);
    }
    EXPECT_EQ(folder(), tc.want);
    EXPECT_TRUE(noJournal());
    EXPECT_TRUE(recoverPlacements(data).empty());
  }
}

TEST_F(PlacementTest, AFailedFirstPlacementLeavesNoFolderBehind) {
  std::vector<games::WorldFile> into{{"New", saves / "New" / "New"}, {"SaveGameInfo", saves / "New" / "SaveGameInfo"}};
  // The second file's source vanished (as when the disk gave out under it).
  Files broken{{"New", File::inMemory("main")}, {"SaveGameInfo", games::diskFile(root / "gone", 4)}};
  Placement p = placement();
  // The first file is staged before the second fails, so the undo has a file to remove before the
  // new folder can go.
  EXPECT_FALSE(stageWorld(data, into, broken, p));
  EXPECT_FALSE(fs::exists(saves / "New"));
  EXPECT_TRUE(noJournal());
  EXPECT_FALSE(writeWorld(into, broken));
  EXPECT_FALSE(fs::exists(saves / "New"));
}

TEST_F(PlacementTest, ReplacedFilesKeepTheirModeAndNewOnesFollowTheUmask) {
  writeOld();
  ::chmod((saves / "Farm" / "Farm").c_str(), 0644);
  ::chmod((saves / "Farm" / "SaveGameInfo").c_str(), 0640);
  // An extracted download is private to its work folder.
  ASSERT_TRUE(writeFile(root / "file-1", "new main", 0600));
  ::chmod((root / "file-1").c_str(), 0600);
  // The 8 is the length of "new main"; a disk file carries its size along with its path.
  Files files{{"Farm", games::diskFile(root / "file-1", 8)}, {"SaveGameInfo", File::inMemory("new info")}};
  // The umask belongs to the whole process, so it is restored before the assertions, which may
  // leave the test early.
  mode_t old = ::umask(027);
  Status written = writeWorld(targets(), files);
  std::vector<games::WorldFile> more{{"Extra", saves / "Farm" / "Extra"}};
  Status extra = writeWorld(more, {{"Extra", File::inMemory("x")}});
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(extra) << extra.error().message;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // 0644 can only come from the replaced file: the source has 0600, and a new file under umask 027
  // would get 0640.
  EXPECT_EQ(mode(saves / "Farm" / "Farm"), 0644u);
  EXPECT_EQ(mode(saves / "Farm" / "SaveGameInfo"), 0640u);
  EXPECT_EQ(mode(saves / "Farm" / "Extra"), 0640u);  // 0666 under umask 027
  EXPECT_EQ(readFile(saves / "Farm" / "Farm").value(), "new main");
}

}  // namespace
}  // namespace tamsell::local
