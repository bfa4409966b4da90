// peer_identity.h: who is on the other end of a TCP connection to this service, when it is a
// process of this host (this network namespace): the user that owns its socket, read from the
// kernel's socket tables, and whether a given process holds that socket.
//
// The meta service asks this of every Join: a client that says it is on this host (and so
// offers shared-memory files and a process to watch) must be found here, belong to this
// service's user, and be the process it names.
#ifndef ZVO_STORE_RPC_PEER_IDENTITY_H
#define ZVO_STORE_RPC_PEER_IDENTITY_H

#include <sys/types.h>

#include <string>

namespace qor::zvo::engine {

struct LocalPeer {
  uid_t uid = 0;
  unsigned long inode = 0;  // the peer's socket
};

// The socket of this host whose local address is `peer`, in gRPC's form ("ipv4:A.B.C.D:PORT",
// "ipv6:[ADDR]:PORT"); false when `peer` is not such an address or no socket of this network
// namespace has it (the peer is elsewhere). The tables read are the kernel's unless a test
// names others.
bool FindLocalPeer(const std::string& peer, LocalPeer* found,
                   const std::string& tcp_table = "/proc/net/tcp",
                   const std::string& tcp6_table = "/proc/net/tcp6");

// Parses one table's text for the socket whose local address is `peer` (see FindLocalPeer).
bool FindPeerInTable(const std::string& table_text, bool ipv6, const std::string& peer,
                     LocalPeer* found);

// True when process `pid` has the socket `inode` open.
bool ProcessHoldsSocket(pid_t pid, unsigned long inode);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_PEER_IDENTITY_H
