/*
 * Turns a folder of numbered save files into one generation: file names are parsed and grouped by
 * number, the highest number with all four main files wins, and its metadata and chunk list are
 * read. Higher numbers count as a save in progress or as leftovers, depending on file times and on
 * whether the game runs. Listing runs that scan on each subfolder, merges folders that store the
 * same UID, and adds older worlds kept as loose files. Parsed generations live in the cache the
 * caller passes in, while the running check is shared by the whole process behind its own mutex.
 */
#include "games/valheim/generations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/sha256.h"
#include "games/process.h"
#include "games/registry.h"
#include "games/valheim/text.h"
#include "games/valheim/valheim.h"

namespace tamsell::games {

namespace {

// Canonical decimal (no sign, no leading zero) that fits an int64.
bool parseNumber(std::string_view s, int64_t& out) {
  // Eighteen digits stay below the int64 limit of about 9.2e18, so the loop can't overflow. "0"
  // passes but "04" doesn't: it would parse as 4, and valheimMainFile would then rebuild a
  // different file name.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Stat {
  bool regular = false;
  int64_t size = 0;
  Time mod{};
};

// Uses lstat, so a symbolic link is described as itself and never counts as regular, whatever it
// points to.
Result<Stat> statPath(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail(ioError("stat", p, errno));
  Stat s;
  s.regular = S_ISREG(st.st_mode);
  s.size = st.st_size;
  s.mod = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

// Both flags stay false for a link, or when the entry's type can't be read.
struct Entry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// The folder's entries in name order, links not followed.
Result<std::vector<Entry>> listFolder(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ioError("read", dir, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ioError("read", dir, ec.value()));
    Entry e;
    e.name = it->path().filename().string();
    std::error_code sec;
    auto st = it->symlink_status(sec);
    e.dir = !sec && st.type() == fs::file_type::directory;
    e.regular = !sec && st.type() == fs::file_type::regular;
    out.push_back(std::move(e));
  }
  // An increment that fails turns the iterator into the end iterator, so the loop stops before its
  // own check can see the error. Without this check a partly read folder would pass for a complete
  // one.
  if (ec) return fail(ioError("read", dir, ec.value()));
  // Directory order is unspecified; sorting keeps the extra files of a scan and the order of
  // listed worlds the same from run to run.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// readHead takes the size merely as a hint, so passing 0 still reads up to cap bytes. A longer
// file is cut at cap without an error.
Result<std::string> readDiskHead(const fs::path& p, int64_t cap) {
  auto f = File::onDisk(p, 0);
  return readHead(*f, cap);
}

// The main files present, by generation number.
using MainFiles = std::map<int64_t, std::set<std::string>>;

MainFiles mainFilesOf(const std::vector<Entry>& entries) {
  MainFiles out;
  for (const auto& e : entries) {
    int64_t n = 0;
    std::string ext;
    // A main file that isn't a plain file still counts as there: reading the
    // generation then refuses the world with a sentence naming it.
    if (!e.dir && valheimMainName(e.name, &n, &ext)) out[n].insert(ext);
  }
  return out;
}

// The newest generation with all four main files, or -1.
int64_t newestComplete(const MainFiles& mains) {
  // Walks from the highest number down. Comparing counts is enough because valheimMainName accepts
  // no other extensions and the set drops duplicates: with four files for 4 and three for 5, the
  // result is 4.
  for (auto it = mains.rbegin(); it != mains.rend(); ++it) {
    if (it->second.size() == std::size(kValheimMainExts)) return it->first;
  }
  return -1;
}

std::mutex& runningMu() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared function, so callers must hold runningMu while they read or
// replace it.
std::function<bool()>& runningCheck() {
  static std::function<bool()> check = [] {
    auto patterns = valheimMeta().Processes;
    return processMatch(kThisSystem, patterns[kThisSystem], processTable());
  };
  return check;
}

bool valheimRunning() {
  std::function<bool()> check;
  {
    // The check is copied under the lock and called after it is released, so a slow look at the
    // process table doesn't block others and a check may itself call setValheimRunningCheck. An
    // empty function means not running.
    std::lock_guard lock(runningMu());
    check = runningCheck();
  }
  return check && check();
}

// Generations newer than the newest complete one are partial. One counts as
// being written while the game runs or while its newest file is less than a
// minute old; after that a crash left it, and it is ignored.
std::optional<ValheimPartial> beingWritten(const fs::path& folder, const MainFiles& mains, int64_t complete, Time now) {
  std::optional<ValheimPartial> newest;
  // With no complete generation, complete is -1 and each number present counts as partial. The
  // newest file time decides, not the highest number: if 5 was written after 6, 5 is returned.
  for (auto it = mains.upper_bound(complete); it != mains.end(); ++it) {
    for (const auto& ext : it->second) {
      auto st = statPath(folder / valheimMainFile(it->first, ext));
      // A file may vanish between the listing and this call; it is then left out of the
      // comparison.
      if (!st) continue;
      if (!newest || st->mod > newest->newest) newest = ValheimPartial{it->first, st->mod};
    }
  }
  if (!newest) return std::nullopt;
  // The window is bounded on both sides, so a file dated far in the future doesn't hold the world
  // for long. A file 20 s old is recent, one 90 s old is not, and then the running check decides.
  bool recent = newest->newest > now - kValheimSaveWindow && newest->newest < now + kValheimSaveWindow;
  if (recent || valheimRunning()) return newest;
  return std::nullopt;
}

// Fails only when the metadata can't be read. If the chunk list can't be read or parsed, the
// generation is still returned, with its main files alone.
Result<ValheimGen> valheimReadGen(const fs::path& folder, int64_t n, Time okMod) {
  ValheimGen g;
  g.n = n;
  g.okMod = okMod;
  auto fwl = readDiskHead(folder / valheimMainFile(n, "fwl2"), kValheimReadCap);
  if (!fwl) return fail(fwl.error());
  auto meta = readValheimMeta(*fwl, true);
  if (!meta) return fail(meta.error());
  g.meta = std::move(*meta);
  for (const char* ext : kValheimMainExts) {
    std::string name = valheimMainFile(n, ext);
    if (pathExists(folder / name)) g.files.push_back(name);
  }
  if (auto list = readDiskHead(folder / valheimMainFile(n, "chunks"), kValheimReadCap)) {
    if (auto chunks = readValheimChunks(*list)) {
      for (const auto& c : chunks->Chunks) g.files.push_back(c.fileName());
    }
  }
  // Named chunk files that don't exist stay in the list but add nothing to the size. Names that
  // valheimScan appends later aren't counted either.
  for (const auto& name : g.files) {
    if (auto st = statPath(folder / name)) g.size += st->size;
  }
  return g;
}

}  // namespace

std::string valheimMainFile(int64_t n, std::string_view ext) { return fmt::format("_main.{}.{}", n, ext); }

bool valheimMainName(std::string_view name, int64_t* n, std::string* ext) {
  if (!name.starts_with("_main.")) return false;
  std::string_view rest = name.substr(6);
  // Splits at the first dot, so "_main.4.db2.tmp" gives the extension "db2.tmp" and is rejected.
  // The outputs are written after the last check, so a refused name leaves them untouched.
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  int64_t num = 0;
  if (!parseNumber(rest.substr(0, dot), num)) return false;
  std::string_view e = rest.substr(dot + 1);
  if (std::find(std::begin(kValheimMainExts), std::end(kValheimMainExts), e) == std::end(kValheimMainExts)) return false;
  if (n) *n = num;
  if (ext) *ext = std::string(e);
  return true;
}

bool valheimChunkName(std::string_view name) {
  // [0-9a-f]{2}_[0-9a-f]{2}__\d+_\d+\.chunk
  if (name.size() < 16 || !name.ends_with(".chunk")) return false;
  if (!isHex(name[0]) || !isHex(name[1]) || name[2] != '_' || !isHex(name[3]) || !isHex(name[4]) ||
      name.substr(5, 2) != "__") {
    return false;
  }
  // Cuts the 7 leading characters and the 6 of ".chunk"; the minimum of 16 leaves at least three,
  // as in "1_2". For "0a_ff__12_3.chunk" this is "12_3" with the underscore at 2. A second
  // underscore fails the digit test below.
  std::string_view nums = name.substr(7, name.size() - 7 - 6);
  size_t us = nums.find('_');
  if (us == 0 || us == std::string_view::npos || us + 1 == nums.size()) return false;
  for (size_t i = 0; i < nums.size(); i++) {
    if (i != us && !isDigit(nums[i])) return false;
  }
  return true;
}

bool valheimMinimapCache(std::string_view name) {
  for (const char* cache : {"cacheMinimapBiome", "cacheMinimapHeight", "cacheMinimapMask", "cacheMinimapMeta"}) {
    if (equalFold(name, cache)) return true;
  }
  return false;
}

bool valheimIgnored(std::string_view name) {
  return name.starts_with(".") || equalFold(name, "Thumbs.db") || equalFold(name, "desktop.ini") ||
         valheimMinimapCache(name);
}

std::string valheimStillSaving(int64_t n) {
  return fmt::format("Valheim is still writing save {} of this world, so Tamsell won't share or replace it yet", n);
}

void setValheimRunningCheck(std::function<bool()> check) {
  std::lock_guard lock(runningMu());
  runningCheck() = std::move(check);
}

// A folder that can't be listed, such as one that doesn't exist yet, gives the same answer as one
// with no save in progress.
std::optional<ValheimPartial> valheimBeingWritten(const fs::path& folder, Time now) {
  auto entries = listFolder(folder);
  if (!entries) return std::nullopt;
  MainFiles mains = mainFilesOf(*entries);
  return beingWritten(folder, mains, newestComplete(mains), now);
}

std::optional<ValheimGen> ValheimGenCache::get(const fs::path& folder, int64_t n, Time okMod) const {
  std::lock_guard lock(mu_);
  auto it = gens_.find(folder);
  // Both must match: the number catches a newer save, the time catches a save rewritten under the
  // same number. The caller gets a copy and may extend it without changing the cached entry.
  if (it == gens_.end() || it->second.n != n || it->second.okMod != okMod) return std::nullopt;
  return it->second;
}

void ValheimGenCache::put(const fs::path& folder, const ValheimGen& gen) {
  std::lock_guard lock(mu_);
  gens_[folder] = gen;
}

Result<ValheimGen> valheimScan(const fs::path& folder, ValheimGenCache& cache) {
  auto entries = listFolder(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> others;
  for (const auto& e : *entries) {
    // Main and chunk files of other generations are dropped here, so old saves don't travel with
    // the world. A directory with a main file's name, or a link with a chunk's name, lands in
    // others instead.
    if (valheimIgnored(e.name) || (!e.dir && valheimMainName(e.name)) || (e.regular && valheimChunkName(e.name))) continue;
    others.push_back(e.name);
  }
  MainFiles mains = mainFilesOf(*entries);
  int64_t newest = newestComplete(mains);
  if (newest < 0) return fail(kValheimNoCompleteSave);
  auto ok = statPath(folder / valheimMainFile(newest, "ok"));
  if (!ok) return fail(ok.error());
  std::optional<ValheimGen> gen = cache.get(folder, newest, ok->mod);
  if (!gen) {
    auto read = valheimReadGen(folder, newest, ok->mod);
    if (!read) return fail(read.error());
    // Cached before the extra names and the partial save are added, because those can change while
    // the ".ok" file doesn't. They are worked out again on each scan; caching them would also
    // append the extras twice.
    cache.put(folder, *read);
    gen = std::move(*read);
  }
  gen->files.insert(gen->files.end(), others.begin(), others.end());
  gen->writing = beingWritten(folder, mains, newest, Clock::now());
  return *gen;
}

Result<std::vector<ValheimListed>> valheimList(const fs::path& dir, ValheimGenCache& cache) {
  auto entries = listFolder(dir);
  if (!entries) return fail(entries.error());
  // Collected before the main loop so that a loose ".fwl" can be matched against each folder,
  // ignoring case: a folder "midgard" hides "Midgard.fwl", even if that folder has no complete
  // save.
  std::set<std::string> folders;
  for (const auto& e : *entries) {
    if (e.dir) folders.insert(lowerText(e.name));
  }
  std::vector<std::vector<ValheimListed>> groups;
  // Holds indexes into groups rather than pointers, which would dangle when the vector grows.
  std::map<int64_t, size_t> byUID;
  for (const auto& e : *entries) {
    if (e.name.starts_with(".") || containsFold(e.name, "_backup_")) continue;
    if (e.dir) {
      // A folder renamed on disk still holds its world: it is listed under
      // the folder's name, and named and identified by what it stores.
      auto gen = valheimScan(dir / e.name, cache);
      // One folder that can't be scanned is left out and doesn't fail the whole listing.
      if (!gen) continue;
      ValheimListed l;
      // The ID takes the low 32 bits of the UID as eight hex digits, so a UID of -1 gives
      // "ffffffff". The UID field below keeps the full signed number.
      l.world.ID = worldID("valheim", gen->meta.Name, fmt::format("{:08x}", static_cast<uint32_t>(gen->meta.UID)));
      l.world.UID = std::to_string(gen->meta.UID);
      l.world.LocalName = e.name;
      l.world.Name = gen->meta.Name;
      // While a newer save is being written the world shows that save's time,
      // so it is looked at again when the save completes or is abandoned.
      l.world.ModTime = gen->writing ? std::max(gen->okMod, gen->writing->newest) : gen->okMod;
      l.world.Size = gen->size;
      auto [it, added] = byUID.emplace(gen->meta.UID, groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(std::move(l));
    } else if (e.regular && e.name.size() > 4 && e.name.ends_with(".fwl")) {
      std::string base = e.name.substr(0, e.name.size() - 4);
      if (folders.count(lowerText(base))) continue;
      auto fwl = readDiskHead(dir / e.name, kValheimLegacyCap);
      ValheimListed l = valheimLegacyListed(base, fwl ? std::string_view(*fwl) : std::string_view());
      // The pair's size and the newer of its two times.
      for (const char* ext : {".fwl", ".db"}) {
        if (auto st = statPath(dir / (base + ext)); st && st->regular) {
          l.world.Size += st->size;
          l.world.ModTime = std::max(l.world.ModTime, st->mod);
        }
      }
      // A legacy world gets a group of its own and is never folded by UID.
      groups.push_back({std::move(l)});
    }
  }
  std::vector<ValheimListed> out;
  for (auto& g : groups) {
    // The first name represents the group and the rest become its copies: "Midgard" and "Midgard
    // copy" with one UID are listed as "Midgard" with one copy.
    std::sort(g.begin(), g.end(),
              [](const ValheimListed& a, const ValheimListed& b) { return a.world.LocalName < b.world.LocalName; });
    ValheimListed first = std::move(g.front());
    for (size_t i = 1; i < g.size(); i++) first.world.Copies.push_back(g[i].world.LocalName);
    out.push_back(std::move(first));
  }
  return out;
}

ValheimListed valheimLegacyListed(const std::string& base, std::string_view fwl) {
  ValheimListed l;
  l.legacy = true;
  // Hashing the name keeps the ID available and stable even when the metadata is unreadable, in
  // which case the UID stays as it was.
  l.world.ID = worldID("valheim", base, sha256Hex(base).substr(0, 8));
  l.world.LocalName = base;
  l.world.Name = base;
  // Before 1.0 the metadata file starts like a ".fwl2": version, name, seed
  // name, seed, then the UID.
  if (auto meta = readValheimMeta(fwl, true)) l.world.UID = std::to_string(meta->UID);
  return l;
}

Result<int64_t> valheimSaveNumber(const Files& files) {
  std::optional<int64_t> n;
  for (const auto& [name, f] : files) {
    int64_t num = 0;
    std::string ext;
    // The ".ok" file alone decides the number. Files for save 4 plus a lone "_main.5.fwl2" give 4,
    // while two ".ok" files are refused as ambiguous.
    if (!valheimMainName(name, &num, &ext) || ext != "ok") continue;
    if (n) return fail("this world holds more than one save");
    n = num;
  }
  if (!n) return fail(kValheimNoCompleteSave);
  for (const char* ext : {"fwl2", "db2", "chunks"}) {
    if (!files.count(valheimMainFile(*n, ext))) {
      return failf("save {} of this world is missing its .{}, so Tamsell won't share or replace it", *n, ext);
    }
  }
  return *n;
}

Result<std::string> readHead(File& file, int64_t n) {
  auto reader = file.Open();
  if (!reader) return fail(reader.error());
  std::string out;
  size_t want = static_cast<size_t>(std::max<int64_t>(n, 0));
  // The file's size (exact in memory, from the listing on disk) sizes the
  // first read; one byte more lets a single read reach the end.
  int64_t hint = std::clamp<int64_t>(file.Size() + 1, 256, 1 << 20);
  size_t chunk = std::min(want, static_cast<size_t>(hint));
  while (out.size() < want) {
    size_t have = out.size();
    // Once past the first chunk, each step asks for as much as is already held, so a wrong size
    // hint costs few reads: from 256 bytes the buffer goes to 512, 1024, 2048, up to n.
    size_t step = std::min(want - have, std::max(chunk, have));
    out.resize(have + step);
    auto got = (*reader)->read(out.data() + have, step);
    if (!got) return fail(got.error());
    // A read may return less than asked; trimming removes the zero padding that resize added. Only
    // a read of 0 bytes means the end.
    out.resize(have + *got);
    if (*got == 0) break;
  }
  return out;
}

}  // namespace tamsell::games
