// meta_rpc_service.h: the meta service's request handlers, without the network.
//
// MetaRpcService answers every request of meta.proto against one embedded Meta. It knows
// nothing of sockets: each handler takes the caller as the network shell resolved it (the
// session token its call carried, the certificate its TLS peer showed) and the decoded request,
// and fills the reply. MetaServer (meta_server.h) is the shell that serves it over gRPC; tests
// and the fuzz target call the handlers directly.
//
// Every client is one service of the meta, contributing shared-memory segments that the
// handlers map (to write block stamps and nothing else; bytes move between clients only). When
// a client's session ends without a Leave (it died, it was paused, or its connection broke) its
// service is taken away at once: its objects leave the index and its segments placement. What
// it may still write into is fenced: the space of its placed-but-unpublished grants and of its
// pins is not placed again, and its segments stay mapped here, until its process is gone
// (watched through a pidfd) or it comes back, proving itself with its old session token after
// its earlier calls returned. A client this service cannot watch (another host's) writes only
// through the other clients' transports, which land every write under its writer serial: its
// space is released once every client live when it was fenced confirmed that it refuses that
// serial (or, failing that, after kFenceHoldMs). A client that comes back finds its segments'
// objects learnt again.
//
// Requests are checked before use: counts, sizes and key lengths against the limits of
// rpc_common.h, the caller's identity from its session token (never from the request), ids and
// addresses against the tables, segments against the sealed memory and sizes a client may offer.
// A bad request gets an error answer (a gRPC status for a malformed request as a whole, a store
// status per entry otherwise), never an out-of-range access.
#ifndef ZVO_STORE_RPC_META_RPC_SERVICE_H
#define ZVO_STORE_RPC_META_RPC_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "meta.h"
#include "rpc/meta.pb.h"
#include "shared_directory.h"

namespace grpc {
class Status;
}

namespace qor::zvo::engine {

// Who sent a request, as the transport knows it.
struct RpcCaller {
  bool has_token = false;  // the call carried the session-token header
  std::string token;       // its value (decimal digits when well formed)
  std::string peer_pem;    // the TLS peer's certificate (PEM); empty without TLS
  std::string peer;        // its address as gRPC gives it ("ipv4:A.B.C.D:PORT"); empty: unknown
  // It called through the service's Unix-domain socket (`peer` names its connection there, see
  // local_socket.h): its credentials, not a certificate, say who it is.
  bool local = false;
  uint64_t term = 0;       // the term the call was meant for (kTermHeader); 0: none named
};

struct RpcClient;
struct HeldRoom;
class ChangeJournal;
class FdHandover;
class StampMirror;
namespace xnet {
class Transport;
}

// One client's session stream as the network shell carries it (gRPC's write reactor, or a
// caller's thread). Only the service's beat thread calls it: Write with the next beat once the
// last write ended, and End once, with no write in flight, when the session is over. The shell
// answers every write with MetaRpcService::SessionWritten, and tells SessionCancelled and
// SessionDone when they happen.
class SessionStream {
 public:
  virtual ~SessionStream() = default;
  // Posts `beat` (the stream keeps its own copy until the write ends).
  virtual void Write(const ::zelvo::meta::v1::SessionBeat& beat) = 0;
  // Finishes the stream.
  virtual void End() = 0;
};

class MetaRpcService {
 public:
  // Starts the thread that reaps fenced clients and joins that never opened their session.
  explicit MetaRpcService(std::shared_ptr<Meta> meta);
  ~MetaRpcService();
  MetaRpcService(const MetaRpcService&) = delete;
  MetaRpcService& operator=(const MetaRpcService&) = delete;

