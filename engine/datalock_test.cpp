#include "engine/datalock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/random.h"

extern char** environ;

namespace tamsell::engine {
namespace {

class DataLockTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = fs::temp_directory_path() / ("tamsell-lock-" + randomID(8)) / "Tamsell"; }
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  std::string heldMessage() const {
    return "Tamsell is already running on this data folder (" + dir.string() + "). Quit it first.";
  }
  // 0 when a lock taken in a forked child is refused with the sentence.
  int refusedInChild() const {
    pid_t pid = fork();
    if (pid == 0) {
      auto l = lockDataFolder(dir);
      _exit(!l && l.error().message == heldMessage() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  fs::path dir;
};

TEST_F(DataLockTest, HolderExcludesOthersUntilReleased) {
  auto first = lockDataFolder(dir);  // also creates the folder
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::exists(dir / kLockFileName));

  // Another lock in this process (its own open file) and one in another process.
  auto second = lockDataFolder(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, heldMessage());
  EXPECT_EQ(refusedInChild(), 0);

  // Moving the value keeps the lock; only the last owner lets it go.
  DataLock moved = std::move(*first);
  first = Result<DataLock>(DataLock());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(lockDataFolder(dir));

  moved.release();
  auto again = lockDataFolder(dir);
  ASSERT_TRUE(again) << again.error().message;
}

// The folder holds the groups' tokens and the user's backups: one left open
// by an older version is closed at start.
TEST_F(DataLockTest, TheFolderIsTightenedToItsOwner) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  auto lock = lockDataFolder(dir);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir).permissions() & fs::perms::mask), 0700u);
}

TEST_F(DataLockTest, KilledHolderFreesTheFolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    auto l = lockDataFolder(dir);
    char c = l ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = lockDataFolder(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, heldMessage());

  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  auto taken = lockDataFolder(dir);
  EXPECT_TRUE(taken) << taken.error().message;
}

TEST_F(DataLockTest, ProgramsStartedByTheHolderDontKeepTheLock) {
  auto lock = lockDataFolder(dir);
  ASSERT_TRUE(lock);
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  lock->release();
  auto again = lockDataFolder(dir);
  EXPECT_TRUE(again) << "the started program still holds the data folder";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tamsell::engine
