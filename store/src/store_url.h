// store_url.h: the one reader of meta service URLs (`scheme://address`), and of the text
// members of the configuration records.
#ifndef ZVO_STORE_STORE_URL_H
#define ZVO_STORE_STORE_URL_H

#include <cstring>
#include <string>

namespace qor::zvo::engine {

struct StoreUrl {
  std::string scheme;   // "local", "tcp", ...
  std::string address;  // what follows "://": a store name, HOST:PORT, ...
};

// Splits `url`; false with the reason in `why` when it is not scheme://address with both
// parts present.
inline bool ParseStoreUrl(const std::string& url, StoreUrl* out, std::string* why) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) {
    *why = "meta_service_url '" + url + "' is not of the form scheme://address";
    return false;
  }
  if (colon + 3 == url.size()) {
    *why = "meta_service_url '" + url + "' names no store";
    return false;
  }
  out->scheme = url.substr(0, colon);
  out->address = url.substr(colon + 3);
  return true;
}

// True when `address` is HOST:PORT with a port of 1 to 65535 (HOST may be [an IPv6 address]);
// the reason in `why` when not.
inline bool CheckHostPort(const std::string& address, std::string* why) {
  const size_t colon = address.rfind(':');
  bool ok = colon != std::string::npos && colon > 0 && colon + 1 < address.size() &&
            address.size() - colon - 1 <= 5;
  unsigned long port = 0;
  for (size_t i = colon + 1; ok && i < address.size(); ++i) {
    ok = address[i] >= '0' && address[i] <= '9';
    port = port * 10 + static_cast<unsigned long>(address[i] - '0');
  }
  if (!ok || port == 0 || port > 65535) {
    *why = "'" + address + "' is not HOST:PORT with a port of 1 to 65535";
    return false;
  }
  return true;
}

// Text of a fixed-capacity record member, up to its NUL or its capacity, whichever comes
// first: a record built by byte copy may fill the whole array.
template <size_t N>
std::string RecordText(const char (&member)[N]) {
  return std::string(member, strnlen(member, N));
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_STORE_URL_H
