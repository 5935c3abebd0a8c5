/*
 * Answers a listing with success and no worlds, logging the refusal sentence just for the first
 * folder asked about per object.
 */
#include "games/unbuilt.h"

#include "base/log.h"

namespace tamsell::games {

std::string UnbuiltGame::unavailable() const {
  return fmt::format("this build of Tamsell can't read {} worlds yet", meta_.Name);
}

Result<std::vector<LocalWorld>> UnbuiltGame::List(const fs::path& savesDir) const {
  std::call_once(logged_, [&] { logf("{}: no worlds listed in {}: {}", meta_.ID, savesDir.string(), unavailable()); });
  return std::vector<LocalWorld>{};
}

}  // namespace tamsell::games
