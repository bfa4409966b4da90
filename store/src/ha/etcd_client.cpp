// etcd_client.cpp: calls, keep-alive streams and watches over etcd's v3 gRPC API (see
// etcd_client.h).
#include "ha/etcd_client.h"

#include <utility>

#include "ha/config_store_url.h"

namespace qor::zvo::engine::ha {
namespace {

namespace pb = ::etcdserverpb;

// Client keep-alive pings find a dead connection under a watch stream. etcd refuses pings more
// often than every 5 s by default (it answers with GOAWAY), so they are no faster than that.
constexpr int kKeepaliveMs = 10000;
constexpr int kKeepaliveTimeoutMs = 3000;
// A member that comes back is reached again within a second. (The minimum backoff is left at
// its default: gRPC takes it as the time a connection attempt may take, and an attempt made
// between two calls only progresses while some call polls the channel.)
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr auto kWatchRetryPause = std::chrono::milliseconds(200);

// The end of the key range of every key starting with `prefix` (etcd's convention: the prefix
// with its last byte below 0xff increased and what follows cut; "\0" for the whole key space).
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

KeyValue FromRecord(const mvccpb::KeyValue& record) {
  KeyValue kv;
  kv.key = record.key();
  kv.value = record.value();
  kv.create_revision = record.create_revision();
  kv.mod_revision = record.mod_revision();
  kv.version = record.version();
  kv.lease = record.lease();
  return kv;
}

bool Failed(const grpc::Status& status, const char* what, std::string* why) {
  if (status.ok()) return false;
  *why = std::string("config store: ") + what + ": " + status.error_message() + " (gRPC status " +
         std::to_string(static_cast<int>(status.error_code())) + ")";
  return true;
}

bool Unreached(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

std::chrono::system_clock::time_point WallDeadline(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             deadline - std::chrono::steady_clock::now());
}

// Tags of the keep-alive stream's operations.
char kStartTag, kWriteTag, kReadTag, kFinishTag;

}  // namespace

// ---- the client ----------------------------------------------------------------------------

std::shared_ptr<EtcdClient> EtcdClient::Open(const EtcdOptions& options, std::string* why) {
  std::vector<std::string> endpoints;
  if (!ParseConfigStoreUrl(options.url, &endpoints, why)) return nullptr;
  if (options.call_timeout.count() <= 0) {
    *why = "config store: the call timeout must be positive";
    return nullptr;
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string reason;
  if (!ClientCredentials(options.tls, options.tls_paths, &credentials, &reason)) {
    *why = "config store TLS: " + reason;
    return nullptr;
  }
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Connections of this client alone: a client that loses etcd does not take others with it.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (const std::string& endpoint : endpoints) {
    channels.push_back(grpc::CreateCustomChannel(endpoint, credentials, arguments));
  }
  return std::make_shared<EtcdClient>(std::move(endpoints), std::move(channels),
                                      options.call_timeout);
}

EtcdClient::EtcdClient(std::vector<std::string> endpoints,
                       std::vector<std::shared_ptr<grpc::Channel>> channels,
                       std::chrono::milliseconds call_timeout)
    : endpoints_(std::move(endpoints)), channels_(std::move(channels)), call_timeout_(call_timeout) {}

void EtcdClient::EndpointFailed(size_t endpoint) {
  size_t expected = endpoint;
  current_.compare_exchange_strong(expected, (endpoint + 1) % endpoints_.size());
}

grpc::Status EtcdClient::Call(
    const std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)>&
        attempt) {
  grpc::Status status;
  const size_t first = current_.load();
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t endpoint = (first + i) % endpoints_.size();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + call_timeout_);
    // Waiting for the connection within the deadline, rather than failing at once while the
    // channel is between attempts, is what lets the call itself drive the connection: etcd
    // accepts connections before it serves them, and the attempt must not be left unpolled.
    context.set_wait_for_ready(true);
    status = attempt(channels_[endpoint], &context);
    if (!Unreached(status)) {
      current_.store(endpoint);
      return status;
    }
    EndpointFailed(endpoint);
  }
  return status;
}

