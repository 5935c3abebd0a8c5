// Reading a world's files from the save folder and the world hash.
#pragma once

#include "records/game.h"

namespace tamsell::local {

namespace fs = std::filesystem;

// The world's files as the adapter names them, with their sizes on disk, once
// the adapter's Validate accepted them. A missing file fails with an error
// whose identity is Fixed::NotExist; a file that is a link, FIFO, socket or
// device is refused with notPlainInWorld.
Result<games::Files> readWorld(const games::Game& game, const fs::path& savesDir, const games::LocalWorld& world);

// The refusal of a world file that is a link, FIFO, socket or device (by
// lstat's mode): "<name> in this world is a link, not a plain file, so
// Tamsell won't share or replace the world".
Error notPlainInWorld(const fs::path& path, unsigned mode);

// Copies one file's content to path, creating or truncating it (mode 0644);
// a link at path is refused, not written through.
Status copyTo(const fs::path& path, games::File& file);

// Lower-case hex SHA-256 over the entries sorted by name: for each, the name,
// a zero byte, the size in decimal, a zero byte, then the content.
Result<std::string> hashFiles(const games::Files& files);

}  // namespace tamsell::local
