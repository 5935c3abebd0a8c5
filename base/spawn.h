#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tamsell {

// Starts a desktop opener (xdg-open and the like) and waits up to `wait` for
// it: one that ends with an error in that time fails with a reason ("no
// program on this computer opens it", ...); one still running by then has
// handed the work on, and is reaped in the background.
Status spawnOpener(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

}  // namespace tamsell
