// transport.cpp: one-sided transfers between hosts over UCX (see transport.h).
#include "xnet/transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <ucp/api/ucp.h>
#include <ucs/debug/log_def.h>
#include <unistd.h>
#include <zvo/zelvo_store.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "clock.h"
#include "logging.h"
#include "store_url.h"
#include "xnet/write_message.h"

namespace qor::zvo::engine::xnet {

namespace {

// A worker address or a packed key bigger than this is not one (UCX's are a few hundred bytes).
constexpr size_t kMaxBlobBytes = 64 * 1024;
// How long closing a peer's endpoint by force may take to hand back its requests.
constexpr uint64_t kCloseWaitMs = 5000;
// Past a batch's deadline, how long its requests still get to end by themselves before their
// peers are closed by force. A link that stalled a while usually comes back within it; and a
// forced close while UCX still wires the endpoint up (a reply of its handshake held back by the
// stalled link) trips an assertion of this UCX (1.13) that ends the process.
constexpr uint64_t kLateGraceMs = 2000;
// The owner's answer to a write (the message kinds and headers: write_message.h).
struct WriteAnswer {
  uint64_t id;
  int64_t status;
};
// Bytes of large writes an owner holds in staging buffers at once; writes past it are refused
// with ZVO_ENOMEM (their writer's put fails) rather than growing without bound.
constexpr uint64_t kMaxStagedBytes = uint64_t{4} << 30;

int32_t StatusOf(ucs_status_t status) {
  switch (status) {
    case UCS_OK:
      return ZVO_OK;
    case UCS_ERR_TIMED_OUT:
      return ZVO_ETIMEDOUT;
    case UCS_ERR_INVALID_PARAM:
      return ZVO_EINVAL;
    default:
      return ZVO_ENOTCONN;  // the peer or the way to it failed
  }
}

bool DeviceNameUsable(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The device of this host that holds the IPv4 address `ip`; empty when none does.
std::string DeviceHolding(const in_addr& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string device;
  for (ifaddrs* it = list; it != nullptr && device.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (address->sin_addr.s_addr == ip.s_addr) device = it->ifa_name;
  }
  freeifaddrs(list);
  return device;
}

// UCX's own messages go to the store's log (by default UCX prints them on standard output,
// which belongs to the program).
ucs_log_func_rc_t LogFromUcx(const char* file, unsigned line, const char* /*function*/,
                             ucs_log_level_t level, const ucs_log_component_config_t* /*config*/,
                             const char* message, va_list ap) {
  if (level > UCS_LOG_LEVEL_WARN) return UCS_LOG_FUNC_RC_STOP;
  char text[512];
  std::vsnprintf(text, sizeof text, message, ap);
  if (level == UCS_LOG_LEVEL_WARN) {
    Logger().warn("UCX: {} ({}:{})", text, file, line);
  } else {
    Logger().error("UCX: {} ({}:{})", text, file, line);
  }
  return UCS_LOG_FUNC_RC_STOP;
}

}  // namespace

bool IsNetworkProtocol(const std::string& protocol) {
  return protocol == "host_tcp" || protocol == "host_rdma";
}

bool ParseXnetUrl(const std::string& url, TransportOptions* options, std::string* why) {
  options->device.clear();
  options->port = 0;
  if (url.empty()) return true;
  std::string rest = url;
  const std::string scheme = "tcp://";
  const bool has_scheme = rest.compare(0, scheme.size(), scheme) == 0;
  if (has_scheme) rest = rest.substr(scheme.size());
  const size_t colon = rest.rfind(':');
  in_addr ip = {};
  if (colon != std::string::npos && inet_pton(AF_INET, rest.substr(0, colon).c_str(), &ip) == 1) {
    std::string host;
    uint16_t port = 0;
    std::string reason;
    if (!SplitHostPort(rest, &host, &port, &reason, /*lowest=*/0)) {
      *why = "xnet_url '" + url + "': the port is not a number from 0 to 65535";
      return false;
    }
    options->device = DeviceHolding(ip);
    if (options->device.empty()) {
      *why = "xnet_url '" + url + "': no network device of this host has that address";
      return false;
    }
    options->port = port;
    return true;
  }
  if (has_scheme || !DeviceNameUsable(rest)) {
    *why = "xnet_url '" + url + "' is neither tcp://IPV4:PORT, IPV4:PORT nor a device name";
    return false;
  }
  if (if_nametoindex(rest.c_str()) == 0) {
    *why = "xnet_url '" + url + "': this host has no such network device";
    return false;
  }
  options->device = rest;
  return true;
}

// ---- peers ------------------------------------------------------------------------------------

struct Peer {
  std::shared_ptr<Transport> transport;
  ucp_ep_h ep = nullptr;
  // Posting takes it shared; closing takes it alone, so no post meets a closed endpoint.
  std::shared_mutex mutex;
  bool closed = false;                  // guarded by mutex
  std::atomic<bool> failed{false};      // UCX reported the peer lost
  std::atomic<bool> wired{false};       // a batch to it ended well: its endpoint is wired up
  ~Peer();
};

struct Transfers::Pending {
  std::atomic<int64_t> outstanding{0};
  std::atomic<int32_t> status{ZVO_OK};
  void Fail(int32_t failure) {
    int32_t expected = ZVO_OK;
    status.compare_exchange_strong(expected, failure);
  }
};

// A message of a batch the owner answers: the batch it counts in, and for a run of reads where
// its answer's bytes land.
struct Awaited {
  std::shared_ptr<Transfers::Pending> pending;
  uint8_t* into = nullptr;  // null for a write
  uint64_t length = 0;
};

struct Transport::State {
  ucp_context_h context = nullptr;
  ucp_worker_h worker = nullptr;
  int wake_fd = -1;       // the worker's event descriptor
  int stop_fd = -1;       // eventfd that ends the progress thread
  std::thread progress;
  std::mutex peers_mutex;
  std::map<std::string, std::weak_ptr<Peer>> peers;  // guarded by peers_mutex, by address
  // Threads progressing the worker while they wait: the progress thread stands aside meanwhile
  // (two threads taking turns at the worker's lock slow both).
  std::atomic<int> waiters{0};

