// kv_events.cpp: the KV-cache event publisher (see kv_events.h).
//
// Payload: a msgpack map per batch, {"ts": float seconds, "events": [event, ...]}, each event a
// map tagged by "type" with the fields of its kind, in this order:
//   BlockStored       type, block_hashes, parent_block_hash, token_ids, [block_size,] lora_id,
//                     medium, lora_name
//   BlockRemoved      type, block_hashes, medium
//   AllBlocksCleared  type
#include "observe/kv_events.h"

#include <zmq.h>

#include <chrono>
#include <cstring>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "logging.h"
#include "observe/block_hash.h"
#include "observe/meta_observer.h"

namespace qor::zvo::engine {
namespace {

// ZeroMQ's own queue per subscriber, in messages: small, so that kv_events_queue_capacity is
// what decides how much a slow subscriber may lag.
constexpr int kSendHighWater = 16;
constexpr int kLingerMs = 200;
constexpr uint64_t kFlushOnStopNs = 1'000'000'000;
constexpr uint64_t kDropLogPeriodNs = 1'000'000'000;

const char* MediumName(zvo_media medium) { return medium == ZVO_MEDIA_DEVICE ? "GPU" : "CPU"; }

double WallSeconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

void PackText(msgpack::packer<msgpack::sbuffer>& out, std::string_view text) {
  out.pack_str(static_cast<uint32_t>(text.size()));
  out.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

std::unique_ptr<KvEventPublisher> KvEventPublisher::Start(const KvEventSettings& settings,
                                                          std::string* why) {
  if (settings.endpoint.empty()) {
    *why = "kv_events_endpoint is empty";
    return nullptr;
  }
  if (settings.queue_capacity == 0) {
    *why = "kv_events_queue_capacity must be 1 or more";
    return nullptr;
  }
  void* context = zmq_ctx_new();
  if (context == nullptr) {
    *why = std::string("kv_events_endpoint: no ZeroMQ context: ") + zmq_strerror(zmq_errno());
    return nullptr;
  }
  void* socket = zmq_socket(context, ZMQ_XPUB);
  const int one = 1;
  const int high_water = kSendHighWater;
  const int linger = kLingerMs;
  if (socket == nullptr || zmq_setsockopt(socket, ZMQ_XPUB_NODROP, &one, sizeof one) != 0 ||
      zmq_setsockopt(socket, ZMQ_SNDHWM, &high_water, sizeof high_water) != 0 ||
      zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
      zmq_bind(socket, settings.endpoint.c_str()) != 0) {
    *why = "kv_events_endpoint '" + settings.endpoint + "': " + zmq_strerror(zmq_errno());
    if (socket != nullptr) zmq_close(socket);
    zmq_ctx_term(context);
    return nullptr;
  }
  std::unique_ptr<KvEventPublisher> publisher(new KvEventPublisher(settings, context, socket));
  publisher->sender_ = std::thread([raw = publisher.get()] { raw->Run(); });
  return publisher;
}

KvEventPublisher::KvEventPublisher(const KvEventSettings& settings, void* context, void* socket)
    : settings_(settings), context_(context), socket_(socket) {
  unknown_topic_ = "kv@@" + settings_.model_name;
  if (!settings_.tenant_id.empty()) unknown_topic_ += "@" + settings_.tenant_id;
}

KvEventPublisher::~KvEventPublisher() { Stop(); }

void KvEventPublisher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !sender_.joinable()) return;
    stopping_ = true;
    give_up_ns_.store(MonotonicNs() + kFlushOnStopNs, std::memory_order_relaxed);
    CutOpenBatch();
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (socket_ != nullptr) {
    zmq_close(socket_);
    socket_ = nullptr;
  }
  if (context_ != nullptr) {
    zmq_ctx_term(context_);
    context_ = nullptr;
  }
}

// ---- producers -----------------------------------------------------------------------------

void KvEventPublisher::SetBackend(int32_t service_id, const std::string& backend_id) {
  std::string topic = "kv@" + backend_id + "@" + settings_.model_name;
  if (!settings_.tenant_id.empty()) topic += "@" + settings_.tenant_id;
  std::lock_guard<std::mutex> lock(mutex_);
  topics_[service_id] = std::move(topic);
}

void KvEventPublisher::ForgetBackend(int32_t service_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  topics_.erase(service_id);
}

KvEventPublisher::Event KvEventPublisher::MakeEvent(Kind kind, std::string_view key,
                                                    zvo_media medium) const {
  Event event{kind, medium, 0, {}};
  if (kind == Kind::kCleared) return event;
  const BlockHash hash = HashOfKey(key);
  event.hash = hash.low64;
  if (!settings_.hash_as_int) event.hash_text = BlockHashText(key, hash);
  return event;
}

void KvEventPublisher::Stored(int32_t service_id, std::string_view key, zvo_media medium) {
  Event event = MakeEvent(Kind::kStored, key, medium);
  std::lock_guard<std::mutex> lock(mutex_);
  Append(TopicOf(service_id), std::move(event));
}

void KvEventPublisher::Removed(int32_t service_id, std::string_view key, zvo_media medium) {
  Event event = MakeEvent(Kind::kRemoved, key, medium);
  std::lock_guard<std::mutex> lock(mutex_);
  Append(TopicOf(service_id), std::move(event));
}

void KvEventPublisher::Cleared() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> topics;
  for (const auto& entry : topics_) {
    bool seen = false;
    for (const std::string& topic : topics) seen = seen || topic == entry.second;
    if (!seen) topics.push_back(entry.second);
  }
  for (const std::string& topic : topics) Append(topic, Event{Kind::kCleared, ZVO_MEDIA_DRAM, 0, {}});
}

