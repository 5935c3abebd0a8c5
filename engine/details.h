// World details on the engine's side: the local details of a world (cached
// while its files are unchanged), the server's copy, and the choice between
// them for the world page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "games/records.h"

namespace tamsell::engine {

// The answer to the world page: the details shown, where they come from
// ("local" or "cloud") and the server version they describe (0 for local ones).
struct WorldView {
  Json details;  // the record (the server's as it sent it); null when there is none
  std::string source;
  int64_t version = 0;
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