  // ---- writes, as their writer ----
  std::atomic<uint64_t> writer_serial{0};
  // The epoch writes into this process's exposed memory must name; written under land_mutex.
  std::atomic<uint64_t> segment_epoch{0};
  std::atomic<uint64_t> next_write{1};
  std::mutex awaiting_mutex;
  // Writes and runs of reads sent and not answered yet, by id; guarded by awaiting_mutex.
  std::unordered_map<uint64_t, Awaited> awaiting;

  // ---- writes, as the owner of exposed memory ----
  // Held while a write is checked and copied, and while the refused serials or the exposed
  // ranges change: a refusal or an unexposure never meets a copy half done.
  std::mutex land_mutex;
  std::map<uint64_t, uint64_t> exposed;      // base -> length; guarded by land_mutex
  std::unordered_set<uint64_t> refused;      // guarded by land_mutex
  std::deque<uint64_t> refused_order;        // oldest first; guarded by land_mutex
  std::atomic<uint64_t> staged_bytes{0};     // held in staging buffers now (and in answers to
                                             // runs of reads)
};

namespace {

void OnPeerError(void* arg, ucp_ep_h /*ep*/, ucs_status_t status) {
  auto* peer = static_cast<Peer*>(arg);
  if (!peer->failed.exchange(true)) {
    Logger().warn("transport: a peer was lost ({})", ucs_status_string(status));
  }
}

// Waits on a request UCX answered (null: done at once) by progressing; true when it ended in
// time with UCS_OK.
struct FlagDone {
  std::atomic<int> state{0};  // 0 running, 1 done, 2 failed
};

void OnFlagDone(void* request, ucs_status_t status, void* user_data) {
  static_cast<FlagDone*>(user_data)->state.store(status == UCS_OK ? 1 : 2);
  ucp_request_free(request);
}

// ---- the owner's side of writes ---------------------------------------------------------------

void OnAnswerSent(void* request, ucs_status_t /*status*/, void* user_data) {
  delete static_cast<WriteAnswer*>(user_data);
  ucp_request_free(request);
}

// Answers write `id` to its writer (through the endpoint UCX gave for replies; none: the
// writer asked for no answer and gets none).
void Answer(ucp_ep_h reply, uint64_t id, int32_t status) {
  if (reply == nullptr) return;
  auto* answer = new WriteAnswer{id, status};
  ucp_request_param_t params = {};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA |
                        UCP_OP_ATTR_FIELD_FLAGS;
  params.flags = UCP_AM_SEND_FLAG_EAGER;
  params.cb.send = OnAnswerSent;
  params.user_data = answer;
  const ucs_status_ptr_t request =
      ucp_am_send_nbx(reply, kWriteAnswer, answer, sizeof *answer, nullptr, 0, &params);
  if (request == nullptr || UCS_PTR_IS_ERR(request)) delete answer;
}

// Whether a peer's message of `serial` may touch the ranges it names: ZVO_OK, ZVO_ENOTCONN (its
// serial is refused) or ZVO_EINVAL (a range lies outside every exposed range). Requires
// state.land_mutex held.
int32_t Admit(const Transport::State& state, uint64_t serial,
              const std::vector<Landing>& ranges) {
  if (serial != 0 && state.refused.count(serial) != 0) return ZVO_ENOTCONN;
  for (const Landing& range : ranges) {
    auto it = state.exposed.upper_bound(range.address);
    if (it == state.exposed.begin()) return ZVO_EINVAL;
    --it;
    const uint64_t offset = range.address - it->first;
    if (offset > it->second || range.length > it->second - offset) return ZVO_EINVAL;
  }
  return ZVO_OK;
}

// Copies a write's bytes, `landings` ranges back to back in `bytes`, into the exposed memory
// they name, unless Admit refuses them or the write names another epoch of that memory than its
// current one (ZVO_ENOTCONN: it was meant for an earlier session of it): all of them or none.
int32_t Land(Transport::State& state, uint64_t serial, uint64_t epoch,
             const std::vector<Landing>& landings, const uint8_t* bytes) {
  std::lock_guard<std::mutex> lock(state.land_mutex);
  if (epoch != state.segment_epoch.load()) return ZVO_ENOTCONN;
  const int32_t admitted = Admit(state, serial, landings);
  if (admitted != ZVO_OK) return admitted;
  for (const Landing& landing : landings) {
    if (landing.length == 0) continue;  // nothing to copy (and `bytes` may be null)
    std::memcpy(reinterpret_cast<void*>(landing.address), bytes, landing.length);
    bytes += landing.length;
  }
  return ZVO_OK;
}

// A large write received into a staging buffer, landed once all of it is there.
struct Staged {
  Transport::State* state;
  unsigned message;
  MessageHeader header;  // WriteHeader or RunHeader: serial first, id fourth, epoch last
  ucp_ep_h reply;
  uint64_t length;
  std::unique_ptr<uint8_t[]> bytes;
};

// Lands a whole write message (`length` bytes at `data`); its status.
int32_t LandMessage(Transport::State& state, unsigned message,
                    const MessageHeader& header, const uint8_t* data, size_t length) {
  std::vector<Landing> landings;
  const uint8_t* bytes = nullptr;
  const int32_t read =
      ReadLandings(message, header, data, length, Transfers::kMaxRunPieces, &landings, &bytes);
  return read != ZVO_OK ? read : Land(state, header[0], header[4], landings, bytes);
}

void OnStaged(void* request, ucs_status_t status, size_t /*length*/, void* user_data) {
  std::unique_ptr<Staged> staged(static_cast<Staged*>(user_data));
  const int32_t landed =
      status == UCS_OK ? LandMessage(*staged->state, staged->message, staged->header,
                                     staged->bytes.get(), staged->length)
                       : ZVO_ENOTCONN;
  Answer(staged->reply, staged->header[3], landed);
  staged->state->staged_bytes.fetch_sub(staged->length);
  if (request != nullptr) ucp_request_free(request);
}

// A write message of either kind: landed at once when UCX holds all of it, else received into
// a staging buffer first.
ucs_status_t ReceiveWrite(Transport::State* state, unsigned message, const void* header,
                          size_t header_length, void* data, size_t length,
                          const ucp_am_recv_param_t* param) {
  const bool rendezvous = (param->recv_attr & UCP_AM_RECV_ATTR_FLAG_RNDV) != 0;
  const ucp_ep_h reply =
      (param->recv_attr & UCP_AM_RECV_ATTR_FIELD_REPLY_EP) != 0 ? param->reply_ep : nullptr;
  MessageHeader write = {};
  if (header_length != sizeof write) {
    return rendezvous ? UCS_ERR_INVALID_PARAM : UCS_OK;  // not a write of ours: dropped
  }
  std::memcpy(write.data(), header, sizeof write);
  const uint64_t id = write[3];
  if (write[2] != length) {
    Answer(reply, id, ZVO_EINVAL);
    return rendezvous ? UCS_ERR_INVALID_PARAM : UCS_OK;
  }
  if (!rendezvous) {
    Answer(reply, id, LandMessage(*state, message, write, static_cast<uint8_t*>(data), length));
    return UCS_OK;
  }
  if (state->staged_bytes.fetch_add(length) + length > kMaxStagedBytes) {
    state->staged_bytes.fetch_sub(length);
    Answer(reply, id, ZVO_ENOMEM);
    return UCS_ERR_NO_MEMORY;
  }
  auto staged = std::make_unique<Staged>();
  staged->state = state;
  staged->message = message;
  staged->header = write;
  staged->reply = reply;
  staged->length = length;
  staged->bytes.reset(new (std::nothrow) uint8_t[length]);
  if (!staged->bytes) {
    state->staged_bytes.fetch_sub(length);
    Answer(reply, id, ZVO_ENOMEM);
    return UCS_ERR_NO_MEMORY;
  }
  ucp_request_param_t params = {};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
  params.cb.recv_am = OnStaged;
  params.user_data = staged.get();
  uint8_t* into = staged->bytes.get();
  const ucs_status_ptr_t request =
      ucp_am_recv_data_nbx(state->worker, data, into, length, &params);
  if (UCS_PTR_IS_ERR(request)) {
    state->staged_bytes.fetch_sub(length);
    Answer(reply, id, ZVO_ENOTCONN);
    return UCS_OK;
  }
  Staged* raw = staged.release();
  if (request == nullptr) OnStaged(nullptr, UCS_OK, length, raw);  // all there already
  return UCS_OK;
}

ucs_status_t OnWrite(void* arg, const void* header, size_t header_length, void* data,
                     size_t length, const ucp_am_recv_param_t* param) {
  return ReceiveWrite(static_cast<Transport::State*>(arg), kWriteMessage, header, header_length,
                      data, length, param);
}

ucs_status_t OnWriteRun(void* arg, const void* header, size_t header_length, void* data,
                        size_t length, const ucp_am_recv_param_t* param) {
  return ReceiveWrite(static_cast<Transport::State*>(arg), kWriteRunMessage, header,
                      header_length, data, length, param);
}

// ---- the owner's side of runs of reads --------------------------------------------------------

// An answer to a run of reads, kept until UCX has sent it.
struct ReadAnswer {
  Transport::State* state;
  WriteAnswer header;
  std::vector<uint8_t> bytes;
};

void OnReadAnswerSent(void* request, ucs_status_t /*status*/, void* user_data) {
  auto* answer = static_cast<ReadAnswer*>(user_data);
  answer->state->staged_bytes.fetch_sub(answer->bytes.size());
  delete answer;
  ucp_request_free(request);
}

// Answers run `id` with `status` and, when it is ZVO_OK, the bytes of `answer`.
void AnswerRead(ucp_ep_h reply, std::unique_ptr<ReadAnswer> answer, uint64_t id, int32_t status) {
  answer->header = {id, status};
  if (status != ZVO_OK) {
    answer->state->staged_bytes.fetch_sub(answer->bytes.size());
    answer->bytes.clear();
  }
  ucp_request_param_t params = {};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
  params.cb.send = OnReadAnswerSent;
  params.user_data = answer.get();
  const ucs_status_ptr_t request =
      ucp_am_send_nbx(reply, kReadAnswer, &answer->header, sizeof answer->header,
                      answer->bytes.data(), answer->bytes.size(), &params);
  if (request == nullptr || UCS_PTR_IS_ERR(request)) {
    answer->state->staged_bytes.fetch_sub(answer->bytes.size());
    return;  // `answer` goes with this scope
  }
  answer.release();  // OnReadAnswerSent frees it
}

// Copies the ranges of a run of reads out of the exposed memory into `out`, back to back, the
// ranges from `first` on after all the others, unless Admit refuses them.
int32_t ReadOut(Transport::State& state, uint64_t serial, const std::vector<Landing>& ranges,
                size_t first, uint8_t* out) {
  std::lock_guard<std::mutex> lock(state.land_mutex);
  const int32_t admitted = Admit(state, serial, ranges);
  if (admitted != ZVO_OK) return admitted;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // No byte of the later ranges is read before the last of the earlier ones (as a reader of
    // this host reads a stamp again after its copy).
    if (i == first) std::atomic_thread_fence(std::memory_order_acquire);
    if (ranges[i].length == 0) continue;
    std::memcpy(out, reinterpret_cast<const void*>(ranges[i].address), ranges[i].length);
    out += ranges[i].length;
  }
  return ZVO_OK;
}

ucs_status_t OnReadRun(void* arg, const void* header, size_t header_length, void* data,
                       size_t length, const ucp_am_recv_param_t* param) {
  auto* state = static_cast<Transport::State*>(arg);
  const bool rendezvous = (param->recv_attr & UCP_AM_RECV_ATTR_FLAG_RNDV) != 0;
  const ucp_ep_h reply =
      (param->recv_attr & UCP_AM_RECV_ATTR_FIELD_REPLY_EP) != 0 ? param->reply_ep : nullptr;
  MessageHeader run = {};
  // A run's table always comes eagerly; anything else is not a run of ours.
  if (header_length != sizeof run || reply == nullptr || rendezvous) {
    return rendezvous ? UCS_ERR_INVALID_PARAM : UCS_OK;
  }
  std::memcpy(run.data(), header, sizeof run);
  auto answer = std::make_unique<ReadAnswer>();
  answer->state = state;
  std::vector<Landing> ranges;
  uint64_t total = 0;
  int32_t status = ReadRunTable(run, static_cast<const uint8_t*>(data), length,
                                Transfers::kMaxRunPieces, Transfers::kMaxReadRunBytes, &ranges,
                                &total);
  if (status == ZVO_OK && state->staged_bytes.fetch_add(total) + total > kMaxStagedBytes) {
    state->staged_bytes.fetch_sub(total);
    status = ZVO_ENOMEM;
  } else if (status == ZVO_OK) {
    answer->bytes.resize(total);  // counted in staged_bytes from here until it is sent
    status = ReadOut(*state, run[0], ranges, run[2], answer->bytes.data());
  }
  AnswerRead(reply, std::move(answer), run[3], status);
  return UCS_OK;
}

// ---- the writer's side ------------------------------------------------------------------------

ucs_status_t OnWriteAnswer(void* arg, const void* header, size_t header_length, void* /*data*/,
                           size_t /*length*/, const ucp_am_recv_param_t* /*param*/) {
  auto* state = static_cast<Transport::State*>(arg);
  WriteAnswer answer = {};
  if (header_length != sizeof answer) return UCS_OK;
  std::memcpy(&answer, header, sizeof answer);
  std::shared_ptr<Transfers::Pending> pending;
  {
    std::lock_guard<std::mutex> lock(state->awaiting_mutex);
    auto it = state->awaiting.find(answer.id);
    // Gone: its batch gave up on it. A run of reads is answered with its bytes, never so.
    if (it == state->awaiting.end() || it->second.into != nullptr) return UCS_OK;
    pending = std::move(it->second.pending);
    state->awaiting.erase(it);
  }
  if (answer.status != ZVO_OK) pending->Fail(static_cast<int32_t>(answer.status));
  pending->outstanding.fetch_sub(1, std::memory_order_release);
  return UCS_OK;
}

// ---- the reader's side of runs of reads ----------------------------------------------------------

// An answer's bytes being received by rendezvous.
struct ReadLanding {
  std::shared_ptr<Transfers::Pending> pending;
};

void OnReadLanded(void* request, ucs_status_t status, size_t /*length*/, void* user_data) {
  std::unique_ptr<ReadLanding> landing(static_cast<ReadLanding*>(user_data));
  if (status != UCS_OK) landing->pending->Fail(StatusOf(status));
  landing->pending->outstanding.fetch_sub(1, std::memory_order_release);
  if (request != nullptr) ucp_request_free(request);
}

ucs_status_t OnReadAnswer(void* arg, const void* header, size_t header_length, void* data,
                          size_t length, const ucp_am_recv_param_t* param) {
  auto* state = static_cast<Transport::State*>(arg);
  const bool rendezvous = (param->recv_attr & UCP_AM_RECV_ATTR_FLAG_RNDV) != 0;
  WriteAnswer answer = {};
  if (header_length != sizeof answer) return rendezvous ? UCS_ERR_INVALID_PARAM : UCS_OK;
  std::memcpy(&answer, header, sizeof answer);
  Awaited awaited;
  {
    std::lock_guard<std::mutex> lock(state->awaiting_mutex);
    auto it = state->awaiting.find(answer.id);
    if (it == state->awaiting.end() || it->second.into == nullptr) {
      return rendezvous ? UCS_ERR_INVALID_PARAM : UCS_OK;  // given up on, or not a read
    }
    awaited = std::move(it->second);
    state->awaiting.erase(it);
  }
  Transfers::Pending& pending = *awaited.pending;
  // An answer of another length than the run asked for is a peer's fault: nothing of it lands.
  const int32_t status = answer.status != ZVO_OK    ? static_cast<int32_t>(answer.status)
                         : length != awaited.length ? ZVO_ENOTCONN
                                                    : ZVO_OK;
  if (status != ZVO_OK || length == 0 || !rendezvous) {
    if (status == ZVO_OK && length != 0) std::memcpy(awaited.into, data, length);
    if (status != ZVO_OK) pending.Fail(status);
    pending.outstanding.fetch_sub(1, std::memory_order_release);
    return rendezvous ? UCS_ERR_INVALID_PARAM : UCS_OK;
  }
  auto landing = std::make_unique<ReadLanding>();
  landing->pending = std::move(awaited.pending);
  ucp_request_param_t params = {};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
  params.cb.recv_am = OnReadLanded;
  params.user_data = landing.get();
  const ucs_status_ptr_t request =
      ucp_am_recv_data_nbx(state->worker, data, awaited.into, length, &params);
  if (UCS_PTR_IS_ERR(request)) {
    landing->pending->Fail(ZVO_ENOTCONN);
    landing->pending->outstanding.fetch_sub(1, std::memory_order_release);
    return UCS_OK;
  }
  ReadLanding* raw = landing.release();
  if (request == nullptr) OnReadLanded(nullptr, UCS_OK, length, raw);  // all there already
  return UCS_OK;
}

bool SetHandler(ucp_worker_h worker, unsigned id, ucp_am_recv_callback_t callback, void* arg) {
  ucp_am_handler_param_t params = {};
  params.field_mask = UCP_AM_HANDLER_PARAM_FIELD_ID | UCP_AM_HANDLER_PARAM_FIELD_FLAGS |
                      UCP_AM_HANDLER_PARAM_FIELD_CB | UCP_AM_HANDLER_PARAM_FIELD_ARG;
  params.id = id;
  params.flags = UCP_AM_FLAG_WHOLE_MSG;
  params.cb = callback;
  params.arg = arg;
  return ucp_worker_set_am_recv_handler(worker, &params) == UCS_OK;
}

}  // namespace

Peer::~Peer() { transport->ClosePeer(*this); }

// ---- the transport ---------------------------------------------------------------------------

std::shared_ptr<Transport> Transport::Open(const TransportOptions& options, std::string* why) {
  if (!IsNetworkProtocol(options.protocol)) {
    *why = "protocol '" + options.protocol + "' moves no bytes between hosts";
    return nullptr;
  }
  static std::once_flag log_handler;
  std::call_once(log_handler, [] { ucs_log_push_handler(LogFromUcx); });
  std::shared_ptr<Transport> transport(new Transport());
  transport->state_ = std::make_unique<State>();
  State& state = *transport->state_;
  ucp_config_t* config = nullptr;
  if (ucp_config_read(nullptr, nullptr, &config) != UCS_OK) {
    *why = "UCX: cannot read its configuration";
    return nullptr;
  }
  // The protocol picks UCX's transports; shared-memory ones are never used: peers on this host
  // copy through the segment files themselves.
  const char* transports = options.protocol == "host_rdma" ? "rc,ud,dc" : "tcp";
  bool configured = ucp_config_modify(config, "TLS", transports) == UCS_OK;
  if (!options.device.empty()) {
    configured = configured && ucp_config_modify(config, "NET_DEVICES", options.device.c_str()) == UCS_OK;
  }
  // Settings of UCX's transports go by their names without the transport's prefix
  // (PORT_RANGE for UCX_TCP_PORT_RANGE).
  if (options.port != 0) {
    const std::string range = std::to_string(options.port) + "-" + std::to_string(options.port);
    configured = configured && ucp_config_modify(config, "PORT_RANGE", range.c_str()) == UCS_OK;
  }
  // No GPU memory here: UCX need not watch every mapping of the process for its memory type.
  ucp_config_modify(config, "MEMTYPE_CACHE", "n");
  // Blocks are large: bigger TCP segments than UCX's defaults (8K out, 64K in) about double
  // the throughput of gets and puts of 1 MiB blocks. Settings from the environment (UCX_TCP_*)
  // win.
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"TX_SEG_SIZE", "256K"},
                                    {"RX_SEG_SIZE", "1M"}}) {
    if (options.protocol == "host_tcp" &&
        std::getenv((std::string("UCX_TCP_") + name).c_str()) == nullptr) {
      ucp_config_modify(config, name, value);
    }
  }
  if (!configured) {
    ucp_config_release(config);
    *why = "UCX refused the transport settings";
    return nullptr;
  }
  ucp_params_t params = {};
  params.field_mask = UCP_PARAM_FIELD_FEATURES;
  params.features = UCP_FEATURE_RMA | UCP_FEATURE_AM | UCP_FEATURE_WAKEUP;
  const ucs_status_t initialised = ucp_init(&params, config, &state.context);
  ucp_config_release(config);
  if (initialised != UCS_OK) {
    *why = std::string("UCX: ") + ucs_status_string(initialised) + " (protocol " +
           options.protocol + ", transports " + transports + ")";
    return nullptr;
  }
  ucp_worker_params_t worker_params = {};
  worker_params.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
  worker_params.thread_mode = UCS_THREAD_MODE_MULTI;
  ucs_status_t status = ucp_worker_create(state.context, &worker_params, &state.worker);
  if (status != UCS_OK) {
    *why = std::string("UCX: no worker: ") + ucs_status_string(status);
    return nullptr;
  }
  ucp_worker_attr_t attributes = {};
  attributes.field_mask = UCP_WORKER_ATTR_FIELD_THREAD_MODE;
  if (ucp_worker_query(state.worker, &attributes) != UCS_OK ||
      attributes.thread_mode != UCS_THREAD_MODE_MULTI) {
    *why = "UCX was built without support for many threads";
    return nullptr;
  }
  if (!SetHandler(state.worker, kWriteMessage, OnWrite, &state) ||
      !SetHandler(state.worker, kWriteRunMessage, OnWriteRun, &state) ||
      !SetHandler(state.worker, kWriteAnswer, OnWriteAnswer, &state) ||
      !SetHandler(state.worker, kReadRunMessage, OnReadRun, &state) ||
      !SetHandler(state.worker, kReadAnswer, OnReadAnswer, &state)) {
    *why = "UCX: cannot take active messages";
    return nullptr;
  }
  ucp_address_t* address = nullptr;
  size_t address_length = 0;
  status = ucp_worker_get_address(state.worker, &address, &address_length);
  if (status != UCS_OK) {
    *why = std::string("UCX: no worker address: ") + ucs_status_string(status);
    return nullptr;
  }
  transport->address_.assign(reinterpret_cast<const char*>(address), address_length);
  ucp_worker_release_address(state.worker, address);
  if (ucp_worker_get_efd(state.worker, &state.wake_fd) != UCS_OK ||
      (state.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    *why = "UCX: no event descriptor for the worker";
    return nullptr;
  }
  state.progress = std::thread([raw = transport.get()] { raw->Progress(); });
  return transport;
}

