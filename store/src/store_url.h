// store_url.h: the one reader of meta service URLs (`scheme://address`), and of the text
// members of the configuration records.
#ifndef ZVO_STORE_STORE_URL_H
#define ZVO_STORE_STORE_URL_H

#include <cstdint>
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

// Splits `address`, HOST:PORT, into its host (an IPv6 address in brackets is given back without
// them) and a port of `lowest` to 65535; false with the reason in `why` otherwise. The one
// reader of HOST:PORT for every URL of the configuration (service, metrics, transport, config
// store).
inline bool SplitHostPort(const std::string& address, std::string* host, uint16_t* port,
                          std::string* why, uint32_t lowest = 1) {
  std::string host_part;
  std::string port_text;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || address.compare(close + 1, 1, ":") != 0) {
      *why = "'" + address + "' is not [IPV6]:PORT";
      return false;
    }
    host_part = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      *why = "'" + address + "' has no port";
      return false;
    }
    host_part = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  if (host_part.empty()) {
    *why = "'" + address + "' names no host";
    return false;
  }
  uint32_t value = 0;
  bool ok = !port_text.empty() && port_text.size() <= 5;
  for (size_t i = 0; ok && i < port_text.size(); ++i) {
    ok = port_text[i] >= '0' && port_text[i] <= '9';
    value = value * 10 + static_cast<uint32_t>(port_text[i] - '0');
  }
  if (!ok || value < lowest || value > 65535) {
    *why = "'" + address + "': the port must be a number from " + std::to_string(lowest) +
           " to 65535";
    return false;
  }
  *host = std::move(host_part);
  *port = static_cast<uint16_t>(value);
  return true;
}

// True when `address` is HOST:PORT with a port of 1 to 65535 (HOST may be [an IPv6 address]);
// the reason in `why` when not.
inline bool CheckHostPort(const std::string& address, std::string* why) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(address, &host, &port, why)) {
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
