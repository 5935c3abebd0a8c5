// One engine on the data folder for a command (sync ..., character ...,
// group add): it holds the folder's lock while it lives, so the application
// and other commands keep out.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "engine/datalock.h"
#include "engine/engine.h"

namespace tamsell::cli {

struct Session {
  engine::DataLock lock;
  std::unique_ptr<engine::Engine> engine;
};

// Takes the lock, refuses while the settings can't be saved, and prepares the
// folder.
Result<Session> openEngine();

// openEngine, then one scan; with refresh, every group is listed once too.
Result<Session> openSession(bool refresh = true);

// The group a save belongs to here: its owner group, else the first group
// whose listing has it, else the active group.
std::string groupFor(engine::Engine& e, const std::string& id);

// The group server's features, asked with hello when nothing has told them
// yet (a command runs no live session); an unreachable server leaves none.
void learnFeatures(engine::Engine& e, const std::string& groupID);

}  // namespace tamsell::cli
