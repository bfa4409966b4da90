// meta_repair.cpp: bringing objects that lost replicas back up to their replica count (see the
// repair part of meta.h). The meta decides and keeps the books; the bytes move between clients.
#include <algorithm>

#include "clock.h"
#include "logging.h"
#include "meta.h"

namespace qor::zvo::engine {
namespace {

// Objects of the backlog looked at per call once no copier can take an order.
constexpr size_t kPruneStep = 1024;

bool HoldsReplicaOn(const Object& object, int32_t service_id) {
  return std::any_of(object.replicas.begin(), object.replicas.end(), [&](const BlockRef& block) {
    return block.segment()->service_id() == service_id;
  });
}

}  // namespace

void Meta::EnableRepair(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lock(repair_wake_mutex_);
    repair_wake_ = std::move(wake);
  }
  repair_enabled_.store(true, std::memory_order_release);
}

void Meta::WakeRepairTakers() {
  std::lock_guard<std::mutex> lock(repair_wake_mutex_);
  if (repair_wake_) repair_wake_();
}

void Meta::WantRepairs(const std::vector<std::pair<std::string, uint64_t>>& keys, int32_t left) {
  std::lock_guard<std::mutex> lock(repair_mutex_);
  for (const auto& [key, size] : keys) {
    if (repair_job_of_key_.count(key) == 0) repair_wanted_.emplace(key, RepairWanted{size, 0});
  }
  for (auto it = repair_jobs_.begin(); it != repair_jobs_.end();) {
    if (it->second.copier != left && it->second.order.source.service_id != left) {
      ++it;
      continue;
    }
    // Its copier left (its space went with the segments; a copier still writing holds it
    // through its pin), or its source did: made again, from a replica that is still there. A
    // report of the old order finds none.
    RequeueLocked(it->second, /*failed=*/false);
    it = repair_jobs_.erase(it);
  }
}

void Meta::RequeueLocked(RepairJob& job, bool failed) {
  repair_job_of_key_.erase(job.order.key);
  uint32_t attempts = job.attempts;
  if (failed) {
    repairs_failed_.fetch_add(1, std::memory_order_relaxed);
    ++attempts;
    if (attempts >= repair_settings_.max_attempts.load(std::memory_order_relaxed)) {
      repairs_given_up_.fetch_add(1, std::memory_order_relaxed);
      Logger().warn("store {}: repair of an object of {} bytes given up after {} failed copies",
                    name_, job.order.size, attempts);
      return;
    }
  }
  RepairWanted& wanted = repair_wanted_[job.order.key];
  wanted.size = job.order.size;
  wanted.attempts = std::max(wanted.attempts, attempts);
}

void Meta::ExpireRepairsLocked(uint64_t now_ms) {
  for (auto it = repair_jobs_.begin(); it != repair_jobs_.end();) {
    if (now_ms < it->second.expires_ms) {
      ++it;
      continue;
    }
    RequeueLocked(it->second, /*failed=*/true);
    it = repair_jobs_.erase(it);
  }
}

