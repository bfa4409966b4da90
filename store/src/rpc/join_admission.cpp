// join_admission.cpp: see join_admission.h.
#include "rpc/join_admission.h"

#include <unistd.h>

#include <zvo/zelvo_store.h>

#include "rpc/peer_identity.h"

namespace qor::zvo::engine {

std::string Printable(const std::string& text) {
  constexpr size_t kMaxShown = 300;
  std::string shown = text.substr(0, kMaxShown);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > kMaxShown) shown += "...";
  return shown;
}

bool LocalPeerAdmitted(const std::string& peer, int32_t pid, std::string* why) {
  LocalPeer local;
  if (!FindLocalPeer(peer, &local)) {
    *why = "it says it is on this host but connects from " + Printable(peer);
  } else if (local.uid != geteuid() && local.uid != 0) {
    *why = "its user (uid " + std::to_string(local.uid) + ") is not this service's";
  } else if (!ProcessHoldsSocket(pid, local.inode)) {
    *why = "process " + std::to_string(pid) + " does not hold its connection";
  } else {
    return true;
  }
  return false;
}

std::shared_ptr<SegmentMemory> AttachOfferedFile(const std::string& path, uint64_t capacity,
                                                 uint32_t previous_id, int32_t pid,
                                                 const SegmentMemory* directory,
                                                 std::pair<dev_t, ino_t>* file, int32_t* status,
                                                 std::string* why) {
  *status = ZVO_EINVAL;
  // The memory must be one the client holds itself: another process's would make this client
  // the owner of a segment that is not its own.
  const std::string own = "/proc/" + std::to_string(pid) + "/fd/";
  if (pid <= 0 || path.compare(0, own.size(), own) != 0) {
    *why = "the segment offered (" + Printable(path) + ") is not memory of process " +
           std::to_string(pid);
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory =
      SegmentMemory::AttachShared(path, capacity, previous_id, why);
  if (!memory) {
    *why = "cannot map the client's segment: " + Printable(*why);
    return nullptr;
  }
  // The service's own directory is never a client's segment: a client would write into what
  // every reader trusts.
  if (directory != nullptr && directory->device() == memory->device() &&
      directory->inode() == memory->inode()) {
    *status = ZVO_EACCES;
    *why = "the segment offered is the service's own directory";
    return nullptr;
  }
  *file = {static_cast<dev_t>(memory->device()), static_cast<ino_t>(memory->inode())};
  return memory;
}

}  // namespace qor::zvo::engine
