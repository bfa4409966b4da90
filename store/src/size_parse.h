// size_parse.h: memory sizes as configuration text ("1GB", "512MB", "64KB", "4096").
//
// A size is decimal digits followed by an optional unit: B, K/KB, M/MB, G/GB, T/TB, in any
// letter case, with optional spaces between number and unit. Units are binary, as memory sizes
// are: 1KB = 1024 bytes, 1MB = 2^20, 1GB = 2^30, 1TB = 2^40. Anything else (a sign, a fraction,
// an unknown unit, a value above 2^64-1 bytes) is refused.
#ifndef ZVO_STORE_SIZE_PARSE_H
#define ZVO_STORE_SIZE_PARSE_H

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

// True and the byte count in `bytes` when `text` is a size; else false and the reason in `why`.
bool ParseSize(const std::string& text, uint64_t* bytes, std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SIZE_PARSE_H
