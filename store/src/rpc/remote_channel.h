// remote_channel.h: how a client reaches its meta service: the gRPC channel (TLS from the tls_*
// files, keepalive pings, a quick reconnect) and the transport to other hosts' segments.
#ifndef ZVO_STORE_RPC_REMOTE_CHANNEL_H
#define ZVO_STORE_RPC_REMOTE_CHANNEL_H

#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

#include "remote_options.h"
#include "rpc/remote_calls.h"
#include "xnet/transport.h"

namespace qor::zvo::engine {

// The channel settings every client of the service uses: message-size limits, keepalive pings,
// the reconnect backoff and a connection of its own.
grpc::ChannelArguments ClientChannelArguments();

// A connection to the service at `address` (HOST:PORT), with the TLS files and channel settings
// of `options`; nothing is sent yet. ZVO_EINVAL for unusable TLS files, with the reason in `why`.
int32_t Connect(const std::string& address, const RemoteOptions& options,
                std::shared_ptr<const Connection>* connection, std::string* why);

// A connection to the service at `address` through its Unix-domain socket `path` (it runs on
// this host): no TLS (only this user's processes can open the socket); the socket is bound to
// a name of its own, by which the service tells the kernel's word on who connected.
// `handover` is where the service takes segments handed over (fd_handover.h), `lane` its call
// lane (lane_client.h; empty: none).
std::shared_ptr<const Connection> ConnectLocal(const std::string& address,
                                               const std::string& path,
                                               const std::string& handover = "",
                                               const std::string& lane = "");

// `network` (a connection over the network) with a call lane over TCP to port `lane_port` of
// its host added: the same channel for what stays on gRPC.
std::shared_ptr<const Connection> WithTcpLane(const Connection& network, int lane_port);

// A channel to the service at `address` (HOST:PORT) in `link`, and in `transport` the transport
// `options.protocol` names (null for a protocol that stays on this host). Nothing is sent yet.
// ZVO_EINVAL for unusable TLS files or transport URL, ZVO_EPROTONOSUPPORT for a transport this
// build cannot make, with the reason in `why`.
int32_t OpenChannel(const std::string& address, const RemoteOptions& options,
                    std::shared_ptr<Link>* link, std::shared_ptr<xnet::Transport>* transport,
                    std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_REMOTE_CHANNEL_H
