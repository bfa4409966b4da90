// follow_secret.cpp: the secret a follower presents (see follow_secret.h).
#include "ha/follow_secret.h"

#include <openssl/crypto.h>

#include "random_bytes.h"

namespace qor::zvo::engine::ha {

namespace {

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string NewFollowSecret() { return RandomBytes(kFollowSecretBytes); }

std::string FollowSecretValue(int64_t epoch, const std::string& secret) {
  return std::to_string(epoch) + ":" + ToHex(secret);
}

bool ParseFollowSecretValue(const std::string& value, int64_t epoch, std::string* secret) {
  const std::string prefix = std::to_string(epoch) + ":";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string hex = value.substr(prefix.size());
  if (hex.size() != 2 * kFollowSecretBytes) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  *secret = std::move(bytes);
  return true;
}

bool FollowSecretMatches(const std::string& expected, const std::string& presented) {
  if (expected.empty() || presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace qor::zvo::engine::ha
