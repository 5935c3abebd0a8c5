// The world archive around the zip itself: snapshots, the manifest, checked
// unpacking of downloads, writing worlds into the save folder, and backups.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "records/game.h"

namespace tamsell::local {

namespace fs = std::filesystem;

// Data above this is streamed through temporary files instead of memory.
inline constexpr int64_t kMemoryLimit = 32LL << 20;
// The largest world an archive may unpack to.
inline constexpr int64_t kMaxWorldBytes = 1LL << 30;
inline constexpr const char* kManifestName = "tamsell.json";

// A frozen copy of a world's files: in memory up to kMemoryLimit in all,
// otherwise one "snap-*" file per entry in the work folder. When hash is
// given, the world hash is computed in the same pass.
Result<games::Files> snapshot(const games::Files& files, const fs::path& work, std::string* hash = nullptr);

Json manifestJson(const games::Manifest& m);
Result<games::Manifest> manifestFromJson(std::string_view text);
// The same entries plus "tamsell.json" (in memory).
games::Files withManifest(const games::Files& files, const std::string& game, const std::string& saveID,
                          const std::string& name, const std::string& localName);

// Whether an entry name may be written to disk.
bool safeZipName(std::string_view name);

// A downloaded archive: a file on disk, or bytes in memory.
struct ArchiveSource {
  fs::path path;
  std::string bytes;
};

struct Unzipped {
  games::Files files;
  std::optional<games::Manifest> manifest;
};

// Opens and checks a downloaded archive and extracts the world's entries
// (above kMemoryLimit into "file-*" in the work folder, else into memory).
// expected: the entry names the adapter expects (used only without a manifest).
// needManifest: whether a game other than Stardew Valley must have one (a
// backup from before backups carried one has none).
Result<Unzipped> unzipWorld(const ArchiveSource& src, const std::string& game, const std::string& saveID,
                            const fs::path& work, const std::vector<std::string>& expected,
                            int64_t maxWorldBytes = kMaxWorldBytes, bool needManifest = true);

// Writes every entry to its place without a journal (placement.h): all staged
// as ".<name>.sync-tmp" beside their targets first, then renamed. A replaced
// file's mode is kept. Refuses before writing anything when an entry has no
// target.
Status writeWorld(const std::vector<games::WorldFile>& targets, const games::Files& files);

// Zips the world into backups/<saveID>/<local time>.zip in the data folder,
// keeping the 10 newest; with the manifest for games other than Stardew
// Valley, as their archives have. No path and no error when the world has no files.
Result<std::optional<fs::path>> backupLocal(const games::Game& game, const fs::path& savesDir,
                                            const games::LocalWorld& world, const fs::path& dataDir,
                                            const std::string& saveID);
fs::path backupDir(const fs::path& dataDir, const std::string& saveID);
// Removes the ".part" files of backups a killed program never finished.
void removeUnfinishedBackups(const fs::path& dataDir);

}  // namespace tamsell::local
