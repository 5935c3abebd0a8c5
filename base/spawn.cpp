/*
 * Starts a program directly, without a shell, and polls every 20 ms for its end. An exit within
 * the allowed time is turned into success or a reason; otherwise the call succeeds and a detached
 * thread collects the child later.
 */
#include "base/spawn.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tamsell {

Status spawnOpener(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  if (argv.empty()) return fail("no program to start");
  std::vector<char*> args;
  // These pointers borrow argv's strings, which must stay unchanged until the spawn call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so errno isn't consulted.
  if (rc == ENOENT) return failf("{} isn't installed", argv[0]);
  if (rc != 0) return failf("couldn't start {}: {}", argv[0], std::strerror(rc));
  auto until = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A failed waitpid, with no status to judge by, is treated like a program still running.
    if (done < 0 || std::chrono::steady_clock::now() >= until) {
      // Waits without a limit so that the child doesn't stay a zombie; pid is captured by value
      // because this function returns first.
      std::thread([pid] {
        int s = 0;
        ::waitpid(pid, &s, 0);
      }).detach();
      return ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  if (!WIFEXITED(status)) return failf("{} stopped before it finished", argv[0]);
  // xdg-open's own exit codes.
  switch (WEXITSTATUS(status)) {
    case 2: return fail("it isn't there");
    case 3: return fail("no program on this computer opens it");
    case 4: return fail("the program that opens it failed");
    default: return failf("{} failed (exit status {})", argv[0], WEXITSTATUS(status));
  }
}

}  // namespace tamsell