Transport::~Transport() {
  if (!state_) return;
  State& state = *state_;
  if (state.progress.joinable()) {
    const uint64_t one = 1;
    while (write(state.stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    state.progress.join();
  }
  if (state.stop_fd >= 0) close(state.stop_fd);
  if (state.worker != nullptr) ucp_worker_destroy(state.worker);
  if (state.context != nullptr) ucp_cleanup(state.context);
}

void Transport::Progress() {
  State& state = *state_;
  pollfd fds[2] = {{state.wake_fd, POLLIN, 0}, {state.stop_fd, POLLIN, 0}};
  for (;;) {
    if (state.waiters.load(std::memory_order_relaxed) > 0) {
      if (poll(&fds[1], 1, 1) > 0) return;
      continue;
    }
    while (ucp_worker_progress(state.worker) != 0) {
    }
    const ucs_status_t armed = ucp_worker_arm(state.worker);
    if (armed == UCS_ERR_BUSY) continue;  // more came meanwhile
    const int ready = poll(fds, 2, 100);
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;
  }
}

template <typename Done>
bool Transport::ProgressUntil(Done done, uint64_t deadline_ms) {
  struct Waiting {
    std::atomic<int>& waiters;
    explicit Waiting(std::atomic<int>& count) : waiters(count) { waiters.fetch_add(1); }
    ~Waiting() { waiters.fetch_sub(1); }
  } waiting(state_->waiters);
  unsigned idle = 0;
  while (!done()) {
    if (NowMs() >= deadline_ms) return false;
    if (ucp_worker_progress(state_->worker) != 0) {
      idle = 0;
    } else if (++idle % 64 == 0) {
      std::this_thread::yield();
    }
  }
  return true;
}

std::shared_ptr<ExposedMemory> Transport::Expose(void* base, uint64_t length, std::string* why) {
  ucp_mem_map_params_t params = {};
  params.field_mask = UCP_MEM_MAP_PARAM_FIELD_ADDRESS | UCP_MEM_MAP_PARAM_FIELD_LENGTH;
  params.address = base;
  params.length = length;
  ucp_mem_h handle = nullptr;
  ucs_status_t status = ucp_mem_map(state_->context, &params, &handle);
  if (status != UCS_OK) {
    *why = std::string("UCX cannot map the segment: ") + ucs_status_string(status);
    return nullptr;
  }
  void* packed = nullptr;
  size_t packed_length = 0;
  status = ucp_rkey_pack(state_->context, handle, &packed, &packed_length);
  if (status != UCS_OK) {
    ucp_mem_unmap(state_->context, handle);
    *why = std::string("UCX cannot pack the segment's key: ") + ucs_status_string(status);
    return nullptr;
  }
  std::string key(static_cast<const char*>(packed), packed_length);
  ucp_rkey_buffer_release(packed);
  {
    std::lock_guard<std::mutex> lock(state_->land_mutex);
    state_->exposed[reinterpret_cast<uint64_t>(base)] = length;
  }
  return std::shared_ptr<ExposedMemory>(new ExposedMemory(
      shared_from_this(), handle, reinterpret_cast<uint64_t>(base), std::move(key)));
}

ExposedMemory::~ExposedMemory() {
  {
    std::lock_guard<std::mutex> lock(transport_->state_->land_mutex);
    transport_->state_->exposed.erase(base_);
  }
  ucp_mem_unmap(transport_->state_->context, static_cast<ucp_mem_h>(handle_));
}

void Transport::set_writer_serial(uint64_t serial) { state_->writer_serial.store(serial); }

void Transport::set_segment_epoch(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(state_->land_mutex);
  state_->segment_epoch.store(epoch);
}

void Transport::Refuse(const std::vector<uint64_t>& serials) {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.land_mutex);
  for (uint64_t serial : serials) {
    if (serial == 0 || !state.refused.insert(serial).second) continue;
    state.refused_order.push_back(serial);
    if (state.refused_order.size() > kMaxRefused) {
      state.refused.erase(state.refused_order.front());
      state.refused_order.pop_front();
    }
  }
}

std::shared_ptr<Peer> Transport::PeerAt(const std::string& address, std::string* why) {
  std::lock_guard<std::mutex> lock(state_->peers_mutex);
  std::shared_ptr<Peer> peer = state_->peers[address].lock();
  if (peer && !peer->failed.load()) return peer;
  peer = std::make_shared<Peer>();
  peer->transport = shared_from_this();
  ucp_ep_params_t params = {};
  params.field_mask = UCP_EP_PARAM_FIELD_REMOTE_ADDRESS | UCP_EP_PARAM_FIELD_ERR_HANDLING_MODE |
                      UCP_EP_PARAM_FIELD_ERR_HANDLER;
  params.address = reinterpret_cast<const ucp_address_t*>(address.data());
  params.err_mode = UCP_ERR_HANDLING_MODE_PEER;
  params.err_handler.cb = OnPeerError;
  params.err_handler.arg = peer.get();
  const ucs_status_t status = ucp_ep_create(state_->worker, &params, &peer->ep);
  if (status != UCS_OK) {
    peer->ep = nullptr;
    *why = std::string("cannot reach the peer: ") + ucs_status_string(status);
    return nullptr;
  }
  state_->peers[address] = peer;
  // Entries of peers that went are dropped as new ones come.
  for (auto it = state_->peers.begin(); it != state_->peers.end();) {
    it = it->second.expired() ? state_->peers.erase(it) : std::next(it);
  }
  return peer;
}

void Transport::ClosePeer(Peer& peer) {
  std::unique_lock<std::shared_mutex> lock(peer.mutex);
  if (peer.closed || peer.ep == nullptr) {
    peer.closed = true;
    return;
  }
  peer.closed = true;
  peer.failed.store(true);
  // By force: a lost peer would never answer a flush, and nothing posted to it may land in
  // memory after this returns.
  FlagDone done;
  ucp_request_param_t params = {};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS | UCP_OP_ATTR_FIELD_CALLBACK |
                        UCP_OP_ATTR_FIELD_USER_DATA;
  params.flags = UCP_EP_CLOSE_FLAG_FORCE;
  params.cb.send = OnFlagDone;
  params.user_data = &done;
  const ucs_status_ptr_t request = ucp_ep_close_nbx(peer.ep, &params);
  if (request == nullptr || UCS_PTR_IS_ERR(request)) return;
  if (!ProgressUntil([&] { return done.state.load() != 0; }, NowMs() + kCloseWaitMs)) {
    // Cannot happen with a forced close; the request would otherwise outlive `done`.
    Logger().error("transport: closing a peer's endpoint did not end; leaving it");
    ucp_request_cancel(state_->worker, request);
    ProgressUntil([&] { return done.state.load() != 0; }, NowMs() + kCloseWaitMs);
  }
}

std::shared_ptr<RemoteRegion> Transport::Attach(const std::string& address, uint64_t base,
                                                uint64_t length, const std::string& key,
                                                std::string* why, uint64_t epoch) {
  if (address.empty() || address.size() > kMaxBlobBytes || key.empty() ||
      key.size() > kMaxBlobBytes || length == 0 || base > UINT64_MAX - length) {
    *why = "malformed transport address, key or range";
    return nullptr;
  }
  std::shared_ptr<Peer> peer = PeerAt(address, why);
  if (!peer) return nullptr;
  std::shared_lock<std::shared_mutex> lock(peer->mutex);
  if (peer->closed) {
    *why = "the peer was lost";
    return nullptr;
  }
  ucp_rkey_h rkey = nullptr;
  const ucs_status_t status = ucp_ep_rkey_unpack(peer->ep, key.data(), &rkey);
  if (status != UCS_OK) {
    *why = std::string("UCX refused the segment's key: ") + ucs_status_string(status);
    return nullptr;
  }
  return std::shared_ptr<RemoteRegion>(
      new RemoteRegion(std::move(peer), rkey, base, length, epoch));
}

RemoteRegion::~RemoteRegion() { ucp_rkey_destroy(static_cast<ucp_rkey_h>(rkey_)); }

bool RemoteRegion::usable() const { return !peer_->failed.load(); }

// ---- batches --------------------------------------------------------------------------------

namespace {

void OnTransferDone(void* request, ucs_status_t status, void* user_data) {
  auto* pending = static_cast<Transfers::Pending*>(user_data);
  if (status != UCS_OK) pending->Fail(StatusOf(status));
  ucp_request_free(request);
  pending->outstanding.fetch_sub(1, std::memory_order_release);
}

}  // namespace

Transfers::~Transfers() {
  if (pending_ && pending_->outstanding.load() != 0) Wait();
  StepOut();
}

void Transfers::StepIn() {
  if (stepped_in_) return;
  transport_->state_->waiters.fetch_add(1);
  stepped_in_ = true;
}

void Transfers::StepOut() {
  if (!stepped_in_) return;
  transport_->state_->waiters.fetch_sub(1);
  stepped_in_ = false;
}

void Transfers::Get(const std::shared_ptr<RemoteRegion>& region, uint64_t offset, void* to,
                    uint64_t length) {
  Post(region, offset, to, length, /*put=*/false);
}

void Transfers::Put(const std::shared_ptr<RemoteRegion>& region, uint64_t offset,
                    const void* from, uint64_t length) {
  Post(region, offset, const_cast<void*>(from), length, /*put=*/true);
}

void Transfers::Post(const std::shared_ptr<RemoteRegion>& shared, uint64_t offset, void* local,
                     uint64_t length, bool put) {
  if (length == 0 || failed_ != ZVO_OK) return;
  const RemoteRegion& region = *shared;
  if (offset > region.length_ || length > region.length_ - offset) {
    failed_ = ZVO_EINVAL;
    return;
  }
  if (!put) {
    Send(shared, /*put=*/false, [&](Peer& peer, ucp_request_param_t& params, uint64_t) {
      return ucp_get_nbx(peer.ep, local, length, region.base_ + offset,
                         static_cast<ucp_rkey_h>(region.rkey_), &params);
    });
    return;
  }
  Transport::State& state = *transport_->state_;
  Send(shared, /*put=*/true, [&](Peer& peer, ucp_request_param_t& params, uint64_t id) {
    headers_.push_back({state.writer_serial.load(), region.base_ + offset, length, id,
                        region.epoch_});
    return ucp_am_send_nbx(peer.ep, kWriteMessage, headers_.back().data(), sizeof(WriteHeader),
                           local, length, &params);
  });
}

namespace {

// A run's table and the pieces UCX sends it from, kept until its batch's Wait.
struct RunMessage {
  std::vector<Landing> table;
  std::vector<ucp_dt_iov_t> iov;
};

}  // namespace

void Transfers::PutRun(const std::shared_ptr<RemoteRegion>& shared,
                       const std::vector<RunPiece>& pieces) {
  if (failed_ != ZVO_OK) return;
  for (size_t from = kMaxRunPieces; from < pieces.size(); from += kMaxRunPieces) {
    const size_t to = std::min(pieces.size(), from + kMaxRunPieces);
    PutRun(shared, std::vector<RunPiece>(pieces.begin() + from, pieces.begin() + to));
  }
  const size_t count = std::min(pieces.size(), kMaxRunPieces);
  const RemoteRegion& region = *shared;
  auto run = std::make_shared<RunMessage>();
  run->iov.push_back({nullptr, count * sizeof(Landing)});
  uint64_t length = run->iov[0].length;
  for (size_t i = 0; i < count; ++i) {
    const RunPiece& piece = pieces[i];
    if (piece.offset > region.length_ || piece.length > region.length_ - piece.offset) {
      failed_ = ZVO_EINVAL;
      return;
    }
    run->table.push_back({region.base_ + piece.offset, piece.length});
    if (piece.length != 0) run->iov.push_back({const_cast<void*>(piece.from), piece.length});
    length += piece.length;
  }
  if (count == 0) return;
  run->iov[0].buffer = run->table.data();
  runs_.push_back(run);
  Transport::State& state = *transport_->state_;
  Send(shared, /*put=*/true, [&](Peer& peer, ucp_request_param_t& params, uint64_t id) {
    headers_.push_back({state.writer_serial.load(), count, length, id, region.epoch_});
    params.op_attr_mask |= UCP_OP_ATTR_FIELD_DATATYPE;
    params.datatype = ucp_dt_make_iov();
    return ucp_am_send_nbx(peer.ep, kWriteRunMessage, headers_.back().data(), sizeof(RunHeader),
                           run->iov.data(), run->iov.size(), &params);
  });
}

void Transfers::GetRun(const std::shared_ptr<RemoteRegion>& shared,
                       const std::vector<ReadRange>& ranges, size_t first, void* to) {
  if (failed_ != ZVO_OK || ranges.empty()) return;
  const RemoteRegion& region = *shared;
  auto run = std::make_shared<RunMessage>();
  uint64_t total = 0;
  for (const ReadRange& range : ranges) {
    if (range.offset > region.length_ || range.length > region.length_ - range.offset ||
        range.length > kMaxReadRunBytes - total) {
      failed_ = ZVO_EINVAL;
      return;
    }
    run->table.push_back({region.base_ + range.offset, range.length});
    total += range.length;
  }
  if (ranges.size() > kMaxRunPieces || first > ranges.size()) {
    failed_ = ZVO_EINVAL;
    return;
  }
  if (total == 0) return;  // nothing to read
  runs_.push_back(run);
  Transport::State& state = *transport_->state_;
  Send(
      shared, /*answered=*/true,
      [&](Peer& peer, ucp_request_param_t& params, uint64_t id) {
        headers_.push_back({state.writer_serial.load(), ranges.size(), first, id, region.epoch_});
        params.flags |= UCP_AM_SEND_FLAG_EAGER;  // the owner takes a run's table eagerly only
        return ucp_am_send_nbx(peer.ep, kReadRunMessage, headers_.back().data(),
                               sizeof(ReadRunHeader), run->table.data(),
                               run->table.size() * sizeof(Landing), &params);
      },
      static_cast<uint8_t*>(to), total);
}

template <typename Issue>
void Transfers::Send(const std::shared_ptr<RemoteRegion>& shared, bool answered, Issue issue,
                     uint8_t* into, uint64_t length) {
  if (!pending_) pending_ = std::make_shared<Pending>();
  StepIn();
  if (regions_.empty() || regions_.back() != shared) regions_.push_back(shared);
  const std::shared_ptr<Peer>& peer = shared->peer_;
  if (std::find(peers_.begin(), peers_.end(), peer) == peers_.end()) peers_.push_back(peer);
  std::shared_lock<std::shared_mutex> lock(peer->mutex);
  if (peer->closed || peer->failed.load()) {
    failed_ = ZVO_ENOTCONN;
    return;
  }
  Transport::State& state = *transport_->state_;
  ucp_request_param_t params = {};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
  params.cb.send = OnTransferDone;
  params.user_data = pending_.get();
  ucs_status_ptr_t request = nullptr;
  if (answered) {
    // A message the owner answers: the answer counts as one more outstanding part.
    const uint64_t id = state.next_write.fetch_add(1);
    {
      std::lock_guard<std::mutex> awaiting(state.awaiting_mutex);
      state.awaiting.emplace(id, Awaited{pending_, into, length});
    }
    writes_.push_back(id);
    pending_->outstanding.fetch_add(2);
    params.op_attr_mask |= UCP_OP_ATTR_FIELD_FLAGS;
    params.flags = UCP_AM_SEND_FLAG_REPLY;
    request = issue(*peer, params, id);
    if (UCS_PTR_IS_ERR(request)) ForgetWrites(1);  // no answer comes to a message never sent
  } else {
    pending_->outstanding.fetch_add(1);
    request = issue(*peer, params, 0);
  }
  if (request == nullptr) {
    pending_->outstanding.fetch_sub(1);
  } else if (UCS_PTR_IS_ERR(request)) {
    pending_->outstanding.fetch_sub(1);
    failed_ = StatusOf(UCS_PTR_STATUS(request));
  }
}

void Transfers::ForgetWrites(size_t last) {
  Transport::State& state = *transport_->state_;
  const size_t from = last == 0 || last > writes_.size() ? 0 : writes_.size() - last;
  int64_t forgotten = 0;
  {
    std::lock_guard<std::mutex> lock(state.awaiting_mutex);
    for (size_t i = from; i < writes_.size(); ++i) forgotten += state.awaiting.erase(writes_[i]);
  }
  writes_.resize(from);
  if (forgotten != 0 && pending_) pending_->outstanding.fetch_sub(forgotten);
}

void Transfers::Fence() {
  if (pending_) ucp_worker_fence(transport_->state_->worker);
}

int32_t Transfers::Wait() { return WaitUntil(NowMs() + timeout_ms_); }

int32_t Transfers::WaitUntil(uint64_t deadline) {
  int32_t result = failed_;
  Pending* pending = pending_.get();
  auto drained = [pending] {
    return pending == nullptr || pending->outstanding.load(std::memory_order_acquire) == 0;
  };
  // A put ends when its owner answered that the bytes are in its memory. A lost peer ends the
  // wait at once: it answers nothing more.
  auto settled = [this, &drained] {
    if (drained()) return true;
    for (const auto& peer : peers_) {
      if (peer->failed.load(std::memory_order_relaxed)) return true;
    }
    return false;
  };
  const bool ended = transport_->ProgressUntil(settled, deadline);
  // Late all the same: the batch answers ZVO_ETIMEDOUT whatever comes now. A prompt batch
  // whose endpoints are all wired up is not kept waiting (closing those by force is safe).
  const bool wired = std::all_of(peers_.begin(), peers_.end(),
                                 [](const auto& peer) { return peer->wired.load(); });
  if (!ended && !(prompt_ && wired)) {
    transport_->ProgressUntil(settled, deadline + kLateGraceMs);
  }
  // Transfers not ended now (late, or of a peer that was lost) fail the batch, whatever the
  // others answered: a put whose answer never came may not have landed.
  const bool unfinished = !drained();
  if (unfinished) {
    // Nothing of this batch may touch memory after Wait: answers still due are not waited for,
    // and the peers are closed by force, which ends the requests.
    ForgetWrites(0);
    for (const auto& peer : peers_) transport_->ClosePeer(*peer);
    if (!transport_->ProgressUntil(drained, NowMs() + kCloseWaitMs)) {
      Logger().error("transport: transfers did not end after their peers were closed");
      new std::shared_ptr<Pending>(pending_);  // never freed: a late completion must find it
    }
  }
  if (!ended) result = ZVO_ETIMEDOUT;
  if (result == ZVO_OK && unfinished) result = ZVO_ENOTCONN;  // its peer was lost meanwhile
  if (result == ZVO_OK && pending != nullptr) result = pending->status.load();
  if (result == ZVO_OK) {
    for (const auto& peer : peers_) peer->wired.store(true);
  }
  // A failed peer's endpoint goes (the next batch makes a new one). One that was only late
  // and has ended everything keeps its endpoint.
  if (result != ZVO_OK && result != ZVO_EINVAL) {
    for (const auto& peer : peers_) {
      if (peer->failed.load()) transport_->ClosePeer(*peer);
    }
  }
  // A batch that failed early leaves answers due that nobody waits for any more.
  ForgetWrites(0);
  pending_.reset();
  regions_.clear();
  peers_.clear();
  headers_.clear();
  runs_.clear();
  failed_ = ZVO_OK;
  StepOut();
  return result;
}

}  // namespace qor::zvo::engine::xnet
