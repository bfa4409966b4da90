// local_settings.h: what a handle takes from its local_config, checked and in usable form.
#ifndef ZVO_STORE_LOCAL_SETTINGS_H
#define ZVO_STORE_LOCAL_SETTINGS_H

#include <zvo/zelvo_store.h>

#include <spdlog/common.h>

#include <cstdint>
#include <string>

#include "remote_options.h"

namespace qor::zvo::engine {

// More copying threads than this per handle is refused: no machine copies faster with them.
inline constexpr uint32_t kMaxCopyThreads = 64;

struct LocalSettings {
  std::string meta_url = "local://default";  // as given; Init resolves the scheme
  uint64_t dram_bytes = 256ull << 20;
  uint64_t hbm_bytes = 0;
  uint64_t max_dram_bytes = 0;  // 0: no cap
  uint64_t max_hbm_bytes = 0;
  std::string protocol;
  RemoteOptions remote;  // for a meta service in another process
  std::string backend_id;  // names this client in the topics of KV-cache events
  // Threads that copy one call's bytes within this host, the caller's included (copy_pool.h):
  // for reads into caller memory, and for writes into the store. 0 is taken as 1.
  uint32_t read_threads = 4;
  uint32_t write_threads = 4;
  // Blocks of one batch read from another host with one get when they lie back to back
  // (aggregate_io, with aggregate_num blocks at most); 1: each read alone.
  uint32_t aggregate_blocks = 1;
  bool has_log_level = false;
  spdlog::level::level_enum log_level = spdlog::level::warn;
};

// Checks the record and fills `settings`; ZVO_EINVAL with the reason in `why` for a record of
// another layout or text it cannot use. Empty texts take the defaults of LocalSettings.
int32_t ParseLocalConfig(const local_config& config, LocalSettings* settings, std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_LOCAL_SETTINGS_H
