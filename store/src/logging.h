// logging.h: the engine's two loggers.
//
// Logger() is the store's own log: it starts quiet (warnings and errors, to the standard error
// stream) so an embedded store says nothing while all is well; a handle's Setup sets its level.
// ServiceLogger() is the meta service's log: its level, its output (standard output, a rotating
// file, or both) and the file's rotation come from the meta configuration. They are apart so
// that a handle's Setup does not silence a meta service in the same process, nor the reverse.
// Both live for the whole process and are safe to use from any thread.
#ifndef ZVO_STORE_LOGGING_H
#define ZVO_STORE_LOGGING_H

#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

spdlog::logger& Logger();
spdlog::logger& ServiceLogger();

// The logger's level for record level `code` (ZVO_LOG_*; error past the known codes).
spdlog::level::level_enum LevelOfCode(int32_t code);

// Parses debug, info, warn or error (any case); false for anything else.
bool ParseLogLevel(const std::string& text, spdlog::level::level_enum* level);
void SetLogLevel(spdlog::level::level_enum level);
void SetServiceLogLevel(spdlog::level::level_enum level);

// Name of the log file inside the meta service's log directory.
inline constexpr const char* kLogFileName = "zelvo_meta.log";

// Sends the meta service's output to `target` (ZVO_LOG_TARGET_SCREEN: standard output; FILE: a rotating file
// log_dir/kLogFileName of `rotation_bytes` per file and `rotation_count` old files; BOTH: both).
// False, with the reason in `why` and the output unchanged, when the file cannot be opened.
bool SetLogOutput(int32_t target, const std::string& log_dir, uint64_t rotation_bytes,
                  uint32_t rotation_count, std::string* why);

// The meta service's log back to its starting output (standard output).
void ResetLogOutput();

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_LOGGING_H