bool EtcdClient::Get(const std::string& key, KeyValue* kv, bool* found, std::string* why,
                     int64_t* revision) {
  pb::RangeRequest request;
  request.set_key(key);
  pb::RangeResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::KV::NewStub(channel)->Range(context, request, &reply);
  });
  if (Failed(status, "get", why)) return false;
  *found = reply.kvs_size() > 0;
  if (*found) *kv = FromRecord(reply.kvs(0));
  if (revision != nullptr) *revision = reply.header().revision();
  return true;
}

bool EtcdClient::GetPrefix(const std::string& prefix, std::vector<KeyValue>* kvs,
                           std::string* why, int64_t* revision) {
  pb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  pb::RangeResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::KV::NewStub(channel)->Range(context, request, &reply);
  });
  if (Failed(status, "get prefix", why)) return false;
  kvs->clear();
  for (const mvccpb::KeyValue& record : reply.kvs()) kvs->push_back(FromRecord(record));
  if (revision != nullptr) *revision = reply.header().revision();
  return true;
}

bool EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease,
                     std::string* why, int64_t* revision) {
  pb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease);
  pb::PutResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::KV::NewStub(channel)->Put(context, request, &reply);
  });
  if (Failed(status, "put", why)) return false;
  if (revision != nullptr) *revision = reply.header().revision();
  return true;
}

bool EtcdClient::Delete(const std::string& key, bool* deleted, std::string* why,
                        int64_t* revision) {
  pb::DeleteRangeRequest request;
  request.set_key(key);
  pb::DeleteRangeResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::KV::NewStub(channel)->DeleteRange(context, request, &reply);
  });
  if (Failed(status, "delete", why)) return false;
  *deleted = reply.deleted() > 0;
  if (revision != nullptr) *revision = reply.header().revision();
  return true;
}

bool EtcdClient::PutIfCreateRevision(const std::string& key, int64_t create_revision,
                                     const std::string& value, int64_t lease, bool* succeeded,
                                     KeyValue* current, bool* current_found, std::string* why,
                                     int64_t* revision) {
  pb::TxnRequest request;
  pb::Compare* compare = request.add_compare();
  compare->set_key(key);
  compare->set_target(pb::Compare::CREATE);
  compare->set_result(pb::Compare::EQUAL);
  compare->set_create_revision(create_revision);
  pb::PutRequest* put = request.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  put->set_lease(lease);
  request.add_failure()->mutable_request_range()->set_key(key);
  pb::TxnResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::KV::NewStub(channel)->Txn(context, request, &reply);
  });
  if (Failed(status, "compare-and-put", why)) return false;
  *succeeded = reply.succeeded();
  *current_found = false;
  if (!reply.succeeded() && reply.responses_size() == 1 &&
      reply.responses(0).has_response_range() &&
      reply.responses(0).response_range().kvs_size() > 0) {
    *current = FromRecord(reply.responses(0).response_range().kvs(0));
    *current_found = true;
  }
  if (revision != nullptr) *revision = reply.header().revision();
  return true;
}

bool EtcdClient::DeleteIfCreateRevision(const std::string& key, int64_t create_revision,
                                        bool* succeeded, std::string* why) {
  pb::TxnRequest request;
  pb::Compare* compare = request.add_compare();
  compare->set_key(key);
  compare->set_target(pb::Compare::CREATE);
  compare->set_result(pb::Compare::EQUAL);
  compare->set_create_revision(create_revision);
  request.add_success()->mutable_request_delete_range()->set_key(key);
  pb::TxnResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::KV::NewStub(channel)->Txn(context, request, &reply);
  });
  if (Failed(status, "compare-and-delete", why)) return false;
  *succeeded = reply.succeeded();
  return true;
}

