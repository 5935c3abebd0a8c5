// Test-only: FIFOs in a saves folder, and a deadline for work that would
// block on one, so that a regression fails its test instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamsell::testing {

// A FIFO at p; false when it can't be made.
inline bool makeFifo(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  return ::mkfifo(p.c_str(), 0600) == 0;
}

// Runs fn on a thread of its own; true when it returns within `limit`. When
// it doesn't, each FIFO of `fifos` is opened and closed again until fn
// returns (a reader waiting in open(2) then goes on and reads an end), and
// the answer is false.
inline bool returnsWithin(std::chrono::milliseconds limit, const std::vector<std::filesystem::path>& fifos,
                          const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool inTime;
  {
    std::unique_lock lock(mu);
    inTime = cv.wait_for(lock, limit, [&] { return done; });
  }
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) break;
    }
    for (const auto& f : fifos) {
      // O_RDWR never waits on a FIFO, and counts as the writer a reader waits for.
      int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  t.join();
  return inTime;
}

// The deadline the save-file tests give a listing or a read: far more than
// any takes, even on a loaded machine.
inline constexpr std::chrono::milliseconds kNeverBlocks{10000};

}  // namespace tamsell::testing
