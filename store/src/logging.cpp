// logging.cpp: the process-wide logger and its replaceable outputs (see logging.h).
#include "logging.h"

#include "log_names.h"

#include <zvo/zelvo_store.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace qor::zvo::engine {
namespace {

struct LoggerState {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> service_outputs;
  std::shared_ptr<spdlog::logger> service_logger;

  LoggerState() : service_outputs(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    // Not registered with spdlog's global registry: a host program's own use of the library
    // must neither see nor reconfigure the store's loggers.
    logger = std::make_shared<spdlog::logger>(
        "zelvo", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_level(spdlog::level::warn);
    logger->flush_on(spdlog::level::warn);
    service_outputs->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    service_logger = std::make_shared<spdlog::logger>("zelvo-meta", service_outputs);
    service_logger->set_level(spdlog::level::info);
    // The service writes a line every few seconds at most; each should reach the file at once.
    service_logger->flush_on(spdlog::level::debug);
  }
};

LoggerState& State() {
  // Never destroyed: handles closed from static destructors may still log.
  static LoggerState* state = new LoggerState();
  return *state;
}

}  // namespace

spdlog::logger& Logger() { return *State().logger; }
spdlog::logger& ServiceLogger() { return *State().service_logger; }

spdlog::level::level_enum LevelOfCode(int32_t code) {
  switch (code) {
    case ZVO_LOG_DEBUG: return spdlog::level::debug;
    case ZVO_LOG_INFO: return spdlog::level::info;
    case ZVO_LOG_WARN: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

bool ParseLogLevel(const std::string& text, spdlog::level::level_enum* level) {
  int32_t code = 0;
  if (!LogLevelCode(text, &code)) return false;
  *level = LevelOfCode(code);
  return true;
}

void SetLogLevel(spdlog::level::level_enum level) { State().logger->set_level(level); }
void SetServiceLogLevel(spdlog::level::level_enum level) {
  State().service_logger->set_level(level);
}

bool SetLogOutput(int32_t target, const std::string& log_dir, uint64_t rotation_bytes,
                  uint32_t rotation_count, std::string* why) {
  std::vector<spdlog::sink_ptr> sinks;
  if (target == ZVO_LOG_TARGET_SCREEN || target == ZVO_LOG_TARGET_BOTH) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  if (target == ZVO_LOG_TARGET_FILE || target == ZVO_LOG_TARGET_BOTH) {
    std::string path = log_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += kLogFileName;
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          path, static_cast<size_t>(rotation_bytes), static_cast<size_t>(rotation_count)));
    } catch (const spdlog::spdlog_ex& error) {
      *why = error.what();
      return false;
    }
  }
  State().service_outputs->set_sinks(std::move(sinks));
  return true;
}

void ResetLogOutput() {
  State().service_outputs->set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
}

}  // namespace qor::zvo::engine
