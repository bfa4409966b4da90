// block_hash.h: the block hash that KV-cache events give for a key.
//
// Keys written by an inference engine usually end in the block's own hash, as hexadecimal text
// after a separator ("model/layer@0123456789abcdef"); routers know blocks by that number, so it
// is used as is. Any other key is hashed whole with xxHash64 (seed 0).
//
//   tail    the text after the key's last '/', '@', ':' or '_' (the whole key if none)
//   digits  tail is 16 or more hexadecimal digits: the number they write
//   else    xxHash64(key)
//
// As an integer the hash is the number's low 64 bits (its last 16 digits); as text it is the
// digits themselves in lower case, or the xxHash64 as 16 lower-case digits.
#ifndef ZVO_STORE_OBSERVE_BLOCK_HASH_H
#define ZVO_STORE_OBSERVE_BLOCK_HASH_H

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::zvo::engine {

struct BlockHash {
  uint64_t low64 = 0;
  // The key's trailing digits (start and length in the key), or length 0 when it was hashed.
  size_t digits_at = 0;
  size_t digits_length = 0;
};

BlockHash HashOfKey(std::string_view key);
// The hash as text: the digits in lower case, or 16 digits of the xxHash64.
std::string BlockHashText(std::string_view key, const BlockHash& hash);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_BLOCK_HASH_H
