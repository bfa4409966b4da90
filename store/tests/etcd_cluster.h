// etcd_cluster.h: a real etcd of the test's own: one or three members on free loopback ports,
// data in a temporary directory, killed and removed at the end. Members can be paused
// (SIGSTOP), resumed, killed and started again.
#ifndef ZVO_STORE_TESTS_ETCD_CLUSTER_H
#define ZVO_STORE_TESTS_ETCD_CLUSTER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ha/etcd_client.h"

namespace zvo_test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// TLS files of a cluster that asks every client for a certificate signed by `ca`.
struct EtcdTls {
  std::string ca;
  std::string server_cert, server_key;  // for 127.0.0.1
  std::string client_cert, client_key;  // what the cluster's own readiness check presents
};

class EtcdCluster {
 public:
  // Starts `members` members (1 or 3) and waits until the cluster answers; nullptr with the
  // reason in `why` when it did not within 30 s.
  static std::unique_ptr<EtcdCluster> Start(int members, std::string* why,
                                            const EtcdTls* tls = nullptr) {
    auto cluster = std::unique_ptr<EtcdCluster>(new EtcdCluster());
    char pattern[] = "/tmp/zvo-etcd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *why = "no temporary directory";
      return nullptr;
    }
    cluster->dir_ = pattern;
    if (tls != nullptr) cluster->tls_ = *tls;
    cluster->use_tls_ = tls != nullptr;
    std::string initial;
    for (int i = 0; i < members; ++i) {
      Member member;
      member.name = "m" + std::to_string(i);
      member.client_port = FreeLoopbackPort();
      member.peer_port = FreeLoopbackPort();
      initial += (i ? "," : "") + member.name + "=http://127.0.0.1:" +
                 std::to_string(member.peer_port);
      cluster->members_.push_back(member);
    }
    cluster->initial_cluster_ = initial;
    for (int i = 0; i < members; ++i) {
      if (!cluster->Launch(i, why)) return nullptr;
    }
    if (!cluster->AwaitReady(std::chrono::seconds(30), why)) return nullptr;
    return cluster;
  }

  ~EtcdCluster() {
    for (Member& member : members_) Reap(&member);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // etcd://127.0.0.1:P[,127.0.0.1:P...]
  std::string Url() const {
    std::string url = "etcd://";
    for (size_t i = 0; i < members_.size(); ++i) {
      url += (i ? "," : "") + Endpoint(static_cast<int>(i));
    }
    return url;
  }
  // Options of a client of this cluster (with the client certificate of a TLS cluster).
  qor::zvo::engine::ha::EtcdOptions ClientOptions() const {
    qor::zvo::engine::ha::EtcdOptions options;
    options.url = Url();
    if (use_tls_) {
      options.tls = true;
      options.tls_paths.ca = tls_.ca;
      options.tls_paths.cert = tls_.client_cert;
      options.tls_paths.key = tls_.client_key;
    }
    return options;
  }
  std::string Endpoint(int member) const {
    return "127.0.0.1:" + std::to_string(members_[member].client_port);
  }
  int size() const { return static_cast<int>(members_.size()); }

  // Return once the member has stopped (or goes on again): a signal is delivered later.
  void Pause(int member) {
    kill(members_[member].pid, SIGSTOP);
    int status = 0;
    waitpid(members_[member].pid, &status, WUNTRACED);
  }
  void Resume(int member) {
    kill(members_[member].pid, SIGCONT);
    int status = 0;
    waitpid(members_[member].pid, &status, WCONTINUED);
  }
  void Kill(int member) { Reap(&members_[member]); }
  // The member that is etcd's own (raft) leader now, as its metrics say; -1 when none says so
  // (a plain-text cluster only).
  int RaftLeader() const {
    for (int i = 0; i < size(); ++i) {
      if (Metrics(i).find("\netcd_server_is_leader 1") != std::string::npos) return i;
    }
    return -1;
  }
  // Starts a killed member again on its data directory.
  bool Restart(int member, std::string* why) { return Launch(member, why); }

  // True once a client of this cluster's URL can read a key (the cluster has a leader).
  bool AwaitReady(std::chrono::seconds within, std::string* why) {
    using qor::zvo::engine::ha::EtcdClient;
    qor::zvo::engine::ha::EtcdOptions options = ClientOptions();
    options.call_timeout = std::chrono::milliseconds(500);
    std::shared_ptr<EtcdClient> client = EtcdClient::Open(options, why);
    if (!client) return false;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      qor::zvo::engine::ha::KeyValue kv;
      bool found = false;
      if (client->Get("/ready", &kv, &found, why)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *why = "etcd did not answer within the time (" + *why + "); its log: " + Log();
    return false;
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/etcd.log");
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    pid_t pid = -1;
  };

  EtcdCluster() = default;

  // The member's /metrics page, read with a plain HTTP/1.0 request; empty when unreachable.
  std::string Metrics(int member) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(members_[member].client_port));
    std::string page;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) page.append(buffer, got);
      }
    }
    close(fd);
    return page;
  }

  bool Launch(int index, std::string* why) {
    Member& member = members_[index];
    const std::string scheme = use_tls_ ? "https" : "http";
    const std::string client_url =
        scheme + "://127.0.0.1:" + std::to_string(member.client_port);
    std::vector<std::string> args = {
        "etcd",
        "--name", member.name,
        "--data-dir", dir_ + "/" + member.name,
        "--listen-client-urls", client_url,
        "--advertise-client-urls", client_url,
        "--listen-peer-urls", "http://127.0.0.1:" + std::to_string(member.peer_port),
        "--initial-advertise-peer-urls", "http://127.0.0.1:" + std::to_string(member.peer_port),
        "--initial-cluster", initial_cluster_,
        "--initial-cluster-token", dir_,
        "--initial-cluster-state", "new",
        "--log-level", "warn",
        "--logger", "zap",
    };
    if (use_tls_) {
      args.insert(args.end(), {"--cert-file", tls_.server_cert, "--key-file", tls_.server_key,
                               "--trusted-ca-file", tls_.ca, "--client-cert-auth"});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/etcd.log";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      *why = "fork failed";
      return false;
    }
    if (pid == 0) {
      // The member dies with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvp("etcd", argv.data());
      _exit(127);
    }
    member.pid = pid;
    return true;
  }

  static void Reap(Member* member) {
    if (member->pid <= 0) return;
    kill(member->pid, SIGKILL);
    int status = 0;
    waitpid(member->pid, &status, 0);
    member->pid = -1;
  }

  std::string dir_;
  std::string initial_cluster_;
  std::vector<Member> members_;
  bool use_tls_ = false;
  EtcdTls tls_;
};

}  // namespace zvo_test

#endif  // ZVO_STORE_TESTS_ETCD_CLUSTER_H
