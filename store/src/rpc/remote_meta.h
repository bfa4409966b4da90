// remote_meta.h: a meta service in another process (`tcp://HOST:PORT`), reached over RPC.
//
// RemoteMeta is a MetaInterface whose every call is one round trip (a batch included), but for
// the placement of a put whose one replica is this client's own: that takes room in an extent
// the service set aside for it (own_extents.h), with no round trip, and is published with one.
// The segments a client contributes are sealed shared memory it makes (MakeSegment); the segments of
// its peers on the same host are mapped on first use, found through the service by segment id,
// and let go when the service says their client is gone (peer_segments.h). Reads need no hold: the service answers
// a location and a stamp, and the reader checks the block's stamp around its copy
// (block_stamp.h).
//
// A session call stays open while the client lives. When it breaks (the service died or
// restarted), calls answer ZVO_ENOTCONN until the client has joined again, which it tries by
// itself every retry period with the segments it had (their objects are learnt again by a
// service that reads them back; see meta_server.h). No call waits longer than the timeout.
#ifndef ZVO_STORE_RPC_REMOTE_META_H
#define ZVO_STORE_RPC_REMOTE_META_H

#include <memory>
#include <string>

#include "meta_interface.h"

namespace qor::zvo::engine {

// A meta reached at `address` (HOST:PORT) as `options` say; nothing is sent before Join.
// ZVO_EINVAL with the reason in `why` for unusable TLS files.
int32_t OpenRemoteMeta(const std::string& address, const RemoteOptions& options,
                       std::shared_ptr<MetaInterface>* meta, std::string* why);

// A meta reached through whichever of the standby meta services leads, as the config store of
// `options.config_store_url` names it; the client follows every new leader (leader_follower.h).
// Waits up to options.retry_ms for a leader. ZVO_EINVAL for unusable settings, ZVO_ECONNREFUSED
// when no leader is named in time, with the reason in `why`.
int32_t OpenLeaderMeta(const RemoteOptions& options, std::shared_ptr<MetaInterface>* meta,
                       std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_REMOTE_META_H
