// log_names.h: the names of the log levels and output targets of the configuration records,
// in one table for every reader and printer of them. Header-only and free of the logging
// library, so the record code can use it wherever it is compiled.
#ifndef ZVO_STORE_LOG_NAMES_H
#define ZVO_STORE_LOG_NAMES_H

#include <zvo/zelvo_store.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace qor::zvo::engine {

struct LogName {
  int32_t code;
  const char* name;
};

inline constexpr LogName kLogLevelNames[] = {
    {ZVO_LOG_DEBUG, "debug"},
    {ZVO_LOG_INFO, "info"},
    {ZVO_LOG_WARN, "warn"},
    {ZVO_LOG_ERROR, "error"},
};

inline constexpr LogName kLogTargetNames[] = {
    {ZVO_LOG_TARGET_SCREEN, "screen"},
    {ZVO_LOG_TARGET_FILE, "file"},
    {ZVO_LOG_TARGET_BOTH, "both"},
};

// The name of level `code` (ZVO_LOG_*), or null.
inline const char* LogLevelName(int32_t code) {
  for (const LogName& entry : kLogLevelNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// The name of output target `code` (ZVO_LOG_TARGET_*), or null.
inline const char* LogTargetName(int32_t code) {
  for (const LogName& entry : kLogTargetNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// The code of level `text` (debug, info, warn or error, any case); false for anything else.
inline bool LogLevelCode(const std::string& text, int32_t* code) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const LogName& entry : kLogLevelNames) {
    if (lower == entry.name) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_LOG_NAMES_H