bool EtcdClient::LeaseGrant(int64_t ttl_s, int64_t* id, int64_t* granted_ttl_s,
                            std::string* why) {
  if (ttl_s <= 0) {
    *why = "config store: a lease needs a TTL of at least one second";
    return false;
  }
  pb::LeaseGrantRequest request;
  request.set_ttl(ttl_s);
  pb::LeaseGrantResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::Lease::NewStub(channel)->LeaseGrant(context, request, &reply);
  });
  if (Failed(status, "lease grant", why)) return false;
  if (!reply.error().empty() || reply.id() == 0) {
    *why = "config store: lease grant refused: " + reply.error();
    return false;
  }
  *id = reply.id();
  *granted_ttl_s = reply.ttl();
  return true;
}

bool EtcdClient::LeaseRevoke(int64_t id, std::string* why) {
  pb::LeaseRevokeRequest request;
  request.set_id(id);
  pb::LeaseRevokeResponse reply;
  const grpc::Status status = Call([&](const auto& channel, grpc::ClientContext* context) {
    return pb::Lease::NewStub(channel)->LeaseRevoke(context, request, &reply);
  });
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return true;  // already gone
  return !Failed(status, "lease revoke", why);
}

std::unique_ptr<EtcdKeepAlive> EtcdClient::KeepAlive(int64_t id) {
  return std::make_unique<EtcdKeepAlive>(shared_from_this(), id);
}

std::unique_ptr<EtcdWatch> EtcdClient::Watch(const std::string& key, bool prefix,
                                             int64_t start_revision, EventsCallback on_events,
                                             std::function<void()> on_resync) {
  return std::make_unique<EtcdWatch>(shared_from_this(), key, prefix ? PrefixEnd(key) : "",
                                     start_revision, std::move(on_events), std::move(on_resync));
}

// ---- keep-alive ----------------------------------------------------------------------------

EtcdKeepAlive::EtcdKeepAlive(std::shared_ptr<EtcdClient> client, int64_t id)
    : client_(std::move(client)), id_(id) {}

EtcdKeepAlive::~EtcdKeepAlive() { Close(); }

EtcdKeepAlive::Wait EtcdKeepAlive::WaitFor(void* tag,
                                           std::chrono::steady_clock::time_point deadline) {
  while (true) {
    void* got = nullptr;
    bool ok = false;
    const auto status = queue_->AsyncNext(&got, &ok, WallDeadline(deadline));
    if (status == grpc::CompletionQueue::TIMEOUT) return Wait::kTimedOut;
    if (status == grpc::CompletionQueue::SHUTDOWN) return Wait::kFailed;
    --pending_;
    if (got == tag) return ok ? Wait::kDone : Wait::kFailed;
  }
}

bool EtcdKeepAlive::Open(std::chrono::steady_clock::time_point deadline, std::string* why) {
  endpoint_ = client_->CurrentEndpoint();
  context_ = std::make_unique<grpc::ClientContext>();
  context_->set_wait_for_ready(true);  // polled by WaitFor until the deadline (see Call)
  queue_ = std::make_unique<grpc::CompletionQueue>();
  stub_ = etcdserverpb::Lease::NewStub(client_->Channel(endpoint_));
  stream_ = stub_->AsyncLeaseKeepAlive(context_.get(), queue_.get(), &kStartTag);
  pending_ = 1;
  if (WaitFor(&kStartTag, deadline) != Wait::kDone) {
    *why = "config store: no keep-alive stream to " + client_->endpoints()[endpoint_];
    client_->EndpointFailed(endpoint_);
    Close();
    return false;
  }
  return true;
}

void EtcdKeepAlive::Close() {
  if (!stream_) return;
  context_->TryCancel();
  // Cancelled operations complete at once (failed); then the call's status is collected.
  void* got = nullptr;
  bool ok = false;
  while (pending_ > 0 && queue_->Next(&got, &ok)) --pending_;
  grpc::Status status;
  stream_->Finish(&status, &kFinishTag);
  queue_->Next(&got, &ok);
  queue_->Shutdown();
  while (queue_->Next(&got, &ok)) {
  }
  stream_.reset();
  stub_.reset();
  queue_.reset();
  context_.reset();
  pending_ = 0;
}