const std::string& KvEventPublisher::TopicOf(int32_t service_id) {
  auto it = topics_.find(service_id);
  return it == topics_.end() ? unknown_topic_ : it->second;
}

void KvEventPublisher::Append(const std::string& topic, Event event) {
  if (stopping_) return;
  if (!open_.events.empty() && open_.topic != topic) CutOpenBatch();
  if (open_.events.empty()) {
    open_.topic = topic;
    open_since_ns_ = MonotonicNs();
    open_.events.reserve(64);
    open_.events.push_back(std::move(event));
    wake_.notify_one();  // the sender times the batch from now
    return;
  }
  open_.events.push_back(std::move(event));
  if (open_.events.size() >= kMaxBatchEvents) CutOpenBatch();
}

void KvEventPublisher::CutOpenBatch() {
  if (open_.events.empty()) return;
  open_.seq = next_seq_++;
  open_.ts = WallSeconds();
  ready_.push_back(std::move(open_));
  open_ = Batch();
  if (ready_.size() > settings_.queue_capacity) {
    dropped_batches_.fetch_add(1, std::memory_order_relaxed);
    dropped_events_.fetch_add(ready_.front().events.size(), std::memory_order_relaxed);
    ready_.pop_front();
  }
  wake_.notify_one();
}

// ---- the sending thread --------------------------------------------------------------------

void KvEventPublisher::Run() {
  uint64_t logged_batches = 0;
  uint64_t next_drop_log_ns = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!ready_.empty()) {
      Batch batch = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      const bool sent = Send(batch);
      if (sent) published_events_.fetch_add(batch.events.size(), std::memory_order_relaxed);
      const uint64_t now = MonotonicNs();
      if (now >= next_drop_log_ns) {
        LogDrops(&logged_batches);
        next_drop_log_ns = now + kDropLogPeriodNs;
      }
      lock.lock();
      if (!sent) {
        // Stopping, and the subscribers do not take what is left: it is lost, and said so.
        dropped_batches_.fetch_add(1 + ready_.size(), std::memory_order_relaxed);
        uint64_t lost = batch.events.size();
        for (const Batch& left : ready_) lost += left.events.size();
        dropped_events_.fetch_add(lost, std::memory_order_relaxed);
        ready_.clear();
      }
      continue;
    }
    if (stopping_) break;
    if (open_.events.empty()) {
      wake_.wait(lock);
      continue;
    }
    const uint64_t due = open_since_ns_ + kMaxBatchAgeNs;
    const uint64_t now = MonotonicNs();
    if (now >= due) {
      CutOpenBatch();
      continue;
    }
    wake_.wait_for(lock, std::chrono::nanoseconds(due - now));
  }
  lock.unlock();
  LogDrops(&logged_batches);
}

