// meta_server.cpp: the meta service's RPC side (see meta_server.h).
#include "rpc/meta_server.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "global_address.h"
#include "logging.h"
#include "observe/metrics.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;
using grpc::ServerContext;

namespace {

// A call without a live session: the client's service left or this service restarted since.
grpc::Status NoSession() {
  CountRpcError(ZVO_ENOTCONN);
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such session");
}

grpc::Status Refused(const std::string& why) {
  CountRpcError(ZVO_EINVAL);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
}

void FillLocation(const Location& from, pb::Location* to) {
  to->set_address(from.address);
  to->set_service_id(from.service_id);
  to->set_medium(from.medium);
}

// Keys of a request, refused whole when there are too many or one is too long.
bool TakeKeys(const google::protobuf::RepeatedPtrField<std::string>& keys,
              std::vector<std::string>* out) {
  if (static_cast<size_t>(keys.size()) > kMaxBatch) return false;
  out->reserve(keys.size());
  for (const std::string& key : keys) {
    if (key.size() > kMaxKeyBytes) return false;
    out->push_back(key);
  }
  return true;
}

}  // namespace

// One client: its service, host, segments and what it holds at the meta.
struct Client {
  int32_t service_id = -1;
  uint64_t token = 0;
  std::string host;
  std::string backend_id;
  uint64_t dram_bytes = 0;
  std::vector<std::shared_ptr<SegmentMemory>> segments;  // mapped here for stamps
  std::unordered_map<uint64_t, WriteGrant> grants;       // placed, not yet published
  std::unordered_map<uint64_t, Hold> pins;               // two-phase copies in progress
  uint64_t next_id = 1;
  bool gone = false;
};

class MetaServer::Service final : public pb::MetaRpc::Service {
 public:
  explicit Service(std::shared_ptr<Meta> meta) : meta_(std::move(meta)) {}

  // Ends every session. The clients keep their segments (and the objects in them) for a
  // service started later on the same address, which they rejoin.
  void Shutdown() {
    if (directory_) directory_->Retire();  // clients ask, and find the service gone
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    beat_.notify_all();
  }

  void set_revocation_list(std::string crl_pem) { crl_pem_ = std::move(crl_pem); }
  void set_directory(std::shared_ptr<SharedDirectory> directory) {
    directory_ = std::move(directory);
    directory_->Beat();
  }

  // ---- services ----

