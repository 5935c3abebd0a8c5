#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tamsell {

// Starts a program (looked up on PATH) with the given arguments and returns
// without waiting; the child is reaped in the background. The error is that of
// starting it.
Status spawnDetached(const std::vector<std::string>& argv);

}  // namespace tamsell
