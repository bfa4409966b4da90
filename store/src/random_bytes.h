// random_bytes.h: randomness from the kernel (getrandom), for tokens, serials and names that
// nobody may guess from earlier ones.
#ifndef ZVO_STORE_RANDOM_BYTES_H
#define ZVO_STORE_RANDOM_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::zvo::engine {

// `count` bytes from the kernel's CSPRNG; aborts the process when the kernel has none to give
// (no safe token could be made).
std::string RandomBytes(size_t count);

// Eight such bytes as a number.
uint64_t RandomWord();

// `count` such bytes in lower-case hex (2 × `count` characters).
std::string RandomHex(size_t count);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RANDOM_BYTES_H
