// Terraria: one ".wld" file per world in the worlds folder.
#pragma once

#include "games/unbuilt.h"

namespace tamsell::games {

GameMeta terrariaMeta();

class TerrariaGame : public UnbuiltGame {
 public:
  TerrariaGame() : UnbuiltGame(terrariaMeta()) {}
  std::vector<fs::path> SaveDirs() const override;
};

}  // namespace tamsell::games
