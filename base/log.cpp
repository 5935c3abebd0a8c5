/*
 * Keeps one process-wide logger behind a mutex. logLine gets it through current(), which makes a
 * stderr logger if initLog hasn't run yet, so early lines still appear. initLog builds its
 * replacement completely before taking the lock and swapping it in.
 */
#include "base/log.h"

#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tamsell {

namespace {
std::mutex logMu;
std::shared_ptr<spdlog::logger> logger;

// Hands out a shared_ptr copy, so a logger that initLog replaces stays alive until the line being
// written with it is done.
std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lock(logMu);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>("tamsell", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  }
  return logger;
}
}  // namespace

void initLog(const std::filesystem::path& file, bool toStderr) {
  std::vector<spdlog::sink_ptr> sinks;
  if (!file.empty()) {
    try {
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string()));
      // Owner read and write only; a failure here lands in ec and logging goes on.
      std::filesystem::permissions(file, std::filesystem::perms(0600), ec);
    } catch (const spdlog::spdlog_ex&) {
      toStderr = true;  // no file: at least keep the lines visible
    }
  }
  if (toStderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto l = std::make_shared<spdlog::logger>("tamsell", sinks.begin(), sinks.end());
  l->set_pattern("%Y/%m/%d %H:%M:%S %v");
  // logLine writes at info level, so each line reaches its sinks at once.
  l->flush_on(spdlog::level::info);
  std::lock_guard lock(logMu);
  logger = l;
}

void logLine(std::string_view line) { current()->info("{}", line); }

}  // namespace tamsell
