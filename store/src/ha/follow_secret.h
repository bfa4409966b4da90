// follow_secret.h: how a standby proves it may follow the leader's changes.
//
// The change stream shows every key of the store, so only a standby of this deployment may open
// it. At the start of its term the leader draws 128 random bits from the kernel and puts them
// into the config store under kFollowSecretKey, attached to its election lease (the secret goes
// when the term does), with the term's epoch in front ("EPOCH:HEX"). A standby reads it there
// with its own config-store credentials and presents the bytes when it follows; the leader
// compares them in constant time. The secret is never logged.
#ifndef ZVO_STORE_HA_FOLLOW_SECRET_H
#define ZVO_STORE_HA_FOLLOW_SECRET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::zvo::engine::ha {

inline constexpr char kFollowSecretKey[] = "/zelvo/meta/follow-secret";
inline constexpr size_t kFollowSecretBytes = 16;

// A new secret (kFollowSecretBytes raw bytes from the kernel's CSPRNG).
std::string NewFollowSecret();
// The config store value for the secret of term `epoch`.
std::string FollowSecretValue(int64_t epoch, const std::string& secret);
// Reads a value FollowSecretValue made: false when it is malformed or of another term than
// `epoch` (a deposed leader's, not yet gone with its lease).
bool ParseFollowSecretValue(const std::string& value, int64_t epoch, std::string* secret);
// True when `presented` is `expected` (compared in constant time; an empty expected secret
// matches nothing).
bool FollowSecretMatches(const std::string& expected, const std::string& presented);

}  // namespace qor::zvo::engine::ha

#endif  // ZVO_STORE_HA_FOLLOW_SECRET_H
