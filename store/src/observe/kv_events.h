// kv_events.h: the KV-cache event publisher: a ZeroMQ socket bound to kv_events_endpoint that
// sends one multipart message per batch of events (topic, 8-byte big-endian sequence number,
// msgpack payload).
//
// Producers (the meta's operations) only append to the open batch under one short mutex: they
// never wait for the network. A batch is cut when it holds 512 events, when it has been open for
// 10 ms, or when an event of another topic arrives (so the stream keeps the order in which the
// events happened). Cut batches wait in a queue of at most `queue_capacity`; when it is full the
// oldest batch is dropped, counted and logged. Sequence numbers are given when a batch is cut,
// so a subscriber sees a gap exactly where batches were dropped.
//
// The socket is XPUB with no-drop delivery: a subscriber that does not keep up holds the sending
// thread back instead of losing messages inside ZeroMQ, and the loss shows up here, counted,
// rather than nowhere.
#ifndef ZVO_STORE_OBSERVE_KV_EVENTS_H
#define ZVO_STORE_OBSERVE_KV_EVENTS_H

#include <zvo/zelvo_store.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qor::zvo::engine {

struct KvEventSettings {
  std::string endpoint;
  std::string model_name;
  std::string tenant_id;
  uint32_t block_size = 0;  // 0: the field is left out of BlockStored
  uint32_t queue_capacity = 1024;
  bool hash_as_int = true;
};

class KvEventPublisher {
 public:
  static constexpr size_t kMaxBatchEvents = 512;
  static constexpr uint64_t kMaxBatchAgeNs = 10'000'000;

  // Binds the socket and starts the sending thread; null with the reason in `why` when ZeroMQ
  // refuses the endpoint.
  static std::unique_ptr<KvEventPublisher> Start(const KvEventSettings& settings,
                                                 std::string* why);
  ~KvEventPublisher();
  KvEventPublisher(const KvEventPublisher&) = delete;
  KvEventPublisher& operator=(const KvEventPublisher&) = delete;

  // Sends what is queued (for up to a second), then closes the socket. Later events are
  // ignored.
  void Stop();

  void SetBackend(int32_t service_id, const std::string& backend_id);
  void ForgetBackend(int32_t service_id);
  void Stored(int32_t service_id, std::string_view key, zvo_media medium);
  void Removed(int32_t service_id, std::string_view key, zvo_media medium);
  // One AllBlocksCleared on the topic of every backend that has joined.
  void Cleared();

  uint64_t published_events() const { return published_events_.load(std::memory_order_relaxed); }
  uint64_t dropped_events() const { return dropped_events_.load(std::memory_order_relaxed); }
  uint64_t dropped_batches() const { return dropped_batches_.load(std::memory_order_relaxed); }

 private:
  enum class Kind : uint8_t { kStored, kRemoved, kCleared };
  struct Event {
    Kind kind;
    zvo_media medium;
    uint64_t hash;
    std::string hash_text;  // only when hashes are sent as text
  };
  struct Batch {
    std::string topic;
    uint64_t seq = 0;
    double ts = 0;
    std::vector<Event> events;
  };

  KvEventPublisher(const KvEventSettings& settings, void* context, void* socket);
  void Append(const std::string& topic, Event event);  // mutex_ held
  void CutOpenBatch();                                 // mutex_ held
  const std::string& TopicOf(int32_t service_id);      // mutex_ held
  Event MakeEvent(Kind kind, std::string_view key, zvo_media medium) const;
  void Run();
  std::string Encode(const Batch& batch) const;
  // Sends one batch; false when a stop cut the wait for the subscribers short.
  bool Send(const Batch& batch);
  void LogDrops(uint64_t* logged_batches);

  const KvEventSettings settings_;
  void* context_;
  void* socket_;  // used by the sending thread only once it runs

  std::mutex mutex_;
  std::condition_variable wake_;
  Batch open_;                                        // guarded by mutex_
  uint64_t open_since_ns_ = 0;                        // guarded by mutex_
  std::deque<Batch> ready_;                           // guarded by mutex_
  uint64_t next_seq_ = 0;                             // guarded by mutex_
  std::unordered_map<int32_t, std::string> topics_;   // guarded by mutex_
  std::string unknown_topic_;                         // guarded by mutex_
  bool stopping_ = false;                             // guarded by mutex_
  std::atomic<uint64_t> give_up_ns_{UINT64_MAX};  // when a stop stops waiting for subscribers
  std::atomic<uint64_t> published_events_{0};
  std::atomic<uint64_t> dropped_events_{0};
  std::atomic<uint64_t> dropped_batches_{0};
  std::thread sender_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_KV_EVENTS_H