  grpc::Status Join(ServerContext* context, const pb::JoinRequest* request,
                    pb::JoinReply* reply) override {
    std::string why;
    if (!PeerAdmitted(context, &why)) {
      ServiceLogger().warn("meta service: refused a client: {}", why);
      CountRpcError(ZVO_EACCES);
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
    }
    if (request->segments_size() > 2) return Refused("at most one segment per tier");
    auto client = std::make_shared<Client>();
    client->host = request->host();
    client->backend_id = request->backend_id();
    std::vector<ServiceTier> tiers;
    for (const pb::SegmentOffer& offer : request->segments()) {
      if (offer.medium() > ZVO_MEDIA_DRAM) return Refused("unknown medium");
      ServiceTier tier;
      tier.medium = static_cast<zvo_media>(offer.medium());
      tier.memory = SegmentMemory::AttachShared(offer.path(), offer.capacity(),
                                                offer.previous_id(), &why);
      if (!tier.memory) {
        reply->set_status(ZVO_EINVAL);
        reply->set_why("cannot map the client's segment: " + why);
        ServiceLogger().warn("meta service: refused a client: {}", reply->why());
        return grpc::Status::OK;
      }
      if (tier.medium == ZVO_MEDIA_DRAM) client->dram_bytes += offer.capacity();
      client->segments.push_back(tier.memory);
      tiers.push_back(std::move(tier));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping");
    if (request->max_dram_bytes() != 0) {
      uint64_t host_dram = client->dram_bytes;
      for (const auto& [token, other] : clients_) {
        if (other->host == client->host) host_dram += other->dram_bytes;
      }
      if (host_dram > request->max_dram_bytes()) {
        reply->set_status(ZVO_ENOMEM);
        reply->set_why("the clients of this host would hold more DRAM than max_dram_size");
        return grpc::Status::OK;
      }
    }
    int32_t service_id = -1;
    const int32_t joined = meta_->Join(tiers, &service_id, client->backend_id);
    reply->set_status(joined);
    if (joined != ZVO_OK) return grpc::Status::OK;
    client->service_id = service_id;
    do {
      client->token = random_();
    } while (client->token == 0 || clients_.count(client->token) != 0);
    clients_[client->token] = client;
    reply->set_service_id(service_id);
    reply->set_token(client->token);
    reply->set_incarnation(incarnation_);
    if (directory_) {
      reply->set_directory_path(directory_->path());
      reply->set_directory_bytes(directory_->capacity());
    }
    for (const auto& memory : client->segments) reply->add_segment_ids(memory->id());
    // Segments that outlived an earlier service hold objects it published: learnt again.
    for (int i = 0; i < request->segments_size(); ++i) {
      if (request->segments(i).previous_id() == 0) continue;
      const auto& memory = client->segments[static_cast<size_t>(i)];
      const size_t recovered = meta_->Recover(memory->id(), ScanStamps(*memory));
      if (recovered != 0) {
        ServiceLogger().info("meta service: {} objects found again in segment {} of client {}",
                             recovered, memory->id(), service_id);
      }
    }
    ServiceLogger().info("meta service: client {} joined (pid {}, {} segments, {} bytes of DRAM)",
                  service_id, request->pid(), client->segments.size(), client->dram_bytes);
    return grpc::Status::OK;
  }

  grpc::Status Session(ServerContext* context, const pb::SessionRequest*,
                       grpc::ServerWriter<pb::SessionBeat>* writer) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    uint64_t gone_seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_seen = gone_segments_.size();
    }
    bool alive = true;
    while (alive) {
      pb::SessionBeat beat;
      beat.set_incarnation(incarnation_);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        beat_.wait_for(lock, std::chrono::milliseconds(kSessionBeatMs),
                       [&] { return stopping_ || client->gone || gone_segments_.size() > gone_seen; });
        if (stopping_ || client->gone) break;
        for (; gone_seen < gone_segments_.size(); ++gone_seen) {
          beat.add_gone_segments(gone_segments_[gone_seen]);
        }
      }
      if (directory_) directory_->Beat();
      alive = !context->IsCancelled() && writer->Write(beat);
    }
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    if (!stopping) Drop(client, "its session ended");
    return grpc::Status::OK;
  }

  grpc::Status Leave(ServerContext* context, const pb::ServiceRequest*, pb::Status* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    Drop(client, "it left");
    reply->set_status(ZVO_OK);
    return grpc::Status::OK;
  }

  // ---- one-step writes ----

  grpc::Status Place(ServerContext* context, const pb::PlaceRequest* request,
                     pb::PlaceReply* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys) || request->keys_size() != request->sizes_size() ||
        request->config().preferred_size() > 1024) {
      return Refused("keys and sizes do not pair up, or too many");
    }
    ReplicateConfig config;
    config.replicaNum = static_cast<uint16_t>(std::min<uint32_t>(request->config().replica_num(), 65535));
    config.preferredLocalServiceIDs.assign(request->config().preferred().begin(),
                                           request->config().preferred().end());
    for (size_t i = 0; i < keys.size(); ++i) {
      pb::Grant* answer = reply->add_grants();
      WriteGrant grant;
      const int32_t placed = meta_->Place(keys[i], request->sizes(static_cast<int>(i)), config,
                                          client->service_id, &grant);
      answer->set_status(placed);
      if (placed != ZVO_OK) continue;
      for (const Location& replica : grant.replicas) FillLocation(replica, answer->add_replicas());
      std::lock_guard<std::mutex> lock(mutex_);
      if (client->gone) {
        answer->set_status(ZVO_ENOTCONN);
        continue;
      }
      const uint64_t id = client->next_id++;
      client->grants.emplace(id, std::move(grant));
      answer->set_grant_id(id);
    }
    return grpc::Status::OK;
  }

  grpc::Status Publish(ServerContext* context, const pb::PublishRequest* request,
                       pb::StatusList* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys) || request->grant_ids_size() != request->keys_size()) {
      return Refused("keys and grants do not pair up");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      WriteGrant grant;
      if (!TakeGrant(*client, request->grant_ids(static_cast<int>(i)), &grant)) {
        reply->add_status(ZVO_EINVAL);
        continue;
      }
      reply->add_status(meta_->Publish(keys[i], std::move(grant)));
    }
    return grpc::Status::OK;
  }

  grpc::Status Abandon(ServerContext* context, const pb::AbandonRequest* request,
                       pb::Status* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    WriteGrant grant;
    reply->set_status(TakeGrant(*client, request->grant_id(), &grant) ? ZVO_OK : ZVO_ENOENT);
    return grpc::Status::OK;
  }

  // ---- reads ----

  grpc::Status FindForRead(ServerContext* context, const pb::KeysRequest* request,
                           pb::FindReply* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys)) return Refused("batch too large");
    for (const std::string& key : keys) {
      pb::Found* found = reply->add_found();
      ReadGrant grant;
      const int32_t status = meta_->FindForRead(key, client->service_id, &grant);
      found->set_status(status);
      if (status != ZVO_OK) continue;
      found->set_size(grant.size);
      found->set_stamp(grant.stamp);
      FillLocation(grant.location, found->mutable_location());
      // The grant's hold goes here: the reader relies on the block's stamp instead.
    }
    return grpc::Status::OK;
  }

  grpc::Status ContainsEach(ServerContext* context, const pb::KeysRequest* request,
                            pb::StatusList* reply) override {
    if (!Caller(context)) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys)) return Refused("batch too large");
    for (int32_t present : meta_->ContainsEach(keys)) reply->add_status(present);
    return grpc::Status::OK;
  }

  grpc::Status Describe(ServerContext* context, const pb::KeysRequest* request,
                        pb::RecordList* reply) override {
    if (!Caller(context)) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys)) return Refused("batch too large");
    for (const ObjectRecord& record : meta_->Describe(keys)) {
      pb::Record* out = reply->add_records();
      out->set_size(record.size);
      for (const Location& replica : record.replicas) FillLocation(replica, out->add_replicas());
    }
    return grpc::Status::OK;
  }

  // ---- removal and leases ----

  grpc::Status Remove(ServerContext* context, const pb::KeysRequest* request,
                      pb::StatusList* reply) override {
    if (!Caller(context)) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys)) return Refused("batch too large");
    for (int32_t status : meta_->Remove(keys)) reply->add_status(status);
    return grpc::Status::OK;
  }

  grpc::Status RemoveAll(ServerContext* context, const pb::ServiceRequest*,
                         pb::Status* reply) override {
    if (!Caller(context)) return NoSession();
    reply->set_status(meta_->RemoveAll());
    return grpc::Status::OK;
  }

  grpc::Status AddLeases(ServerContext* context, const pb::LeaseRequest* request,
                         pb::StatusList* reply) override {
    if (!Caller(context)) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys)) return Refused("batch too large");
    for (int32_t status : meta_->AddLeases(keys, request->ttl_ms())) reply->add_status(status);
    return grpc::Status::OK;
  }

  grpc::Status DropLeases(ServerContext* context, const pb::LeaseRequest* request,
                          pb::StatusList* reply) override {
    if (!Caller(context)) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys)) return Refused("batch too large");
    for (int32_t status : meta_->DropLeases(keys)) reply->add_status(status);
    return grpc::Status::OK;
  }

  // ---- two-phase writes ----

  grpc::Status Allocate(ServerContext* context, const pb::AllocateRequest* request,
                        pb::AddressList* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys) || request->sizes_size() != request->keys_size()) {
      return Refused("keys and sizes do not pair up");
    }
    if (request->medium() > ZVO_MEDIA_DRAM) {
      for (size_t i = 0; i < keys.size(); ++i) reply->add_addresses(0);
      return grpc::Status::OK;
    }
    const std::vector<uint64_t> sizes(request->sizes().begin(), request->sizes().end());
    for (uint64_t address : meta_->Allocate(keys, sizes, client->service_id,
                                            static_cast<zvo_media>(request->medium()),
                                            request->lease_ms())) {
      reply->add_addresses(address);
    }
    return grpc::Status::OK;
  }

  grpc::Status PinRange(ServerContext* context, const pb::PinRequest* request,
                        pb::PinReply* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    Hold hold;
    const int32_t status =
        meta_->PinRange(request->address(), request->length(), request->for_write(), &hold);
    reply->set_status(status);
    if (status != ZVO_OK) return grpc::Status::OK;
    std::lock_guard<std::mutex> lock(mutex_);
    if (client->gone) {
      reply->set_status(ZVO_ENOTCONN);
      return grpc::Status::OK;
    }
    const uint64_t id = client->next_id++;
    client->pins.emplace(id, std::move(hold));
    reply->set_pin_id(id);
    return grpc::Status::OK;
  }

  grpc::Status Unpin(ServerContext* context, const pb::UnpinRequest* request,
                     pb::Status* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    Hold hold;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = client->pins.find(request->pin_id());
    if (it == client->pins.end()) {
      reply->set_status(ZVO_ENOENT);
      return grpc::Status::OK;
    }
    hold = std::move(it->second);
    client->pins.erase(it);
    reply->set_status(ZVO_OK);
    return grpc::Status::OK;
  }

  grpc::Status Finish(ServerContext* context, const pb::FinishRequest* request,
                      pb::StatusList* reply) override {
    std::shared_ptr<Client> client = Caller(context);
    if (!client) return NoSession();
    std::vector<std::string> keys;
    if (!TakeKeys(request->keys(), &keys) || request->results_size() != request->keys_size()) {
      return Refused("keys and results do not pair up");
    }
    const std::vector<int32_t> results(request->results().begin(), request->results().end());
    for (int32_t status : meta_->Finish(keys, results, client->service_id)) {
      reply->add_status(status);
    }
    return grpc::Status::OK;
  }

  grpc::Status DescribeSegment(ServerContext* context, const pb::SegmentRequest* request,
                               pb::SegmentReply* reply) override {
    if (!Caller(context)) return NoSession();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, client] : clients_) {
      for (const auto& memory : client->segments) {
        if (memory->id() != request->segment_id()) continue;
        reply->set_status(ZVO_OK);
        reply->set_path(memory->path());
        reply->set_capacity(memory->capacity());
        reply->set_host(client->host);
        return grpc::Status::OK;
      }
    }
    reply->set_status(ZVO_ENOENT);
    return grpc::Status::OK;
  }

 private:
  // The client whose session token the call carries, or null.
  std::shared_ptr<Client> Caller(ServerContext* context) {
    const auto& metadata = context->client_metadata();
    auto it = metadata.find(kTokenHeader);
    if (it == metadata.end() || it->second.size() > 20) return nullptr;
    uint64_t token = 0;
    for (char c : it->second) {
      if (c < '0' || c > '9') return nullptr;
      token = token * 10 + static_cast<uint64_t>(c - '0');
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = clients_.find(token);
    if (found == clients_.end() || found->second->gone) return nullptr;
    return found->second;
  }

  bool TakeGrant(Client& client, uint64_t id, WriteGrant* grant) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = client.grants.find(id);
    if (it == client.grants.end()) return false;
    *grant = std::move(it->second);
    client.grants.erase(it);
    return true;
  }

  // With a revocation list, a peer whose certificate is on it is not admitted.
  bool PeerAdmitted(ServerContext* context, std::string* why) {
    if (crl_pem_.empty()) return true;
    const auto auth = context->auth_context();
    if (!auth) {
      *why = "no peer certificate";
      return false;
    }
    const auto certs = auth->FindPropertyValues("x509_pem_cert");
    if (certs.empty()) {
      *why = "no peer certificate";
      return false;
    }
    const std::string pem(certs.front().data(), certs.front().size());
    return !CertificateRevoked(crl_pem_, pem, why);
  }

  // Takes the client away once: its service leaves the meta (objects whose only replica lived
  // in its segments go), its grants and pins are dropped, its shared-memory files removed.
  void Drop(const std::shared_ptr<Client>& client, const char* reason) {
    std::unordered_map<uint64_t, WriteGrant> grants;
    std::unordered_map<uint64_t, Hold> pins;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (client->gone) return;
      client->gone = true;
      clients_.erase(client->token);
      grants.swap(client->grants);
      pins.swap(client->pins);
      for (const auto& memory : client->segments) gone_segments_.push_back(memory->id());
    }
    beat_.notify_all();
    pins.clear();
    grants.clear();
    meta_->Leave(client->service_id);
    // The files go now; every process that mapped them keeps its mapping until it lets go.
    for (const auto& memory : client->segments) unlink(memory->path().c_str());
    ServiceLogger().info("meta service: client {} gone ({})", client->service_id, reason);
  }

  const std::shared_ptr<Meta> meta_;
  const uint64_t incarnation_ = std::random_device()() | (uint64_t{std::random_device()()} << 32);
  std::string crl_pem_;         // set before serving
  std::shared_ptr<SharedDirectory> directory_;  // set before serving; may be null
  std::mutex mutex_;
  std::condition_variable beat_;  // wakes sessions: a client went, or the service stops
  std::unordered_map<uint64_t, std::shared_ptr<Client>> clients_;  // guarded by mutex_; by token
  std::vector<uint32_t> gone_segments_;  // guarded by mutex_; ids of segments taken away, in order
  std::mt19937_64 random_{std::random_device()() | (uint64_t{std::random_device()()} << 32)};  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
};

