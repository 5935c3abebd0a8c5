// Timing a piece of work in a child process, so that its peak resident
// memory is its own: the benchmarks' one way of measuring.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tamsell::bench {

struct Measure {
  double seconds;
  long maxRssMB;
  int status;
};

// Waits for a child started at t0: its time, peak memory (its own children's
// included) and exit status.
inline Measure waitFor(pid_t pid, std::chrono::steady_clock::time_point t0) {
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s, ru.ru_maxrss / 1024, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

inline Measure inChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // a child must not print what the parent buffered
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return waitFor(pid, t0);
}

inline Measure shell(const std::string& cmd) {
  return inChild([&] { return WEXITSTATUS(std::system(cmd.c_str())); });
}

}  // namespace tamsell::bench
