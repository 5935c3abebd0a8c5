/*
 * Implements Terraria's worlds and characters as one game class, with a flag that adds the .twld
 * file tModLoader keeps beside a .wld. Listing examines .wld files through a mutex-guarded cache,
 * then folds those with the same world GUID into one world with copies. Validation, summaries,
 * details, version checks and map drawing share one helper that opens the "world.wld" entry,
 * parses it and words its errors. For a download, Placement picks an unused file name, and
 * BeforeWrite copies existing files to .bak before they are replaced. Characters come from the
 * Players folder beside the worlds.
 */
#include "games/terraria/terraria.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "base/regex.h"
#include "base/sha256.h"
#include "local/world.h"
#include "games/discover.h"
#include "games/registry.h"
#include "games/terraria/world_map.h"

namespace tamsell::games {

GameMeta terrariaMeta() {
  GameMeta m;
  m.ID = "terraria";
  m.Name = "Terraria";
  m.Noun = "world";
  m.SteamAppID = 105600;
  // Windows entries are plain program names; the others are regular expressions. The last one
  // takes either slash, since Wine may show a Windows path, and its lookahead demands a space or
  // the end after ".exe", so "Terraria.exe.bak" doesn't match.
  m.Processes = {{"windows", {"Terraria.exe", "TerrariaServer.exe"}},
                 {"darwin", {R"(/Terraria(Server)?\.bin\.osx\b)"}},
                 // The native game, and the Windows one under Proton (Wine names the .exe).
                 {"linux", {R"(/Terraria(Server)?\.bin\.x86(_64)?\b)", R"([\\/]Terraria(Server)?\.exe(?=\s|$))"}}};
  m.SaveHint = "each time the world saves";
  m.SettleFor = std::chrono::seconds(10);
  m.DirLabel = "Worlds";
  m.UploadEvery = std::chrono::minutes(30);
  m.LinuxDir = ".local/share/Terraria/Worlds";
  m.ProtonDir = "Documents/My Games/Terraria/Worlds";
  return m;
}

namespace {

const char* const kMissingWorld = "world is missing its .wld file";
const char* const kMissingModData = "world is missing its .twld file (the mods' part of a tModLoader world)";
const char* const kEmptyModData = "world's .twld file is empty (tModLoader may still be writing it)";
const char* const kOldWorld = "this world was saved by an old Terraria. Open it in a current Terraria first";
const char* const kStillWriting = "world file is incomplete (Terraria may still be writing it)";
const char* const kNoFreeName = "couldn't find a free file name for this world";
const char* const kMapNeedsUpdate = "this world was saved by a newer Terraria; drawing its map needs a Tamsell update";
constexpr int kMaxPlacementTries = 999;

// The cast cuts the time to the clock's own resolution, so the listing cache compares raw
// nanoseconds instead.
Time modTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Time(std::chrono::duration_cast<Clock::duration>(since));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names of a folder's entries that are not folders, in name order.
Result<std::vector<std::string>> fileNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(ioError("read", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    bool folder = e->d_type == DT_DIR;
    // Some file systems don't report a type, and a link's type says nothing of its target, so both
    // are looked up with stat. When that fails, as for a dangling link, the name is kept as a
    // file.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      folder = ::stat((dir / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes listings repeatable.
  std::sort(names.begin(), names.end());
  return names;
}


// Listing cache: one entry per world file path ever examined.
struct Listed {
  // Time and size together tell whether the file changed since it was examined. For a link they
  // are the link's own, from lstat.
  int64_t mtimeNs = 0;
  int64_t size = 0;
  LocalWorld world;
  // False is remembered too, so a file that is no world isn't parsed again at each listing.
  bool listed = false;
};
// Guards listCache; hold it for lookups and stores only, never while a world is parsed.
std::mutex listMu;
std::map<std::string, Listed> listCache;

}  // namespace

void clearListingCache() {
  std::lock_guard lock(listMu);
  listCache.clear();
}

TerrariaGame::TerrariaGame() : TerrariaGame(terrariaMeta(), false) {}

// The flag decides whether the .twld counts as part of the world in listing, file sets, validation
// and placement.
TerrariaGame::TerrariaGame(GameMeta meta, bool modded) : meta_(std::move(meta)), modded_(modded) {}

const GameMeta& TerrariaGame::Meta() const { return meta_; }

std::vector<fs::path> TerrariaGame::SaveDirs() const {
  std::vector<fs::path> dirs = linuxSaveDirs(meta_, Places::here());
  // The macOS game keeps the same folders under Application Support.
  std::string_view rel = meta_.LinuxDir;
  // Turns ".local/share/Terraria/Worlds" into "Terraria/Worlds", which gives "Library/Application
  // Support/Terraria/Worlds" under the home folder.
  if (rel.starts_with(".local/share/")) rel.remove_prefix(std::string_view(".local/share/").size());
  dirs.push_back(homeDir() / "Library" / "Application Support" / rel);
  return dirs;
}

std::pair<LocalWorld, bool> terrariaListed(const fs::path& path, std::string_view game) {
  // A plain file is read; a link is listed by its file name (and refused when
  // the world is read); anything else (a FIFO) is left out.
  struct stat st {};
  // lstat doesn't follow links, so a link is seen as one here, and a FIFO is turned away before
  // anything could open it.
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return {LocalWorld{}, false};
  int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The same file may be listed by either game (a folder chosen for both):
  // each gets worlds of its own.
  const std::string key = std::string(game) + '\n' + path.string();
  {
    std::lock_guard lock(listMu);
    auto it = listCache.find(key);
    if (it != listCache.end() && it->second.mtimeNs == mtimeNs && it->second.size == st.st_size) {
      return {it->second.world, it->second.listed};
    }
  }
  // Parsed without the lock: a concurrent listing may parse the same file, and
  // the later store wins.
  Listed entry{mtimeNs, st.st_size, LocalWorld{}, false};
  entry.world.Game = game;
  entry.world.ModTime = modTime(st);
  entry.world.Size = st.st_size;
  if (S_ISLNK(st.st_mode)) {
    // No UID or name is set for a link, so List falls back on the file name for both its name and
    // its ID.
    entry.listed = true;
  } else if (auto in = FileAccess::open(path)) {
    TerrariaWorldRead read = readTerrariaWorld(**in, st.st_size);
    // A footer error that still came with a world means the header was read but the end of the
    // file wasn't as expected, as while the game is saving. Such a world keeps its real name and
    // identity in the list; reading it in full reports the error.
    bool usable = read.ok() || (read.world && read.error && read.error->message == kTerrariaFooter);
    // 36 is the length of a GUID in text form with its dashes; the first 8 characters, up to the
    // first dash, go into the ID.
    if (usable && read.world->Save.GUID.size() == 36) {
      const TerrariaWorld& w = *read.world;
      entry.world.UID = w.Save.GUID;
      entry.world.Name = w.WorldName;
      entry.world.ID = worldID(game, w.WorldName, w.Save.GUID.substr(0, 8));
      entry.listed = true;
    } else if (!read.world && read.error && read.error->message == kTerrariaTooOld) {
      // Listed without a UID or name, so that the user sees the old world and learns why it can't
      // be used when it is read.
      entry.listed = true;
    }
  }
  std::lock_guard lock(listMu);
  listCache[key] = entry;
  return {entry.world, entry.listed};
}

Result<std::vector<LocalWorld>> TerrariaGame::List(const fs::path& savesDir) const {
  auto names = fileNames(savesDir);
  if (!names) return fail(names.error());
  std::vector<std::string> keys;  // in the order first met
  std::map<std::string, std::vector<LocalWorld>> groups;
  for (const auto& name : *names) {
    if (!endsWith(name, ".wld")) continue;
    std::string base = name.substr(0, name.size() - 4);
    // Skips ".wld" itself and hidden files.
    if (base.empty() || base[0] == '.') continue;
    auto [world, listed] = terrariaListed(savesDir / name, meta_.ID);
    if (!listed) continue;
    world.LocalName = base;
    if (modded_) {
      // The mods' data is part of the world: a change to it alone is a change too.
      struct stat st {};
      // A missing .twld is passed over here, leaving the world in the list; Validate is what
      // reports it.
      if (::stat((savesDir / (base + ".twld")).c_str(), &st) == 0) {
        world.ModTime = std::max(world.ModTime, modTime(st));
        world.Size += st.st_size;
      }
    }
    // The name comes from the file name when the header gave none: "My_World.wld" is shown as "My
    // World".
    if (world.Name.empty()) {
      world.Name = base;
      std::replace(world.Name.begin(), world.Name.end(), '_', ' ');
    }
    // Lower case makes GUIDs that differ only in letter case one world.
    std::string key = lowerASCII(world.UID);
    if (world.UID.empty()) {
      // Worlds without a GUID must not fall into one group under the empty key. The prefix keeps
      // each apart by file name, and a hash of that name stands in for the GUID's first 8
      // characters in the ID.
      key = "file:" + base;
      world.ID = worldID(meta_.ID, base, sha256Hex(base).substr(0, 8));
    }
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(std::move(world));
  }
  std::vector<LocalWorld> out;
  for (const auto& key : keys) {
    auto& group = groups[key];
    // The names were sorted with their ".wld", which can differ from the order without it:
    // "A-b.wld" comes before "A.wld", but "A" before "A-b". The first by bare name becomes the
    // world and the rest its copies.
    std::stable_sort(group.begin(), group.end(),
                     [](const LocalWorld& a, const LocalWorld& b) { return a.LocalName < b.LocalName; });
    LocalWorld first = std::move(group.front());
    for (size_t i = 1; i < group.size(); i++) first.Copies.push_back(group[i].LocalName);
    out.push_back(std::move(first));
  }
  return out;
}

namespace {

std::vector<WorldFile> worldFiles(const fs::path& savesDir, const std::string& localName, bool modded) {
  std::vector<WorldFile> files{WorldFile{kTerrariaEntry, savesDir / (localName + ".wld")}};
  if (modded) files.push_back(WorldFile{kModDataEntry, savesDir / (localName + ".twld")});
  return files;
}

}  // namespace

std::vector<WorldFile> TerrariaGame::Files(const fs::path& savesDir, const LocalWorld& world) const {
  return worldFiles(savesDir, world.LocalName, modded_);
}

namespace {

// Reads the "world.wld" entry's header and hands the reader it came from to
// `use` (the reader lives only for the call); the reader's errors worded for
// the user.
template <typename T, typename Use>
Result<T> withWorldFile(const games::Files& files, Use&& use) {
  auto it = files.find(kTerrariaEntry);
  if (it == files.end() || !it->second) return fail(kMissingWorld);
  File& file = *it->second;
  std::unique_ptr<RandomAccess> owned;
  std::optional<MemoryAccess> memory;
  RandomAccess* in = nullptr;
  int64_t size = 0;
  // An entry with a path is read from disk in place, without loading the whole world into memory;
  // one without a path is parsed from its bytes.
  if (!file.path().empty()) {
    auto opened = FileAccess::open(file.path());
    if (!opened) return fail(opened.error());
    owned = std::move(*opened);
    in = owned.get();
    size = file.Size();
  } else {
    auto bytes = file.Bytes();
    if (!bytes) return fail(bytes.error());
    in = &memory.emplace(*bytes);
    size = static_cast<int64_t>(bytes->size());
  }
  TerrariaWorldRead read = readTerrariaWorld(*in, size);
  // Must run before this function returns, as the reader and whatever it holds open end here. A
  // result may not keep a reference to either argument.
  if (read.ok()) return use(*in, read);
  if (!read.error) return fail(kNotTerrariaWorld);
  if (read.error->message == kTerrariaTooOld) return fail(kOldWorld);
  if (read.error->message == kTerrariaFooter) return fail(kStillWriting);
  return fail(*read.error);
}

}  // namespace

Result<TerrariaWorld> terrariaRead(const games::Files& files) {
  return withWorldFile<TerrariaWorld>(files, [](RandomAccess&, TerrariaWorldRead& read) -> Result<TerrariaWorld> {
    // Moving is fine because the read result is a local of withWorldFile that nothing uses
    // afterwards.
    return std::move(*read.world);
  });
}

std::string terrariaLabel(const TerrariaWorld& w) {
  // An unset Hardmode means unknown, which is not the same as false: there is no label at all
  // then, rather than "Pre-Hardmode".
  if (!w.Hardmode) return "";
  std::string label = *w.Hardmode ? "Hardmode" : "Pre-Hardmode";
  if (w.BossesTotal > 0) label = fmt::format("{} \u00b7 {}/{} bosses", label, w.BossesDowned, w.BossesTotal);
  return label;
}

Status TerrariaGame::Validate(const games::Files& files) const {
  // Parsing the .wld comes first, so its error is the one reported when both files have a problem.
  auto w = terrariaRead(files);
  if (!w) return fail(w.error());
  if (modded_) {
    // The mods' data is the mods' own format: it must be there, whole is for tModLoader to judge.
    auto it = files.find(kModDataEntry);
    if (it == files.end() || !it->second) return fail(kMissingModData);
    if (it->second->Size() <= 0) return fail(kEmptyModData);
  }
  return ok();
}

Result<SaveInfo> TerrariaGame::Summary(const games::Files& files) const {
  auto w = terrariaRead(files);
  if (!w) return fail(w.error());
  SaveInfo info;
  info.FarmName = w->WorldName;
  info.Label = terrariaLabel(*w);
  info.SaveVersion = w->Save.SaveVersion;
  return info;
}

Result<WorldDetails> TerrariaGame::Details(const games::Files& files, const std::string& id) const {
  auto w = terrariaRead(files);
  if (!w) return fail(w.error());
  w->Save.ID = id;
  WorldDetails d;
  d.V = 1;
  d.Game = meta_.ID;
  d.FarmName = w->WorldName;
  d.Label = terrariaLabel(*w);
  d.SaveID = id;
  // Stays unset when the save has no known game version.
  if (w->Save.GameVersion) d.SaveGameVersion = *w->Save.GameVersion;
  d.Terraria = toJson(*w);
  return d;
}

// Spaces inside the name become underscores before the filter runs, or they would be dropped: " My
// World! " gives "My_World". Dots and slashes go too, so the result can't be a hidden file or a
// path. It can be empty, which callers must handle.
std::string terrariaFileName(std::string_view name) {
  static const Regex edges = Regex::compile(R"(^\s+|\s+$)").value();
  static const Regex unsafe = Regex::compile(R"([^\p{L}\p{N}_\-])").value();
  std::string s = edges.replaceAll(name, "");
  std::replace(s.begin(), s.end(), ' ', '_');
  s = unsafe.replaceAll(s, "");
  // The first 60 characters (not bytes).
  size_t chars = 0, i = 0;
  for (; i < s.size(); i++) {
    // In UTF-8, bytes of the form 10xxxxxx continue a character; any other byte starts one.
    // Stopping at the start of the 61st keeps the 60th whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 60) break;
      chars++;
    }
  }
  s.resize(i);
  std::string upper = s;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Windows reserves these device names in any letter case, so the comparison uses an upper-case
  // copy while the result keeps its own case: "con" becomes "World_con".
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"}) {
    if (upper == reserved) return "World_" + s;
  }
  return s;
}