  // With a revocation list (PEM), a peer whose certificate is on it is not admitted. Set before
  // serving.
  void set_revocation_list(std::string crl_pem) { crl_pem_ = std::move(crl_pem); }
  // The directory clients on this host read (see shared_directory.h): named in every Join's
  // answer, and kept beating while sessions run. Set before serving.
  // The epoch of this service's term as leader among standbys (0: it stands alone); set before
  // serving. A call meant for another term finds no session here. `leading`, when given, is
  // asked on every join and every call of a session: once it answers false (the term's own
  // deadline passed) nothing is served any more, though the server may not have stopped yet.
  void set_term(uint64_t term, std::function<bool()> leading = {}) {
    term_ = term;
    leading_ = std::move(leading);
  }
  uint64_t term() const { return term_; }
  // The path of the service's Unix-domain socket (see local_socket.h), told to admitted callers
  // that ask (Locate), and where its callers hand their segments over (`handover`, listening
  // on `handover_path`): a join through that socket offers only segments handed over. Set
  // before serving.
  void set_local_socket(std::string path, std::shared_ptr<FdHandover> handover,
                        std::string handover_path) {
    local_socket_ = std::move(path);
    handover_ = std::move(handover);
    handover_path_ = std::move(handover_path);
  }
  // The path of the service's call lane (lane_server.h), told with the local socket. Set before
  // serving; empty: none.
  void set_lane(std::string path) { lane_path_ = std::move(path); }
  // The port of its call lane over TCP, told to every admitted caller that asks. Set before
  // serving; 0: none.
  void set_lane_port(int port) { lane_port_ = port; }
  // Standbys may follow this service's changes (backup_enable): `journal` is the meta's change
  // feed, and a follower must present `secret` (raw bytes, ha/follow_secret.h). Set before
  // serving; without it every Follow is refused.
  void set_follow(std::shared_ptr<ChangeJournal> journal, std::string secret) {
    journal_ = std::move(journal);
    follow_secret_ = std::move(secret);
  }
  void set_directory(std::shared_ptr<SharedDirectory> directory) {
    directory_ = std::move(directory);
    directory_->Beat();
  }

  // Ends every session. The clients keep their segments (and the objects in them) for a
  // service started later on the same address, which they rejoin.
  void Shutdown();

  // Clients joined and not gone, and clients dropped whose space is still fenced (for tests).
  size_t client_count();
  size_t fenced_count();

  // Waits until the stamp writes made so far to segments of other hosts have reached them; a
  // client whose host cannot be reached is dropped. The network shell calls it after every
  // handler, before the reply goes: whoever hears of a change finds it in the segments.
  void Settle();

  // ---- handlers: one per call of meta.proto ----
  // A non-OK grpc::Status refuses the request whole (no session, malformed, refused peer); an
  // OK one means the reply holds the answer, with store statuses inside.

