/*
 * Remembers, per world folder path, the save number last put there, in a map held in memory and
 * mirrored to a JSON file in the data folder. Reading and recording both take one mutex, load the
 * map if it is not from the current file, and then use it; recording also rewrites the whole file.
 * The data folder can change while the program runs, so the file's path is worked out again on
 * each access.
 */
#include "games/valheim/placed.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace tamsell::games {

namespace {

struct Placed {
  std::mutex mu;
  std::optional<fs::path> dataDir;  // set by the engine
  fs::path loadedFrom;              // the file the map was read from
  bool loaded = false;
  std::map<std::string, int64_t> saves;
};

Placed& state() {
  static Placed p;
  return p;
}

fs::path defaultDataDir() {
  for (const char* var : {"TAMSELL_HOME", "MEADOWLINK_HOME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  fs::path base = userConfigDir();
  return base.empty() ? fs::path("Tamsell") : base / "Tamsell";
}

fs::path placedFileLocked(Placed& p) { return (p.dataDir ? *p.dataDir : defaultDataDir()) / "valheim-placed.json"; }

// Loads the file when the map is not from it yet; missing or unreadable is empty.
void loadLocked(Placed& p) {
  // After a change of data folder this path differs from loadedFrom, so the next access drops the
  // old entries and reads the new file.
  fs::path file = placedFileLocked(p);
  if (p.loaded && p.loadedFrom == file) return;
  p.saves.clear();
  // Set before reading, so a missing or malformed file counts as an empty map and isn't tried
  // again for the same path.
  p.loaded = true;
  p.loadedFrom = file;
  auto text = readFile(file);
  if (!text) return;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return;
  for (const auto& [k, v] : j->items()) {
    if (v.is_number_integer()) p.saves[k] = v.get<int64_t>();
  }
}

}  // namespace

void setValheimDataDir(const fs::path& dir) {
  std::lock_guard lock(state().mu);
  state().dataDir = dir;
}

fs::path valheimDataDir() {
  std::lock_guard lock(state().mu);
  return state().dataDir ? *state().dataDir : defaultDataDir();
}

std::optional<int64_t> placedSave(const fs::path& worldFolder) {
  Placed& p = state();
  std::lock_guard lock(p.mu);
  loadLocked(p);
  auto it = p.saves.find(worldFolder.string());
  if (it == p.saves.end()) return std::nullopt;
  return it->second;
}

void setPlacedSave(const fs::path& worldFolder, int64_t n) {
  Placed& p = state();
  std::lock_guard lock(p.mu);
  loadLocked(p);
  // This value stays in memory even when the write below fails.
  p.saves[worldFolder.string()] = n;
  Json j = Json::object();
  for (const auto& [k, v] : p.saves) j[k] = v;
  fs::path file = placedFileLocked(p);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Written beside, then renamed over, so a reader never sees half a file.
  fs::path tmp = file;
  tmp += ".tmp";
  Status st = writeFile(tmp, dumpJson(j, 2) + "\n", 0644);
  if (st && std::rename(tmp.c_str(), file.c_str()) != 0) st = fail(ioError("rename", tmp, errno));
  if (!st) {
    std::remove(tmp.c_str());
    logf("valheim: couldn't record the placed save: {}", st.error().message);
  }
}

}  // namespace tamsell::games
