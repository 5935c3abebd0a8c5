// Reading a world's files from the save folder and the world hash.
#pragma once

#include "games/game.h"

namespace tamsell::local {

namespace fs = std::filesystem;

// The world's files as the adapter names them, with their sizes on disk, once
// the adapter's Validate accepted them. A missing file fails with an error
// whose identity is Fixed::NotExist.
Result<games::Files> readWorld(const games::Game& game, const fs::path& savesDir, const games::LocalWorld& world);

// Copies one file's content to path, creating or truncating it (mode 0644).
Status copyTo(const fs::path& path, games::File& file);

// Lower-case hex SHA-256 over the entries sorted by name: for each, the name,
// a zero byte, the size in decimal, a zero byte, then the content.
Result<std::string> hashFiles(const games::Files& files);

}  // namespace tamsell::local
