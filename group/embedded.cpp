/*
 * Fetches the embedded worker.js, giving an empty view when the generated lookup has no such
 * asset.
 */
#include "group/embedded.h"

#include <optional>
#include <vector>

namespace tamsell::group {

// Generated (cmake/embed.cmake) from worker/dist/worker.js.
std::optional<std::string_view> workerAsset(std::string_view name);

std::string_view workerScript() { return workerAsset("worker.js").value_or(std::string_view()); }

}  // namespace tamsell::group
