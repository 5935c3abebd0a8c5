/*
 * Turns a game's relative folder names into the saves folders that exist on this machine.
 * saveCandidates builds the paths source by source and hands each to one filter, which drops what
 * is not a folder or was already reached by another path. Folders are compared by device and
 * inode, not by spelling, so links don't list the same worlds twice.
 */
#include "games/discover.h"

#include <sys/stat.h>

#include <set>

#include "base/files.h"

namespace tamsell::games {

namespace {

// The rest of `rel` after `prefix`, or nothing.
std::optional<std::string> after(const std::string& rel, std::string_view prefix) {
  if (!rel.starts_with(prefix)) return std::nullopt;
  return rel.substr(prefix.size());
}

// Text such as "2049:131". stat follows links, so a link and its target give the same text; a path
// that can't be reached gives "", which callers must not take for a match.
std::string identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string sourceOf(const SteamLibrary& lib) {
  if (!lib.root) return "Steam library on " + lib.named.string();
  return lib.flatpak ? "Steam (Flatpak, Proton)" : "Steam (Proton)";
}

}  // namespace

std::vector<fs::path> linuxSaveDirs(const GameMeta& meta, const Places& places) {
  std::vector<fs::path> out;
  if (meta.LinuxDir.empty() || places.home.empty()) return out;
  if (auto rest = after(meta.LinuxDir, ".config/"); rest && !places.configHome.empty()) {
    out.push_back(places.configHome / *rest);
  }
  if (auto rest = after(meta.LinuxDir, ".local/share/"); rest && !places.dataHome.empty()) {
    out.push_back(places.dataHome / *rest);
  }
  fs::path usual = places.home / meta.LinuxDir;
  // Drops the usual path when the XDG variable merely spells out the default, such as ~/.config.
  if (out.empty() || out.front().lexically_normal() != usual.lexically_normal()) out.push_back(usual);
  return out;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  std::string ia = identity(a);
  return !ia.empty() && ia == identity(b);
}

std::vector<SaveCandidate> saveCandidates(const Game& game, const Places& places) {
  const GameMeta& meta = game.Meta();
  std::vector<SaveCandidate> out;
  std::set<std::string> seen;
  auto consider = [&](const fs::path& real, std::string source, const char* kind) {
    if (!isDir(real)) return;
    std::string id = identity(real);
    // The first path to reach a folder keeps it, so the order of the calls below decides which
    // source the user sees.
    if (id.empty() || !seen.insert(id).second) return;
    auto worlds = game.List(real);
    // A folder that fails to list stays a candidate, with 0 worlds.
    out.push_back(SaveCandidate{real, std::move(source), kind, worlds ? static_cast<int>(worlds->size()) : 0});
  };
  for (const auto& dir : linuxSaveDirs(meta, places)) consider(places.real(dir), "Linux version", "native");
  if (!meta.LinuxDir.empty() && !places.home.empty()) {
    consider(places.real(places.home / kFlatpakSteamHome / meta.LinuxDir), "Steam (Flatpak)", "flatpak");
  }
  if (!meta.ProtonDir.empty() && meta.SteamAppID > 0) {
    for (const auto& lib : steamLibraryFolders(places)) {
      consider(protonUserDir(lib.dir, meta.SteamAppID) / meta.ProtonDir, sourceOf(lib), "proton");
    }
  }
  return out;
}

}  // namespace tamsell::games
