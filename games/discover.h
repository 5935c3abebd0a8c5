// Finding a game's saves folders where Linux players keep them: the native
// game's folder, Flatpak Steam's copy of it, and the Proton prefix of every
// Steam library, so the user can pick when more than one holds worlds.
#pragma once

#include <string>
#include <vector>

#include "records/game.h"
#include "games/steam.h"

namespace tamsell::games {

struct SaveCandidate {
  fs::path dir;        // real
  std::string source;  // where it comes from, for the user: "Steam (Proton)", ...
  std::string kind;    // "native", "flatpak" or "proton"
  int worlds = 0;      // the worlds the adapter lists there
};

// The native game's folders, named, most preferred first: the one under
// $XDG_CONFIG_HOME / $XDG_DATA_HOME when that is set, then the usual one.
std::vector<fs::path> linuxSaveDirs(const GameMeta& meta, const Places& places);

// Every saves folder of the game that exists, each folder once, in the order
// native, Flatpak, then Proton library by library (Steam's own folders first).
std::vector<SaveCandidate> saveCandidates(const Game& game, const Places& places);

// Whether two paths name the same folder (an existing one, through links).
bool sameFolder(const fs::path& a, const fs::path& b);

}  // namespace tamsell::games
