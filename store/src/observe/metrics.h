// metrics.h: counters and latency histograms updated on hot paths with relaxed atomics, and the
// Prometheus text exposition that a scrape renders from them.
//
// Gauges are not kept here: the figures of state (objects, bytes, capacity, leases) are read
// from the meta when a scrape asks, so keeping them costs the operations nothing.
#ifndef ZVO_STORE_OBSERVE_METRICS_H
#define ZVO_STORE_OBSERVE_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::zvo::engine {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Latencies in nanoseconds, rendered in seconds, with fixed buckets from 1 µs to 1 s.
class LatencyHistogram {
 public:
  static constexpr std::array<uint64_t, 16> kBoundsNs = {
      1'000,     2'500,      5'000,      10'000,     25'000,      50'000,      100'000,   250'000,
      500'000,   1'000'000,  2'500'000,  5'000'000,  10'000'000,  50'000'000,  250'000'000,
      1'000'000'000};
  void Observe(uint64_t ns);
  // Appends the _bucket, _sum and _count lines of `name` (HELP and TYPE are the caller's).
  void Render(std::string_view name, std::string_view labels, std::string* out) const;

 private:
  std::array<std::atomic<uint64_t>, kBoundsNs.size() + 1> buckets_{};  // last: above every bound
  std::atomic<uint64_t> sum_ns_{0};
};

// Appends "# HELP name help\n# TYPE name type\n".
void RenderHeader(std::string_view name, std::string_view type, std::string_view help,
                  std::string* out);
// Appends "name{labels} value\n" (no braces when labels is empty).
void RenderSample(std::string_view name, std::string_view labels, uint64_t value,
                  std::string* out);
// A label value with \, " and newlines escaped as the text format asks.
std::string EscapeLabel(std::string_view value);

// Errors that the RPC layer answered, by status code; process-wide, since every meta service
// in a process shares its RPC server.
void CountRpcError(int32_t status);
void RenderRpcErrors(std::string* out);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_METRICS_H
