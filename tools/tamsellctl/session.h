// One engine on the data folder for a command that acts on it (sync ...,
// group add|setup|upgrade), while the application is not running.
#pragma once

#include <memory>

#include "base/error.h"
#include "engine/datalock.h"
#include "engine/engine.h"

namespace tamsell::cli {

// Holds the data folder's lock while it lives; the engine has prepared the
// folder and scanned once.
struct Session {
  engine::DataLock lock;
  std::unique_ptr<engine::Engine> engine;
};

// Refuses while the settings can't be read (acting would lose what the act
// records). With refresh, every group is listed once.
Result<Session> openSession(bool refresh = true);

}  // namespace tamsell::cli
