// meta_identity_test.cpp: who may join as a client of this host. The kernel's socket tables are
// parsed from text; real loopback connections of this process stand for clients.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/peer_identity.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::FindPeerInTable;
using qor::zvo::engine::LocalPeer;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::RpcCaller;

const char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:B26E 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 222 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:B26F 0100007F:1F90 06 00000000:00000000 03:00000DBA 00000000     0        0 0 3 0\n"
    "   3: garbage\n"
    "   4: 0100007F:ZZZZ 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 333\n";

const char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1003        0 444 1\n"
    "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 00:00000000 00000000  1004        0 555 1\n";

struct TableCase {
  const char* name;
  const char* table;
  bool ipv6;
  const char* peer;
  bool found;
  uid_t uid;
  unsigned long inode;
};

const TableCase kTableCases[] = {
    {"an IPv4 peer", kTcp, false, "ipv4:127.0.0.1:45678", true, 1001, 222},
    {"another port", kTcp, false, "ipv4:127.0.0.1:45680", false, 0, 0},
    {"another address", kTcp, false, "ipv4:127.0.0.2:45678", false, 0, 0},
    {"a socket nobody holds (TIME_WAIT)", kTcp, false, "ipv4:127.0.0.1:45679", false, 0, 0},
    {"a line with a bad port is skipped", kTcp, false, "ipv4:127.0.0.1:0", false, 0, 0},
    {"not an address", kTcp, false, "unix:/tmp/x", false, 0, 0},
    {"a port past 65535", kTcp, false, "ipv4:127.0.0.1:165535", false, 0, 0},
    {"an IPv6 peer", kTcp6, true, "ipv6:[::1]:40001", true, 1003, 444},
    {"an IPv4 peer on an IPv6 socket", kTcp6, true, "ipv4:127.0.0.1:40002", true, 1004, 555},
    {"an IPv6 text of a mapped address", kTcp6, true, "ipv6:[::ffff:127.0.0.1]:40002", true, 1004, 555},
    {"an empty table", "", false, "ipv4:127.0.0.1:45678", false, 0, 0},
};

class SocketTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SocketTable, FindsThePeersSocketAndItsOwner) {
  const TableCase& c = GetParam();
  LocalPeer peer;
  EXPECT_EQ(FindPeerInTable(c.table, c.ipv6, c.peer, &peer), c.found) << c.name;
  if (c.found) {
    EXPECT_EQ(peer.uid, c.uid);
    EXPECT_EQ(peer.inode, c.inode);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, SocketTable, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// A listening loopback socket and a connection to it; `peer` is the connecting end as the
// service would see it.
class Connection {
 public:
  Connection() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    listen_address_ = address;
  }
  ~Connection() {
    if (client_ >= 0) close(client_);
    close(listener_);
  }
  // Connects from this process (or, in `connect_as`'s child, from another user) and answers
  // the peer text.
  std::string Connect() {
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client_, reinterpret_cast<const sockaddr*>(&listen_address_),
                      sizeof listen_address_),
              0);
    return PeerOf(client_);
  }
  static std::string PeerOf(int fd) {
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return "ipv4:127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }
  const sockaddr_in& listen_address() const { return listen_address_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  sockaddr_in listen_address_ = {};
};

// The answer to a join from `peer` that says it is process `pid` of this host.
grpc::StatusCode JoinFrom(MetaRpcService& service, const std::string& peer, int32_t pid) {
  RpcCaller caller;
  caller.peer = peer;
  pb::JoinRequest request;
  request.set_host(qor::zvo::engine::HostIdentity());
  request.set_pid(pid);
  pb::JoinReply reply;
  const grpc::Status status = service.Join(caller, request, &reply);
  return status.ok() && reply.status() == ZVO_OK ? grpc::StatusCode::OK : status.error_code();
}

TEST(LocalPeers, OnlyTheProcessThatHoldsTheConnectionJoinsAsItself) {
  MetaRpcService service(std::make_shared<Meta>("identity-test"));
  Connection connection;
  const std::string peer = connection.Connect();
  EXPECT_EQ(JoinFrom(service, peer, getppid()), grpc::StatusCode::PERMISSION_DENIED)
      << "a process that does not hold the connection";
  EXPECT_EQ(JoinFrom(service, peer, 0), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(JoinFrom(service, "ipv4:127.0.0.1:1", getpid()), grpc::StatusCode::PERMISSION_DENIED)
      << "a connection from no socket of this host";
  EXPECT_EQ(service.client_count(), 0u);
  EXPECT_EQ(JoinFrom(service, peer, getpid()), grpc::StatusCode::OK);
  EXPECT_EQ(service.client_count(), 1u);
  service.Shutdown();
}

TEST(LocalPeers, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  MetaRpcService service(std::make_shared<Meta>("identity-user-test"));
  Connection connection;
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's process connects and waits while the service looks at it.
    close(ready[0]);
    close(done[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&connection.listen_address()),
                sizeof(sockaddr_in)) != 0) {
      _exit(3);
    }
    const std::string peer = Connection::PeerOf(fd);
    if (write(ready[1], peer.data(), peer.size()) != static_cast<ssize_t>(peer.size())) _exit(4);
    close(ready[1]);
    char byte;
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char text[64] = {0};
  ASSERT_GT(read(ready[0], text, sizeof text - 1), 0);
  EXPECT_EQ(JoinFrom(service, text, child), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(service.client_count(), 0u);
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  service.Shutdown();
}

}  // namespace
}  // namespace zvo_test
