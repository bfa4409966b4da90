// open_meta.cpp: the meta a meta_service_url names (see meta_interface.h).
#include "meta.h"
#include "meta_interface.h"
#include "rpc/remote_meta.h"
#include "store_url.h"

namespace qor::zvo::engine {

int32_t OpenMeta(const std::string& url, const RemoteOptions& options,
                 std::shared_ptr<MetaInterface>* meta, std::string* why) {
  StoreUrl parsed;
  if (!ParseStoreUrl(url, &parsed, why)) return ZVO_EINVAL;
  if (parsed.scheme == "local") {
    *meta = MetaRegistry::Get(parsed.address);
    return ZVO_OK;
  }
  if (parsed.scheme == "tcp") {
    if (!CheckHostPort(parsed.address, why)) {
      *why = "meta_service_url: " + *why;
      return ZVO_EINVAL;
    }
    return OpenRemoteMeta(parsed.address, options, meta, why);
  }
  if (parsed.scheme == "etcd") return OpenLeaderMeta(options, meta, why);
  *why = "meta_service_url '" + url + "': scheme '" + parsed.scheme +
         "' is not served by this build (use local://NAME or tcp://HOST:PORT, or a "
         "config_store_url of etcd://HOST:PORT for standby meta services)";
  return ZVO_EPROTONOSUPPORT;
}

}  // namespace qor::zvo::engine
