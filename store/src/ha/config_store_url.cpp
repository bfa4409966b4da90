// config_store_url.cpp: reading `etcd://HOST:PORT[,HOST:PORT...]` (see config_store_url.h).
#include "ha/config_store_url.h"

#include <algorithm>

#include "store_url.h"

namespace qor::zvo::engine::ha {
namespace {

// HOST:PORT where HOST is a name, an IPv4 address or [an IPv6 address], and nothing follows the
// port (no path or query: a URL of an HTTP gateway is not a gRPC endpoint).
bool EndpointOk(const std::string& endpoint) {
  std::string host;
  uint16_t port = 0;
  std::string reason;
  if (!SplitHostPort(endpoint, &host, &port, &reason)) return false;
  if (endpoint.front() == '[') {
    return host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  }
  return host.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
         std::string::npos;
}

}  // namespace

bool ParseConfigStoreUrl(const std::string& url, std::vector<std::string>* endpoints,
                         std::string* why) {
  const std::string scheme = "etcd://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    *why = "config_store_url '" + url + "' is not of the form etcd://HOST:PORT[,HOST:PORT...]";
    return false;
  }
  std::vector<std::string> found;
  const std::string list = url.substr(scheme.size());
  if (list.empty()) {
    *why = "config_store_url '" + url + "' names no endpoint";
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string endpoint =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!EndpointOk(endpoint)) {
      *why = "config_store_url '" + url + "': endpoint '" + endpoint +
             "' is not HOST:PORT with a port of 1 to 65535";
      return false;
    }
    if (std::find(found.begin(), found.end(), endpoint) != found.end()) {
      *why = "config_store_url '" + url + "' names endpoint '" + endpoint + "' twice";
      return false;
    }
    found.push_back(endpoint);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *endpoints = std::move(found);
  return true;
}

}  // namespace qor::zvo::engine::ha