  grpc::Status Join(const RpcCaller& caller, const ::zelvo::meta::v1::JoinRequest& request,
                    ::zelvo::meta::v1::JoinReply* reply);
  // Opens the caller's session on `stream`: from then on the service's beat thread writes it a
  // beat every kSessionBeatMs, and at once when segments go, repairs are ordered or writers
  // refused, until the client is gone, a write fails, the stream is cancelled, this service no
  // longer leads or it shuts down. The client leaves when its session ends for another reason
  // than a shutdown. A non-OK status (no session): the stream is not taken, and the caller
  // finishes it with that status.
  grpc::Status OpenSession(const RpcCaller& caller, SessionStream* stream);
  // From the stream's shell: its last write ended (`ok` false: the client is gone).
  void SessionWritten(SessionStream* stream, bool ok);
  // From the stream's shell: the stream was cancelled (its client went, or the connection).
  void SessionCancelled(SessionStream* stream);
  // From the stream's shell: the stream is over for good (after its End); the service deletes
  // it. False for a stream OpenSession did not take, which its shell deletes.
  bool SessionDone(SessionStream* stream);
  // Runs the caller's session as OpenSession does, on the calling thread until it ends: `write`
  // sees every beat and answers false once the client is gone; `cancelled` is asked every few
  // milliseconds.
  grpc::Status Session(const RpcCaller& caller,
                       const std::function<bool(const ::zelvo::meta::v1::SessionBeat&)>& write,
                       const std::function<bool()>& cancelled);
  grpc::Status Leave(const RpcCaller& caller, const ::zelvo::meta::v1::ServiceRequest& request,
                     ::zelvo::meta::v1::Status* reply);
  // The caller's writes to other hosts may still land (one timed out on the way): its room is
  // held until every other client refuses its serial, and its session ends (it joins again,
  // under a new serial).
  grpc::Status GiveUp(const RpcCaller& caller, const ::zelvo::meta::v1::ServiceRequest& request,
                      ::zelvo::meta::v1::Status* reply);
  grpc::Status Place(const RpcCaller& caller, const ::zelvo::meta::v1::PlaceRequest& request,
                     ::zelvo::meta::v1::PlaceReply* reply);
  grpc::Status Publish(const RpcCaller& caller, const ::zelvo::meta::v1::PublishRequest& request,
                       ::zelvo::meta::v1::StatusList* reply);
  grpc::Status Abandon(const RpcCaller& caller, const ::zelvo::meta::v1::AbandonRequest& request,
                       ::zelvo::meta::v1::Status* reply);
  grpc::Status FindForRead(const RpcCaller& caller, const ::zelvo::meta::v1::KeysRequest& request,
                           ::zelvo::meta::v1::FindReply* reply);
  grpc::Status ContainsEach(const RpcCaller& caller,
                            const ::zelvo::meta::v1::KeysRequest& request,
                            ::zelvo::meta::v1::StatusList* reply);
  grpc::Status Describe(const RpcCaller& caller, const ::zelvo::meta::v1::KeysRequest& request,
                        ::zelvo::meta::v1::RecordList* reply);
  grpc::Status Remove(const RpcCaller& caller, const ::zelvo::meta::v1::KeysRequest& request,
                      ::zelvo::meta::v1::StatusList* reply);
  grpc::Status RemoveAll(const RpcCaller& caller,
                         const ::zelvo::meta::v1::ServiceRequest& request,
                         ::zelvo::meta::v1::Status* reply);
  grpc::Status AddLeases(const RpcCaller& caller, const ::zelvo::meta::v1::LeaseRequest& request,
                         ::zelvo::meta::v1::StatusList* reply);
  grpc::Status DropLeases(const RpcCaller& caller,
                          const ::zelvo::meta::v1::LeaseRequest& request,
                          ::zelvo::meta::v1::StatusList* reply);
  grpc::Status Allocate(const RpcCaller& caller, const ::zelvo::meta::v1::AllocateRequest& request,
                        ::zelvo::meta::v1::AddressList* reply);
  grpc::Status PinRange(const RpcCaller& caller, const ::zelvo::meta::v1::PinRequest& request,
                        ::zelvo::meta::v1::PinReply* reply);
  grpc::Status Unpin(const RpcCaller& caller, const ::zelvo::meta::v1::UnpinRequest& request,
                     ::zelvo::meta::v1::Status* reply);
  grpc::Status Finish(const RpcCaller& caller, const ::zelvo::meta::v1::FinishRequest& request,
                      ::zelvo::meta::v1::StatusList* reply);
  grpc::Status DescribeSegment(const RpcCaller& caller,
                               const ::zelvo::meta::v1::SegmentRequest& request,
                               ::zelvo::meta::v1::SegmentReply* reply);
  // Objects a client of another host found in its own segment after a rejoin: published again
  // where they do not clash with objects published since. Its session is due after the last.
  grpc::Status Recover(const RpcCaller& caller, const ::zelvo::meta::v1::RecoverRequest& request,
                       ::zelvo::meta::v1::Status* reply);
  // The caller reports the repair copies it was ordered through its session: one answer per
  // order, as Meta::CompleteRepair gives it (an order of another client: ZVO_ENOENT).
  grpc::Status RepairDone(const RpcCaller& caller,
                          const ::zelvo::meta::v1::RepairReport& request,
                          ::zelvo::meta::v1::StatusList* reply);
  // The caller confirms it lands no write of the serials it was told to refuse (its session's
  // beats): writers fenced under those serials wait for it no more.
  grpc::Status ConfirmRefusals(const RpcCaller& caller,
                               const ::zelvo::meta::v1::RefusedWriters& request,
                               ::zelvo::meta::v1::Status* reply);
  // Nothing but the checks every call makes: ZVO_OK for a live session, no session otherwise.
  grpc::Status Ping(const RpcCaller& caller, const ::zelvo::meta::v1::ServiceRequest& request,
                    ::zelvo::meta::v1::Status* reply);
  // A standby follows this service's changes (meta_follow.cpp): refused (PERMISSION_DENIED,
  // logged without the secret) without the follow secret or for a peer Join would refuse,
  // FAILED_PRECONDITION when this service's term is older than the follower has seen or it does
  // not lead. Otherwise `write` gets the snapshot, then every change in order (and a beat when
  // there is none for a while), until it answers false, `cancelled` answers true, the term ends,
  // the service shuts down (OK) or the follower fell behind the journal (ABORTED).
  grpc::Status Follow(const RpcCaller& caller, const ::zelvo::meta::v1::FollowRequest& request,
                      const std::function<bool(const ::zelvo::meta::v1::ChangeBatch&)>& write,
                      const std::function<bool()>& cancelled);
  // Returns the extents the request names (unknown ids are skipped: they went with an earlier
  // session, or are not the caller's) and, with a `need`, sets aside a new one in the caller's
  // write tier (Meta::TakeExtent; ZVO_EBUSY when it holds kMaxExtentsHeld already).
  grpc::Status TakeExtent(const RpcCaller& caller, const ::zelvo::meta::v1::ExtentRequest& request,
                          ::zelvo::meta::v1::ExtentReply* reply);
  // Publishes each entry from the caller's own extent (Meta::PublishInExtent): ZVO_ENOENT for
  // an extent that is not the caller's (or not any more), ZVO_EINVAL for a length that is not
  // what the object and its key occupy or a range that is not unclaimed room of the extent;
  // then returns the extents named and, with a `next_need`, sets aside a new one as TakeExtent
  // does. The reply lists the caller's extents asked back.
  grpc::Status PublishInExtent(const RpcCaller& caller,
                               const ::zelvo::meta::v1::ExtentPublishRequest& request,
                               ::zelvo::meta::v1::ExtentPublishReply* reply);
  // For a caller it would admit: this service's host and its Unix-domain socket. No session.
  grpc::Status Locate(const RpcCaller& caller, const ::zelvo::meta::v1::LocateRequest& request,
                      ::zelvo::meta::v1::LocateReply* reply);

