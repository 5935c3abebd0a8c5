// World details on the engine's side: the local details of a world (cached
// while its files are unchanged), the server's copy, and the choice between
// them for the world page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "records/records.h"

namespace tamsell::engine {

// The map the world page shows: where the bridge serves it (its address
// changes whenever the picture does), its size in pixels, and whether it is
// the local copy's ("local") or the group's newer version's ("cloud", with
// that version; 0 for local ones).
struct MapView {
  std::string url;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string source;
  int64_t version = 0;
};
Json toJson(const MapView& m);

// The answer to the world page: the details shown, where they come from
// ("local" or "cloud") and the server version they describe (0 for local
// ones), and the world's map.
struct WorldView {
  Json details;  // the record (the server's as it sent it); null when there is none
  std::string source;
  int64_t version = 0;
  std::optional<MapView> map;
};
Json toJson(const WorldView& v);

// A world's local details, valid while its modification time and size hold;
// absent details (unreadable, or a game without them) are cached too.
struct WorldCache {
  Time ModTime{};
  int64_t Size = 0;
  std::optional<games::WorldDetails> World;
};

}  // namespace tamsell::engine
