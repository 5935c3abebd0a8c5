// Characters on the engine's side: a member links one of their character
// files (Terraria, Valheim) to a world, the engine keeps the server's copy of
// its summary current, and the view shows one card per member.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "records/game.h"

namespace tamsell::engine {

namespace fs = std::filesystem;

// What was last sent of a linked character in one group's world (engine
// field charSent, keyed by group ID + "/" + save ID).
struct CharSent {
  Time mod{};        // the file's modification time when it was last handled
  int64_t size = 0;  // and its size
  std::string hash;  // SHA-256 of the last summary the server accepted
  Time at{};         // when the last send started
  bool busy = false;
};

// One character file as last read (engine field chars, keyed by its path);
// valid while the file and the world are unchanged.
struct CharCache {
  Time mod{};
  Time worldMod{};
  int64_t size = 0;
  games::LocalCharacter character;
};

// This member's link, as the view describes it.
struct CharacterLink {
  std::string file;
  std::string name;
  std::string difficulty;
  bool missing = false;
  std::optional<bool> journeyMismatch;
};
Json toJson(const CharacterLink& l);

// One member's card in a world.
struct PlayerCard {
  std::string member;
  std::string by;
  std::string at;
  bool mine = false;
  Json character;
};
Json toJson(const PlayerCard& p);

// A game's character source and its character folder.
struct CharSource {
  const games::CharacterSource* source = nullptr;
  fs::path dir;
};

// Whether a name may be linked: one plain file name, neither "." nor "..".
bool plainFileName(const std::string& name);

}  // namespace tamsell::engine
