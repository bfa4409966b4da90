// random_bytes.cpp: see random_bytes.h.
#include "random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qor::zvo::engine {

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t have = 0;
  while (have < count) {
    const ssize_t got = getrandom(&bytes[have], count - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    have += static_cast<size_t>(got);
  }
  return bytes;
}

uint64_t RandomWord() {
  const std::string bytes = RandomBytes(sizeof(uint64_t));
  uint64_t word = 0;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

std::string RandomHex(size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  const std::string bytes = RandomBytes(count);
  std::string hex;
  hex.reserve(2 * count);
  for (const char byte : bytes) {
    hex += kDigits[static_cast<unsigned char>(byte) >> 4];
    hex += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  return hex;
}

}  // namespace qor::zvo::engine
