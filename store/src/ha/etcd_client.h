// etcd_client.h: a small client of etcd's v3 gRPC API, for the config store of standby meta
// services: keys (get, put, delete, compare-and-put), leases (grant, keep-alive, revoke) and
// watches.
//
// The client holds one channel per endpoint of the config store URL. A call goes to the
// endpoint that answered last; when that one is unreachable or does not answer within the call's
// deadline, the call moves on to the next endpoint, once around the list at most. So a call
// returns within (number of endpoints) x call_timeout. A write that timed out may still have
// been applied: callers that must know read back (the election does, by its lease).
#ifndef ZVO_STORE_HA_ETCD_CLIENT_H
#define ZVO_STORE_HA_ETCD_CLIENT_H

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ha/etcd_rpc.grpc.pb.h"
#include "rpc/tls_files.h"

namespace qor::zvo::engine::ha {

struct EtcdOptions {
  std::string url;  // etcd://HOST:PORT[,HOST:PORT...]
  std::chrono::milliseconds call_timeout{2000};  // deadline of one attempt at one endpoint
  // TLS with a client certificate (the config_store_tls_* files); the key passphrase and
  // decrypter rules are those of tls_files.h.
  bool tls = false;
  TlsPaths tls_paths;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;  // revision of the key's creation: the election's epoch
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct WatchEvent {
  enum Type { kPut, kDelete };
  Type type = kPut;
  KeyValue kv;  // a deletion carries the key and the deletion's revision (mod_revision)
};

class EtcdWatch;
class EtcdKeepAlive;

class EtcdClient : public std::enable_shared_from_this<EtcdClient> {
 public:
  // Reads the URL and the TLS files; nullptr with the reason in `why` when either is bad. No
  // connection is made yet: an unreachable etcd shows in the first call.
  static std::shared_ptr<EtcdClient> Open(const EtcdOptions& options, std::string* why);

  // ---- keys: each returns false with the reason in `why` when no endpoint answered or the
  // server refused. `revision`, when given, receives the store's revision the call saw.

  // The key's record; `found` false (and true returned) when the key does not exist.
  bool Get(const std::string& key, KeyValue* kv, bool* found, std::string* why,
           int64_t* revision = nullptr);
  // Every key that starts with `prefix`, in key order.
  bool GetPrefix(const std::string& prefix, std::vector<KeyValue>* kvs, std::string* why,
                 int64_t* revision = nullptr);
  // Sets the key; `lease` 0: the key stays until deleted.
  bool Put(const std::string& key, const std::string& value, int64_t lease, std::string* why,
           int64_t* revision = nullptr);
  // Removes the key; `deleted` tells whether it existed.
  bool Delete(const std::string& key, bool* deleted, std::string* why,
              int64_t* revision = nullptr);

  // One transaction: when the key's creation revision equals `create_revision` (0: the key does
  // not exist), sets it to `value` under `lease` and answers `succeeded` true; otherwise
  // changes nothing, answers `succeeded` false and the key's current record in `current`
  // (`current_found` false when it does not exist). `revision` is the store's revision after
  // the transaction.
  bool PutIfCreateRevision(const std::string& key, int64_t create_revision,
                           const std::string& value, int64_t lease, bool* succeeded,
                           KeyValue* current, bool* current_found, std::string* why,
                           int64_t* revision = nullptr);
  // Removes the key only when its creation revision equals `create_revision` (so a holder
  // removes its own key, never a successor's). `succeeded` false: another or no key there.
  bool DeleteIfCreateRevision(const std::string& key, int64_t create_revision, bool* succeeded,
                              std::string* why);

  // ---- leases

  // A lease of about `ttl_s` seconds; the server may grant more (it has a minimum), and the
  // granted TTL is answered in `granted_ttl_s`.
  bool LeaseGrant(int64_t ttl_s, int64_t* id, int64_t* granted_ttl_s, std::string* why);
  // Ends the lease now and removes every key attached to it. An unknown lease is no error.
  bool LeaseRevoke(int64_t id, std::string* why);
  // A keep-alive stream for lease `id` (see EtcdKeepAlive); it holds this client.
  std::unique_ptr<EtcdKeepAlive> KeepAlive(int64_t id);

  // ---- watches

