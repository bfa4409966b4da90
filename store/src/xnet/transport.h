// transport.h: one-sided transfers between hosts (UCX's UCP layer).
//
// A client that brings segments exposes them (Expose): UCX maps the memory and packs a remote
// key, which the meta service hands, with the transport's address and the segment's base, to
// the clients it admitted. A client on another host attaches the segment (Attach) and moves
// bytes with one-sided gets (Transfers), batched per call: every operation of a batch is posted
// before the first is waited for.
//
// Writes are not one-sided: each is a message to the segment's owner naming the writer's
// session (its writer serial, from the meta service's join) and the epoch of the owner's memory
// it is meant for (the owner takes a new one at each of its joins), which the owner's transport
// lands in its exposed memory, if that is its epoch still, and answers. An owner told to refuse a serial (Refuse) lands nothing of
// it from then on, whatever is still in flight: so the meta service may reuse the room it had
// granted a writer it gave up on as soon as the owners of that room confirmed the refusal, even
// while the writer is paused or its link stalls. The owner copies a write's bytes into its
// memory only once they have all arrived (through a staging buffer for large writes), so that a
// refusal never waits on the network. A run of writes (PutRun: the small objects of one batch
// for one segment) is one message whose bytes start with a table of the ranges they go to; the
// owner checks it as one write, serial and every range, and lands all of it or none.
//
// A run of reads (GetRun: the small blocks of one batch that lie together in one segment, and
// their stamps) is one message to the segment's owner too, which copies the ranges out of its
// memory itself and answers with their bytes: the ranges it is told to read last (stamps) it
// reads only after every byte of the others, so that their order holds as it does for a get of a
// stamp after a fence, without a second pass over the network. The owner checks the reader's
// serial and every range as for a write.
//
// Over TCP, UCX serves gets and puts in software at the target, so every Transport runs a thread
// that progresses its worker whenever the network has something for it. The worker is made for
// many threads (UCS_THREAD_MODE_MULTI): any thread posts and waits.
//
// Failures: an operation that does not end within the batch's timeout, or whose peer fails,
// fails the batch; the peer's endpoint is then closed by force (so nothing lands in the caller's
// memory afterwards) and the next Attach of one of its segments connects again.
#ifndef ZVO_STORE_XNET_TRANSPORT_H
#define ZVO_STORE_XNET_TRANSPORT_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qor::zvo::engine::xnet {

// What a transport runs over, from a client's `protocol` and `xnet_url`.
struct TransportOptions {
  // "host_tcp" (UCX's tcp transport) or "host_rdma" (its verbs transports).
  std::string protocol = "host_tcp";
  // Network device to use ("" for UCX's choice of all) and the port its TCP transport listens on
  // (0: any free one).
  std::string device;
  uint16_t port = 0;
};

// True for the protocols that move bytes between hosts through a Transport.
bool IsNetworkProtocol(const std::string& protocol);

// Reads `url` (the xnet_url setting) into `options`: "" (every device), "tcp://IPV4:PORT" or
// "IPV4:PORT" (the device that holds that address on this host; PORT 0 for any), or a device
// name ("eth0"). False with a reason in `why` for anything else, an address no device of this
// host holds, or a device name with characters outside [A-Za-z0-9_.:-].
bool ParseXnetUrl(const std::string& url, TransportOptions* options, std::string* why);

class Transport;
struct Peer;

// Memory of this process exposed to peers; unmapped from UCX when destroyed (callers keep it no
// longer than the memory lives).
class ExposedMemory {
 public:
  ~ExposedMemory();
  ExposedMemory(const ExposedMemory&) = delete;
  ExposedMemory& operator=(const ExposedMemory&) = delete;
  uint64_t base() const { return base_; }
  // The packed remote key peers need to reach this memory.
  const std::string& key() const { return key_; }

 private:
  friend class Transport;
  ExposedMemory(std::shared_ptr<Transport> transport, void* handle, uint64_t base,
                std::string key)
      : transport_(std::move(transport)), handle_(handle), base_(base), key_(std::move(key)) {}
  const std::shared_ptr<Transport> transport_;
  void* const handle_;  // ucp_mem_h
  const uint64_t base_;
  const std::string key_;
};

