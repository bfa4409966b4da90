// tracer.h: the figures behind g_tracer, the tracing record clients report spans to.
//
// g_tracer starts disabled. Its hooks keep, per tracing point, how many spans began and how many
// ended with their total, smallest and largest elapsed time. The table is fixed-size and
// lock-free: a point claims a slot by compare-and-swap on first use, then only atomic counters
// change, so the hooks can be called from any thread at any time.
#ifndef ZVO_STORE_TRACER_H
#define ZVO_STORE_TRACER_H

#include <cstdint>
#include <string>
#include <vector>

namespace qor::zvo::engine {

struct TracePointFigures {
  uint32_t id = 0;
  std::string name;
  uint64_t begins = 0;
  uint64_t records = 0;
  uint64_t total_ns = 0;
  uint64_t min_ns = 0;
  uint64_t max_ns = 0;
};

void TracerBegin(uint32_t id, const char* name);
void TracerRecord(uint32_t id, uint64_t elapsed, uint32_t extra);
uint64_t TracerClock();

// Current figures of every point seen so far.
std::vector<TracePointFigures> TracerSnapshot();
// One line per point, or empty when nothing was recorded.
std::string TracerReport();
// Forgets all figures (points stay claimed).
void TracerClear();

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_TRACER_H
