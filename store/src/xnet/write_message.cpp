// write_message.cpp: see write_message.h.
#include "xnet/write_message.h"

#include <zvo/zelvo_store.h>

#include <cstring>

namespace qor::zvo::engine::xnet {

int32_t ReadLandings(unsigned message, const MessageHeader& header, const uint8_t* data,
                     size_t length, size_t max_landings, std::vector<Landing>* landings,
                     const uint8_t** bytes) {
  *bytes = data;
  if (message == kWriteMessage) {
    landings->push_back({header[1], header[2]});
    return header[2] == length ? ZVO_OK : ZVO_EINVAL;
  }
  const uint64_t count = header[1];
  if (message != kWriteRunMessage || header[2] != length || count == 0 ||
      count > max_landings || length < count * sizeof(Landing)) {
    return ZVO_EINVAL;
  }
  landings->resize(count);
  std::memcpy(landings->data(), data, count * sizeof(Landing));
  uint64_t total = 0;
  for (const Landing& landing : *landings) {
    if (landing.length > length) return ZVO_EINVAL;  // so that the sum cannot wrap
    total += landing.length;
  }
  if (total != length - count * sizeof(Landing)) return ZVO_EINVAL;
  *bytes = data + count * sizeof(Landing);
  return ZVO_OK;
}

int32_t ReadRunTable(const MessageHeader& header, const uint8_t* data, size_t length,
                     size_t max_ranges, uint64_t max_bytes, std::vector<Landing>* ranges,
                     uint64_t* total) {
  const uint64_t count = header[1];
  *total = 0;
  if (count == 0 || count > max_ranges || header[2] > count || length != count * sizeof(Landing)) {
    return ZVO_EINVAL;
  }
  ranges->resize(count);
  std::memcpy(ranges->data(), data, length);
  for (const Landing& range : *ranges) {
    if (range.length > max_bytes || *total > max_bytes - range.length) return ZVO_EINVAL;
    *total += range.length;
  }
  return ZVO_OK;
}

}  // namespace qor::zvo::engine::xnet
