// remote_meta_client.h: RemoteMeta, the client side of a meta service in another process (see
// remote_meta.h). Private to the client's files:
//  - remote_meta.cpp: the calls, each one request (a batch split into requests that fit);
//  - remote_session.cpp: joining, the session that keeps the client known, and rejoining a
//    service that was lost;
//  - peer_segments.h, read_shortcuts.h: the segments it reaches, and what it reads without
//    asking; remote_channel.h: how it reaches the service.
#ifndef ZVO_STORE_RPC_REMOTE_META_CLIENT_H
#define ZVO_STORE_RPC_REMOTE_META_CLIENT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meta_interface.h"
#include "remote_options.h"
#include "rpc/host_identity.h"
#include "rpc/leader_follower.h"
#include "rpc/own_extents.h"
#include "rpc/peer_segments.h"
#include "rpc/read_shortcuts.h"
#include "rpc/remote_calls.h"
#include "xnet/transport.h"

namespace zelvo::meta::v1 {
class SessionBeat;
class StatusList;
}

namespace qor::zvo::engine {

class RemoteMeta final : public MetaInterface {
 public:
  // `follower` (null: none) names the leader among standby services to follow.
  RemoteMeta(std::shared_ptr<Link> link, RemoteOptions options,
             std::shared_ptr<xnet::Transport> transport,
             std::unique_ptr<LeaderFollower> follower = nullptr)
      : link_(std::move(link)),
        options_(std::move(options)),
        host_(HostIdentity()),
        transport_(std::move(transport)),
        peers_(link_, host_, transport_, options_.protocol),
        shortcuts_(&peers_, &connected_),
        follower_(std::move(follower)),
        extents_(link_) {}

  ~RemoteMeta() override { StopSession(); }

  // ---- memory ----

  std::shared_ptr<SegmentMemory> MakeSegment(uint64_t capacity, std::string* why) override;
  uint8_t* Translate(uint64_t address, uint64_t length, std::shared_ptr<void>* keep) override {
    return peers_.Translate(address, length, keep);
  }
  Reach ReachRange(uint64_t address, uint64_t length) override {
    return peers_.ReachRange(address, length);
  }
  bool Unreachable(uint64_t address) override { return peers_.Unreachable(address); }
  std::shared_ptr<xnet::Transport> transport() override { return transport_; }
  uint32_t transfer_timeout_ms() const override {
    return static_cast<uint32_t>(link_->timeout.count() * 1000);
  }
  void GiveUpSession() override;  // remote_session.cpp

  // ---- services (remote_session.cpp) ----

  int32_t Join(const std::vector<ServiceTier>& tiers, int32_t* service_id,
               const std::string& backend_id) override;

  void Leave(int32_t /*service_id*/) override;

  // ---- calls (remote_meta.cpp) ----

  int32_t Place(const std::string& key, uint64_t size, const ReplicateConfig& config,
                int32_t service_id, WriteGrant* grant) override;
  std::vector<int32_t> PlaceEach(const std::vector<std::string>& keys,
                                 const std::vector<uint64_t>& sizes, const ReplicateConfig& config,
                                 int32_t /*service_id*/, std::vector<WriteGrant>* grants) override;
  int32_t Publish(const std::string& key, WriteGrant grant) override;
  std::vector<int32_t> PublishEach(const std::vector<std::string>& keys,
                                   std::vector<WriteGrant>* grants) override;
  int32_t FindForRead(const std::string& key, int32_t service_id, ReadGrant* grant) override;
  std::vector<int32_t> FindEachForRead(const std::vector<std::string>& keys, int32_t /*service_id*/,
                                       std::vector<ReadGrant>* grants) override;
  std::vector<int32_t> ContainsEach(const std::vector<std::string>& keys) override;
  std::vector<ObjectRecord> Describe(const std::vector<std::string>& keys) override;
  std::vector<int32_t> Remove(const std::vector<std::string>& keys) override;
  int32_t RemoveAll() override;
  std::vector<int32_t> AddLeases(const std::vector<std::string>& keys, uint64_t ttl_ms) override;
  std::vector<int32_t> DropLeases(const std::vector<std::string>& keys) override;
  std::vector<uint64_t> Allocate(const std::vector<std::string>& keys,
                                 const std::vector<uint64_t>& sizes, int32_t /*service_id*/,
                                 zvo_media medium, uint64_t lease_ms) override;
  int32_t PinRange(uint64_t address, uint64_t length, bool for_write, Hold* hold) override;
  int32_t Unpin(Hold* hold) override;
  std::vector<int32_t> Finish(const std::vector<std::string>& keys,
                              const std::vector<int32_t>& results, int32_t /*service_id*/) override;
  void Forget(const std::string& key, uint64_t stamp) override { shortcuts_.Forget(key, stamp); }
  bool Contains(const std::string& key) override { return ContainsEach({key})[0] == 1; }
  void SetRepairSink(std::function<void(std::vector<RepairOrder>)> sink) override;
  bool RepairOrderCurrent(const RepairOrder& order) const override {
    return order.session == sessions_ended_.load();
  }
  std::vector<int32_t> ReportRepairs(const std::vector<uint64_t>& ids,
                                     const std::vector<int32_t>& results) override;

