// remote_calls.h: how a client of the meta service calls it: the channel and the session a
// call is sent under, the tickets of grants and pins that outlive a call, and batches split
// into requests that fit. Used by the client (remote_meta.cpp) only.
#ifndef ZVO_STORE_RPC_REMOTE_CALLS_H
#define ZVO_STORE_RPC_REMOTE_CALLS_H

#include <grpcpp/grpcpp.h>
#include <zvo/zelvo_store.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "rpc/lane_client.h"
#include "rpc/lane_protocol.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/rpc_common.h"

namespace qor::zvo::engine {

inline constexpr uint32_t kDefaultTimeoutS = 60;

// One session with the service: its token as calls carry it. Every call holds the session it
// was sent under until it returns, and so does every grant and pin it answered with: a
// client joins again only once nothing of its old session is held any more, so no copy of the
// old session lands after the service let go of the space fenced for it.
struct SessionTicket {
  std::string token_text;  // empty: no session (calls answer ZVO_ENOTCONN at the service)
  std::string token;       // raw bytes, for proving who this was on a rejoin
  // Set when writes of this session may still land: its grants and pins are no longer handed
  // back (the service holds their room until no owner lands anything of the session).
  mutable std::atomic<bool> given_up{false};
  // Set when the session's stream ended: the service is lost (or paused, or cut off) and the
  // session is over. Calls through the lane still waiting for an answer stop waiting; gRPC's
  // calls end with the broken connection they share with the stream.
  mutable std::atomic<bool> lost{false};
};

// A channel to one meta service and the stub that calls through it.
struct Connection {
  std::string target;  // HOST:PORT
  // The service's Unix-domain socket this connection goes through instead of `target` (the
  // same service); empty: the network.
  std::string local_socket;
  std::string handover_socket;  // with a local socket: where segments are handed over
  // With a local socket, the service's call lane, which its unary calls take when it can
  // (lane_client.h); null: none.
  std::shared_ptr<LaneClient> lane;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::zelvo::meta::v1::MetaRpc::Stub> stub;
};

// The connection and the current session every call uses; shared with grants and pins that
// outlive a call. A client that follows a leader moves the link to a new connection; a call
// keeps the one it started with.
struct Link {
  std::chrono::seconds timeout{kDefaultTimeoutS};
  // Among standby services, the newest term this client has joined (0: none): every call names
  // it, and an answer of an older term is not taken (it comes from a replaced leader).
  std::atomic<uint64_t> term{0};

  std::shared_ptr<const Connection> connection() const { return std::atomic_load(&connection_); }
  void set_connection(std::shared_ptr<const Connection> connection) {
    std::atomic_store(&connection_, std::move(connection));
  }
  std::shared_ptr<const SessionTicket> session() const { return std::atomic_load(&session_); }
  void set_session(std::shared_ptr<const SessionTicket> session) {
    std::atomic_store(&session_, std::move(session));
  }

  void Prepare(grpc::ClientContext* context, const SessionTicket& session) const {
    context->set_deadline(std::chrono::system_clock::now() + timeout);
    context->AddMetadata(kTokenHeader, session.token_text);
    NameTerm(context);
  }
  void NameTerm(grpc::ClientContext* context) const {
    const uint64_t joined = term.load();
    if (joined != 0) context->AddMetadata(kTermHeader, std::to_string(joined));
  }
  // True when the answer to a finished call came from a service of an older term than the one
  // joined: a leader that was replaced.
  bool FromReplacedLeader(const grpc::ClientContext& context) const {
    // Trailing metadata: there whether the call succeeded or not (initial metadata may not be).
    const auto& metadata = context.GetServerTrailingMetadata();
    auto it = metadata.find(kTermHeader);
    if (it == metadata.end()) return false;
    const std::string named(it->second.data(), it->second.size());
    return FromOlderTerm(std::strtoull(named.c_str(), nullptr, 10));
  }
  // True when an answer of a service of term `answered` (0: none named) came from a leader that
  // was replaced.
  bool FromOlderTerm(uint64_t answered) const {
    const uint64_t joined = term.load();
    return joined != 0 && answered != 0 && answered < joined;
  }

