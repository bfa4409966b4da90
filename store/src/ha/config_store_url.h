// config_store_url.h: the reader of config store URLs, `etcd://HOST:PORT[,HOST:PORT...]`.
#ifndef ZVO_STORE_HA_CONFIG_STORE_URL_H
#define ZVO_STORE_HA_CONFIG_STORE_URL_H

#include <string>
#include <vector>

namespace qor::zvo::engine::ha {

// The etcd members a config store URL names, as HOST:PORT in the URL's order (HOST may be
// [an IPv6 address]). False with the reason in `why` when the scheme is not etcd, the list is
// empty, an endpoint is not HOST:PORT with a port of 1 to 65535, or an endpoint is named twice.
bool ParseConfigStoreUrl(const std::string& url, std::vector<std::string>* endpoints,
                         std::string* why);

}  // namespace qor::zvo::engine::ha

#endif  // ZVO_STORE_HA_CONFIG_STORE_URL_H
