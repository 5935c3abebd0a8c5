// World maps on this computer: the local copy's map, drawn from its files
// whenever they changed, and the map of the group's newest version as its
// server keeps it. Each is one PNG under <data>/maps (a folder for this user
// only), written in one atomic write with a record of what it shows in a
// text chunk beside its pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "records/game.h"
#include "group/api.h"

namespace tamsell::engine {

namespace fs = std::filesystem;

// The widest and tallest map drawn for the world page or sent to a group's
// server (a picture a web view holds whole), and the narrowest bound tried
// while a map is more bytes than a server takes.
inline constexpr int kMapSide = static_cast<int>(group::kMaxMapSide);
inline constexpr int kMinMapSide = 512;

// What a stored map shows.
struct MapRecord {
  std::string tag;  // changes whenever the picture does
  uint32_t width = 0;
  uint32_t height = 0;
  // The local copy's map: the world's files when it was drawn.
  int64_t modTime = 0;  // ticks of the files' modification time
  int64_t size = 0;
  // A server's map: its group, entity tag and version.
  std::string group;
  std::string etag;
  int64_t version = 0;
};

// The files of a world's maps; empty when the save ID can't name a file.
fs::path localMapFile(const fs::path& data, const std::string& id);
fs::path cloudMapFile(const fs::path& data, const std::string& id);

// Writes a map (the folders made for this user only) with its record; the
// tag, width and height come from the picture. The record as written.
Result<MapRecord> writeMap(const fs::path& data, const fs::path& file, const std::string& png, MapRecord rec);
// The record of a stored map; nothing when there is none, it can't be read
// or it is larger than kMapSide on a side (as no map written now is).
std::optional<MapRecord> readMapRecord(const fs::path& file);

// Sends the map of a version of a world: at most kMapSide pixels on a side,
// and smaller while it is over group::kMaxMap bytes, down to kMinMapSide. A map
// already drawn (`drawn`) is sent as it is when it fits. Failures are logged.
void sendMap(const group::API& api, const games::MapDrawer& drawer, const std::string& id, int64_t version,
             const games::Files& files, const std::string* drawn = nullptr);

}  // namespace tamsell::engine
