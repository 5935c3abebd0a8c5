/*
 * Adapts Valheim saves to the general game interface: finding worlds and characters, checking and
 * summarising a world's files, and planning where a downloaded world goes. Work on a file set
 * starts with valheimSaveNumber, whose number picks the main files by extension; metaHeader then
 * stops after the UID, while valheimRead builds the full details. Folder scans go through
 * valheimList and valheimScan, which share the gens_ cache even in const calls. The Steam Cloud
 * result has its own short-lived cache under a mutex. Failures come back as a failed Result or
 * Status, or as an empty list or 0 where the return type carries no error.
 */
#include "games/valheim/valheim.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "games/discover.h"
#include "games/registry.h"
#include "games/valheim/character_reader.h"
#include "games/valheim/placed.h"
#include "games/valheim/text.h"

namespace tamsell::games {

GameMeta valheimMeta() {
  GameMeta m;
  m.ID = "valheim";
  m.Name = "Valheim";
  m.Noun = "world";
  m.SteamAppID = 892970;
  // The Windows entries are plain program names, the others regular expressions with escaped dots.
  // The Linux ones need a separator before the name: "/opt/valheim_server.x86_64" matches,
  // "/opt/myvalheim.x86_64" does not.
  m.Processes = {{"windows", {"valheim.exe", "valheim_server.exe"}},
                 {"darwin", {R"(Valheim\.app/Contents/MacOS/)"}},
                 // The native game, and the Windows one under Proton (Wine names the .exe).
                 {"linux", {R"(/valheim(_server)?\.x86_64\b)", R"([\\/]valheim(_server)?\.exe(?=\s|$))"}}};
  m.SaveHint = "each time the world saves (every 30 minutes, and when you quit)";
  m.SettleFor = std::chrono::seconds(10);
  m.DirLabel = "Valheim folder";
  m.LinuxDir = ".config/unity3d/IronGate/Valheim";
  m.ProtonDir = "AppData/LocalLow/IronGate/Valheim";
  return m;
}

namespace {

constexpr int64_t kCharacterLimit = 16 << 20;
constexpr auto kSteamCacheFor = std::chrono::seconds(10);

fs::path worldsDir(const fs::path& savesDir) { return savesDir / "worlds_local"; }

// Sub-folder or regular file names of dir in name order (links not followed);
// empty when the folder cannot be read.
std::vector<std::string> entriesOf(const fs::path& dir, fs::file_type type) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error while stepping ends the loop, and the names gathered so far are still returned. An
  // entry whose own type can't be read is skipped without ending the scan.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == type && !sec) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Needs at least 4 bytes, which callers check first. Builds the value from the highest byte down:
// 2a 00 00 00 gives 42. The unsigned steps keep sign bits out of the shifts; the final cast
// restores negatives.
int32_t leInt32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

// Reads in header-only mode, which tests no version, so callers can name a world that is too old
// or too new and judge its version themselves.
Result<ValheimMeta> metaHeader(const games::Files& files, int64_t n) {
  auto bytes = readHead(*files.at(valheimMainFile(n, "fwl2")), kValheimReadCap);
  if (!bytes) return fail(bytes.error());
  return readValheimMeta(*bytes, true);
}

// The head of a ".db2" that holds everything the details read: the fixed
// fields, the zone blob and the event name, but not the world's objects.
Result<std::string> dbHead(File& f) {
  auto first = readHead(f, 16);
  // A short file is passed on as it is, so that readValheimDB reports it as cut short.
  if (!first || first->size() < 16) return first;
  // The zone blob's length sits at offset 12, after a 4-byte version and an 8-byte time. A
  // negative length counts as 0 so the size below stays positive.
  int64_t zones = std::max(leInt32(std::string_view(*first).substr(12)), 0);
  // The terms after the blob cover a 4-byte field, an event name (up to 5 length bytes and 4096
  // characters), another 4-byte field and 12 bytes. A 1000-byte blob gives 5137 bytes to read.
  int64_t need = 16 + zones + 4 + 5 + 4096 + 4 + 12;
  return readHead(f, std::min(need, kValheimReadCap));
}

Result<ValheimRead> readWorld(const games::Files& files) {
  auto n = valheimSaveNumber(files);
  if (!n) return fail(n.error());
  auto fwl = readHead(*files.at(valheimMainFile(*n, "fwl2")), kValheimReadCap);
  if (!fwl) return fail(fwl.error());
  auto meta = readValheimMeta(*fwl, false);
  if (!meta) return fail(meta.error());
  // The full read refuses versions above the newest but accepts old layouts, so the lower bound
  // has to be tested here.
  if (meta->Version < kValheimOldest) return fail(kValheimBeforeOne);
  auto dbBytes = dbHead(*files.at(valheimMainFile(*n, "db2")));
  if (!dbBytes) return fail(dbBytes.error());
  auto db = readValheimDB(*dbBytes);
  if (!db) return fail(db.error());
  std::optional<ValheimChunks> chunks;
  // The chunk list is optional for details: if it can't be read or parsed, the world is still
  // described, with an object count of 0.
  if (auto list = readHead(*files.at(valheimMainFile(*n, "chunks")), kValheimReadCap)) {
    if (auto c = readValheimChunks(*list)) chunks = std::move(*c);
  }
  ValheimRead r;
  // Must run before the move below, because it still reads *meta.
  r.world = valheimDetails(*meta, *db, chunks ? &*chunks : nullptr, *n, totalSize(files));
  r.meta = std::move(*meta);
  return r;
}

// Names that would make a path leave the folder it is joined to.
bool pathLike(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace

// Turns exceptions into an ordinary error, for example the one at() throws when a main file isn't
// in the set.
Result<ValheimRead> valheimRead(const games::Files& files) {
  try {
    return readWorld(files);
  } catch (const std::exception& e) {
    return failf("reading this world's details failed: {}", e.what());
  }
}

ValheimGame::ValheimGame() : meta_(valheimMeta()) {}

std::vector<fs::path> ValheimGame::SaveDirs() const {
  fs::path home = homeDir();
  std::vector<fs::path> dirs = linuxSaveDirs(meta_, Places::here());
  for (const char* mac : {"Library/Application Support/IronGate/Valheim",
                          "Library/Application Support/com.coffeestain.Valheim"}) {
    dirs.push_back(home / mac);
  }
  return dirs;
}

// Worlds in the old format are listed too. Files hands over their ".fwl" alone, and Validate
// answers that with the refusal text.
Result<std::vector<LocalWorld>> ValheimGame::List(const fs::path& savesDir) const {
  auto listed = valheimList(worldsDir(savesDir), gens_);
  if (!listed) return fail(listed.error());
  std::vector<LocalWorld> out;
  for (auto& l : *listed) out.push_back(std::move(l.world));
  return out;
}

std::vector<WorldFile> ValheimGame::Files(const fs::path& savesDir, const LocalWorld& world) const {
  // LocalName becomes a path component below, so a name such as ".." yields no files instead of
  // reaching outside the worlds folder.
  if (pathLike(world.LocalName)) return {};
  fs::path folder = worldsDir(savesDir) / world.LocalName;
  std::vector<WorldFile> out;
  if (auto gen = valheimScan(folder, gens_)) {
    for (const auto& name : gen->files) out.push_back(WorldFile{name, folder / name});
    return out;
  }
  fs::path legacy = worldsDir(savesDir) / (world.LocalName + ".fwl");
  std::error_code ec;
  // The status is that of the entry itself, so a symbolic link named like a world file is not
  // picked up.
  if (fs::is_regular_file(fs::symlink_status(legacy, ec))) out.push_back(WorldFile{legacy.filename().string(), legacy});
  return out;
}

// Checks versions first, then the chunk list against the chunk files, then looks for files nobody
// accounts for, and last for a save in progress. Failures to read or match go through failed(),
// because the game removing files midway looks the same as damage.
Status ValheimGame::Validate(const games::Files& files) const {
  if (files.size() == 1 && files.begin()->first.ends_with(".fwl")) {
    const std::string& name = files.begin()->first;
    // Cuts the 4 characters of ".fwl", so "Midgard.fwl" is reported as "Midgard". A ".fwl2" name
    // doesn't end in ".fwl" and never gets here.
    return fail(valheimLegacyRefusal(name.substr(0, name.size() - 4)));
  }
  auto n = valheimSaveNumber(files);
  if (!n) return fail(n.error());
  auto fileOf = [&](const char* ext) -> File& { return *files.at(valheimMainFile(*n, ext)); };
  // When the game saves again it removes the generation being read: once its
  // ".ok" file is gone, that is the reason for any failure.
  const fs::path& okPath = fileOf("ok").path();
  // Only ENOENT counts as a new save; another lstat error, such as a denied permission, leaves the
  // first failure's own message in place. A set without a path on disk never counts.
  auto savedAgain = [&] {
    struct stat st {};
    return !okPath.empty() && ::lstat(okPath.c_str(), &st) != 0 && errno == ENOENT;
  };
  auto failed = [&](const Error& e) -> Status {
    if (savedAgain()) return fail("Valheim saved this world again while Tamsell was reading it");
    return fail(e);
  };

  auto meta = metaHeader(files, *n);
  if (!meta) return failed(meta.error());
  if (auto st = valheimKnownVersion(meta->Version); !st) return st;

  // The first 4 bytes are the version, all that is needed here; the rest of the data is not parsed
  // during validation.
  auto db = readHead(fileOf("db2"), 4);
  if (!db) return failed(db.error());
  if (db->size() < 4) return failed(Error("this world's data (.db2) is cut short"));
  if (auto st = valheimKnownVersion(leInt32(*db)); !st) return st;

  auto list = readHead(fileOf("chunks"), kValheimReadCap);
  if (!list) return failed(list.error());
  auto chunks = readValheimChunks(*list);
  if (!chunks) return failed(chunks.error());
  if (auto st = valheimKnownVersion(chunks->Version); !st) return st;

  // Asks for one byte more than the marker holds, so a longer file shows up as 5 bytes and is
  // refused along with shorter ones.
  auto okBytes = readHead(fileOf("ok"), 5);
  if (!okBytes) return failed(okBytes.error());
  if (okBytes->size() != 4) return failed(Error(fmt::format("save {} of this world has an .ok file Tamsell doesn't recognise", *n)));
  if (auto st = valheimKnownVersion(leInt32(*okBytes)); !st) return st;

  std::set<std::string> known;
  for (const char* ext : kValheimMainExts) known.insert(valheimMainFile(*n, ext));
  for (const auto& c : chunks->Chunks) {
    std::string name = c.fileName();
    known.insert(name);
    auto it = files.find(name);
    if (it == files.end()) return failf("save {} of this world is missing {}, which its chunk list names", *n, name);
    // Six bytes reach the object count in a chunk's head. If the list says 120 objects and the
    // head 121, the two come from different saves or a write is under way.
    auto head = readHead(*it->second, 6);
    if (!head) return failed(head.error());
    auto objects = valheimChunkObjects(*head);
    if (!objects) return failed(objects.error());
    if (*objects != c.Objects) {
      return failed(Error(fmt::format("{} doesn't match the world's chunk list (Valheim may still be saving)", name)));
    }
  }
  // Has to follow the loop above, since known is complete only once every listed chunk has added
  // its name.
  for (const auto& [name, f] : files) {
    if (!known.count(name)) {
      return failf(
          "Tamsell doesn't recognise {} in this world's folder, so it won't share or replace the world. A Valheim "
          "update may have changed how worlds are saved: check for a Tamsell update",
          name);
    }
  }
  // Even when every check passed, the marker may have gone meanwhile, and the set could then mix
  // files read before and after the change.
  if (savedAgain()) return fail("Valheim saved this world again while Tamsell was reading it");
  // A consistent save of a folder where the game is writing a newer one: not
  // until that save is complete (or abandoned).
  if (!okPath.empty()) {
    if (auto writing = valheimBeingWritten(okPath.parent_path(), Clock::now())) return fail(valheimStillSaving(writing->n));
  }
  return ok();
}

// Name and version come from the header alone, so a world whose details can't be read still gets a
// summary. That failure is only logged, leaving Label and Unplayed unset.
Result<SaveInfo> ValheimGame::Summary(const games::Files& files) const {
  auto n = valheimSaveNumber(files);
  if (!n) return fail(n.error());
  auto meta = metaHeader(files, *n);
  if (!meta) return fail(meta.error());
  SaveInfo info;
  info.FarmName = meta->Name;
  info.SaveVersion = meta->Version;
  auto read = valheimRead(files);
  if (!read) {
    logf("valheim: details of {}: {}", meta->Name, read.error().message);
    return info;
  }
  const ValheimWorld& w = read->world;
  info.Label = valheimLabel(w);
  // All three conditions must hold. NetTime is already rounded to a tenth, so 2099.94 still counts
  // as unplayed while 2099.96 becomes 2100 and doesn't.
  if (w.NetTime < 2100 && w.BossesDone == 0 && w.OtherKeys.empty()) {
    info.Unplayed = meta->Name +
                    " hasn't been played yet, so it wasn't shared. Play it for a minute in Valheim first, or share it "
                    "anyway.";
  }
  return info;
}

Result<WorldDetails> ValheimGame::Details(const games::Files& files, const std::string& id) const {
  auto read = valheimRead(files);
  if (!read) return fail(read.error());
  WorldDetails d;
  d.V = 1;
  d.Game = "valheim";
  d.FarmName = read->meta.Name;
  d.Label = valheimLabel(read->world);
  d.Valheim = toJson(read->world);
  d.SaveID = id;
  return d;
}

// Only plans: it picks the folder name and pairs each manifest file with its target path, creating
// nothing.
Result<Game::Placed> ValheimGame::Placement(const fs::path& savesDir, const std::string&, const Manifest& manifest,
                                            const TakenFn& taken) const {
  std::string name = manifest.LocalName.empty() ? manifest.Name : manifest.LocalName;
  if (!valheimSafeName(name)) return failf("Tamsell can't make a world folder called {}", quoteName(name));
  fs::path folder = worldsDir(savesDir) / name;
  struct stat st {};
  // Anything but a clear "not there" counts as present, so a folder that can't be examined blocks
  // the placement. lstat also sees a link whose target is gone.
  bool present = ::lstat(folder.c_str(), &st) == 0 || errno != ENOENT;
  if ((taken && taken(name)) || present) {
    return failf("You already have a different world called {}. Rename or delete it in Valheim first", name);
  }
  Placed p;
  p.LocalName = name;
  for (const auto& f : manifest.Files) p.Files.push_back(WorldFile{f, folder / f});
  return p;
}

// The flag tells "no Valheim details" apart from day 0: a details object without a "day" still
// gives {0, true}.
std::pair<int64_t, bool> ValheimGame::Progress(const WorldDetails& details) const {
  if (!details.Valheim || !details.Valheim->is_object()) return {0, false};
  return {getOr<int64_t>(*details.Valheim, "day", 0), true};
}

std::vector<SteamCloudWorld> ValheimGame::SteamCloudWorlds() const {
  // Held during the whole scan, so a second caller waits and then gets the fresh cache instead of
  // scanning as well.
  std::lock_guard lock(steamMu_);
  Time now = Clock::now();
  // The last test matters when the clock is set back: the age would then be negative, below the
  // limit, and the old result would be kept until the clock caught up.
  if (steam_ && now - steam_->first < kSteamCacheFor && now >= steam_->first) return steam_->second;
  std::vector<SteamCloudWorld> out;
  fs::path userdata = steamRoot() / "userdata";
  for (const auto& user : entriesOf(userdata, fs::file_type::directory)) {
    fs::path worlds = userdata / user / std::to_string(meta_.SteamAppID) / "remote" / "worlds";
    if (!isDir(worlds)) continue;
    auto listed = valheimList(worlds, gens_);
    // One account's unreadable folder is skipped so the others still show.
    if (!listed) continue;
    for (const auto& l : *listed) {
      fs::path p = worlds / (l.legacy ? l.world.LocalName + ".fwl" : l.world.LocalName);
      out.push_back(SteamCloudWorld{"valheim", l.world.ID, l.world.Name, l.world.UID, p.string(), false});
    }
  }
  steam_ = std::make_pair(now, out);
  return out;
}

fs::path ValheimGame::CharacterDir(const fs::path& savesDir) const { return savesDir / "characters_local"; }

std::vector<std::string> ValheimGame::CharacterFiles(const fs::path& dir) const {
  std::vector<std::string> out;
  for (auto& name : entriesOf(dir, fs::file_type::regular)) {
    // Keeps "ragna.fch" but drops ".ragna.fch" and "ragna_backup_1.fch".
    if (name.ends_with(".fch") && !name.starts_with(".") && !containsFold(name, "_backup")) out.push_back(name);
  }
  return out;
}

Result<LocalCharacter> ValheimGame::Character(const fs::path& path, const games::Files* worldFiles) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ioError("stat", path, errno));
  if (st.st_size > kCharacterLimit) return fail("that isn't a Valheim character");
  // Reading up to one byte past the limit lets the test below catch a file that grew after stat.
  auto bytes = readHead(*File::onDisk(path, st.st_size), kCharacterLimit + 1);
  if (!bytes) return fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kCharacterLimit) return fail("that isn't a Valheim character");
  auto c = readValheimCharacter(*bytes);
  if (!c) return fail(c.error());
  c->UpdatedAt = formatUTC(Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec))));
  LocalCharacter lc;
  // World facts are extras: without a readable world the character is still returned. The visit is
  // looked up by UID but the time played by world name, since KnownWorlds is keyed by name.
  if (worldFiles) {
    if (auto n = valheimSaveNumber(*worldFiles)) {
      if (auto meta = metaHeader(*worldFiles, *n)) {
        lc.SpawnHere = c->visited(meta->UID);
        if (auto it = c->KnownWorlds.find(meta->Name); it != c->KnownWorlds.end()) {
          c->SecondsInWorld = wholePart(it->second);
        }
      }
    }
  }
  // Runs after UpdatedAt and SecondsInWorld are set, because toJson takes its copy of the
  // character here.
  lc.File = path.filename().string();
  lc.Name = c->Character;
  lc.SavedAt = c->UpdatedAt;
  lc.Summary = toJson(*c);
  return lc;
}