 private:
  // What a WriteGrant of this client reserves: a grant the service placed, or a claim in one
  // of this client's own extents.
  struct Reservation {
    std::shared_ptr<GrantTicket> grant;
    std::shared_ptr<ExtentClaim> claim;
  };
  // A put of one replica that goes to this client itself fills an extent: true for
  // replicaNum 1 with no preferred service but this one.
  bool PutsOnItself(const ReplicateConfig& config) const;
  // Place and Publish through the service, grant by grant (PlaceEach and PublishEach for
  // what no extent serves).
  std::vector<int32_t> PlaceAtService(const std::vector<std::string>& keys,
                                      const std::vector<uint64_t>& sizes,
                                      const ReplicateConfig& config,
                                      std::vector<WriteGrant>* grants);
  std::vector<int32_t> PublishGrants(const std::vector<std::string>& keys,
                                     std::vector<std::shared_ptr<GrantTicket>> tickets);

  // One answer per key: the service's, or the call's failure for every key.
  static std::vector<int32_t> Answers(int32_t called, const ::zelvo::meta::v1::StatusList& reply,
                                      size_t count);

  // One Join attempt with the segments of tiers_: 0, ZVO_ENOTCONN when the service cannot be
  // reached, or the service's refusal. A rejoin proves itself with the token of the session
  // before (`previous_token`) and may take as long as the service needs to learn again what
  // the segments hold.
  int32_t JoinOnce(bool rejoin = false);

  // Tells the service what this client's segments hold (it cannot read them itself: they are on
  // another host), in parts that fit a request, under the new session's token (`token_text`)
  // before any other call may use it: nothing is placed in the segments until the service knows
  // what they hold, and reads find the objects once the session serves. Each part may take as long as a rejoin (the service learns it
  // before it answers), not only client_timeout_seconds. 0, or the failure of a part that did
  // not reach the service or got no answer (a refused part is logged and skipped).
  int32_t ReportSegments(const std::string& token_text);

  // How long one step of a rejoin (the join, a report of a segment) may take.
  std::chrono::seconds RejoinTimeout() const;

  // Waits up to `wait` for the channel to the service to be connected; true when it is. The
  // channel reconnects in the background, but gRPC carries a connection attempt (its TCP
  // connect, each read of a TLS handshake) forward only while some thread waits on the channel:
  // calls fail at once while it is down, so without this wait nothing but gRPC's backup poller
  // (every 5 s) would, and an attempt with a TLS handshake would rarely finish within its
  // connect timeout.
  bool AwaitChannel(std::chrono::milliseconds wait);

  // Before every join: the calls go through the service's Unix-domain socket when the service
  // runs on this host and tells it (the kernel then proves who calls), over the network
  // otherwise or when that socket cannot be reached.
  void ChooseRoute();

  // Keeps the session open; when it breaks, joins again until it works or the client leaves.
  void RunSession();
  // Hands the repair orders of `beat` to the repair sink (session thread).
  void HandOverRepairs(const ::zelvo::meta::v1::SessionBeat& beat);
  // Refuses the writers `beat` names, then confirms it to the service (session thread).
  void RefuseWriters(const ::zelvo::meta::v1::SessionBeat& beat);

  // Replaces the current session with none and waits until nothing holds the old one.
  void AwaitSessionEnd();

  // Among standby services: moves the link to the service that leads now, unless it is already
  // there or leads an older term than one this client has seen.
  void FollowLeader();

  // Ends the session (the client leaves, or goes) and waits for its thread.
  void StopSession();

  const std::shared_ptr<Link> link_;
  // The network connection to the service the link goes to (the link may go through the
  // service's local socket instead). Set by Join; then used by the session thread alone.
  std::shared_ptr<const Connection> network_;
  // The service said it runs on this host (Locate, at the last ChooseRoute): only then is its
  // shared directory of objects read, since it names blocks in segments of its own host. Used by
  // the session thread alone, as network_.
  bool service_here_ = false;
  const RemoteOptions options_;
  const std::string host_;
  std::vector<ServiceTier> tiers_;   // set by Join; used by the session thread to rejoin
  std::string backend_id_;           // set by Join
  std::string previous_token_;       // the last session's token; used by the session thread
  std::string last_join_error_;      // why the last Join call failed; used by Join's caller
  std::atomic<int32_t> service_id_{-1};
  std::atomic<bool> connected_{false};

  // The transport to other hosts (null with a protocol that stays on this host), and this
  // client's segments as it exposes them (set by Join, one per tier).
  const std::shared_ptr<xnet::Transport> transport_;
  std::vector<std::shared_ptr<xnet::ExposedMemory>> exposed_;
  PeerSegments peers_;
  ReadShortcuts shortcuts_;
  const std::unique_ptr<LeaderFollower> follower_;
  OwnExtents extents_;

  std::thread session_;
  std::mutex session_mutex_;
  std::condition_variable stop_;
  std::atomic<bool> closing_{false};
  grpc::ClientContext* session_context_ = nullptr;  // guarded by session_mutex_
  std::mutex repair_sink_mutex_;  // held while the sink runs, so that clearing it waits for it
  std::atomic<uint64_t> sessions_ended_{0};  // counted by the session's thread when one breaks
  std::function<void(std::vector<RepairOrder>)> repair_sink_;  // guarded by repair_sink_mutex_
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_REMOTE_META_CLIENT_H
