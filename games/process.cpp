#include "games/process.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/regex.h"

namespace tamsell::games {

std::string processTable() {
  std::string out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto cmd = readFile(fs::path("/proc") / e->d_name / "cmdline");
    if (!cmd || cmd->empty()) continue;  // gone, or a kernel thread
    while (!cmd->empty() && cmd->back() == '\0') cmd->pop_back();
    for (char& c : *cmd) {
      if (c == '\0' || c == '\n') c = ' ';
    }
    out += *cmd;
    out += '\n';
  }
  ::closedir(d);
  return out;
}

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
    auto re = Regex::compile(p, Regex::IgnoreCase | Regex::Multiline);
    if (re && re->search(text)) return true;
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
