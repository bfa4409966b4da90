// host_identity.h: which processes can map each other's shared memory.
#ifndef ZVO_STORE_RPC_HOST_IDENTITY_H
#define ZVO_STORE_RPC_HOST_IDENTITY_H

#include <string>

namespace qor::zvo::engine {

// This process's host, as the meta service and its clients compare it: the running kernel's boot
// id, the host name and the network namespace. Processes with the same identity copy through
// shared memory; any other pair goes through a transport. A separate network namespace counts
// as another host (a container usually has its own /dev/shm too).
std::string HostIdentity();

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_HOST_IDENTITY_H
