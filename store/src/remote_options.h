// remote_options.h: how a handle reaches a meta service in another process (from its
// local_config).
#ifndef ZVO_STORE_REMOTE_OPTIONS_H
#define ZVO_STORE_REMOTE_OPTIONS_H

#include <cstdint>
#include <string>

namespace qor::zvo::engine {

struct RemoteOptions {
  uint32_t retry_ms = 0;         // how long Init keeps trying to reach the service
  uint32_t timeout_s = 0;        // the longest any call waits for an answer (0: the default)
  uint64_t max_dram_bytes = 0;   // cap on the DRAM of the clients of one host (0: none)
  // How bytes move to and from segments of other hosts: `protocol` (host_tcp and host_rdma
  // through a transport; anything else: only within this host) over the device and port
  // `xnet_url` names (see xnet/transport.h).
  std::string protocol;
  std::string xnet_url;
  bool xnet_tls = false;
  bool tls = false;
  // Paths: the CA that signs the service, its revocation list, this client's certificate and
  // key, the file holding the key's passphrase, and a library that decrypts that file.
  std::string tls_ca, tls_crl, tls_cert, tls_key, tls_key_pass, tls_decrypter;
  // A client of standby meta services: the config store (etcd://HOST:PORT,...) where their
  // leader publishes its address, which the client follows; empty: the one service
  // meta_service_url names. Its TLS files are read as the tls_* ones are.
  std::string config_store_url;
  bool config_store_tls = false;
  std::string config_store_ca, config_store_crl, config_store_cert, config_store_key,
      config_store_key_pass, config_store_decrypter;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_REMOTE_OPTIONS_H
