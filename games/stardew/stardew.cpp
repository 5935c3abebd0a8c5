/*
 * Lists the farms in a saves folder and serves one farm's files to the rest of the program: a
 * quick completeness check, summary, details, characters and a change of host. Whatever takes a
 * set of files finds the main one through mainEntry and, except for the completeness check, hands
 * its bytes to the stardew:: functions for parsing. Validate looks at the end of the main file
 * alone, so a save it accepts can still be refused by Summary. No call leaves state behind for the
 * next, so they can come in whatever order suits the caller.
 */
#include "games/stardew/stardew.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "games/discover.h"
#include "games/stardew/details.h"
#include "games/stardew/savefile.h"

namespace tamsell::games {

namespace {

constexpr const char* kInfoName = "SaveGameInfo";
constexpr const char* kManifestName = "tamsell.json";

// The entry of the main file: the one that is neither SaveGameInfo nor the manifest.
const std::pair<const std::string, FilePtr>* mainEntry(const games::Files& files) {
  // The main file goes by elimination because its name differs from farm to farm. The pointer
  // leads into files and dies with it; with several candidates the first in the container's order
  // is taken.
  for (const auto& e : files) {
    if (e.first != kInfoName && e.first != kManifestName) return &e;
  }
  return nullptr;
}

Result<std::string_view> mainBytes(const games::Files& files) {
  const auto* e = mainEntry(files);
  if (!e) return fail("save is missing files");
  return e->second->Bytes();
}

}  // namespace

GameMeta stardewMeta() {
  GameMeta m;
  m.ID = "stardew";
  m.Name = "Stardew Valley";
  m.Noun = "farm";
  m.SteamAppID = 413150;
  // The last pattern wants a slash of either kind before the name and white space or the end after
  // ".exe", so "Stardew Valley.exe.bak" doesn't match.
  m.Processes = {{"windows", {"Stardew Valley.exe"}},
                 {"darwin", {"Stardew Valley.app/Contents/MacOS|/StardewValley"}},
                 // The native game, and the Windows one under Proton (Wine names the .exe).
                 {"linux", {"Stardew Valley.app/Contents/MacOS|/StardewValley", R"([\\/]Stardew Valley\.exe(?=\s|$))"}}};
  m.SaveHint = "each time you sleep";
  m.SettleFor = std::chrono::seconds(5);
  m.DirLabel = "Saves";
  m.LinuxDir = ".config/StardewValley/Saves";
  m.ProtonDir = "AppData/Roaming/StardewValley/Saves";
  return m;
}

// The Library folder is added on every platform, without a check that it exists.
std::vector<fs::path> StardewGame::SaveDirs() const {
  std::vector<fs::path> dirs = linuxSaveDirs(Meta(), Places::here());
  dirs.push_back(homeDir() / "Library" / "Application Support" / "StardewValley" / "Saves");
  return dirs;
}

// An unreadable saves folder is an error; an entry that isn't a farm is passed over in silence.
Result<std::vector<LocalWorld>> StardewGame::List(const fs::path& savesDir) const {
  // Runs every 3 seconds: one directory read and, per farm folder, one stat of
  // its main file, relative to the open saves folder. The folder itself is
  // stat'ed only when the directory entry doesn't say what it is.
  int dirFd = ::open(savesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failf("couldn't read {}: {}", savesDir.string(), std::strerror(errno));
  // From here the stream owns dirFd: closedir closes it, so it has to stay open until the fstatat
  // calls below are done.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    // Saved first, since close may overwrite errno before the message is built; closedir below
    // likewise.
    int err = errno;
    ::close(dirFd);
    return failf("couldn't read {}: {}", savesDir.string(), std::strerror(err));
  }
  std::vector<std::pair<std::string, unsigned char>> entries;  // name, type
  for (;;) {
    // readdir returns null both at the end and on failure; a zeroed errno is what tells the two
    // apart after the loop.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, e->d_type);
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(d);
    return failf("couldn't read {}: {}", savesDir.string(), std::strerror(err));
  }
  // readdir promises no order; sorting by name keeps the list the same from one run to the next.
  std::sort(entries.begin(), entries.end());
  std::vector<LocalWorld> out;
  std::string mainPath;
  for (const auto& [name, type] : entries) {
    struct stat dir {}, main {};
    // Flag 0 makes fstatat follow links: a link to a folder counts as a folder, while a dangling
    // link or one to a file is skipped.
    if (type == DT_UNKNOWN || type == DT_LNK) {
      if (::fstatat(dirFd, name.c_str(), &dir, 0) != 0 || !S_ISDIR(dir.st_mode)) continue;
    } else if (type != DT_DIR) {
      continue;
    }
    mainPath.assign(name).append("/").append(name);
    // A stat never opens the file, so a named pipe here can't block the listing; it fails S_ISREG
    // and is skipped, as is a folder.
    if (::fstatat(dirFd, mainPath.c_str(), &main, 0) != 0 || !S_ISREG(main.st_mode)) continue;
    LocalWorld w;
    w.ID = name;
    w.LocalName = name;
    // "Coop_123456789" gives "Coop" and "A_B_12" gives "A_B". With no underscore, or just a
    // leading one, the whole name stays, so the farm's name is never cut down to nothing.
    size_t us = name.rfind('_');
    w.Name = (us == std::string::npos || us == 0) ? name : name.substr(0, us);
    w.ModTime = Time(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(main.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(main.st_mtim.tv_nsec)));
    w.Size = main.st_size;
    out.push_back(std::move(w));
  }
  ::closedir(d);
  return out;
}

// Builds paths without looking at the disk: SaveGameInfo is listed even when the farm has none.
std::vector<WorldFile> StardewGame::Files(const fs::path& savesDir, const LocalWorld& world) const {
  fs::path folder = savesDir / world.LocalName;
  return {{world.LocalName, folder / world.LocalName}, {kInfoName, folder / kInfoName}};
}

Status StardewGame::Validate(const games::Files& files) const {
  const auto* e = mainEntry(files);
  if (!e) return fail("save is missing files");
  // Only the end is looked at: a larger piece while it is all white space.
  for (size_t n = 4096;; n *= 16) {
    auto tail = e->second->Tail(n);
    if (!tail) return fail(tail.error());
    std::string_view s = *tail;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // A piece shorter than asked for means the whole file was seen, so an empty or all-white file
    // ends in the error below instead of being read again. The pieces grow from 4096 to 65536
    // bytes and on.
    if (!s.empty() || tail->size() < n) {
      if (!s.ends_with("</SaveGame>")) return fail("save file is incomplete (game may still be writing it)");
      return ok();
    }
  }
}

Result<SaveInfo> StardewGame::Summary(const games::Files& files) const {
  auto bytes = mainBytes(files);
  if (!bytes) return fail(bytes.error());
  auto info = stardew::parseSaveInfo(*bytes);
  if (!info) return fail(info.error());
  // An unplayed farm is still a success: the reason goes into Unplayed and the caller decides.
  if (!stardew::played(*info)) {
    info->Unplayed = info->FarmName +
                     " hasn't been played yet (it's still Year 1, Spring 1), so it wasn't shared. Sleep once in the "
                     "game first, or share it anyway.";
  }
  return info;
}

Result<WorldDetails> StardewGame::Details(const games::Files& files, const std::string& id) const {
  auto bytes = mainBytes(files);
  if (!bytes) return fail(bytes.error());
  return stardew::parseWorld(*bytes, id);
}

// The ID is folder name and main file name at once, so the manifest and the check for taken names
// play no part.
Result<Game::Placed> StardewGame::Placement(const fs::path& savesDir, const std::string& id, const Manifest&,
                                            const TakenFn&) const {
  LocalWorld w;
  w.ID = id;
  w.LocalName = id;
  return Placed{id, Files(savesDir, w)};
}

// Counts from 0 on the first day, unlike CalendarDay, which counts from 1.
std::pair<int64_t, bool> StardewGame::Progress(const WorldDetails& d) const {
  return {stardew::daysElapsed(d.Date.Year, d.Date.Season, d.Date.Day), true};
}

// A missing or unparsable save gives an empty list, with the error dropped.
std::vector<Farmer> StardewGame::Characters(const games::Files& files) const {
  auto bytes = mainBytes(files);
  if (!bytes) return {};
  auto info = stardew::parseSaveInfo(*bytes);
  return info ? info->Farmers : std::vector<Farmer>{};
}

Result<games::Files> StardewGame::MakeHost(const games::Files& files, const std::string& farmerID) const {
  const auto* main = mainEntry(files);
  if (!main) return fail("not a Stardew save");
  auto mainData = main->second->Bytes();
  if (!mainData) return fail(mainData.error());
  std::string_view info;
  // A missing or unreadable SaveGameInfo is no failure: info stays empty and hostEdits makes a new
  // one.
  if (auto it = files.find(kInfoName); it != files.end()) {
    if (auto b = it->second->Bytes()) info = *b;
  }
  auto swapped = stardew::hostEdits(*mainData, info, farmerID);
  if (!swapped) return fail(swapped.error());
  // The main file is written from the downloaded one with the two farmers'
  // records exchanged, never copied whole.
  std::vector<File::Splice> splices;
  for (auto& e : swapped->main) splices.push_back({e.start, e.end, std::move(e.data)});
  auto newMain = File::spliced(main->second, std::move(splices));
  if (!newMain) return fail(newMain.error());
  // The main file keeps its name; other entries of files, such as the manifest, aren't carried
  // over.
  return games::Files{{main->first, *newMain}, {kInfoName, File::inMemory(std::move(swapped->info))}};
}

// Four seasons of 28 days a year.
int64_t StardewGame::CalendarDay(int year, std::string_view season, int day) const {
  int index = stardew::seasonIndex(season);
  // Real dates start at 1, which leaves 0 free to mean "no such date". With index 1, year 2 and
  // day 14 the result is (1 * 4 + 1) * 28 + 14 = 154.
  if (index < 0 || year < 1 || day < 1) return 0;
  return ((static_cast<int64_t>(year) - 1) * 4 + index) * 28 + day;
}

std::string StardewGame::DateText(int year, std::string_view season, int day) const {
  if (season.empty()) return "";
  std::string s(season);
  // toupper is undefined for negative values, hence the cast. "summer", 14 of year 2 becomes "Year
  // 2, Summer 14".
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return fmt::format("Year {}, {} {}", year, s, day);
}

}  // namespace tamsell::games
