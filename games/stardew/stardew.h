// Stardew Valley: one folder per farm in the saves folder.
#pragma once

#include "games/unbuilt.h"

namespace tamsell::games {

GameMeta stardewMeta();

class StardewGame : public UnbuiltGame {
 public:
  StardewGame() : UnbuiltGame(stardewMeta()) {}
  std::vector<fs::path> SaveDirs() const override;
};

}  // namespace tamsell::games