 private:
  std::shared_ptr<const Connection> connection_;
  std::shared_ptr<const SessionTicket> session_ = std::make_shared<SessionTicket>();
};

// The lane's id of the stub's call `method`; 0 for a call the lane does not carry.
template <typename Method>
uint16_t LaneCallOf(Method method) {
  using Stub = ::zelvo::meta::v1::MetaRpc::Stub;
#define ZVO_LANE_CALL_OF(id, Name, Request, Reply)                        \
  if constexpr (std::is_same_v<Method, decltype(&Stub::Name)>) {          \
    if (method == &Stub::Name) return id;                                 \
  }
  ZVO_LANE_CALLS(ZVO_LANE_CALL_OF)
#undef ZVO_LANE_CALL_OF
  return 0;
}

template <typename Request, typename Reply, typename Method>
int32_t CallIn(const Link& link, const SessionTicket& session, Method method,
               const Request& request, Reply* reply) {
  const std::shared_ptr<const Connection> connection = link.connection();
  const uint16_t lane_call = connection->lane ? LaneCallOf(method) : 0;
  if (lane_call != 0) {
    uint64_t answered = 0;
    const int32_t status = connection->lane->Call(
        lane_call, link.term.load(), session.token, request, reply,
        std::chrono::duration_cast<std::chrono::milliseconds>(link.timeout), &answered,
        &session.lost);
    if (status != kLaneUnused) return link.FromOlderTerm(answered) ? ZVO_ENOTCONN : status;
  }
  grpc::ClientContext context;
  link.Prepare(&context, session);
  const int32_t status = StatusOfCall(((*connection->stub).*method)(&context, request, reply));
  return link.FromReplacedLeader(context) ? ZVO_ENOTCONN : status;
}

template <typename Request, typename Reply, typename Method>
int32_t Call(const Link& link, Method method, const Request& request, Reply* reply) {
  const std::shared_ptr<const SessionTicket> session = link.session();
  return CallIn(link, *session, method, request, reply);
}

// A placed grant at the service: abandoned there unless published.
struct GrantTicket {
  std::shared_ptr<Link> link;
  std::shared_ptr<const SessionTicket> session;  // the session the grant was placed in
  uint64_t id = 0;
  bool published = false;
  ~GrantTicket() {
    if (published || id == 0 || session->given_up.load()) return;
    ::zelvo::meta::v1::AbandonRequest request;
    request.set_grant_id(id);
    ::zelvo::meta::v1::Status reply;
    CallIn(*link, *session, &::zelvo::meta::v1::MetaRpc::Stub::Abandon, request, &reply);
  }
};

// A pinned range at the service, unpinned when the hold goes.
struct PinTicket {
  std::shared_ptr<Link> link;
  std::shared_ptr<const SessionTicket> session;  // the session the range was pinned in
  uint64_t id = 0;
};

// Unpins; ZVO_OK only when the pin held until now (a pin the service let go of, with its
// session, may have had its bytes reused meanwhile).
int32_t UnpinAt(PinTicket& pin);

// The release of a pin's Hold: unpins, and logs a failure.
void ReleasePin(void* target);

// Splits `keys` into runs a request may carry: [begin, end) pairs.
std::vector<std::pair<size_t, size_t>> Runs(const std::vector<std::string>& keys);

template <typename T>
std::vector<T> Slice(const std::vector<T>& items, size_t begin, size_t end) {
  return std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(std::min(begin, items.size())),
                        items.begin() + static_cast<std::ptrdiff_t>(std::min(end, items.size())));
}

// Answers of `call` run by run over `keys`, in key order (the batch did not fit one request).
template <typename T, typename Call>
std::vector<T> ByRuns(const std::vector<std::pair<size_t, size_t>>& runs, Call call) {
  std::vector<T> all;
  for (const auto& [begin, end] : runs) {
    std::vector<T> part = call(begin, end);
    for (T& item : part) all.push_back(std::move(item));
  }
  return all;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_REMOTE_CALLS_H
