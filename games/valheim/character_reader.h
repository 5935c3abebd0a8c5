// Reading a Valheim character file (".fch"): the profile by version and the
// player data inside it, as far as the character picker and the group's
// character cards need them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::games {

class ValheimReader;

inline constexpr const char* kValheimCharacterCutShort = "Valheim character file is cut short";
inline constexpr const char* kValheimCharacterNewer = "this character was saved by a newer Valheim than Tamsell knows";
inline constexpr const char* kValheimPlayerNewer =
    "this character's data was saved by a newer Valheim than Tamsell knows";

struct ValheimCharacter {
  int V = 1;
  std::string Game = "valheim";
  std::string Character;
  int64_t PlayerID = 0;
  std::string UpdatedAt;
  std::map<std::string, double> Skills;
  std::vector<std::string> Trophies;
  std::vector<std::string> Biomes;
  std::optional<std::string> GuardianPower;
  std::optional<int64_t> SecondsInWorld;
  // "deaths", "crafts", "builds" where the file has them, in that order.
  std::vector<std::pair<std::string, int64_t>> Stats;

  // Not in the JSON form: the UIDs of the worlds the character has data for
  // (file order), and world name to seconds spent there.
  std::vector<int64_t> Worlds;
  std::map<std::string, float> KnownWorlds;

  bool visited(int64_t uid) const;
  // Fills guardian power, trophies, biomes and skills from the player data.
  Status readPlayer(std::string_view data);
};
Json toJson(const ValheimCharacter& c);

Result<ValheimCharacter> readValheimCharacter(std::string_view bytes);
// Advances past an inventory, or sets the reader's error.
void skipValheimInventory(ValheimReader& r);

}  // namespace tamsell::games
