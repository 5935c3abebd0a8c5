// The game registry and the small helpers shared by every adapter.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/game.h"

namespace tamsell::games {


// The registered adapters by game ID.
class Registry {
 public:
  Registry() = default;
  explicit Registry(std::vector<std::shared_ptr<const Game>> adapters);

  // The adapter for an ID; an empty ID means the default game. nullptr if unknown.
  const Game* get(std::string_view id) const;
  // "stardew" first, then the others in ascending order.
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::map<std::string, std::shared_ptr<const Game>, std::less<>> byID_;
  std::vector<std::string> ids_;
};

// The registry of this build: stardew, terraria, tmodloader, valheim.
const Registry& registry();
inline const std::vector<std::string>& gameIDs() { return registry().ids(); }
inline const Game* gameByID(std::string_view id) { return registry().get(id); }

// The first saves folder found that holds worlds (saveCandidates), else the
// first of the game's SaveDirs that is a directory, else the first of those.
fs::path detectSavesDir(const Game& game);

// game + "-" + slug(name) + "-" + suffix, lower-cased.
std::string worldID(std::string_view game, std::string_view name, std::string_view suffix);

// The Steam client's folder on this computer.
fs::path steamRoot();

// Open a URL or a folder with the desktop's handler (xdg-open), waiting a few
// seconds for it to fail; the error says why ("no program on this computer
// opens it", ...).
Status openURL(const std::string& url);
Status openFolder(const fs::path& path);

}  // namespace tamsell::games