// A peer's exposed memory of `length` bytes, attached for transfers.
class RemoteRegion {
 public:
  ~RemoteRegion();
  RemoteRegion(const RemoteRegion&) = delete;
  RemoteRegion& operator=(const RemoteRegion&) = delete;
  uint64_t length() const { return length_; }
  // False once a transfer with its peer failed: attach the segment again.
  bool usable() const;

 private:
  friend class Transport;
  friend class Transfers;
  RemoteRegion(std::shared_ptr<Peer> peer, void* rkey, uint64_t base, uint64_t length,
               uint64_t epoch)
      : peer_(std::move(peer)), rkey_(rkey), base_(base), length_(length), epoch_(epoch) {}
  const std::shared_ptr<Peer> peer_;
  void* const rkey_;  // ucp_rkey_h
  const uint64_t base_;
  const uint64_t length_;
  const uint64_t epoch_;  // what writes into it name (Transport::set_segment_epoch)
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // A transport as `options` say, its progress thread running. Null with a reason in `why`
  // when UCX offers none of the protocol's transports here, or fails.
  static std::shared_ptr<Transport> Open(const TransportOptions& options, std::string* why);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // This transport's worker address: what peers connect to.
  const std::string& address() const { return address_; }

  // Exposes [base, base + length) for remote gets and writes. Null with a reason in `why`.
  std::shared_ptr<ExposedMemory> Expose(void* base, uint64_t length, std::string* why);

  // The writer serial this process's writes carry from now on (its session at the meta
  // service; 0 before any). Writes posted before keep the serial they were posted with.
  void set_writer_serial(uint64_t serial);
  // Lands no write of the writer serials `serials` in this transport's exposed memory from now
  // on: when this returns, none is being copied and none will be (their writers are answered
  // ZVO_ENOTCONN). Serial 0 is never refused. The most recent kMaxRefused serials are kept.
  void Refuse(const std::vector<uint64_t>& serials);
  static constexpr size_t kMaxRefused = 1 << 16;

  // The epoch of this process's exposed memory from now on (its segments' session at the meta
  // service, chosen by this process at each join): a write lands only if it names this epoch,
  // and when this returns none of another is being copied. 0 until set, as writes name by
  // default.
  void set_segment_epoch(uint64_t epoch);

  // Attaches the memory a peer at `address` (its worker address) exposed at `base` with `key`
  // for `length` bytes, whose writes name `epoch` (the peer's segment epoch, as the meta service
  // describes the segment). One endpoint per peer is shared by its regions. Null with a reason
  // in `why` (a malformed address or key, or UCX refusing them).
  std::shared_ptr<RemoteRegion> Attach(const std::string& address, uint64_t base,
                                       uint64_t length, const std::string& key,
                                       std::string* why, uint64_t epoch = 0);

  // The worker and its tables (transport.cpp's alone; public for its message handlers).
  struct State;

 private:
  friend class Transfers;
  friend class ExposedMemory;
  friend class RemoteRegion;
  friend struct Peer;
  Transport() = default;
  void Progress();                       // the progress thread's loop
  std::shared_ptr<Peer> PeerAt(const std::string& address, std::string* why);
  void ClosePeer(Peer& peer);            // closes its endpoint by force; idempotent
  // Progresses the worker until `done` answers true or `deadline_ms` (monotonic) passes.
  template <typename Done>
  bool ProgressUntil(Done done, uint64_t deadline_ms);

  std::unique_ptr<State> state_;
  std::string address_;
};

