// join_admission.h: the checks a Join passes before the meta service takes a client in: who is
// calling (a client of this host must be the process it names, of this service's user), and
// whether a shared-memory file it offers may become its segment.
//
// Each check answers true, or false with a reason fit for a log line and a reply.
#ifndef ZVO_STORE_RPC_JOIN_ADMISSION_H
#define ZVO_STORE_RPC_JOIN_ADMISSION_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "segment_memory.h"

namespace qor::zvo::engine {

// Text a client sent, fit for a log line and a reply: control bytes become '?', and a long
// text is cut (a path may be as long as a message).
std::string Printable(const std::string& text);

// A client that says it is on this host (it is given shared memory, and its process is
// watched) must connect from this host, as this service's user or root, from process `pid`.
// `peer` is its address as gRPC gives it: a TCP connection is looked up in the kernel's socket
// tables, a connection to the service's Unix-domain socket by the credentials the kernel gave
// when it was accepted (local_socket.h).
bool LocalPeerAdmitted(const std::string& peer, int32_t pid, std::string* why);

// A caller through the service's Unix-domain socket (`peer` as gRPC names it): admitted when
// its connection is known and was made by this service's user or root.
bool LocalUserAdmitted(const std::string& peer, std::string* why);
// A process of user `uid` on this host: admitted when that is this service's user or root.
bool LocalUidAdmitted(uid_t uid, std::string* why);

// Shared memory a client of this host (process `pid`) offers as a segment: mapped when it is
// sealed memory of this user of `capacity` bytes that the client itself holds (`path` is
// /proc/PID/fd/FD of its own pid), and not the service's own `directory`. `file` gets its
// device and inode; `status` the refusal's store status. With `handed` (a descriptor the client
// handed over, taken in every case), that file is mapped and `path` only says how other
// clients open it.
std::shared_ptr<SegmentMemory> AttachOfferedFile(const std::string& path, uint64_t capacity,
                                                 uint32_t previous_id, int32_t pid,
                                                 const SegmentMemory* directory,
                                                 std::pair<dev_t, ino_t>* file, int32_t* status,
                                                 std::string* why, int handed = -1);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_JOIN_ADMISSION_H