bool terrariaNameUsed(const fs::path& folder, const std::string& base, bool modded) {
  for (const char* suffix : {".wld", ".wld.bak", ".wld.bak2", ".wld.bad", ".twld", ".twld.bak"}) {
    // The plain game still avoids a name with a .twld beside it, so a new world can't pair up with
    // another world's mod data; only the .twld.bak is ignored.
    if (!modded && std::string_view(suffix) == ".twld.bak") continue;
    struct stat st {};
    // Any error but "not there" counts as used, so a name that can't be checked is never picked.
    // lstat also finds dangling links.
    if (::lstat((folder / (base + suffix)).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

Result<Game::Placed> TerrariaGame::Placement(const fs::path& savesDir, const std::string&, const Manifest& manifest,
                                             const TakenFn& taken) const {
  std::string base = terrariaFileName(manifest.LocalName);
  if (base.empty()) base = terrariaFileName(manifest.Name);
  if (base.empty()) base = "World";
  for (int i = 1; i <= kMaxPlacementTries; i++) {
    // The first try has no number, and the next is "_2": "World", "World_2", up to "World_999".
    std::string candidate = i == 1 ? base : fmt::format("{}_{}", base, i);
    if ((taken && taken(candidate)) || terrariaNameUsed(savesDir, candidate, modded_)) continue;
    return Placed{candidate, worldFiles(savesDir, candidate, modded_)};
  }
  return fail(kNoFreeName);
}

Status TerrariaGame::BeforeWrite(const std::vector<WorldFile>& targets) const {
  for (const auto& t : targets) {
    struct stat st {};
    if (::stat(t.Path.c_str(), &st) != 0) {
      // A file that isn't there yet, as for a new world, has nothing to back up.
      if (errno == ENOENT) continue;
      return fail(ioError("stat", t.Path, errno));
    }
    // The copy is made beside the target, so the rename stays within one file system and swaps the
    // .bak in one step; a failed copy leaves the earlier .bak as it was. "Good.wld" goes through
    // ".Good.wld.bak.sync-tmp" to "Good.wld.bak".
    fs::path tmp = t.Path.parent_path() / ("." + t.Path.filename().string() + ".bak.sync-tmp");
    FilePtr src = diskFile(t.Path, st.st_size);
    if (auto copied = local::copyTo(tmp, *src); !copied) {
      ::unlink(tmp.c_str());
      return fail(copied.error());
    }
    fs::path bak = t.Path;
    bak += ".bak";
    if (::rename(tmp.c_str(), bak.c_str()) != 0) {
      // Saved first because unlink may overwrite errno.
      int err = errno;
      ::unlink(tmp.c_str());
      return fail(ioError("rename", tmp, err));
    }
  }
  return ok();
}

fs::path TerrariaGame::CharacterDir(const fs::path& savesDir) const {
  fs::path dir = savesDir;
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "Worlds/" is "Worlds"
  return dir.parent_path() / "Players";
}

std::vector<std::string> TerrariaGame::CharacterFiles(const fs::path& dir) const {
  auto names = fileNames(dir);
  // A missing or unreadable folder counts as having no characters, not as an error.
  if (!names) return {};
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (endsWith(n, ".plr") && n[0] != '.') out.push_back(std::move(n));
  }
  return out;
}

Result<LocalCharacter> TerrariaGame::Character(const fs::path& path, const games::Files* worldFiles) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ioError("stat", path, errno));
  // Checked before reading, so an oversized file is never loaded into memory.
  if (st.st_size > kMaxPlayerBytes) return fail(kNotTerrariaCharacter);
  auto bytes = readPlainFile(path);
  if (!bytes) return fail(bytes.error());
  auto c = readTerrariaPlayer(*bytes);
  if (!c) return fail(c.error());
  c->SavedAt = formatUTC(modTime(st));
  if (worldFiles) {
    // A world that can't be read leaves the field unset and doesn't fail the character; so does a
    // character without a deep read, for which SpawnsIn gives no answer.
    if (auto w = terrariaRead(*worldFiles)) c->HasSpawnHere = c->SpawnsIn(w->Save.WorldID, w->WorldName);
  }
  LocalCharacter out;
  out.File = path.filename().string();
  out.Name = c->Name;
  out.Difficulty = c->Difficulty;
  out.SavedAt = c->SavedAt;
  out.SpawnHere = c->HasSpawnHere;
  out.Summary = toJson(*c);
  return out;
}

int TerrariaGame::SaveVersion(const games::Files& files) const {
  auto w = terrariaRead(files);
  // 0 stands for a world that couldn't be read, whatever the reason.
  return w ? w->Save.SaveVersion : 0;
}

std::string TerrariaGame::VersionName(int save) const {
  const TerrariaRelease* r = terrariaRelease(save);
  // Empty for a save format that isn't in the release table.
  return r ? r->name : "";
}

Result<std::string> TerrariaGame::DrawMap(const games::Files& files, int maxWidth, int maxHeight) const {
  // The map is drawn inside the callback because it reads the tiles through the reader, which is
  // gone once withWorldFile returns.
  return withWorldFile<std::string>(files, [&](RandomAccess& in, const TerrariaWorldRead& read) -> Result<std::string> {
    // A save format newer than this build knows keeps its layout unread.
    if (read.world->Partial) return fail(kMapNeedsUpdate);
    return terrariaMapPng(in, read, maxWidth, maxHeight);
  });
}

}  // namespace tamsell::games
