// A world's history as the user sees it: the versions the group's server keeps
// and the backups this computer made before replacing its copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "local/archive.h"
#include "records/game.h"

namespace tamsell::engine {

namespace fs = std::filesystem;

struct HistoryEntry {
  std::string kind;      // "version" or "backup"
  int64_t version = 0;   // a version's number
  std::string file;      // a backup's name in the world's backup folder
  std::string label;     // the in-game date ("Year 2, Summer 14") or the game's label
  std::string by;        // who uploaded a version
  std::string host;      // whose copy it is (the host's name), when the save tells
  int64_t size = 0;      // bytes: a version's archive, a backup's files
  std::string at;        // when it was uploaded or taken (UTC, RFC 3339)
  bool current = false;  // the group's newest version
  bool here = false;     // the version this computer's copy was last in step with
  bool forced = false;   // a version that replaced another one on purpose
};
Json toJson(const HistoryEntry& e);

struct WorldHistory {
  std::string group;
  std::string save;
  std::string game;
  int64_t latestVersion = 0;
  std::vector<HistoryEntry> entries;  // newest first
  std::string error;                  // why the server's versions are missing, if they are
};
Json toJson(const WorldHistory& h);

// One backup of a world: a zip written before a download replaced the local
// copy, or a world folder an adapter kept whole.
struct Backup {
  std::string name;  // the zip's or the folder's name in the backup folder
  fs::path path;
  bool folder = false;
  Time taken{};
  int64_t size = 0;
};

// The backups in a world's backup folder, newest first. Nothing unfinished
// (".part") and nothing that isn't a backup is listed.
std::vector<Backup> listBackups(const fs::path& dir);
// A backup by its name, which must be one listBackups gives: a plain name,
// never a path.
Result<Backup> findBackup(const fs::path& dir, const std::string& name);

// Reads a backup into the work folder and checks it as a download is checked.
// A zip from before backups carried a manifest is read by the names the
// world's files have (expected).
Result<local::Unzipped> readBackup(const Backup& b, const std::string& game, const std::string& id,
                                   const fs::path& work, const std::vector<std::string>& expected, int64_t maxBytes);

}  // namespace tamsell::engine
