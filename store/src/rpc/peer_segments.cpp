// peer_segments.cpp: see peer_segments.h.
#include "rpc/peer_segments.h"

#include <algorithm>
#include <mutex>

#include "logging.h"
#include "rpc/meta.grpc.pb.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

PeerSegments::PeerSegments(std::shared_ptr<Link> link, std::string host,
                           std::shared_ptr<xnet::Transport> transport, std::string protocol)
    : link_(std::move(link)),
      host_(std::move(host)),
      transport_(std::move(transport)),
      protocol_(std::move(protocol)) {}

uint8_t* PeerSegments::Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* keep) {
  const GlobalAddress at = UnpackAddress(address);
  if (at.segment == 0 || at.segment > kMaxSegmentId) return nullptr;
  std::shared_ptr<SegmentMemory> memory;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    memory = segments_[at.segment];
    if (!memory && remotes_[at.segment]) return nullptr;  // on another host: see ReachRange
  }
  if (!memory) memory = MapPeer(at.segment);
  if (!memory || at.offset > memory->capacity() || length > memory->capacity() - at.offset) {
    return nullptr;
  }
  uint8_t* data = memory->base() + at.offset;
  *keep = std::move(memory);
  return data;
}

Reach PeerSegments::ReachRange(uint64_t address, uint64_t length) {
  Reach reach;
  reach.data = Translate(address, length, &reach.keep);
  if (reach.data != nullptr || !transport_) return reach;
  const GlobalAddress at = UnpackAddress(address);
  if (at.segment == 0 || at.segment > kMaxSegmentId) return reach;
  std::shared_ptr<xnet::RemoteRegion> region;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    region = remotes_[at.segment];
  }
  // A region whose peer failed is attached again (a new connection) when its segment is still
  // there.
  if (region && !region->usable()) {
    pb::SegmentReply reply;
    region = DescribeSegment(at.segment, &reply) ? AttachPeer(at.segment, reply) : nullptr;
  }
  if (region && at.offset <= region->length() && length <= region->length() - at.offset) {
    reach.remote = std::move(region);
    reach.offset = at.offset;
  }
  return reach;
}

bool PeerSegments::Unreachable(uint64_t address) {
  const GlobalAddress at = UnpackAddress(address);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return unreachable_.count(at.segment) != 0;
}

bool PeerSegments::OnAnotherHost(uint64_t address) {
  const GlobalAddress at = UnpackAddress(address);
  if (at.segment == 0 || at.segment > kMaxSegmentId) return false;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return remotes_[at.segment] != nullptr;
}

void PeerSegments::Renumber(const std::vector<std::shared_ptr<SegmentMemory>>& own,
                            const std::vector<uint32_t>& ids) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (auto& memory : segments_) memory.reset();
  for (auto& region : remotes_) region.reset();
  unreachable_.clear();
  own_ids_ = ids;
  for (size_t i = 0; i < own.size() && i < ids.size(); ++i) segments_[ids[i]] = own[i];
}

void PeerSegments::Gone(const std::vector<uint32_t>& ids) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (uint32_t id : ids) {
    const bool own = std::find(own_ids_.begin(), own_ids_.end(), id) != own_ids_.end();
    if (id != 0 && id <= kMaxSegmentId && !own) {
      segments_[id].reset();
      remotes_[id].reset();
    }
  }
}

void PeerSegments::Clear() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (auto& memory : segments_) memory.reset();
  for (auto& region : remotes_) region.reset();
}

std::vector<uint32_t> PeerSegments::own_ids() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return own_ids_;
}

bool PeerSegments::DescribeSegment(uint32_t id, pb::SegmentReply* reply) {
  pb::SegmentRequest request;
  request.set_segment_id(id);
  return Call(*link_, &pb::MetaRpc::Stub::DescribeSegment, request, reply) == ZVO_OK &&
         reply->status() == ZVO_OK;
}

bool PeerSegments::ThroughTransport(const pb::SegmentReply& reply) const {
  return reply.host() != host_ || reply.path().empty();
}

std::shared_ptr<xnet::RemoteRegion> PeerSegments::AttachPeer(uint32_t id,
                                                             const pb::SegmentReply& reply) {
  if (!ThroughTransport(reply)) return nullptr;  // mapped instead
  if (reply.xnet_address().empty()) {
    Logger().warn("segment {} lives on a host that has no transport", id);
    return nullptr;
  }
  std::string why;
  std::shared_ptr<xnet::RemoteRegion> region =
      transport_->Attach(reply.xnet_address(), reply.xnet_base(), reply.capacity(),
                         reply.xnet_key(), &why, reply.segment_epoch());
  if (!region) {
    Logger().warn("cannot reach segment {}: {}", id, why);
    return nullptr;
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (remotes_[id] && remotes_[id]->usable()) return remotes_[id];  // attached meanwhile
  remotes_[id] = region;
  return region;
}

std::shared_ptr<SegmentMemory> PeerSegments::MapPeer(uint32_t id) {
  pb::SegmentReply reply;
  if (!DescribeSegment(id, &reply)) return nullptr;
  if (ThroughTransport(reply)) {
    if (transport_) {
      AttachPeer(id, reply);  // ReachRange finds it
      return nullptr;
    }
    bool first = false;
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      first = unreachable_.insert(id).second;
    }
    if (first) {
      Logger().warn("segment {} lives on another host; protocol '{}' moves bytes within one "
                    "host only (host_tcp or host_rdma reach other hosts)",
                    id, protocol_);
    }
    return nullptr;
  }
  std::string why;
  std::shared_ptr<SegmentMemory> memory =
      SegmentMemory::AttachShared(reply.path(), reply.capacity(), 0, &why, reply.inode());
  if (!memory) {
    Logger().warn("cannot map segment {}: {}", id, why);
    return nullptr;
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (segments_[id]) return segments_[id];  // another thread mapped it meanwhile
  segments_[id] = memory;
  return memory;
}

}  // namespace qor::zvo::engine
