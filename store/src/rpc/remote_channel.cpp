// remote_channel.cpp: see remote_channel.h.
#include "rpc/remote_channel.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "rpc/meta.grpc.pb.h"
#include "rpc/local_socket.h"
#include "rpc/rpc_common.h"
#include "rpc/socket_hook.h"
#include "rpc/tls_files.h"

namespace qor::zvo::engine {

grpc::ChannelArguments ClientChannelArguments() {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
  arguments.SetMaxSendMessageSize(kMaxMessageBytes);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  // gRPC takes this for the least time a connection attempt may take (not a backoff).
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  // Every client gets a connection of its own (not one shared by all channels of the process).
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return arguments;
}

int32_t Connect(const std::string& address, const RemoteOptions& options,
                std::shared_ptr<const Connection>* connection, std::string* why) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  const TlsPaths paths{options.tls_ca,  options.tls_crl,      options.tls_cert,
                       options.tls_key, options.tls_key_pass, options.tls_decrypter};
  if (!ClientCredentials(options.tls, paths, &credentials, why)) return ZVO_EINVAL;
  auto made = std::make_shared<Connection>();
  made->target = address;
  made->channel = grpc::CreateCustomChannel(address, credentials, ClientChannelArguments());
  made->stub = ::zelvo::meta::v1::MetaRpc::NewStub(made->channel);
  *connection = std::move(made);
  return ZVO_OK;
}

std::shared_ptr<const Connection> ConnectLocal(const std::string& address,
                                               const std::string& path,
                                               const std::string& handover,
                                               const std::string& lane) {
  grpc::ChannelArguments arguments = ClientChannelArguments();
  SetSocketHook(&arguments, [](int fd, SocketUse use) {
    return use != SocketUse::kClientConnection || NameLocalClientSocket(fd);
  });
  auto made = std::make_shared<Connection>();
  made->target = address;
  made->local_socket = path;
  made->handover_socket = handover;
  if (!lane.empty()) made->lane = std::make_shared<LaneClient>(lane);
  made->channel =
      grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments);
  made->stub = ::zelvo::meta::v1::MetaRpc::NewStub(made->channel);
  return made;
}

std::shared_ptr<const Connection> WithTcpLane(const Connection& network, int lane_port) {
  auto made = std::make_shared<Connection>();
  made->target = network.target;
  made->channel = network.channel;
  made->stub = ::zelvo::meta::v1::MetaRpc::NewStub(made->channel);
  made->lane = std::make_shared<LaneClient>(network.target.substr(0, network.target.rfind(':')),
                                            lane_port);
  return made;
}

int32_t OpenChannel(const std::string& address, const RemoteOptions& options,
                    std::shared_ptr<Link>* link, std::shared_ptr<xnet::Transport>* transport,
                    std::string* why) {
  // Bytes to and from other hosts move through a transport the protocol names.
  transport->reset();
  if (xnet::IsNetworkProtocol(options.protocol)) {
    if (options.xnet_tls) {
      *why = "xnet_tls_enable: the UCX transport of this build cannot encrypt (its tcp transport "
             "has no TLS); refusing to move bytes between hosts unprotected";
      return ZVO_EPROTONOSUPPORT;
    }
    xnet::TransportOptions transport_options;
    transport_options.protocol = options.protocol;
    if (!xnet::ParseXnetUrl(options.xnet_url, &transport_options, why)) return ZVO_EINVAL;
    *transport = xnet::Transport::Open(transport_options, why);
    if (!*transport) return ZVO_EPROTONOSUPPORT;
  }
  std::shared_ptr<const Connection> connection;
  const int32_t connected = Connect(address, options, &connection, why);
  if (connected != ZVO_OK) return connected;
  auto made = std::make_shared<Link>();
  made->set_connection(std::move(connection));
  made->timeout =
      std::chrono::seconds(options.timeout_s != 0 ? options.timeout_s : kDefaultTimeoutS);
  *link = std::move(made);
  return ZVO_OK;
}

}  // namespace qor::zvo::engine
