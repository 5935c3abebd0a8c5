// The plain line log: one file in the data folder, and stderr in development.
#pragma once

#include <filesystem>

#include <fmt/format.h>

namespace tamsell {

// Sends log lines to file (when non-empty) and to stderr (when asked).
// Safe to call again; the last call wins.
void initLog(const std::filesystem::path& file, bool toStderr);

void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tamsell
