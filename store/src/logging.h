// logging.h: the engine's one logger.
//
// Every part of the engine logs through Logger(). It starts quiet (warnings and errors, to the
// standard error stream) so an embedded store says nothing while all is well. A handle's Setup
// may change the level; the meta service may redirect output to standard output, a rotating
// file, or both. The logger lives for the whole process and is safe to use from any thread.
#ifndef ZVO_STORE_LOGGING_H
#define ZVO_STORE_LOGGING_H

#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

spdlog::logger& Logger();

// Parses debug, info, warn or error (any case); false for anything else.
bool ParseLogLevel(const std::string& text, spdlog::level::level_enum* level);
void SetLogLevel(spdlog::level::level_enum level);

// Name of the log file inside the meta service's log directory.
inline constexpr const char* kLogFileName = "zelvo_meta.log";

// Sends output to `target` (ZVO_LOG_TARGET_SCREEN: standard output; FILE: a rotating file
// log_dir/kLogFileName of `rotation_bytes` per file and `rotation_count` old files; BOTH: both).
// False, with the reason in `why` and the output unchanged, when the file cannot be opened.
bool SetLogOutput(int32_t target, const std::string& log_dir, uint64_t rotation_bytes,
                  uint32_t rotation_count, std::string* why);

// Back to the starting output (standard error).
void ResetLogOutput();

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_LOGGING_H
