// peer_segments.h: the segments a client of a meta service reaches, by segment id: its own, its
// peers' on this host (mapped on first use, from what the service says of them), and those of
// other hosts (attached through the transport on first use).
//
// The service numbers segments; a client that joins a new service (or the same one again) learns
// a new numbering and forgets every peer it had (Renumber). The service tells its clients when a
// segment's client is gone, and they let go of that segment (Gone). Thread-safe.
#ifndef ZVO_STORE_RPC_PEER_SEGMENTS_H
#define ZVO_STORE_RPC_PEER_SEGMENTS_H

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "global_address.h"
#include "meta_interface.h"
#include "rpc/remote_calls.h"
#include "segment_memory.h"
#include "xnet/transport.h"

namespace zelvo::meta::v1 {
class SegmentReply;
}

namespace qor::zvo::engine {

class PeerSegments {
 public:
  // Peers are described by the service `link` reaches. `host` is this client's host identity;
  // `transport` (null: none) reaches other hosts; `protocol` is named in warnings.
  PeerSegments(std::shared_ptr<Link> link, std::string host,
               std::shared_ptr<xnet::Transport> transport, std::string protocol);

  // This process's memory for [address, address + length), mapping the peer segment on first
  // use; null when no segment of this host holds the whole range. `keep` keeps it mapped.
  uint8_t* Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* keep);
  // Where [address, address + length) is: this host's memory, or a segment of another host
  // reached through the transport (attached again when its connection failed).
  Reach ReachRange(uint64_t address, uint64_t length);
  // True when `address` lies in a segment of another host that this client cannot reach.
  bool Unreachable(uint64_t address);
  // True when `address` lies in a segment of another host that this client reached before.
  bool OnAnotherHost(uint64_t address);

  // A service's numbering: every peer is forgotten; `own[i]` is this client's segment `ids[i]`.
  void Renumber(const std::vector<std::shared_ptr<SegmentMemory>>& own,
                const std::vector<uint32_t>& ids);
  // The clients of segments `ids` are gone: their segments are let go of (never this client's).
  void Gone(const std::vector<uint32_t>& ids);
  // Lets go of every segment, this client's included (it leaves).
  void Clear();
  // The ids of this client's segments in the current numbering.
  std::vector<uint32_t> own_ids();

 private:
  // What the service says of segment `id`; false when it does not know it.
  bool DescribeSegment(uint32_t id, ::zelvo::meta::v1::SegmentReply* reply);
  // True when a peer segment is reached through the transport rather than mapped: it is on
  // another host, or on this one but offered to a service elsewhere (which cannot open it).
  bool ThroughTransport(const ::zelvo::meta::v1::SegmentReply& reply) const;
  // The segment `id` of a peer reached through the transport, attached now; null when this
  // client maps it instead or it cannot be reached.
  std::shared_ptr<xnet::RemoteRegion> AttachPeer(uint32_t id,
                                                 const ::zelvo::meta::v1::SegmentReply& reply);
  // The segment `id` of a peer of this host, mapped now; null when the service does not know
  // it or it is not on this host.
  std::shared_ptr<SegmentMemory> MapPeer(uint32_t id);

  const std::shared_ptr<Link> link_;
  const std::string host_;
  const std::shared_ptr<xnet::Transport> transport_;
  const std::string protocol_;

  std::shared_mutex mutex_;
  std::vector<uint32_t> own_ids_;  // guarded by mutex_
  std::shared_ptr<SegmentMemory> segments_[kMaxSegmentId + 1];  // guarded by mutex_
  // Segments of peers on other hosts, attached on first use; guarded by mutex_.
  std::shared_ptr<xnet::RemoteRegion> remotes_[kMaxSegmentId + 1];
  // Segments of other hosts that this client, without a transport, cannot reach (warned of
  // once); guarded by mutex_.
  std::unordered_set<uint32_t> unreachable_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_PEER_SEGMENTS_H
