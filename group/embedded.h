// The group server script this application carries: worker/dist/worker.js as
// worker/build.mjs bundled it when the application was built, embedded by a
// build step (cmake/embed.cmake) into a generated source.
#pragma once

#include <string_view>

namespace tamsell::group {

std::string_view workerScript();

}  // namespace tamsell::group