// One batch of one-sided transfers: post them, then Wait once. Not for sharing between threads.
class Transfers {
 public:
  Transfers(std::shared_ptr<Transport> transport, uint32_t timeout_ms)
      : transport_(std::move(transport)), timeout_ms_(timeout_ms) {}
  // Waits for whatever is still in flight (by force, through the peers' endpoints).
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Reads `length` bytes at `offset` of `region` into `to`, which must stay valid until Wait.
  // The batch keeps the region until then.
  void Get(const std::shared_ptr<RemoteRegion>& region, uint64_t offset, void* to,
           uint64_t length);
  // Writes `length` bytes from `from` at `offset` of `region`, under the transport's writer
  // serial as it is now; `from` must stay unchanged until Wait.
  void Put(const std::shared_ptr<RemoteRegion>& region, uint64_t offset, const void* from,
           uint64_t length);
  // One piece of a run of writes: `length` bytes from `from` at `offset` of the region.
  struct RunPiece {
    uint64_t offset;
    const void* from;
    uint64_t length;
  };
  // Writes every piece as Put does, in one message to the region's owner for up to
  // kMaxRunPieces of them (one get's cost instead of one per piece): the owner checks the serial
  // and every range as for one write and lands all the pieces or none. `from` of each piece
  // stays unchanged until Wait.
  void PutRun(const std::shared_ptr<RemoteRegion>& region, const std::vector<RunPiece>& pieces);
  static constexpr size_t kMaxRunPieces = 1024;
  // One range of a run of reads: `length` bytes at `offset` of the region.
  struct ReadRange {
    uint64_t offset;
    uint64_t length;
  };
  // Reads every range of `ranges` back to back into `to` (which must stay valid until Wait), in
  // one message to the region's owner for up to kMaxRunPieces ranges of kMaxReadRunBytes in
  // all: the owner copies them out of its memory, the ranges from index `first` on only after
  // every byte of those before it, and answers with their bytes. It checks the serial (a refused
  // one fails the batch with ZVO_ENOTCONN) and every range (ZVO_EINVAL) as for a write.
  void GetRun(const std::shared_ptr<RemoteRegion>& region, const std::vector<ReadRange>& ranges,
              size_t first, void* to);
  static constexpr uint64_t kMaxReadRunBytes = uint64_t{64} << 20;
  // Past its deadline, Wait gives up at once (without the grace late transfers get otherwise)
  // when every peer of the batch has ended a batch well before: for a caller that holds others
  // up while it waits.
  void set_prompt() { prompt_ = true; }
  // Transfers posted after this start only once those posted before it have ended (a read of
  // a stamp after the read of its block's bytes, with no Wait between).
  void Fence();
  // Waits for every transfer posted since the last Wait: 0 when all ended well (a put's owner
  // answered that its bytes are in its memory), ZVO_EINVAL for a range outside its region,
  // ZVO_ETIMEDOUT when the timeout passed, ZVO_ENOTCONN when a peer failed or refused the
  // serial of a put or a run of reads, ZVO_ENOMEM when an owner had no room to stage a write or
  // an answer. After a failure, no get of the batch touches memory any more.
  int32_t Wait();
  // Wait with a deadline of the caller's (NowMs time) instead of the batch's timeout from now,
  // and the late grace (for endpoints not wired up) ending that long after it: for a caller
  // that waits for several batches in turn within one bound.
  int32_t WaitUntil(uint64_t deadline_ms);

  struct Pending;

 private:
  void Post(const std::shared_ptr<RemoteRegion>& region, uint64_t offset, void* local,
            uint64_t length, bool put);
  // Posts one transfer to `region`'s peer, counted in the batch (as a message the owner answers
  // when `answered`: a write, or a run of reads whose answer lands `length` bytes at `into`):
  // `issue(peer, params, id)` makes the UCX call with the batch's parameters and, for an
  // answered message, its id.
  template <typename Issue>
  void Send(const std::shared_ptr<RemoteRegion>& region, bool answered, Issue issue,
            uint8_t* into = nullptr, uint64_t length = 0);
  // Stops awaiting the answers of the last `last` messages posted (0: of all): they no longer
  // count as outstanding.
  void ForgetWrites(size_t last);

  // From its first post until its Wait ends, a batch counts among the transport's waiters: the
  // progress thread steps back (the posting thread progresses the worker in Wait), so that the
  // two do not fight over the worker's lock while the batch posts.
  void StepIn();
  void StepOut();

  const std::shared_ptr<Transport> transport_;
  const uint32_t timeout_ms_;
  bool prompt_ = false;
  bool stepped_in_ = false;
  std::shared_ptr<Pending> pending_;
  std::vector<std::shared_ptr<Peer>> peers_;      // peers used since the last Wait
  std::vector<uint64_t> writes_;                  // ids of the messages awaiting their answer
  std::deque<std::array<uint64_t, 5>> headers_;   // the messages' headers, kept until they are sent
  std::vector<std::shared_ptr<void>> runs_;       // the runs' tables and pieces, kept until Wait
  std::vector<std::shared_ptr<RemoteRegion>> regions_;  // their keys stay until Wait
  int32_t failed_ = 0;                            // a post that failed at once
};

}  // namespace qor::zvo::engine::xnet

#endif  // ZVO_STORE_XNET_TRANSPORT_H