  // Calls `on_events` on a thread of the watch with every change of `key` (or, when `prefix`,
  // of every key starting with it) from `start_revision` on (0: from now), in revision order.
  // When the stream breaks the watch reconnects (to the next endpoint as calls do) and resumes
  // after the last revision it delivered. When history it still needed was compacted away,
  // `on_resync` (if given) is called, and the watch resumes from now on: the caller reads the
  // state again. Neither callback runs after EtcdWatch::Stop (or its destructor) returned; they
  // must not call Stop themselves.
  using EventsCallback = std::function<void(const std::vector<WatchEvent>&, int64_t revision)>;
  std::unique_ptr<EtcdWatch> Watch(const std::string& key, bool prefix, int64_t start_revision,
                                   EventsCallback on_events,
                                   std::function<void()> on_resync = nullptr);

  std::chrono::milliseconds call_timeout() const { return call_timeout_; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }

  // The endpoint to use next, and the one after it when that one failed. Used by the calls and
  // the streams of this client.
  size_t CurrentEndpoint() const { return current_.load(); }
  void EndpointFailed(size_t endpoint);
  std::shared_ptr<grpc::Channel> Channel(size_t endpoint) const { return channels_[endpoint]; }

  EtcdClient(std::vector<std::string> endpoints,
             std::vector<std::shared_ptr<grpc::Channel>> channels,
             std::chrono::milliseconds call_timeout);

 private:
  // Runs `attempt(channel, context)` at one endpoint after the other until one answers (any
  // status but UNAVAILABLE or DEADLINE_EXCEEDED) or every endpoint was tried once.
  grpc::Status Call(
      const std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&,
                                       grpc::ClientContext*)>& attempt);

  const std::vector<std::string> endpoints_;
  const std::vector<std::shared_ptr<grpc::Channel>> channels_;
  const std::chrono::milliseconds call_timeout_;
  std::atomic<size_t> current_{0};
};

// A lease's keep-alive stream. Each Renew sends one keep-alive and waits for its answer; the
// stream stays open between calls and is opened again (at the client's current endpoint) after
// a failure. Used by one thread at a time.
class EtcdKeepAlive {
 public:
  EtcdKeepAlive(std::shared_ptr<EtcdClient> client, int64_t id);
  ~EtcdKeepAlive();

  // Sends one keep-alive and waits for the answer until `deadline` (steady clock). True with the
  // renewed TTL in `ttl_s` when the server answered; a TTL of 0 or less means the lease is gone.
  // False with the reason in `why` when there was no answer in time (the stream is then dropped
  // and the endpoint counted as failed).
  bool Renew(std::chrono::steady_clock::time_point deadline, int64_t* ttl_s, std::string* why);

 private:
  enum class Wait { kDone, kFailed, kTimedOut };
  Wait WaitFor(void* tag, std::chrono::steady_clock::time_point deadline);
  bool Open(std::chrono::steady_clock::time_point deadline, std::string* why);
  void Close();  // cancels the stream and waits for its operations to end

  const std::shared_ptr<EtcdClient> client_;
  const int64_t id_;
  size_t endpoint_ = 0;
  std::unique_ptr<etcdserverpb::Lease::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::CompletionQueue> queue_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                                etcdserverpb::LeaseKeepAliveResponse>>
      stream_;
  int pending_ = 0;  // operations started on queue_ and not yet seen to complete
};

// A watch running on a thread of its own (see EtcdClient::Watch).
class EtcdWatch {
 public:
  EtcdWatch(std::shared_ptr<EtcdClient> client, std::string key, std::string range_end, int64_t start_revision,
            EtcdClient::EventsCallback on_events, std::function<void()> on_resync);
  ~EtcdWatch();
  // Ends the stream and joins the thread; idempotent. Returns within the client's call timeout
  // (the watch may be waiting that long for a connection to an endpoint).
  void Stop();

 private:
  void Run();
  // One stream from `next_revision_` on, until it breaks or Stop; false when Stop was asked.
  bool RunStream(size_t endpoint);

  const std::shared_ptr<EtcdClient> client_;
  const std::string key_;
  const std::string range_end_;
  const EtcdClient::EventsCallback on_events_;
  const std::function<void()> on_resync_;
  int64_t next_revision_;  // used by the watch thread only

  std::mutex mutex_;
  std::condition_variable wake_;           // Stop cuts the pause between two streams short
  bool stopping_ = false;                  // guarded by mutex_
  grpc::ClientContext* context_ = nullptr;  // guarded by mutex_: the open stream's, to cancel it
  std::thread thread_;
};

}  // namespace qor::zvo::engine::ha

#endif  // ZVO_STORE_HA_ETCD_CLIENT_H