 private:
  // The client whose session token the call carries, or null.
  std::shared_ptr<RpcClient> Caller(const RpcCaller& caller);
  bool TakeGrant(RpcClient& client, uint64_t id, WriteGrant* grant);
  // The caller's extent `id`, or null.
  std::shared_ptr<Extent> FindExtent(RpcClient& client, uint64_t id);
  // Gives back the client's extents among `ids` (their unclaimed room is free again).
  void ReturnExtents(RpcClient& client, const google::protobuf::RepeatedField<uint64_t>& ids);
  // Sets aside a new extent for `need` bytes per object (`ahead` bytes to fill) in the client's
  // write tier and describes it in `reply` (its status: Meta::TakeExtent's, ZVO_EBUSY or
  // ZVO_ENOTCONN); `make_room` as Meta::TakeExtent takes it.
  void GrantExtent(RpcClient& client, uint64_t need, uint64_t ahead,
                   ::zelvo::meta::v1::ExtentReply* reply, bool make_room = true);
  // Ids of the client's extents the meta asked back.
  std::vector<uint64_t> ExtentsAskedBack(RpcClient& client);
  // A caller through the Unix-domain socket must be this service's user (or root); through the
  // network, with a revocation list, a peer whose certificate is on it is not admitted.
  bool PeerAdmitted(const RpcCaller& caller, std::string* why);
  // How a client goes: it left or its process is gone (its grants, pins and files go with it),
  // it fell silent (what it may still write into is fenced until its process is gone or it
  // comes back), or it came back (its files are the new session's; its grants and pins go).
  enum class Going { kGone, kSilent, kReplaced };
  // Takes the client away once: its service leaves the meta (objects whose only replica lived
  // in its segments go), then its grants, pins and files as `going` says.
  void Drop(const std::shared_ptr<RpcClient>& client, const char* reason, Going going);
  // Moves `client`'s grants and pins into a HeldRoom awaiting every other live client's
  // refusal of its writer serial, which is logged for them. Called under mutex_.
  void HoldForRefusals(RpcClient& client);
  // Lets go of what a dropped client held: its grants and pins. Its segments' memory goes when
  // the last process that maps it (this one included, until the client's entry goes) lets go.
  void Release(const std::shared_ptr<RpcClient>& client);
  // The reaper: releases fenced clients whose process is gone or whose hold ran out, room held
  // for writers every other client now refuses, and drops clients whose session ended or that
  // joined but never opened their session.
  void Reap();