bool EtcdKeepAlive::Renew(std::chrono::steady_clock::time_point deadline, int64_t* ttl_s,
                          std::string* why) {
  if (!stream_ && !Open(deadline, why)) return false;
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id_);
  stream_->Write(request, &kWriteTag);
  ++pending_;
  Wait wait = WaitFor(&kWriteTag, deadline);
  etcdserverpb::LeaseKeepAliveResponse reply;
  if (wait == Wait::kDone) {
    stream_->Read(&reply, &kReadTag);
    ++pending_;
    wait = WaitFor(&kReadTag, deadline);
  }
  if (wait != Wait::kDone) {
    *why = std::string("config store: keep-alive of lease ") + std::to_string(id_) +
           (wait == Wait::kTimedOut ? " not answered in time by " : " failed at ") +
           client_->endpoints()[endpoint_];
    client_->EndpointFailed(endpoint_);
    Close();
    return false;
  }
  *ttl_s = reply.ttl();
  return true;
}

// ---- watch ---------------------------------------------------------------------------------

EtcdWatch::EtcdWatch(std::shared_ptr<EtcdClient> client, std::string key, std::string range_end,
                     int64_t start_revision, EtcdClient::EventsCallback on_events,
                     std::function<void()> on_resync)
    : client_(std::move(client)),
      key_(std::move(key)),
      range_end_(std::move(range_end)),
      on_events_(std::move(on_events)),
      on_resync_(std::move(on_resync)),
      next_revision_(start_revision) {
  thread_ = std::thread([this] { Run(); });
}

EtcdWatch::~EtcdWatch() { Stop(); }

void EtcdWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (context_ != nullptr) context_->TryCancel();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EtcdWatch::Run() {
  while (true) {
    const size_t endpoint = client_->CurrentEndpoint();
    if (!RunStream(endpoint)) return;
    client_->EndpointFailed(endpoint);
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, kWatchRetryPause, [this] { return stopping_; })) return;
  }
}

bool EtcdWatch::RunStream(size_t endpoint) {
  grpc::ClientContext context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    context_ = &context;
  }
  const std::shared_ptr<grpc::Channel> channel = client_->Channel(endpoint);
  // The stream has no deadline; the connection is waited for within one call's (see Call).
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + client_->call_timeout())) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
    return !stopping_;
  }
  auto stub = etcdserverpb::Watch::NewStub(channel);
  auto stream = stub->Watch(&context);
  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(key_);
  create->set_range_end(range_end_);
  create->set_start_revision(next_revision_);
  bool resync = false;
  if (stream->Write(request)) {
    etcdserverpb::WatchResponse reply;
    while (stream->Read(&reply)) {
      if (reply.compact_revision() != 0) {  // history from next_revision_ on is gone
        next_revision_ = 0;
        resync = true;
        break;
      }
      if (reply.canceled()) break;
      if (reply.created() && next_revision_ == 0) next_revision_ = reply.header().revision() + 1;
      if (reply.events_size() == 0) continue;
      std::vector<WatchEvent> events;
      events.reserve(static_cast<size_t>(reply.events_size()));
      for (const mvccpb::Event& event : reply.events()) {
        WatchEvent converted;
        converted.type = event.type() == mvccpb::Event::DELETE ? WatchEvent::kDelete
                                                               : WatchEvent::kPut;
        converted.kv = FromRecord(event.kv());
        next_revision_ = std::max(next_revision_, converted.kv.mod_revision + 1);
        events.push_back(std::move(converted));
      }
      on_events_(events, reply.header().revision());
    }
  }
  context.TryCancel();
  stream->Finish();
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
    stopping = stopping_;
  }
  if (resync && !stopping && on_resync_) on_resync_();
  return !stopping;
}

}  // namespace qor::zvo::engine::ha
