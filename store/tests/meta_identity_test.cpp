// meta_identity_test.cpp: who may join as a client of this host. The kernel's socket tables are
// parsed from text; real loopback connections of this process stand for clients.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "meta.h"
#include "rpc/fd_handover.h"
#include "rpc/host_identity.h"
#include "rpc/local_socket.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/meta_server.h"
#include "rpc/peer_identity.h"
#include "rpc/remote_channel.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::FindPeerInTable;
using qor::zvo::engine::LocalPeer;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::MetaServer;
using qor::zvo::engine::NameLocalClientSocket;
using qor::zvo::engine::NoteLocalConnection;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::FdHandover;
using qor::zvo::engine::HandOver;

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

// The answer to a join from `peer` (through the local socket when `local`) that says it is
// process `pid` of this host.
grpc::StatusCode JoinFrom(MetaRpcService& service, const std::string& peer, int32_t pid,
                          bool local = false) {
  RpcCaller caller;
  caller.peer = peer;
  caller.local = local;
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

// A process of another user (nobody) that connects with `connect` (its socket, or -1) and holds
// the connection until this object goes; peer() is that connection as `name` gives it. Needs
// root.
class AnotherUsersConnection {
 public:
  AnotherUsersConnection(const std::function<int()>& connect,
                         const std::function<std::string(int)>& name) {
    EXPECT_EQ(pipe(ready_), 0);
    EXPECT_EQ(pipe(done_), 0);
    pid_ = fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      close(ready_[0]);
      close(done_[1]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const int fd = connect();
      if (fd < 0) _exit(3);
      const std::string peer = name(fd);
      if (write(ready_[1], peer.data(), peer.size()) != static_cast<ssize_t>(peer.size())) {
        _exit(4);
      }
      close(ready_[1]);
      char byte;
      (void)!read(done_[0], &byte, 1);
      _exit(0);
    }
    close(ready_[1]);
    close(done_[0]);
    char text[128] = {0};
    EXPECT_GT(read(ready_[0], text, sizeof text - 1), 0);
    close(ready_[0]);
    peer_ = text;
  }
  ~AnotherUsersConnection() {
    close(done_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  pid_t pid() const { return pid_; }
  const std::string& peer() const { return peer_; }

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::string peer_;
};

TEST(LocalPeers, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  MetaRpcService service(std::make_shared<Meta>("identity-user-test"));
  Connection connection;
  AnotherUsersConnection other(
      [&connection] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        return connect(fd, reinterpret_cast<const sockaddr*>(&connection.listen_address()),
                       sizeof(sockaddr_in)) == 0
                   ? fd
                   : -1;
      },
      Connection::PeerOf);
  EXPECT_EQ(JoinFrom(service, other.peer(), other.pid()), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(service.client_count(), 0u);
  service.Shutdown();
}

// ---- the service's Unix-domain socket ----

// A listening Unix-domain socket in a directory anyone may enter (so that another user's
// process can reach it here), whose accepted connections are noted as the service's are.
class LocalListener {
 public:
  LocalListener() {
    char directory[] = "/tmp/zelvo-identity-XXXXXX";
    EXPECT_NE(mkdtemp(directory), nullptr);
    directory_ = directory;
    chmod(directory, 0777);
    address_.sun_family = AF_UNIX;
    const std::string path = directory_ + "/s";
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    chmod(path.c_str(), 0777);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  ~LocalListener() {
    for (int fd : fds_) close(fd);
    close(listener_);
    unlink(address_.sun_path);
    rmdir(directory_.c_str());
  }
  // A connection from this process, named as a client names its socket (or not), accepted and
  // noted; answers the peer as gRPC would name it.
  std::string Connect(bool named, int* accepted = nullptr) {
    const int fd = ConnectFrom(named, address_);
    fds_.push_back(fd);
    return Accept(fd, accepted);
  }
  // Accepts the connection whose client end is `client_fd` and notes it.
  std::string Accept(int client_fd, int* accepted = nullptr) {
    const int fd = accept(listener_, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    NoteLocalConnection(fd);
    if (accepted != nullptr) {
      *accepted = fd;
    } else {
      fds_.push_back(fd);
    }
    return client_fd >= 0 ? PeerOf(client_fd) : "";
  }
  static int ConnectFrom(bool named, const sockaddr_un& address) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (named && !NameLocalClientSocket(fd)) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
  }
  static std::string PeerOf(int fd) {
    sockaddr_un name = {};
    socklen_t length = sizeof name;
    getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length);
    if (length <= offsetof(sockaddr_un, sun_path) + 1) return "unix:";
    return "unix-abstract:" +
           std::string(name.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
  }
  int listener() const { return listener_; }
  const sockaddr_un& address() const { return address_; }

 private:
  std::string directory_;
  sockaddr_un address_ = {};
  int listener_ = -1;
  std::vector<int> fds_;
};

TEST(LocalSocketPeers, OnlyTheProcessThatConnectedJoinsAsItselfWhileItsConnectionLasts) {
  MetaRpcService service(std::make_shared<Meta>("local-identity-test"));
  LocalListener listener;
  int accepted = -1;
  const std::string peer = listener.Connect(/*named=*/true, &accepted);
  ASSERT_EQ(peer.rfind("unix-abstract:zelvo-client-", 0), 0u) << peer;
  const std::string unnamed = listener.Connect(/*named=*/false);
  EXPECT_EQ(unnamed, "unix:");
  const struct {
    const char* what;
    std::string peer;
    int32_t pid;
  } refused[] = {
      {"another process than the one that connected", peer, getppid()},
      {"no process", peer, 0},
      {"a socket without a name of its own", unnamed, getpid()},
      {"a name nobody connected with", "unix-abstract:zelvo-client-0", getpid()},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(JoinFrom(service, c.peer, c.pid, /*local=*/true),
              grpc::StatusCode::PERMISSION_DENIED)
        << c.what;
  }
  EXPECT_EQ(service.client_count(), 0u);
  EXPECT_EQ(JoinFrom(service, peer, getpid(), /*local=*/true), grpc::StatusCode::OK);
  EXPECT_EQ(service.client_count(), 1u);
  // Once its connection is closed, the name proves nothing any more.
  close(accepted);
  EXPECT_EQ(JoinFrom(service, peer, getpid(), /*local=*/true),
            grpc::StatusCode::PERMISSION_DENIED);
  service.Shutdown();
}

TEST(LocalSocketPeers, AnotherUserIsRefusedAndNotToldTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  MetaRpcService service(std::make_shared<Meta>("local-identity-user-test"));
  service.set_local_socket("/the/service/socket", nullptr, "/the/service/handover");
  LocalListener listener;
  AnotherUsersConnection other(
      [&listener] { return LocalListener::ConnectFrom(/*named=*/true, listener.address()); },
      LocalListener::PeerOf);
  listener.Accept(-1);
  EXPECT_EQ(JoinFrom(service, other.peer(), other.pid(), /*local=*/true),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(service.client_count(), 0u);
  RpcCaller caller;
  caller.peer = other.peer();
  caller.local = true;
  pb::LocateReply located;
  ASSERT_TRUE(service.Locate(caller, pb::LocateRequest(), &located).ok());
  EXPECT_EQ(located.local_socket(), "") << "another user is not told the socket";
  // This user is.
  caller.peer = listener.Connect(/*named=*/true);
  ASSERT_TRUE(service.Locate(caller, pb::LocateRequest(), &located).ok());
  EXPECT_EQ(located.local_socket(), "/the/service/socket");
  service.Shutdown();
}

// A private directory for a handover socket, removed at the end.
struct HandoverDirectory {
  HandoverDirectory() {
    char made[] = "/tmp/zelvo-handover-XXXXXX";
    EXPECT_NE(mkdtemp(made), nullptr);
    directory = made;
    path = directory + "/handover.sock";
  }
  ~HandoverDirectory() {
    unlink(path.c_str());
    rmdir(directory.c_str());
  }
  std::string directory;
  std::string path;
};

ino_t InodeOf(int fd) {
  struct stat st = {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(FdHandover, ADescriptorIsTakenOnceWithItsHandleByTheProcessThatHandedItOver) {
  HandoverDirectory place;
  std::string why;
  auto directory = SegmentMemory::CreateSealed("zelvo-handover-directory", 4096,
                                               SegmentMemory::Sharing::kReadOnly, &why);
  ASSERT_TRUE(directory) << why;
  std::unique_ptr<FdHandover> handover = FdHandover::Start(place.path, directory->fd(), &why);
  ASSERT_TRUE(handover) << why;
  auto segment = SegmentMemory::CreateSealed("zelvo-handover-test", 4096,
                                             SegmentMemory::Sharing::kReadWrite, &why);
  ASSERT_TRUE(segment) << why;

  // The service's directory comes back read-only.
  const int fetched = qor::zvo::engine::FetchDirectory(place.path, &why);
  ASSERT_GE(fetched, 0) << why;
  EXPECT_EQ(InodeOf(fetched), InodeOf(directory->fd()));
  EXPECT_EQ(fcntl(fetched, F_GETFL) & O_ACCMODE, O_RDONLY);
  close(fetched);

  const std::string handle = HandOver(place.path, segment->fd(), &why);
  ASSERT_EQ(handle.size(), 16u) << why;
  EXPECT_EQ(handover->Take(handle, getppid()), -1) << "another process";
  EXPECT_EQ(handover->Take(std::string(16, 'x'), getpid()), -1) << "a handle nobody got";
  const int taken = handover->Take(handle, getpid());
  ASSERT_GE(taken, 0);
  EXPECT_EQ(InodeOf(taken), InodeOf(segment->fd())) << "the very file handed over";
  close(taken);
  EXPECT_EQ(handover->Take(handle, getpid()), -1) << "taken already";

  // What is not a file is refused, and so is a message without a descriptor.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(HandOver(place.path, pipe_fds[0], &why), "");
  EXPECT_NE(why.find("refused"), std::string::npos) << why;
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  const int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, place.path.c_str(), place.path.size() + 1);
  ASSERT_EQ(connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(raw, "S", 1, 0), 1);
  char answer[16];
  EXPECT_EQ(recv(raw, answer, sizeof answer, 0), 1);
  EXPECT_EQ(answer[0], 'E');
  close(raw);
  EXPECT_EQ(HandOver(place.directory + "/nobody.sock", segment->fd(), &why), "");

  // The socket's file goes with the service.
  handover.reset();
  EXPECT_NE(access(place.path.c_str(), F_OK), 0);

  // A service without a directory gives none; a connection that says nothing is closed once
  // its time is up.
  handover = FdHandover::Start(place.path, -1, &why, /*connection_ms=*/200);
  ASSERT_TRUE(handover) << why;
  EXPECT_EQ(qor::zvo::engine::FetchDirectory(place.path, &why), -1);
  EXPECT_NE(why.find("no directory"), std::string::npos) << why;
  const int idle = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(connect(idle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const timeval bound = {30, 0};  // a bound on a hang, not a time the test expects
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  EXPECT_EQ(recv(idle, answer, sizeof answer, 0), 0) << "closed by the service";
  close(idle);
}

// Joins the service through `stub` as process `pid` of this host, offering `segment` (null:
// none) under `handle` when it is not empty; the call's status code (INVALID_ARGUMENT for a
// refusal in the reply).
grpc::StatusCode JoinThrough(pb::MetaRpc::Stub& stub, int32_t pid,
                             const SegmentMemory* segment = nullptr,
                             const std::string& handle = "") {
  pb::JoinRequest request;
  request.set_host(qor::zvo::engine::HostIdentity());
  request.set_pid(pid);
  if (segment != nullptr) {
    pb::SegmentOffer* offer = request.add_segments();
    offer->set_medium(ZVO_MEDIA_DRAM);
    offer->set_capacity(segment->capacity());
    offer->set_path(segment->path());
    offer->set_handed_over(handle);
  }
  pb::JoinReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status status = stub.Join(&context, request, &reply);
  return status.ok() && reply.status() != ZVO_OK ? grpc::StatusCode::INVALID_ARGUMENT
                                                  : status.error_code();
}

TEST(LocalSocketPeers, TheServiceSocketIsPrivateAndTellsItsCallersApart) {
  std::unique_ptr<MetaServer> server;
  std::string why;
  ASSERT_EQ(MetaServer::Start("127.0.0.1:0", std::make_shared<Meta>("local-socket-test"), false,
                              {}, &server, &why),
            ZVO_OK)
      << why;
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  auto network = pb::MetaRpc::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  pb::LocateReply located;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(network->Locate(&context, pb::LocateRequest(), &located).ok());
  }
  EXPECT_EQ(located.host(), qor::zvo::engine::HostIdentity());
  const std::string path = located.local_socket();
  ASSERT_FALSE(path.empty());
  const std::string directory = path.substr(0, path.rfind('/'));
  struct stat st = {};
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the service's user may open its directory";
  EXPECT_EQ(st.st_uid, geteuid());

  // Through a client's named socket, the process that connected joins as itself; through a
  // socket without a name, nobody does.
  const auto local = qor::zvo::engine::ConnectLocal(address, path, located.handover_socket());
  EXPECT_EQ(JoinThrough(*local->stub, getppid()), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(JoinThrough(*local->stub, getpid()), grpc::StatusCode::OK);
  // Its segment comes as the descriptor it handed over, never by path alone.
  std::string made_why;
  auto segment = SegmentMemory::CreateSealed("zelvo-identity-segment", 1 << 20,
                                             SegmentMemory::Sharing::kReadWrite, &made_why);
  ASSERT_TRUE(segment) << made_why;
  EXPECT_EQ(JoinThrough(*local->stub, getpid(), segment.get()),
            grpc::StatusCode::INVALID_ARGUMENT)
      << "a segment offered by path through the local socket";
  ASSERT_EQ(located.handover_socket(), directory + "/handover.sock");
  const std::string handle =
      qor::zvo::engine::HandOver(located.handover_socket(), segment->fd(), &made_why);
  ASSERT_EQ(handle.size(), 16u) << made_why;
  EXPECT_EQ(JoinThrough(*local->stub, getpid(), segment.get(), handle), grpc::StatusCode::OK);
  EXPECT_EQ(JoinThrough(*local->stub, getpid(), segment.get(), handle),
            grpc::StatusCode::INVALID_ARGUMENT)
      << "a handle serves one join";
  auto unnamed = pb::MetaRpc::NewStub(
      grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  EXPECT_EQ(JoinThrough(*unnamed, getpid()), grpc::StatusCode::PERMISSION_DENIED);

  if (geteuid() == 0) {
    // Another user cannot even connect.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      sockaddr_un address_un = {};
      address_un.sun_family = AF_UNIX;
      std::memcpy(address_un.sun_path, path.c_str(), path.size() + 1);
      const int fd = LocalListener::ConnectFrom(/*named=*/true, address_un);
      _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  server->Stop();
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket goes with the service";
  EXPECT_NE(access(directory.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zvo_test
