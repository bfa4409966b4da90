// standby_follower.cpp: a standby's stream of the leader's changes (see standby_follower.h).
#include "ha/standby_follower.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "clock.h"
#include "logging.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/remote_channel.h"

namespace qor::zvo::engine::ha {

// The meta service's messages; `pb` names etcd's in this folder (unity batches join its files).
namespace meta_pb = ::zelvo::meta::v1;

namespace {

// Between two tries: a leader that is not serving yet, or whose secret is not there yet.
constexpr std::chrono::milliseconds kFollowRetryPause{200};
// After a refusal: the leader logs each, and nothing changes for a while.
constexpr std::chrono::milliseconds kFollowRefusedPause{2000};

std::string LeaderHostPort(const std::string& url) {
  const std::string scheme = "tcp://";
  return url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
}

}  // namespace

StandbyFollower::StandbyFollower(std::shared_ptr<const MetaLeadership> leadership,
                                 FollowerSettings settings, std::shared_ptr<ChangeMirror> mirror)
    : leadership_(std::move(leadership)),
      settings_(std::move(settings)),
      mirror_(std::move(mirror)) {}

std::unique_ptr<StandbyFollower> StandbyFollower::Start(
    std::shared_ptr<const MetaLeadership> leadership, FollowerSettings settings,
    std::shared_ptr<ChangeMirror> mirror, std::string* why) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!ClientCredentials(settings.tls, settings.tls_paths, &credentials, why)) return nullptr;
  auto follower = std::make_unique<StandbyFollower>(std::move(leadership), std::move(settings),
                                                    std::move(mirror));
  follower->thread_ = std::thread([raw = follower.get()] { raw->Run(); });
  return follower;
}

StandbyFollower::~StandbyFollower() { Stop(); }

void StandbyFollower::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (context_ != nullptr) context_->TryCancel();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StandbyFollower::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

void StandbyFollower::Run() {
  uint64_t seen_term = 0;
  bool refused = false;
  do {
    LeaderTerm term;
    std::string why;
    std::string secret;
    refused = false;
    if (!leadership_->CurrentLeader(&term, &why) || term.epoch == 0 ||
        term.address == settings_.own_address ||
        static_cast<uint64_t>(term.epoch) < seen_term ||
        !leadership_->ReadFollowSecret(term.epoch, &secret, &why)) {
      continue;
    }
    refused = !FollowOnce(term, secret, &seen_term);
    mirror_->StreamLost();
  } while (Pause(refused ? kFollowRefusedPause : kFollowRetryPause));
}

void StandbyFollower::LogProgress(const LeaderTerm& term) {
  if (!ServiceLogger().should_log(spdlog::level::debug)) return;
  const uint64_t now = NowMs();
  if (now < next_progress_ms_) return;
  next_progress_ms_ = now + kProgressPeriodMs;
  const ChangeMirror::Figures figures = mirror_->figures(now);
  if (!figures.synced || figures == last_progress_) return;
  last_progress_ = figures;
  ServiceLogger().debug("meta service: mirror of the leader at {} (epoch {}): {} objects, {} "
                        "leased",
                        term.address, term.epoch, figures.objects, figures.leased);
}

bool StandbyFollower::FollowOnce(const LeaderTerm& term, const std::string& secret,
                                 uint64_t* seen_term) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string why;
  if (!ClientCredentials(settings_.tls, settings_.tls_paths, &credentials, &why)) return false;
  auto channel = grpc::CreateCustomChannel(LeaderHostPort(term.address), credentials,
                                           ClientChannelArguments());
  auto stub = meta_pb::MetaRpc::NewStub(channel);
  grpc::ClientContext context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return true;
    context_ = &context;
  }
  meta_pb::FollowRequest request;
  request.set_secret(secret);
  request.set_seen_term(*seen_term);
  std::unique_ptr<grpc::ClientReader<meta_pb::ChangeBatch>> reader =
      stub->Follow(&context, request);
  meta_pb::ChangeBatch batch;
  bool announced = false;
  bool dropped = false;  // by this side: the rest of the stream is not wanted
  while (!dropped && reader->Read(&batch)) {
    const ChangeMirror::Verdict verdict = mirror_->Apply(batch, NowMs());
    if (verdict == ChangeMirror::Verdict::kOlderTerm) {
      ServiceLogger().warn("meta service: refused the change stream of {} (epoch {}): older than "
                           "epoch {} already followed",
                           term.address, batch.term(), mirror_->term());
      dropped = true;
      continue;
    }
    if (verdict == ChangeMirror::Verdict::kResync) {
      ServiceLogger().info("meta service: the change stream of {} has a gap; following again "
                           "from a new snapshot",
                           term.address);
      dropped = true;
      continue;
    }
    *seen_term = std::max(*seen_term, mirror_->term());
    LogProgress(term);
    if (!announced && mirror_->synced()) {
      announced = true;
      last_refusal_.clear();
      ServiceLogger().info("meta service: following the leader at {} (epoch {}): {} objects "
                           "mirrored",
                           term.address, term.epoch, mirror_->size());
    }
  }
  // Cancelled only when dropped here: a stream the leader ended keeps the leader's status.
  if (dropped) context.TryCancel();
  const grpc::Status status = reader->Finish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
  }
  if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED ||
      status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    // Said once per reason, not at every retry.
    if (status.error_message() != last_refusal_) {
      last_refusal_ = status.error_message();
      ServiceLogger().warn("meta service: the leader at {} refuses to be followed: {}",
                           term.address, status.error_message());
    }
    return false;
  }
  return true;
}

}  // namespace qor::zvo::engine::ha
