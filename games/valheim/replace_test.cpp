/*
 * Runs world replacement on real folders and compares the result byte for byte. A test usually
 * writes oldWorld into the worlds folder as save 3, passes newWorld to ReplaceWorld as an
 * in-memory download of save 7, then checks the world folder, the backups and the staging folder.
 * The step hook lets a test spoil the folders, or kill the process, between two steps of a
 * replacement. Hooks are state of the whole process and last until the next setValheimReplaceHooks
 * call, so a test that needs the plain path after using one must reset them.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "local/world.h"
#include "testing/games/valheim/fixture.h"

namespace tamsell::games {
namespace {

using vtest::WorldSpec;

// Holds the two worlds the tests tell apart, on top of the folders and the game object from
// ValheimFolder.
class ReplaceWorld : public ValheimFolder {
 protected:
  void SetUp() override {
    ValheimFolder::SetUp();
    oldWorld.netTime = 1800;
    newWorld.netTime = 1800 * 40;
    // The added chunk gives newWorld a file name that oldWorld lacks, so a folder mixing the two
    // fails holds() by its names as well as its bytes.
    newWorld.chunks.push_back({7, 1, 9, 11});
  }

  // The generation number in a world folder, 0 when there is none.
  int64_t generationIn(const fs::path& folder) {
    // A new cache for each call keeps an earlier scan of the same path from answering for a folder
    // that has since been swapped.
    ValheimGenCache cache;
    auto gen = valheimScan(folder, cache);
    return gen ? gen->n : 0;
  }

  // Whether folder holds exactly generation n of the described world, complete.
  ::testing::AssertionResult holds(const fs::path& folder, const WorldSpec& w, int64_t n) {
    std::set<std::string> want, got;
    for (const auto& [name, bytes] : vtest::generation(w, n)) {
      want.insert(name);
      auto have = readFile(folder / name);
      if (!have || *have != bytes) return ::testing::AssertionFailure() << folder << ": " << name << " differs";
    }
    // Missing and differing files have already returned above, so what is left to find is a
    // surplus entry, such as a file of the other generation.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) got.insert(e.path().filename().string());
    if (got != want) return ::testing::AssertionFailure() << folder << " holds other files";
    return ::testing::AssertionSuccess();
  }

  // Lists whatever is in the backup folder, plain files included, sorted by path so that the
  // oldest stamp comes first. A backup folder that doesn't exist gives an empty list.
  std::vector<fs::path> backupFolders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  games::Files download() { return inMemory(vtest::generation(newWorld, 7)); }

  WorldSpec oldWorld, newWorld;
};

// With no folder of that name, the staged copy is simply renamed into place: nothing is backed up
// or pruned.
TEST_F(ReplaceWorld, NewWorld) {
  ASSERT_TRUE(game.ReplaceWorld(saves, "Midgard", download(), backups));
  EXPECT_TRUE(holds(worlds / "Midgard", newWorld, 7));
  EXPECT_FALSE(pathExists(saves / ".tamsell-staging"));
  EXPECT_TRUE(backupFolders().empty());
  auto placed = parseJson(readFile(root / "data" / "valheim-placed.json").value()).value();
  // The record is keyed by the full path of the world folder, so worlds of the same name in two
  // saves folders don't share an entry.
  EXPECT_EQ(placed[(worlds / "Midgard").string()], 7);
  struct stat st {};
  ::stat((root / "data" / "valheim-placed.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ReplaceWorld, KeepsTheReplacedFolderAsBackup) {
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
  ASSERT_TRUE(game.ReplaceWorld(saves, "Midgard", download(), backups));
  EXPECT_TRUE(holds(worlds / "Midgard", newWorld, 7));
  auto kept = backupFolders();
  ASSERT_EQ(kept.size(), 1u);
  // A bare stamp is 19 characters; a longer name would mean a "_2" style suffix, though this is
  // the first backup.
  EXPECT_EQ(kept[0].filename().string().size(), std::string("2006-01-02_15-04-05").size());
  EXPECT_TRUE(holds(kept[0] / "Midgard", oldWorld, 3));
  // After the exchange the old folder sits in staging and is deleted with it. The backup checked
  // above survives that even where its files are hard links, since deleting one name leaves the
  // other.
  EXPECT_FALSE(pathExists(saves / ".tamsell-staging"));
  // The world lists as the new generation at once.
  auto listed = game.List(saves);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(local::readWorld(game, saves, listed->front()));
}

TEST_F(ReplaceWorld, RefusedDownloadsLeaveEverythingAsItWas) {
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
  auto missing = vtest::generation(newWorld, 7);
  // The chunk list inside the download still names this file, which is how validation notices the
  // gap.
  missing.erase("01_02__1_3.chunk");
  auto noOk = vtest::generation(newWorld, 7);
  noOk.erase("_main.7.ok");
  struct Case {
    std::string name, localName;
    std::map<std::string, std::string> files;
    std::string want;
  };
  // The cases stop at different depths: the unsafe folder name and the missing save before staging
  // exists, the bad entry names once the temporary folder is made, and the incomplete world after
  // its files are copied. The later ones therefore also test that staging is cleaned up on
  // failure.
  std::vector<Case> cases = {
      {"incomplete", "Midgard", missing,
       "the downloaded copy isn't complete, so it wasn't opened: save 7 of this world is missing 01_02__1_3.chunk, "
       "which its chunk list names"},
      {"no save", "Midgard", noOk, kValheimNoCompleteSave},
      {"climbing name", "Midgard", [&] { auto g = vtest::generation(newWorld, 7); g["../evil"] = "x"; return g; }(),
       "the downloaded world has a file Tamsell won't write: \"../evil\""},
      {"folder in a name", "Midgard", [&] { auto g = vtest::generation(newWorld, 7); g["sub/x"] = "x"; return g; }(),
       "the downloaded world has a file Tamsell won't write: \"sub/x\""},
      {"unsafe folder", "../Midgard", vtest::generation(newWorld, 7),
       "Tamsell can't make a world folder called \"../Midgard\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(game.ReplaceWorld(saves, c.localName, inMemory(c.files), backups)), c.want) << c.name;
    EXPECT_TRUE(holds(worlds / "Midgard", oldWorld, 3)) << c.name;
    EXPECT_FALSE(pathExists(saves / ".tamsell-staging")) << c.name;
    EXPECT_TRUE(backupFolders().empty()) << c.name;
    EXPECT_FALSE(pathExists(saves / "evil")) << c.name;
  }
}

TEST_F(ReplaceWorld, BackupNamesAndPruning) {
  Time t = Clock::now();
  auto first = valheimBackupDir(backups, t);
  // The same time gives the same stamp, so the second call finds the name taken and moves on to
  // "_2".
  auto second = valheimBackupDir(backups, t);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->filename().string(), first->filename().string() + "_2");
  // Takes the remaining names up to "_100", so the next call has none left to try.
  for (int i = 3; i <= 100; i++) ASSERT_TRUE(valheimBackupDir(backups, t));
  EXPECT_EQ(valheimBackupDir(backups, t).error().message, "too many backups of this world in one second");
  fs::remove_all(backups);

  // Six replacements: the oldest backup goes, five remain.
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
  // Places saves 10 to 15. The backups made on the way hold saves 3, 10, 11, 12, 13 and 14;
  // keeping five drops save 3. Runs within one second still sort in order, because the bare stamp
  // sorts before "_2" and the suffixes stay at one digit.
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(game.ReplaceWorld(saves, "Midgard", inMemory(vtest::generation(newWorld, 10 + i)), backups));
  }
  auto kept = backupFolders();
  ASSERT_EQ(kept.size(), 5u);
  for (const auto& k : kept) EXPECT_NE(generationIn(k / "Midgard"), 3) << k;
  EXPECT_EQ(generationIn(worlds / "Midgard"), 15);
  // Its name sorts before the others, so it would be the first to go if pruning counted plain
  // files. Keeping one folder thus leaves two entries.
  vtest::writeFile(backups / "2000-01-01_00-00-00.zip", "a backup of another kind stays");
  pruneBackups(backups, 1);
  EXPECT_EQ(backupFolders().size(), 2u);
}

// Without an atomic exchange the old folder is moved aside first; when the new
// one then cannot take its place, the old one goes back, or the message says
// where the backup is.
TEST_F(ReplaceWorld, WithoutExchangeTheFinalRenameCanFail) {
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
  // The empty step function is skipped, and the flag makes ReplaceWorld act as if the exchange had
  // failed with EINVAL, so the two-rename path runs even where the file system can exchange.
  setValheimReplaceHooks({nullptr, true});
  ASSERT_TRUE(game.ReplaceWorld(saves, "Midgard", download(), backups));
  EXPECT_TRUE(holds(worlds / "Midgard", newWorld, 7));
  ASSERT_EQ(backupFolders().size(), 1u);
  fs::remove_all(backups);
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
  fs::remove_all(worlds / "Midgard");
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);

  // The new folder vanishes: the rename fails and the old folder goes back.
  setValheimReplaceHooks({[&](std::string_view step) {
                            if (step == "moved-aside") {
                              // Staging now holds the new folder and the old one under the same
                              // name plus ".old". Deleting the first makes the second rename fail,
                              // while the old folder can still be put back.
                              for (const auto& e : fs::directory_iterator(saves / ".tamsell-staging")) {
                                if (!e.path().string().ends_with(".old")) fs::remove_all(e.path());
                              }
                            }
                          },
                          true});
  std::string err = message(game.ReplaceWorld(saves, "Midgard", download(), backups));
  EXPECT_TRUE(err.starts_with("rename ")) << err;
  EXPECT_TRUE(holds(worlds / "Midgard", oldWorld, 3));
  // With the old world back in place its backup is a needless duplicate, so ReplaceWorld drops it.
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_FALSE(pathExists(saves / ".tamsell-staging"));

  // Something else takes the name meanwhile: neither can go there.
  setValheimReplaceHooks({[&](std::string_view step) {
                            // A folder can't be renamed onto one that has files in it, so both the
                            // new world and the old one are turned away. The set-aside copy is
                            // then deleted, which leaves the backup as the one copy of the old
                            // world.
                            if (step == "moved-aside") vtest::writeGeneration(worlds / "Midgard", WorldSpec{}, 99);
                          },
                          true});
  err = message(game.ReplaceWorld(saves, "Midgard", download(), backups));
  auto kept = backupFolders();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(err.starts_with("couldn't put the downloaded world in place (rename ")) << err;
  EXPECT_TRUE(err.ends_with("), and your copy is in " + (kept[0] / "Midgard").string())) << err;
  EXPECT_TRUE(holds(kept[0] / "Midgard", oldWorld, 3));
  EXPECT_FALSE(pathExists(saves / ".tamsell-staging"));
}

// The process is killed after each step of a replacement: the old world or
// the new one is in place, and once the new one is, so is the backup.
TEST_F(ReplaceWorld, CrashSafeAtEveryStep) {
  std::vector<std::string> steps;
  vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
  // A first, undisturbed run records the step names; their count sets how many kills follow.
  setValheimReplaceHooks({[&](std::string_view s) { steps.emplace_back(s); }, false});
  ASSERT_TRUE(game.ReplaceWorld(saves, "Midgard", download(), backups));
  setValheimReplaceHooks({});
  ASSERT_GT(steps.size(), 10u);
  // Without this, a file system lacking the exchange would quietly send the test down the
  // two-rename path, where a crash between the renames leaves no world in place.
  EXPECT_NE(std::find(steps.begin(), steps.end(), "exchanged"), steps.end());

  for (size_t k = 0; k < steps.size(); k++) {
    fs::remove_all(worlds);
    fs::remove_all(backups);
    // SIGKILL runs no destructors, so the previous child's staging folder has to be cleared here.
    fs::remove_all(saves / ".tamsell-staging");
    vtest::writeGeneration(worlds / "Midgard", oldWorld, 3);
    games::Files files = download();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      size_t seen = 0;
      setValheimReplaceHooks({[&](std::string_view) {
                                // The count starts at zero in each child, so k = 0 dies at the
                                // first step and the last k at the final one.
                                if (seen++ == k) ::kill(::getpid(), SIGKILL);
                              },
                              false});
      ValheimGame child;
      auto st = child.ReplaceWorld(saves, "Midgard", files, backups);
      ::_exit(st ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that exits normally never reached step k, so its steps differed from the recorded
    // run.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed after " << steps[k];
    int64_t n = generationIn(worlds / "Midgard");
    if (n == 3) {
      EXPECT_TRUE(holds(worlds / "Midgard", oldWorld, 3)) << steps[k];
    } else {
      // A folder without a readable generation counts as 0 and fails here too, so a half-written
      // world can't pass.
      ASSERT_EQ(n, 7) << "killed after " << steps[k];
      EXPECT_TRUE(holds(worlds / "Midgard", newWorld, 7)) << steps[k];
      auto kept = backupFolders();
      // The backup is finished before the exchange, so a new world in place implies a whole
      // backup. While the old world is still there, a partial backup is allowed and not checked.
      ASSERT_EQ(kept.size(), 1u) << steps[k];
      EXPECT_TRUE(holds(kept[0] / "Midgard", oldWorld, 3)) << steps[k];
    }
  }
}

// /proc/self/io "rchar": bytes this process has read through read(2) and the like.
int64_t bytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (in >> key >> v) {
    if (key == "rchar:") return v;
  }
  return -1;
}

// A 300 MB world of 300 chunk files (sparse: written as heads, then extended):
// validation reads the metadata, 4 bytes of .db2, the chunk list and 6 bytes
// per chunk file; a second listing of the unchanged folder reads nothing.
TEST_F(ReplaceWorld, ValidationReadsOnlyHeads) {
  WorldSpec big;
  // Drops the default chunks so that the count is exactly 300.
  big.chunks.clear();
  for (int i = 0; i < 300; i++) {
    big.chunks.push_back({static_cast<int16_t>(i), static_cast<uint8_t>(i % 3), 9, i * 3});
  }
  fs::path folder = worlds / "Midgard";
  vtest::writeGeneration(folder, big, 12);
  fs::resize_file(folder / "_main.12.db2", 20 << 20);
  // 300 files of 962,560 bytes and the 20,971,520 of the .db2 come to 309,739,520 bytes, past the
  // 300 million checked below, with hardly any disk space used.
  for (const auto& c : big.chunks) fs::resize_file(folder / vtest::chunkName(c), 940 << 10);

  int64_t before = bytesRead();
  // Two readings in a row differ by just the cost of one reading, which is then taken off each
  // measurement.
  int64_t overhead = bytesRead() - before;  // what reading the counter itself costs
  before = bytesRead();
  auto listed = game.List(saves);
  int64_t firstList = bytesRead() - before - overhead;
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_GT(listed->front().Size, 300'000'000);

  before = bytesRead();
  auto files = local::readWorld(game, saves, listed->front());
  int64_t validation = bytesRead() - before - overhead;
  ASSERT_TRUE(files) << files.error().message;
  // The 300 chunk files plus the .fwl2, .db2, .chunks and .ok files.
  EXPECT_EQ(files->size(), 304u);

  before = bytesRead();
  auto again = game.List(saves);
  int64_t secondList = bytesRead() - before - overhead;
  ASSERT_TRUE(again && again->size() == 1);

  before = bytesRead();
  auto details = game.Details(*files, "x");
  int64_t detailsRead = bytesRead() - before - overhead;
  ASSERT_TRUE(details) << details.error().message;

  int64_t heads = static_cast<int64_t>(vtest::encodeMeta(big).size() + 4 + vtest::encodeChunks(big).size() + 4 +
                                       300 * 6);
  std::cout << "valheim 300 MB world (" << totalSize(*files) << " bytes, 300 chunk files): first listing read "
            << firstList << " bytes, validation " << validation << " (heads " << heads << "), second listing "
            << secondList << ", details " << detailsRead << "\n";
  // Reading even one chunk file whole would add 962,560 bytes and break this limit.
  EXPECT_LT(validation, heads + 1024);
  EXPECT_LT(secondList, 16);  // the counter's own digits may grow
  EXPECT_LT(firstList, 64 << 10);
  EXPECT_LT(detailsRead, 64 << 10);
}

}  // namespace
}  // namespace tamsell::games
