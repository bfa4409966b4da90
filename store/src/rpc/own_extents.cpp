// own_extents.cpp: the client's extents and the puts that fill them (see own_extents.h).
#include "rpc/own_extents.h"

#include <algorithm>

#include "block_stamp.h"
#include "clock.h"
#include "extent.h"
#include "global_address.h"
#include "rpc/meta.grpc.pb.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

std::vector<std::shared_ptr<ExtentClaim>> OwnExtents::ClaimEach(
    const std::vector<std::string>& keys, const std::vector<uint64_t>& sizes,
    std::vector<Location>* locations) {
  std::vector<uint64_t> needs;
  uint64_t most = 0;
  uint64_t total = 0;
  for (size_t i = 0; i < keys.size() && i < sizes.size(); ++i) {
    needs.push_back(StampedLength(sizes[i], keys[i].size()));
    if (needs.back() == 0 || needs.back() > kExtentMaxBytes) return {};
    most = std::max(most, needs.back());
    total += needs.back();
  }
  if (needs.empty() || needs.size() != keys.size() || total > kExtentMaxBytes) return {};
  std::shared_ptr<const SessionTicket> session = link_->session();
  if (session->token_text.empty() || session->given_up.load()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ && current_->session.lock() != session) current_.reset();  // went with it
  if (!current_ || current_->length - current_->filled < total) {
    if (refused_in_.lock() == session && NowMs() < retry_ms_) return {};
    if (current_) retired_.push_back(std::move(current_));
    pb::ExtentRequest request;
    request.set_need(most);
    request.set_ahead(total);
    TakeReturnableLocked(session.get(), request.mutable_returned());
    pb::ExtentReply reply;
    // Under the mutex: concurrent puts that found no room wait for this one extent rather
    // than each asking for its own.
    const int32_t called = CallIn(*link_, *session, &pb::MetaRpc::Stub::TakeExtent, request, &reply);
    current_ = called == ZVO_OK ? Described(reply, session, most) : nullptr;
    if (!current_) {
      refused_in_ = session;
      // A client without a write tier of its own gets none in this session at all.
      retry_ms_ = called == ZVO_OK && reply.status() == ZVO_ENODEV ? UINT64_MAX
                                                                    : NowMs() + kRetryMs;
      return {};
    }
    // A batch larger than the service would set aside is placed by it (one round trip for all
    // of it); the new extent serves the puts that come next.
    if (current_->length < total) return {};
  }
  std::vector<std::shared_ptr<ExtentClaim>> claims;
  locations->assign(needs.size(), Location());
  for (size_t i = 0; i < needs.size(); ++i) {
    auto claim = std::make_shared<ExtentClaim>();
    claim->extent = current_;
    claim->session = session;
    claim->offset = current_->offset + current_->filled;
    claim->length = needs[i];
    claim->size = sizes[i];
    current_->filled += needs[i];
    // The generation is the block's, given at publish; a copy into the client's own segment
    // needs only the segment and the offset.
    (*locations)[i].address = PackAddress(current_->segment_id, 0, claim->offset);
    (*locations)[i].service_id = current_->service_id;
    (*locations)[i].medium = current_->medium;
    claims.push_back(std::move(claim));
  }
  if (current_->length - current_->filled < most && !current_->next_asked) {
    claims.back()->ask_next = most;
    current_->next_asked = true;
  }
  return claims;
}