void ValheimGame::UseDataFolder(const fs::path& dir) const { setValheimDataDir(dir); }

// Takes the highest version among the local worlds as a sign of which Valheim runs here: saves at
// 41 and 42 give 42. Without a usable world it is 0.
GameVersion ValheimGame::LocalVersion(const fs::path& savesDir) const {
  int best = 0;
  fs::path worlds = worldsDir(savesDir);
  for (const auto& name : entriesOf(worlds, fs::file_type::directory)) {
    if (name.starts_with(".")) continue;
    fs::path folder = worlds / name;
    auto gen = valheimScan(folder, gens_);
    if (!gen) continue;
    // A placed world still at the generation it arrived with tells nothing about the local game.
    // Once the game saves it again, the number differs and the world counts.
    if (auto placed = placedSave(folder); placed && *placed == gen->n) continue;
    best = std::max(best, gen->meta.Version);
  }
  return GameVersion{valheimVersionName(best), best, false};
}

int ValheimGame::SaveVersion(const games::Files& files) const {
  auto n = valheimSaveNumber(files);
  if (!n) return 0;
  auto meta = metaHeader(files, *n);
  return meta ? meta->Version : 0;
}

std::string ValheimGame::VersionName(int save) const { return valheimVersionName(save); }

std::string valheimLegacyRefusal(std::string_view world) {
  return fmt::format("{} was saved by Valheim before 1.0. Open it once in Valheim 1.0 and Tamsell can share it.", world);
}

bool valheimSafeName(std::string_view name) {
  if (name.empty() || name.size() > 100 || trimSpace(name).size() != name.size() || name.starts_with(".")) return false;
  for (char c : name) {
    // The cast is needed for UTF-8: where char is signed, the bytes of "Ö" are negative and would
    // pass as control characters. Testing below 0x20 first also catches a NUL, which strchr would
    // find as its own terminator.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:*?\"<>|", c)) return false;
  }
  return !containsFold(name, "_backup_");
}

}  // namespace tamsell::games
