// Valheim: one folder of save generations per world below "worlds_local".
#pragma once

#include "games/unbuilt.h"

namespace tamsell::games {

GameMeta valheimMeta();

class ValheimGame : public UnbuiltGame {
 public:
  ValheimGame() : UnbuiltGame(valheimMeta()) {}
  std::vector<fs::path> SaveDirs() const override;
};

}  // namespace tamsell::games
