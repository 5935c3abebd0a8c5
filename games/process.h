// Which games are running: process command lines matched against each game's
// patterns for this system.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "records/game.h"

namespace tamsell::games {

// The system whose patterns are consulted here.
inline constexpr const char* kThisSystem = "linux";

// Every process's full command line (arguments joined by spaces), one per line.
// Empty when the process table cannot be read.
std::string processTable();

// True if any pattern matches text. "windows": the lower-cased text contains the
// lower-cased pattern in double quotes. Others: case-insensitive, multi-line
// regular expression anywhere in text; a pattern that does not compile matches nothing.
bool processMatch(std::string_view system, const std::vector<std::string>& patterns, std::string_view text);

// Game ID to running flag for the given adapters.
std::map<std::string, bool> listRunningGames(const std::vector<const Game*>& games);

using RunningGamesFn = std::function<std::map<std::string, bool>(const std::vector<const Game*>&)>;

}  // namespace tamsell::games
