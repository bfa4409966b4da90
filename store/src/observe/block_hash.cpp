// block_hash.cpp: the block hash of a key (see block_hash.h).
#include "observe/block_hash.h"

// Inlined: the hash needs no library at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace qor::zvo::engine {
namespace {

constexpr size_t kMinDigits = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BlockHash HashOfKey(std::string_view key) {
  BlockHash hash;
  const size_t separator = key.find_last_of("/@:_");
  const size_t tail = separator == std::string_view::npos ? 0 : separator + 1;
  bool all_digits = key.size() - tail >= kMinDigits;
  for (size_t i = tail; all_digits && i < key.size(); ++i) all_digits = HexValue(key[i]) >= 0;
  if (all_digits) {
    for (size_t i = key.size() - kMinDigits; i < key.size(); ++i) {
      hash.low64 = hash.low64 << 4 | static_cast<uint64_t>(HexValue(key[i]));
    }
    hash.digits_at = tail;
    hash.digits_length = key.size() - tail;
    return hash;
  }
  hash.low64 = XXH64(key.data(), key.size(), 0);
  return hash;
}

std::string BlockHashText(std::string_view key, const BlockHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  if (hash.digits_length != 0) {
    text.reserve(hash.digits_length);
    for (size_t i = 0; i < hash.digits_length; ++i) {
      text.push_back(kDigits[HexValue(key[hash.digits_at + i])]);
    }
    return text;
  }
  text.resize(16);
  for (int i = 15; i >= 0; --i) text[15 - i] = kDigits[(hash.low64 >> (i * 4)) & 0xf];
  return text;
}

}  // namespace qor::zvo::engine
