// remote_calls.cpp: see remote_calls.h.
#include "rpc/remote_calls.h"

#include <algorithm>

#include "logging.h"

namespace qor::zvo::engine {

namespace pb = ::zelvo::meta::v1;

int32_t UnpinAt(PinTicket& pin) {
  if (pin.session->given_up.load()) return ZVO_ENOTCONN;  // its session's room stays held
  pb::UnpinRequest request;
  request.set_pin_id(pin.id);
  pb::Status reply;
  const int32_t status =
      CallIn(*pin.link, *pin.session, &pb::MetaRpc::Stub::Unpin, request, &reply);
  return status != ZVO_OK ? status : reply.status();
}

void ReleasePin(void* target) {
  const int32_t status = UnpinAt(*static_cast<PinTicket*>(target));
  if (status != ZVO_OK) Logger().warn("meta service: unpin failed ({})", status);
}

std::vector<std::pair<size_t, size_t>> Runs(const std::vector<std::string>& keys) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t begin = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > begin && (i - begin >= kClientBatch || bytes + keys[i].size() > kClientBatchKeyBytes)) {
      runs.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += keys[i].size();
  }
  if (begin < keys.size() || keys.empty()) runs.emplace_back(begin, keys.size());
  return runs;
}

}  // namespace qor::zvo::engine
