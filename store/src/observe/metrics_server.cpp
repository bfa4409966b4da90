// metrics_server.cpp: the metrics endpoint over civetweb (see metrics_server.h).
#include "observe/metrics_server.h"

#include <civetweb.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "store_url.h"


namespace qor::zvo::engine {
namespace {

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

}  // namespace

bool ParseMetricsUrl(const std::string& url, MetricsAddress* address, std::string* why) {
  const std::string scheme = "http://";
  auto refuse = [&](const std::string& reason) {
    *why = "metrics_url '" + url + "': " + reason;
    return false;
  };
  if (url.compare(0, scheme.size(), scheme) != 0) return refuse("not an http:// URL");
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  address->path = slash == std::string::npos ? "/metrics" : rest.substr(slash);
  if (address->path == "/") address->path = "/metrics";
  if (address->path.find_first_of("?# ") != std::string::npos) {
    return refuse("the path may hold no query, fragment or space");
  }
  std::string host;
  uint16_t port = 0;
  std::string reason;
  if (!SplitHostPort(authority, &host, &port, &reason)) return refuse(reason);
  address->port = port;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (resolved != 0 || found == nullptr) {
    return refuse("host '" + host + "' does not resolve: " + gai_strerror(resolved));
  }
  char numeric[NI_MAXHOST];
  const int named = getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric,
                                nullptr, 0, NI_NUMERICHOST);
  const bool v6 = found->ai_family == AF_INET6;
  freeaddrinfo(found);
  if (named != 0) return refuse("host '" + host + "' has no numeric address");
  address->host = v6 ? "[" + std::string(numeric) + "]" : numeric;
  return true;
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const MetricsAddress& address, Render render,
                                                    std::string* why) {
  InitLibraryOnce();
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->render_ = std::move(render);
  const std::string ports = address.host + ":" + std::to_string(address.port);
  const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "2", nullptr};
  mg_callbacks callbacks = {};
  // civetweb would print its complaints to the standard error stream; ours go to the log.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  char error_text[256] = {0};
  mg_init_data init = {};
  init.callbacks = &callbacks;
  init.user_data = server.get();
  init.configuration_options = options;
  unsigned error_code = 0;
  mg_error_data error = {};
  error.code = &error_code;
  error.text = error_text;
  error.text_buffer_size = sizeof error_text;
  server->context_ = mg_start2(&init, &error);
  if (server->context_ == nullptr) {
    *why = "metrics_url: cannot serve on " + ports + ": " +
           (error_text[0] != 0 ? std::string(error_text) : std::string("bind failed"));
    return nullptr;
  }
  mg_set_request_handler(server->context_, address.path.c_str(), &MetricsServer::Handle,
                         server.get());
  return server;
}

MetricsServer::~MetricsServer() {
  if (context_ != nullptr) mg_stop(context_);
}

int MetricsServer::Handle(mg_connection* connection, void* self) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (std::strcmp(request->request_method, "GET") != 0 &&
      std::strcmp(request->request_method, "HEAD") != 0) {
    mg_send_http_error(connection, 405, "%s", "only GET\n");
    return 405;
  }
  const std::string body = static_cast<MetricsServer*>(self)->render_();
  mg_printf(connection,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: %zu\r\nConnection: close\r\n\r\n",
            body.size());
  if (std::strcmp(request->request_method, "GET") == 0) {
    mg_write(connection, body.data(), body.size());
  }
  return 200;
}

}  // namespace qor::zvo::engine
