// Pieces of uploads and downloads that other parts of the engine share: the
// version check, sending an archive, the in-game date texts, and sending a
// world's details to the group's server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/history.h"
#include "records/game.h"
#include "group/api.h"
#include "group/cloud.h"

namespace tamsell::engine {

namespace fs = std::filesystem;

class Engine;

// Clears a world's busy word when it goes out of scope (after setBusy succeeded).
class BusyGuard {
 public:
  BusyGuard(Engine& e, std::string id) : e_(e), id_(std::move(id)) {}
  ~BusyGuard();
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  Engine& e_;
  std::string id_;
};

// Where a world placed on this computer comes from: the group's newest
// version (a download), one kept version, or a backup of this computer (a
// restore; the local copy is backed up first instead of being checked for
// progress not yet shared).
struct PlaceSource {
  int64_t version = 0;                         // 0: the newest
  std::optional<group::VersionInfo> kept;      // the server's entry of a kept version
  std::optional<Backup> backup;                // a backup of this computer instead of the server
  bool restore = false;
  std::optional<int64_t> base;                 // the base version recorded; default: the version placed
};

// Whether the installed game can open a save-format version: nothing when it
// can or when that is unknown (or the game has no versioned saves), a
// "version-blocked" refusal naming the uploader when it certainly can't.
Status versionBlock(const games::Game& game, const fs::path& savesDir, int saveVersion, const std::string& uploader);

// Packs the files (in memory, or as "upload-*.zip" in work above 32 MiB) and
// sends them; in parts when the archive is above 32 MiB and the server takes parts.
Result<group::CloudSave> sendWorld(const group::API& api, bool parts, const std::string& id, int64_t base, bool force,
                                   const games::Files& files, const fs::path& work, const group::UploadInfo& info);

// A full disk met while moving a world, told with the room (`bytes`) the move
// needs in `folder`; any other error comes back unchanged.
Error diskTrouble(const Error& e, const fs::path& folder, int64_t bytes);

// "Year 2, Summer 14", or the game's label when it has one; empty when neither.
// (The game's calendar gives the date; a game may be null, then only labels count.)
std::string infoText(const games::Game* game, const games::SaveInfo& s);
std::string versionText(const games::Game* game, const group::VersionInfo& v);

// Sends the details of a world's version (when the adapter can read them);
// failures are only logged.
void pushDetails(const group::API& api, const games::Game& game, const std::string& id, int64_t version,
                 const games::Files& files);
// The same, only when the server has no details for the world yet.
void backfillDetails(const group::API& api, const games::Game& game, const std::string& id, int64_t version,
                     const games::Files& files);

}  // namespace tamsell::engine
