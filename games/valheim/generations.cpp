/*
 * Works out which save of a world folder is current, going by file names. valheimScan lists the
 * folder, takes the highest number that has an ".ok" file, and reads that save's header and chunk
 * list unless the cache has them; valheimList does this for each candidate subfolder and merges
 * those with the same UID. valheimSaveNumber applies the same naming rules to files already
 * gathered. The cache locks for each get and put, not across a scan, so two threads may read the
 * same folder at once and the later put stays.
 */
#include "games/valheim/generations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/sha256.h"
#include "games/registry.h"
#include "games/valheim/text.h"

namespace tamsell::games {

namespace {

// Canonical decimal (no sign, no leading zero) that fits an int64.
bool parseNumber(std::string_view s, int64_t& out) {
  // Eighteen digits stay below 10^18, so the arithmetic below cannot overflow. Refusing leading
  // zeros ("0" passes, "07" does not) means valheimMainFile rebuilds exactly the name a number was
  // parsed from.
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

Result<Stat> statPath(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself rather than its target, in line with listFolder, which does not
  // follow links either.
  if (::lstat(p.c_str(), &st) != 0) return fail(ioError("stat", p, errno));
  Stat s;
  s.regular = S_ISREG(st.st_mode);
  s.size = st.st_size;
  s.mod = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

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
    // An entry whose type cannot be read counts as neither folder nor regular file, and stays in
    // the list.
    e.dir = !sec && st.type() == fs::file_type::directory;
    e.regular = !sec && st.type() == fs::file_type::regular;
    out.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without running
  // its own check and the error has to be caught here.
  if (ec) return fail(ioError("read", dir, ec.value()));
  // The file system promises no order; sorting keeps the results the same from one scan to the
  // next.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> readDiskHead(const fs::path& p, int64_t cap) {
  auto f = File::onDisk(p, 0);
  return readHead(*f, cap);
}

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
  // A missing or unreadable chunk list is not an error here: the generation then has no chunk
  // names and its size covers the main files alone. The header above, in contrast, is required.
  if (auto list = readDiskHead(folder / valheimMainFile(n, "chunks"), kValheimReadCap)) {
    if (auto chunks = readValheimChunks(*list)) {
      for (const auto& c : chunks->Chunks) g.files.push_back(c.fileName());
    }
  }
  for (const auto& name : g.files) {
    // A chunk file that is named but absent keeps its place in the list and adds nothing to the
    // size.
    if (auto st = statPath(folder / name)) g.size += st->size;
  }
  return g;
}

}  // namespace

std::string valheimMainFile(int64_t n, std::string_view ext) { return fmt::format("_main.{}.{}", n, ext); }

// The outputs are written on success alone. "_main.12.db2" gives 12 and "db2"; "_main.12.db2.tmp"
// is refused, because everything after the second dot has to be a known extension.
bool valheimMainName(std::string_view name, int64_t* n, std::string* ext) {
  if (!name.starts_with("_main.")) return false;
  std::string_view rest = name.substr(6);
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
  // What lies between the 7-character prefix and ".chunk": "0a_1f__12_3.chunk" leaves "12_3". Both
  // sides of the first underscore need a digit, and a second underscore fails the digit test
  // below.
  std::string_view nums = name.substr(7, name.size() - 7 - 6);
  size_t us = nums.find('_');
  if (us == 0 || us == std::string_view::npos || us + 1 == nums.size()) return false;
  for (size_t i = 0; i < nums.size(); i++) {
    if (i != us && !isDigit(nums[i])) return false;
  }
  return true;
}

bool valheimIgnored(std::string_view name) {
  return name.starts_with(".") || equalFold(name, "Thumbs.db") || equalFold(name, "desktop.ini");
}

std::optional<ValheimGen> ValheimGenCache::get(const fs::path& folder, int64_t n, Time okMod) const {
  std::lock_guard lock(mu_);
  auto it = gens_.find(folder);
  // The time is compared as well as the number, so a save written again under the same number is
  // read afresh.
  if (it == gens_.end() || it->second.n != n || it->second.okMod != okMod) return std::nullopt;
  return it->second;
}

void ValheimGenCache::put(const fs::path& folder, const ValheimGen& gen) {
  std::lock_guard lock(mu_);
  // One generation is held per folder, so a newer save replaces the older one.
  gens_[folder] = gen;
}

Result<ValheimGen> valheimScan(const fs::path& folder, ValheimGenCache& cache) {
  auto entries = listFolder(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> others;
  int64_t newest = -1;
  for (const auto& e : *entries) {
    if (valheimIgnored(e.name)) continue;
    int64_t n = 0;
    std::string ext;
    if (e.regular && valheimMainName(e.name, &n, &ext)) {
      // Other main files do not count: with "_main.7.fwl2" and "_main.6.ok" present but no
      // "_main.7.ok", save 6 is the newest.
      if (ext == "ok") newest = std::max(newest, n);
    } else if (!(e.regular && valheimChunkName(e.name))) {
      // Main and chunk files of older saves are recognized by name and left out, so they do not
      // appear among the others.
      others.push_back(e.name);
    }
  }
  if (newest < 0) return fail(kValheimNoCompleteSave);
  auto ok = statPath(folder / valheimMainFile(newest, "ok"));
  if (!ok) return fail(ok.error());
  std::optional<ValheimGen> gen = cache.get(folder, newest, ok->mod);
  if (!gen) {
    auto read = valheimReadGen(folder, newest, ok->mod);
    if (!read) return fail(read.error());
    // Stored before the other names are appended. Those can change while the ".ok" file does not,
    // so they are taken from the fresh listing on each scan.
    cache.put(folder, *read);
    gen = std::move(*read);
  }
  gen->files.insert(gen->files.end(), others.begin(), others.end());
  return *gen;
}

Result<std::vector<ValheimListed>> valheimList(const fs::path& dir, ValheimGenCache& cache) {
  auto entries = listFolder(dir);
  if (!entries) return fail(entries.error());
  std::set<std::string> folders;
  for (const auto& e : *entries) {
    // Collected before the main loop so that a ".fwl" file can be matched with a folder of its
    // name, in upper or lower case, whichever is listed first.
    if (e.dir) folders.insert(lowerText(e.name));
  }
  std::vector<std::vector<ValheimListed>> groups;
  std::map<int64_t, size_t> byUID;
  for (const auto& e : *entries) {
    if (e.name.starts_with(".") || containsFold(e.name, "_backup_")) continue;
    if (e.dir) {
      auto gen = valheimScan(dir / e.name, cache);
      // A folder that cannot be scanned, or whose name differs from the world name in its header
      // by more than case, is passed over without failing the whole list.
      if (!gen || !equalFold(gen->meta.Name, e.name)) continue;
      ValheimListed l;
      // The ID uses the low 32 bits of the UID as eight hex digits: 5 gives "00000005" and -1
      // gives "ffffffff".
      l.world.ID = worldID("valheim", gen->meta.Name, fmt::format("{:08x}", static_cast<uint32_t>(gen->meta.UID)));
      l.world.UID = std::to_string(gen->meta.UID);
      l.world.LocalName = e.name;
      l.world.Name = gen->meta.Name;
      l.world.ModTime = gen->okMod;
      l.world.Size = gen->size;
      // emplace leaves an existing UID alone and returns its group index. For a new UID the index
      // is the current group count, which is why the group has to be appended right after.
      auto [it, added] = byUID.emplace(gen->meta.UID, groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(std::move(l));
    } else if (e.regular && e.name.size() > 4 && e.name.ends_with(".fwl")) {
      std::string base = e.name.substr(0, e.name.size() - 4);
      if (folders.count(lowerText(base))) continue;
      ValheimListed l;
      l.legacy = true;
      // The file is not opened, so there is no UID to use; the ID is built from a hash of the
      // name, and each such world forms a group of its own.
      l.world.ID = worldID("valheim", base, sha256Hex(base).substr(0, 8));
      l.world.LocalName = base;
      l.world.Name = base;
      groups.push_back({std::move(l)});
    }
  }
  std::vector<ValheimListed> out;
  for (auto& g : groups) {
    std::sort(g.begin(), g.end(),
              [](const ValheimListed& a, const ValheimListed& b) { return a.world.LocalName < b.world.LocalName; });
    // The first name in order stands for the world, with its own size and time; the other folders
    // survive as names in Copies.
    ValheimListed first = std::move(g.front());
    for (size_t i = 1; i < g.size(); i++) first.world.Copies.push_back(g[i].world.LocalName);
    out.push_back(std::move(first));
  }
  return out;
}

Result<int64_t> valheimSaveNumber(const Files& files) {
  std::optional<int64_t> n;
  for (const auto& [name, f] : files) {
    int64_t num = 0;
    std::string ext;
    // The ".ok" file alone decides the number. Leftover main files of another number do not cause
    // a refusal, while a second ".ok" does.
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
  // A negative limit counts as zero and gives an empty result.
  size_t want = static_cast<size_t>(std::max<int64_t>(n, 0));
  // The file's size (exact in memory, from the listing on disk) sizes the
  // first read; one byte more lets a single read reach the end.
  int64_t hint = std::clamp<int64_t>(file.Size() + 1, 256, 1 << 20);
  size_t chunk = std::min(want, static_cast<size_t>(hint));
  while (out.size() < want) {
    size_t have = out.size();
    // Grows by at least the amount already read, so the buffer doubles when the size hint was too
    // small: 256, 512, 1024 and so on, never beyond the limit.
    size_t step = std::min(want - have, std::max(chunk, have));
    out.resize(have + step);
    auto got = (*reader)->read(out.data() + have, step);
    if (!got) return fail(got.error());
    // A read may return less than asked for; the unused tail is cut off so that the next read
    // continues right after the real data.
    out.resize(have + *got);
    if (*got == 0) break;
  }
  return out;
}

}  // namespace tamsell::games