size_t Meta::RunRepairs() {
  if (!repair_enabled_.load(std::memory_order_acquire)) return 0;
  const uint64_t now = NowMs();
  const uint32_t max_orders = repair_settings_.orders_per_copier.load(std::memory_order_relaxed);
  const uint64_t max_bytes = repair_settings_.bytes_per_copier.load(std::memory_order_relaxed);
  const uint64_t ttl = repair_settings_.order_ttl_ms.load(std::memory_order_relaxed);
  size_t ordered = 0;
  {
    std::lock_guard<std::mutex> lock(repair_mutex_);
    ExpireRepairsLocked(now);
    if (repair_wanted_.empty()) return 0;
    const std::shared_ptr<const std::vector<ServiceSegments>> view = ServicesView();
    // What each copier has in flight now.
    struct Load {
      uint32_t orders = 0;
      uint64_t bytes = 0;
    };
    std::unordered_map<int32_t, Load> load;
    for (const auto& [id, job] : repair_jobs_) {
      Load& l = load[job.copier];
      ++l.orders;
      l.bytes += job.order.size;
    }
    // Whether some service can take another order now: once none can, only a bounded part of
    // the rest of the backlog is looked at (to drop objects gone or whole meanwhile), so a
    // large backlog does not cost every report a walk over all of it.
    const auto any_copier_free = [&] {
      for (const ServiceSegments& service : *view) {
        if (!service.write_tier() || service.write_tier()->detached()) continue;
        const Load& l = load[service.id];
        if (l.orders < max_orders && (l.orders == 0 || l.bytes < max_bytes)) return true;
      }
      return false;
    };
    size_t looked_at_while_full = 0;
    for (auto it = repair_wanted_.begin(); it != repair_wanted_.end();) {
      const bool copier_free = any_copier_free();
      if (!copier_free && ++looked_at_while_full > kPruneStep) break;
      const std::string& key = it->first;
      const ObjectPtr object = index_.Find(key);
      // Gone (removed, evicted, its last replica lost) or whole again: nothing to do.
      if (!object || object->replicas.size() >= object->replica_num) {
        it = repair_wanted_.erase(it);
        continue;
      }
      if (!copier_free) {
        ++it;
        continue;
      }
      // Targets as placement ranks them: a service with a write tier that holds no replica of
      // the object, the most room first, within its copier limits (the first order of an idle
      // copier always goes, whatever its size).
      Segment* target = nullptr;
      uint64_t target_room = 0;
      for (const ServiceSegments& service : *view) {
        Segment* segment = service.write_tier().get();
        if (segment == nullptr || segment->detached() || HoldsReplicaOn(*object, service.id)) {
          continue;
        }
        const Load& l = load[service.id];
        if (l.orders >= max_orders || (l.orders > 0 && l.bytes + object->size > max_bytes)) {
          continue;
        }
        const uint64_t used = segment->used_bytes();
        const uint64_t room = segment->capacity() > used ? segment->capacity() - used : 0;
        if (target == nullptr || room > target_room) {
          target = segment;
          target_room = room;
        }
      }
      if (target == nullptr) {
        ++it;  // no service can take it now: it waits (a join or a finished copy may help)
        continue;
      }
      const auto key_bytes = static_cast<uint32_t>(std::min<size_t>(key.size(), UINT32_MAX));
      BlockRef block = AllocateWithEviction(*target, object->size, /*open_for_writes=*/true,
                                            key_bytes);
      if (!block) {
        ++it;
        continue;
      }
      // The source: a surviving replica, on another service than the target by construction.
      const BlockRef& source = object->replicas.front();
      RepairJob job;
      job.order.id = next_repair_id_++;
      job.order.key = key;
      job.order.size = object->size;
      job.order.stamp = object->stamp;
      job.order.source = {source.address(), source.segment()->service_id(),
                          source.segment()->medium()};
      job.order.target = block.address();
      job.copier = target->service_id();
      job.block = std::move(block);
      job.expires_ms = SaturatingAdd(now, ttl);
      job.attempts = it->second.attempts;
      Load& l = load[job.copier];
      ++l.orders;
      l.bytes += job.order.size;
      repair_job_of_key_[key] = job.order.id;
      repair_jobs_.emplace(job.order.id, std::move(job));
      it = repair_wanted_.erase(it);
      ++ordered;
    }
  }
  if (ordered > 0) WakeRepairTakers();
  return ordered;
}

std::vector<RepairOrder> Meta::TakeRepairOrders(int32_t service_id) {
  std::vector<RepairOrder> orders;
  std::lock_guard<std::mutex> lock(repair_mutex_);
  for (auto& [id, job] : repair_jobs_) {
    if (job.copier != service_id || job.handed) continue;
    job.handed = true;
    orders.push_back(job.order);
  }
  std::sort(orders.begin(), orders.end(),
            [](const RepairOrder& a, const RepairOrder& b) { return a.id < b.id; });
  return orders;
}

