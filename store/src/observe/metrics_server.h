// metrics_server.h: the embedded HTTP server that answers GET on the metrics path with the
// Prometheus text exposition, bound to the one address metrics_url names.
#ifndef ZVO_STORE_OBSERVE_METRICS_SERVER_H
#define ZVO_STORE_OBSERVE_METRICS_SERVER_H

#include <functional>
#include <memory>
#include <string>

struct mg_connection;
struct mg_context;

namespace qor::zvo::engine {

// metrics_url taken apart: http://HOST:PORT/PATH (PATH "/metrics" when absent).
struct MetricsAddress {
  std::string host;  // numeric, as the socket binds it
  int port = 0;
  std::string path;
};

// Checks `url` and resolves its host; false with the reason in `why`.
bool ParseMetricsUrl(const std::string& url, MetricsAddress* address, std::string* why);

class MetricsServer {
 public:
  using Render = std::function<std::string()>;
  // Serves render() at the address; null with the reason (a port in use, say) in `why`.
  static std::unique_ptr<MetricsServer> Start(const MetricsAddress& address, Render render,
                                              std::string* why);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  MetricsServer() = default;
  static int Handle(mg_connection* connection, void* self);

  Render render_;
  mg_context* context_ = nullptr;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_OBSERVE_METRICS_SERVER_H
