// tracer.cpp: g_tracer and its lock-free per-point figures (see tracer.h).
#include "tracer.h"

#include <zvo/zelvo_store.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "clock.h"

namespace qor::zvo::engine {
namespace {

constexpr size_t kSlots = 128;
constexpr size_t kNameCapacity = 64;

struct Slot {
  std::atomic<uint32_t> key{0};      // point id + 1; 0 = free
  std::atomic<bool> named{false};    // name written (by the claimer) and published
  char name[kNameCapacity] = {};
  std::atomic<uint64_t> begins{0};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> min_ns{UINT64_MAX};
  std::atomic<uint64_t> max_ns{0};
};

std::array<Slot, kSlots>& Slots() {
  static std::array<Slot, kSlots> slots;
  return slots;
}

// The slot of `id`, claimed on first use; null when the table is full (the span is not counted).
Slot* SlotOf(uint32_t id, const char* name) {
  const uint32_t key = id + 1;  // id 0xFFFFFFFF folds onto the free marker and is not counted
  if (key == 0) return nullptr;
  auto& slots = Slots();
  for (size_t probe = 0; probe < kSlots; ++probe) {
    Slot& slot = slots[(id * 2654435761u + probe) % kSlots];
    uint32_t seen = slot.key.load(std::memory_order_acquire);
    if (seen == 0) {
      if (slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
        if (name != nullptr) {
          std::strncpy(slot.name, name, kNameCapacity - 1);
          slot.named.store(true, std::memory_order_release);
        }
        return &slot;
      }
    }
    if (seen == key) return &slot;
  }
  return nullptr;
}

void AtomicMin(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t current = target.load(std::memory_order_relaxed);
  while (value < current &&
         !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void AtomicMax(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t current = target.load(std::memory_order_relaxed);
  while (value > current &&
         !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void TracerBegin(uint32_t id, const char* name) {
  if (Slot* slot = SlotOf(id, name)) slot->begins.fetch_add(1, std::memory_order_relaxed);
}

void TracerRecord(uint32_t id, uint64_t elapsed, uint32_t /*extra*/) {
  Slot* slot = SlotOf(id, nullptr);
  if (slot == nullptr) return;
  slot->records.fetch_add(1, std::memory_order_relaxed);
  slot->total_ns.fetch_add(elapsed, std::memory_order_relaxed);
  AtomicMin(slot->min_ns, elapsed);
  AtomicMax(slot->max_ns, elapsed);
}

uint64_t TracerClock() { return NowNs(); }

std::vector<TracePointFigures> TracerSnapshot() {
  std::vector<TracePointFigures> points;
  for (Slot& slot : Slots()) {
    const uint32_t key = slot.key.load(std::memory_order_acquire);
    if (key == 0) continue;
    TracePointFigures figures;
    figures.id = key - 1;
    if (slot.named.load(std::memory_order_acquire)) figures.name = slot.name;
    figures.begins = slot.begins.load(std::memory_order_relaxed);
    figures.records = slot.records.load(std::memory_order_relaxed);
    figures.total_ns = slot.total_ns.load(std::memory_order_relaxed);
    figures.min_ns = figures.records ? slot.min_ns.load(std::memory_order_relaxed) : 0;
    figures.max_ns = slot.max_ns.load(std::memory_order_relaxed);
    points.push_back(std::move(figures));
  }
  std::sort(points.begin(), points.end(),
            [](const TracePointFigures& a, const TracePointFigures& b) { return a.id < b.id; });
  return points;
}

std::string TracerReport() {
  std::string report;
  for (const TracePointFigures& point : TracerSnapshot()) {
    if (point.records == 0 && point.begins == 0) continue;
    const uint64_t mean = point.records ? point.total_ns / point.records : 0;
    report += "trace point " + std::to_string(point.id) + " " + point.name +
              ": begun " + std::to_string(point.begins) + ", recorded " +
              std::to_string(point.records) + ", mean " + std::to_string(mean) + " ns, min " +
              std::to_string(point.min_ns) + " ns, max " + std::to_string(point.max_ns) +
              " ns\n";
  }
  return report;
}

void TracerClear() {
  for (Slot& slot : Slots()) {
    slot.begins.store(0, std::memory_order_relaxed);
    slot.records.store(0, std::memory_order_relaxed);
    slot.total_ns.store(0, std::memory_order_relaxed);
    slot.min_ns.store(UINT64_MAX, std::memory_order_relaxed);
    slot.max_ns.store(0, std::memory_order_relaxed);
  }
}

}  // namespace qor::zvo::engine

// Off by default; a client that sets `enabled` gets the engine's own hooks.
extern "C" {
zvo_tracer g_tracer = {{false},
                       &qor::zvo::engine::TracerBegin,
                       &qor::zvo::engine::TracerRecord,
                       &qor::zvo::engine::TracerClock};
}