std::vector<int32_t> OwnExtents::Publish(const std::vector<std::string>& keys,
                                         std::vector<std::shared_ptr<ExtentClaim>> claims) {
  std::vector<int32_t> results(keys.size(), ZVO_EINVAL);
  pb::ExtentPublishRequest request;
  std::vector<size_t> sent;
  std::shared_ptr<const SessionTicket> session;
  uint64_t short_id = 0;  // the extent whose next this publish asks for
  for (size_t i = 0; i < keys.size() && i < claims.size(); ++i) {
    const std::shared_ptr<ExtentClaim>& claim = claims[i];
    if (!claim) continue;
    if (claim->ask_next != 0) {
      request.set_next_need(std::max(request.next_need(), claim->ask_next));
      short_id = claim->extent->id;
    }
    if (!session) session = claim->session;
    if (claim->session != session) {
      results[i] = ZVO_ENOTCONN;
      continue;
    }
    request.add_keys(keys[i]);
    request.add_extent_ids(claim->extent->id);
    request.add_offsets(claim->offset);
    request.add_sizes(claim->size);
    request.add_lengths(claim->length);
    sent.push_back(i);
  }
  if (sent.empty()) return results;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TakeReturnableLocked(session.get(), request.mutable_returned());
  }
  pb::ExtentPublishReply reply;
  const int32_t called =
      CallIn(*link_, *session, &pb::MetaRpc::Stub::PublishInExtent, request, &reply);
  for (size_t n = 0; n < sent.size(); ++n) {
    results[sent[n]] = called != ZVO_OK ? called
                       : n < static_cast<size_t>(reply.status_size())
                           ? reply.status(static_cast<int>(n))
                           : ZVO_EPROTO;
  }
  if (request.next_need() != 0) {
    TakeNext(called == ZVO_OK && reply.has_next()
                 ? Described(reply.next(), session, request.next_need())
                 : nullptr,
             short_id);
  }
  claims.clear();  // before the ids asked back are looked at: their extents may go now
  if (called == ZVO_OK && reply.asked_back_size() != 0) {
    AskedBack(std::vector<uint64_t>(reply.asked_back().begin(), reply.asked_back().end()));
  }
  return results;
}

void OwnExtents::AskedBack(const std::vector<uint64_t>& ids) {
  std::shared_ptr<const SessionTicket> session = link_->session();
  pb::ExtentRequest request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RetireLocked(ids);
    TakeReturnableLocked(session.get(), request.mutable_returned());
  }
  if (request.returned_size() == 0 || session->token_text.empty()) return;
  pb::ExtentReply reply;
  CallIn(*link_, *session, &pb::MetaRpc::Stub::TakeExtent, request, &reply);
}

std::shared_ptr<HeldExtent> OwnExtents::Described(
    const pb::ExtentReply& reply, const std::shared_ptr<const SessionTicket>& session,
    uint64_t need) {
  if (reply.status() != ZVO_OK || reply.length() < need || reply.segment_id() == 0 ||
      reply.segment_id() > kMaxSegmentId) {
    return nullptr;
  }
  auto extent = std::make_shared<HeldExtent>();
  extent->session = session;
  extent->id = reply.extent_id();
  extent->segment_id = reply.segment_id();
  extent->offset = reply.offset();
  extent->length = reply.length();
  extent->medium = reply.medium() == ZVO_MEDIA_DEVICE ? ZVO_MEDIA_DEVICE : ZVO_MEDIA_DRAM;
  extent->service_id = reply.service_id();
  return extent;
}

void OwnExtents::TakeNext(std::shared_ptr<HeldExtent> next, uint64_t short_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!next) return;
  if (current_ && current_->id != short_id) {
    retired_.push_back(std::move(next));  // another put fetched one first: this one goes back
    return;
  }
  if (current_) retired_.push_back(std::move(current_));
  current_ = std::move(next);
}

void OwnExtents::RetireLocked(const std::vector<uint64_t>& ids) {
  if (current_ && std::find(ids.begin(), ids.end(), current_->id) != ids.end()) {
    retired_.push_back(std::move(current_));
  }
}

template <typename Ids>
void OwnExtents::TakeReturnableLocked(const SessionTicket* session, Ids* out) {
  auto keep = std::remove_if(retired_.begin(), retired_.end(),
                             [&](const std::shared_ptr<HeldExtent>& extent) {
                               if (extent->session.lock().get() != session) return true;
                               // Only the pool holds it: no copy writes into it any more.
                               if (extent.use_count() != 1) return false;
                               out->Add(extent->id);
                               return true;
                             });
  retired_.erase(keep, retired_.end());
}

}  // namespace qor::zvo::engine
