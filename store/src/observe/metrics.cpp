// metrics.cpp: counters, histograms and their text exposition (see metrics.h).
#include "observe/metrics.h"

#include <cstdio>

namespace qor::zvo::engine {
namespace {

// Status codes are negative errno values: one slot each up to this, one for everything else.
constexpr int32_t kRpcStatusSlots = 256;
std::array<Counter, kRpcStatusSlots + 1> g_rpc_errors;

void AppendSeconds(uint64_t ns, std::string* out) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(ns) / 1e9);
  out->append(text);
}

}  // namespace

void LatencyHistogram::Observe(uint64_t ns) {
  size_t slot = 0;
  while (slot < kBoundsNs.size() && ns > kBoundsNs[slot]) ++slot;
  buckets_[slot].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

void LatencyHistogram::Render(std::string_view name, std::string_view labels,
                              std::string* out) const {
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBoundsNs.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out->append(name).append("_bucket{").append(prefix).append("le=\"");
    if (i < kBoundsNs.size()) {
      AppendSeconds(kBoundsNs[i], out);
    } else {
      out->append("+Inf");
    }
    out->append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
  out->append(name).append("_sum");
  if (!labels.empty()) out->append("{").append(labels).append("}");
  out->append(" ");
  AppendSeconds(sum_ns_.load(std::memory_order_relaxed), out);
  out->append("\n");
  RenderSample(std::string(name) + "_count", labels, cumulative, out);
}

void RenderHeader(std::string_view name, std::string_view type, std::string_view help,
                  std::string* out) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void RenderSample(std::string_view name, std::string_view labels, uint64_t value,
                  std::string* out) {
  out->append(name);
  if (!labels.empty()) out->append("{").append(labels).append("}");
  out->append(" ").append(std::to_string(value)).append("\n");
}

std::string EscapeLabel(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      escaped.push_back('\\');
      escaped.push_back(c);
    } else if (c == '\n') {
      escaped.append("\\n");
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

void CountRpcError(int32_t status) {
  const int32_t slot = status < 0 && status > -kRpcStatusSlots ? -status : kRpcStatusSlots;
  g_rpc_errors[slot].Add();
}

void RenderRpcErrors(std::string* out) {
  constexpr std::string_view kName = "zelvo_rpc_errors_total";
  RenderHeader(kName, "counter", "Requests the meta service's RPC layer answered with an error, "
               "by status code.", out);
  for (int32_t slot = 1; slot <= kRpcStatusSlots; ++slot) {
    const uint64_t count = g_rpc_errors[slot].value();
    if (count == 0) continue;
    const std::string status = slot == kRpcStatusSlots ? "other" : std::to_string(-slot);
    RenderSample(kName, "status=\"" + status + "\"", count, out);
  }
}

}  // namespace qor::zvo::engine
