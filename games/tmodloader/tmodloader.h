// tModLoader: Terraria with mods, a game of its own. Its worlds are Terraria
// worlds (the same ".wld", read by the Terraria reader) in a folder of its
// own, each with a ".twld" beside it holding the mods' part of the world;
// the two travel together. Its players are ".plr" files in "Players" beside
// the Worlds folder, as Terraria's are.
#pragma once

#include "games/terraria/terraria.h"

namespace tamsell::games {

GameMeta tmodloaderMeta();

class TModLoaderGame : public TerrariaGame {
 public:
  TModLoaderGame();

  // The Terraria details of the ".wld"; the mods' part (their bosses, town
  // NPCs and the rest, kept in the ".twld") isn't read, and the record says
  // so ("modContentListed": false) for the world page.
  Result<WorldDetails> Details(const games::Files& files, const std::string& id) const override;
};

}  // namespace tamsell::games