int32_t Meta::CompleteRepair(uint64_t id, int32_t service_id, int32_t result) {
  RepairJob job;
  {
    std::lock_guard<std::mutex> lock(repair_mutex_);
    auto it = repair_jobs_.find(id);
    // Only the copier the order went to reports it: another client's word changes nothing.
    if (it == repair_jobs_.end() || it->second.copier != service_id) return ZVO_ENOENT;
    job = std::move(it->second);
    repair_jobs_.erase(it);
    if (result != ZVO_OK) RequeueLocked(job, /*failed=*/true);
  }
  int32_t answer = ZVO_OK;
  if (result == ZVO_OK) {
    answer = AddRepairedReplica(job);
    std::lock_guard<std::mutex> lock(repair_mutex_);
    if (answer == ZVO_OK) {
      repairs_done_.fetch_add(1, std::memory_order_relaxed);
      // Still short (it had lost more than one): the next copy waits its turn.
      RequeueLocked(job, /*failed=*/false);
    } else {
      repairs_failed_.fetch_add(1, std::memory_order_relaxed);
      repair_job_of_key_.erase(job.order.key);
      // The target left: the object waits for a copy elsewhere. A removed or replaced object
      // needs nothing (RunRepairs drops it if it was filed meanwhile).
      if (answer == ZVO_ENODEV) RequeueLocked(job, /*failed=*/false);
    }
  }
  // A refused or failed block goes back here, whatever the copier wrote into it.
  job.block = BlockRef();
  RunRepairs();
  return answer;
}

int32_t Meta::AddRepairedReplica(RepairJob& job) {
  BlockRef& block = job.block;
  // Writes that began before this are waited for; none begins after.
  block.Seal();
  Segment* const segment = block.segment();
  const std::string& key = job.order.key;
  ObjectPtr replaced;
  uint64_t lease_until = 0;
  int32_t added;
  {
    // As in Commit: a leave either detached the target before this (and the block is refused)
    // or sweeps the index after it (and thins the new replica away).
    std::shared_lock<std::shared_mutex> services(services_mutex_);
    if (segment->detached()) return ZVO_ENODEV;
    added = index_.Amend(key, [&](ObjectPtr& object) {
      if (!object || object->stamp != job.order.stamp ||
          object->replicas.size() >= object->replica_num ||
          HoldsReplicaOn(*object, segment->service_id())) {
        return ZVO_EEXIST;
      }
      // Stamped before anyone can find it, as a publish does.
      segment->Stamp(block, object->stamp, key);
      lease_until = object->lease_until_ms.load(std::memory_order_acquire);
      std::vector<BlockRef> blocks(object->replicas.begin(), object->replicas.end());
      blocks.push_back(block);
      ObjectPtr successor = Successor(*object, std::move(blocks));
      replaced = std::move(object);
      object = std::move(successor);
      return ZVO_OK;
    });
    if (added == ZVO_OK) {
      segment->Publish(block, key);
      // A leased object's blocks stay off the eviction order until its lease ends (its
      // successor's expiry entry brings them back).
      if (lease_until > NowMs()) segment->Hold(block, lease_until);
    }
  }
  if (added == ZVO_OK) EvictIfAboveHighWatermark(*segment, nullptr);
  return added;
}

RepairFigures Meta::repair_figures() const {
  RepairFigures figures;
  {
    std::lock_guard<std::mutex> lock(repair_mutex_);
    figures.waiting_objects = repair_wanted_.size();
    for (const auto& [key, wanted] : repair_wanted_) figures.waiting_bytes += wanted.size;
    figures.in_flight_objects = repair_jobs_.size();
    for (const auto& [id, job] : repair_jobs_) figures.in_flight_bytes += job.order.size;
  }
  figures.done = repairs_done_.load(std::memory_order_relaxed);
  figures.failed = repairs_failed_.load(std::memory_order_relaxed);
  figures.given_up = repairs_given_up_.load(std::memory_order_relaxed);
  return figures;
}

}  // namespace qor::zvo::engine