  // An open session: its stream, client and what its beats told so far. Guarded by mutex_;
  // only the beat thread erases one, or calls its stream.
  struct OpenStream {
    std::unique_ptr<SessionStream> stream;
    std::shared_ptr<RpcClient> client;
    uint64_t gone_seen = 0;   // gone_segments_ told
    uint64_t rings_seen = 0;  // repair_rings_ seen
    uint64_t due_ms = 0;      // when its next beat is due without news
    bool writing = false;     // a write is in flight
    bool failed = false;      // a write failed, or the stream was cancelled
    bool ended = false;       // End was called
    bool done = false;        // SessionDone came: the stream goes
  };
  // The beat thread: writes every open session's beats, ends the sessions that are over and
  // lets go of those that are done (their clients leave).
  void Beat();
  // Fills `beat` with what `open` has not been told yet. Called under mutex_.
  void TellSession(OpenStream& open, ::zelvo::meta::v1::SessionBeat* beat);

  // The transport for `protocol`, opened on first use; null with a reason in `why`.
  std::shared_ptr<xnet::Transport> TransportFor(const std::string& protocol, std::string* why);

  const std::shared_ptr<Meta> meta_;
  const uint64_t incarnation_;
  uint64_t term_ = 0;  // set before serving
  std::function<bool()> leading_;  // set before serving; empty: not among standbys
  const std::string host_;  // this service's host (rpc/host_identity.h)
  std::string crl_pem_;  // set before serving
  std::string local_socket_;  // set before serving
  std::shared_ptr<FdHandover> handover_;  // set before serving
  std::string handover_path_;             // set before serving
  std::string lane_path_;                 // set before serving
  int lane_port_ = 0;                     // set before serving
  std::shared_ptr<SharedDirectory> directory_;  // set before serving; may be null
  std::shared_ptr<ChangeJournal> journal_;       // set before serving; may be null
  std::string follow_secret_;                    // set before serving
  std::mutex mutex_;
  // Wakes the beat thread: a client went, a session's write ended, news, or the service stops.
  std::condition_variable beat_;
  // Open sessions by their stream; guarded by mutex_.
  std::unordered_map<SessionStream*, std::unique_ptr<OpenStream>> sessions_;
  std::thread beater_;
  // Live clients by session token (raw bytes); guarded by mutex_.
  std::unordered_map<std::string, std::shared_ptr<RpcClient>> clients_;
  // Clients dropped for silence whose space and files are fenced, by their old token; guarded
  // by mutex_.
  std::unordered_map<std::string, std::shared_ptr<RpcClient>> fenced_;
  std::vector<uint32_t> gone_segments_;  // guarded by mutex_; ids of segments taken away, in order
  // Writer serials of clients of other hosts fenced lately, oldest first, and how many were
  // ever logged: every client is told each once (at its join, or by its session) and refuses
  // its writes. Guarded by mutex_.
  static constexpr size_t kRefusedLogged = 4096;
  std::deque<uint64_t> refused_log_;
  uint64_t refusals_logged_ = 0;
  // Room of writers whose writes may still be on the way; guarded by mutex_.
  std::vector<std::unique_ptr<HeldRoom>> held_rooms_;
  uint64_t repair_rings_ = 0;  // guarded by mutex_; counts the meta's calls: new repair orders
  uint64_t next_extent_id_ = 1;  // guarded by mutex_; unique among every client's extents
  bool stopping_ = false;                // guarded by mutex_
  // Wakes the reaper: the service stops, or a session ended.
  std::condition_variable reaper_wake_;
  // Clients whose session ended, for the reaper to drop (a drop walks the index: it holds up
  // no one's beats on the beat thread); guarded by mutex_.
  std::vector<std::shared_ptr<RpcClient>> sessions_ended_;
  std::thread reaper_;
  // Transports to clients of other hosts, by protocol; guarded by mutex_.
  std::map<std::string, std::shared_ptr<xnet::Transport>> transports_;
  std::atomic<bool> has_transports_{false};  // transports_ has held one
  // The stamp writes to their segments, landed by Settle (thread-safe by itself; shared with
  // the segments' mirrors, which may outlive this service).
  const std::shared_ptr<StampMirror> stamp_mirror_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_META_RPC_SERVICE_H
