// follow_secret.cpp: the secret a follower presents (see follow_secret.h).
#include "ha/follow_secret.h"

#include <openssl/crypto.h>

#include "random_bytes.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine::ha {

// The secret is written as session tokens are (one hex form for both).
static_assert(kFollowSecretBytes == kTokenBytes, "the secret's text is a token's");

std::string NewFollowSecret() { return RandomBytes(kFollowSecretBytes); }

std::string FollowSecretValue(int64_t epoch, const std::string& secret) {
  return std::to_string(epoch) + ":" + TokenText(secret);
}

bool ParseFollowSecretValue(const std::string& value, int64_t epoch, std::string* secret) {
  const std::string prefix = std::to_string(epoch) + ":";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  return TokenFromText(value.substr(prefix.size()), secret);
}

bool FollowSecretMatches(const std::string& expected, const std::string& presented) {
  if (expected.empty() || presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace qor::zvo::engine::ha
