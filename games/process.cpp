#include "games/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/regex.h"

namespace tamsell::games {

std::string processTable() {
  // Runs every 3 seconds over every process, so it keeps to three system calls
  // per process: open (relative to /proc), one read, close.
  std::string out;
  int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return out;
  DIR* d = ::fdopendir(procFd);
  if (!d) {
    ::close(procFd);
    return out;
  }
  char buf[16384];
  char name[sizeof(dirent::d_name) + 16];
  while (dirent* e = ::readdir(d)) {
    if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::snprintf(name, sizeof name, "%s/cmdline", e->d_name);
    int fd = ::openat(procFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    size_t start = out.size();
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // The kernel fills the buffer up to the end of the arguments, so a
      // short read is the end.
      if (static_cast<size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
    while (out.size() > start && out.back() == '\0') out.pop_back();
    if (failed || out.size() == start) {  // unreadable, or a kernel thread
      out.resize(start);
      continue;
    }
    for (size_t i = start; i < out.size(); i++) {
      if (out[i] == '\0' || out[i] == '\n') out[i] = ' ';
    }
    out += '\n';
  }
  ::closedir(d);
  return out;
}

namespace {

// Whether a process pattern ((?im) flags) matches. The compiled patterns are
// kept: the same few are matched every 3 seconds. Entries are never removed,
// so a kept pattern is used without the lock.
bool patternMatches(const std::string& pattern, std::string_view text) {
  static std::mutex mu;
  static std::map<std::string, std::optional<Regex>> kept;
  static constexpr size_t kMaxKept = 64;  // the games' patterns, with room to spare
  auto compile = [&] {
    auto re = Regex::compile(pattern, Regex::IgnoreCase | Regex::Multiline);
    return re ? std::optional<Regex>(std::move(*re)) : std::nullopt;
  };
  const std::optional<Regex>* re = nullptr;
  std::optional<Regex> fresh;
  {
    std::lock_guard lock(mu);
    auto it = kept.find(pattern);
    if (it == kept.end() && kept.size() < kMaxKept) it = kept.emplace(pattern, compile()).first;
    if (it != kept.end()) re = &it->second;
  }
  if (!re) {
    fresh = compile();
    re = &fresh;
  }
  return *re && (*re)->search(text);
}

}  // namespace

bool processMatch(std::string_view system, const std::vector<std::string>& patterns, std::string_view text) {
  if (system == "windows") {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& p : patterns) {
      std::string needle = "\"" + p + "\"";
      std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  for (const auto& p : patterns) {
    if (patternMatches(p, text)) return true;
  }
  return false;
}

std::map<std::string, bool> listRunningGames(const std::vector<const Game*>& games) {
  std::map<std::string, bool> running;
  std::string table = processTable();
  if (table.empty()) return running;  // no process table: nothing counts as running
  for (const Game* g : games) {
    const auto& meta = g->Meta();
    auto it = meta.Processes.find(kThisSystem);
    running[meta.ID] = it != meta.Processes.end() && processMatch(kThisSystem, it->second, table);
  }
  return running;
}

}  // namespace tamsell::games
