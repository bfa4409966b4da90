// join_admission.cpp: see join_admission.h.
#include "rpc/join_admission.h"

#include <sys/stat.h>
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
                                                 uint32_t previous_id,
                                                 const std::string& directory_path,
                                                 std::pair<dev_t, ino_t>* file, int32_t* status,
                                                 std::string* why) {
  *status = ZVO_EINVAL;
  std::shared_ptr<SegmentMemory> memory =
      SegmentMemory::AttachShared(path, capacity, previous_id, why);
  // The file must be one segment's only name: a second name (a hard link) or a file that
  // another client's (or this request's) segment already maps would give two segments the
  // same bytes, and a leaving client would remove another's file.
  struct stat st = {};
  if (memory && (lstat(path.c_str(), &st) != 0 || st.st_nlink != 1)) {
    *why = path + " is not the only name of its file";  // a usable path: printable
    memory.reset();
  }
  if (!memory) {
    *why = "cannot map the client's segment: " + Printable(*why);
    return nullptr;
  }
  // The service's own directory is never a client's segment: a client would write into what
  // every reader trusts, and take the file with it when it leaves.
  struct stat directory_st = {};
  if (!directory_path.empty() && stat(directory_path.c_str(), &directory_st) == 0 &&
      directory_st.st_dev == st.st_dev && directory_st.st_ino == st.st_ino) {
    *status = ZVO_EACCES;
    *why = "the segment offered is the service's own directory";
    return nullptr;
  }
  *file = {st.st_dev, st.st_ino};
  return memory;
}

}  // namespace qor::zvo::engine