bool KvEventPublisher::Send(const Batch& batch) {
  const std::string payload = Encode(batch);
  unsigned char seq[8];
  for (int i = 0; i < 8; ++i) seq[i] = static_cast<unsigned char>(batch.seq >> (56 - 8 * i));
  struct Part {
    const void* data;
    size_t size;
    int more;
  } parts[] = {{batch.topic.data(), batch.topic.size(), ZMQ_SNDMORE},
               {seq, sizeof seq, ZMQ_SNDMORE},
               {payload.data(), payload.size(), 0}};
  for (const Part& part : parts) {
    for (;;) {
      // Subscriptions arrive as messages on an XPUB socket; nobody here needs them.
      char subscription[256];
      while (zmq_recv(socket_, subscription, sizeof subscription, ZMQ_DONTWAIT) >= 0) {
      }
      if (zmq_send(socket_, part.data, part.size, part.more | ZMQ_DONTWAIT) >= 0) break;
      if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) {
        Logger().warn("KV events: sending a batch failed: {}", zmq_strerror(zmq_errno()));
        return false;
      }
      // A subscriber is behind: wait for room, looking out for a stop.
      zmq_pollitem_t item = {socket_, 0, ZMQ_POLLOUT, 0};
      zmq_poll(&item, 1, 10);
      if (MonotonicNs() >= give_up_ns_.load(std::memory_order_relaxed)) return false;
    }
  }
  return true;
}

std::string KvEventPublisher::Encode(const Batch& batch) const {
  msgpack::sbuffer buffer(256 + batch.events.size() * 96);
  msgpack::packer<msgpack::sbuffer> out(buffer);
  out.pack_map(2);
  PackText(out, "ts");
  out.pack_double(batch.ts);
  PackText(out, "events");
  out.pack_array(static_cast<uint32_t>(batch.events.size()));
  for (const Event& event : batch.events) {
    auto pack_hashes = [&] {
      PackText(out, "block_hashes");
      out.pack_array(1);
      if (settings_.hash_as_int) {
        out.pack_uint64(event.hash);
      } else {
        PackText(out, event.hash_text);
      }
    };
    switch (event.kind) {
      case Kind::kStored:
        out.pack_map(settings_.block_size != 0 ? 8 : 7);
        PackText(out, "type");
        PackText(out, "BlockStored");
        pack_hashes();
        PackText(out, "parent_block_hash");
        out.pack_nil();
        PackText(out, "token_ids");
        out.pack_array(0);
        if (settings_.block_size != 0) {
          PackText(out, "block_size");
          out.pack_uint32(settings_.block_size);
        }
        PackText(out, "lora_id");
        out.pack_nil();
        PackText(out, "medium");
        PackText(out, MediumName(event.medium));
        PackText(out, "lora_name");
        out.pack_nil();
        break;
      case Kind::kRemoved:
        out.pack_map(3);
        PackText(out, "type");
        PackText(out, "BlockRemoved");
        pack_hashes();
        PackText(out, "medium");
        PackText(out, MediumName(event.medium));
        break;
      case Kind::kCleared:
        out.pack_map(1);
        PackText(out, "type");
        PackText(out, "AllBlocksCleared");
        break;
    }
  }
  return std::string(buffer.data(), buffer.size());
}

void KvEventPublisher::LogDrops(uint64_t* logged_batches) {
  const uint64_t batches = dropped_batches();
  if (batches == *logged_batches) return;
  ServiceLogger().warn(
      "KV events: {} batches ({} events in all) dropped so far: the queue of {} batches "
      "(kv_events_queue_capacity) was full",
      batches, dropped_events(), settings_.queue_capacity);
  *logged_batches = batches;
}

}  // namespace qor::zvo::engine