// ---- MetaServer --------------------------------------------------------------------------------

MetaServer::MetaServer() = default;

MetaServer::~MetaServer() { Stop(); }

int32_t MetaServer::Start(const std::string& address, std::shared_ptr<Meta> meta, bool tls,
                          const TlsPaths& tls_paths, std::unique_ptr<MetaServer>* server,
                          std::string* why) {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::unique_ptr<MetaServer> made(new MetaServer());
  made->meta_ = meta;
  made->service_ = std::make_unique<Service>(std::move(meta));
  // Clients on this host find objects through the directory without a round trip.
  const std::string directory_path = "/dev/shm/zelvo-dir-" + std::to_string(getpid()) + "-" +
                                     std::to_string(std::random_device()());
  std::string directory_why;
  made->directory_ = SharedDirectory::Create(directory_path, &directory_why);
  if (made->directory_) {
    made->service_->set_directory(made->directory_);
    made->meta_->AttachDirectory(made->directory_);
  } else {
    ServiceLogger().warn("meta service: no shared directory ({}); every read asks the service",
                         directory_why);
  }
  if (tls) {
    TlsMaterial material;
    if (!LoadTlsMaterial(tls_paths, &material, why)) return ZVO_EINVAL;
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = material.ca_pem;
    options.pem_key_cert_pairs.push_back({material.key_pem, material.cert_pem});
    credentials = grpc::SslServerCredentials(options);
    made->service_->set_revocation_list(material.crl_pem);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, credentials, &made->port_);
  builder.RegisterService(made->service_.get());
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kKeepaliveMs / 2);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  made->server_ = builder.BuildAndStart();
  if (!made->server_ || made->port_ == 0) {
    *why = "cannot listen on " + address;
    made->server_.reset();
    return ZVO_EADDRINUSE;
  }
  *server = std::move(made);
  return ZVO_OK;
}

void MetaServer::Stop() {
  if (server_) {
    service_->Shutdown();  // sessions end first, so Shutdown does not wait for them
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
  if (directory_) {
    meta_->AttachDirectory(nullptr);
    directory_.reset();  // its file goes with it
  }
}

int MetaServer::port() const { return port_; }

}  // namespace qor::zvo::engine
