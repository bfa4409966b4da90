// join_admission.cpp: see join_admission.h.
#include "rpc/join_admission.h"

#include <unistd.h>

#include <zvo/zelvo_store.h>

#include "rpc/local_socket.h"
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

namespace {

bool AdmittedUser(uid_t uid, std::string* why) {
  if (uid == geteuid() || uid == 0) return true;
  *why = "its user (uid " + std::to_string(uid) + ") is not this service's";
  return false;
}

bool KnownLocalCaller(const std::string& peer, LocalCredentials* credentials, std::string* why) {
  if (LocalCredentialsOf(peer, credentials)) return true;
  *why = "its connection to the local socket (" + Printable(peer) +
         ") is not known: it closed, or its socket has no name of its own";
  return false;
}

}  // namespace

bool LocalUidAdmitted(uid_t uid, std::string* why) { return AdmittedUser(uid, why); }

bool LocalUserAdmitted(const std::string& peer, std::string* why) {
  LocalCredentials credentials;
  return KnownLocalCaller(peer, &credentials, why) && AdmittedUser(credentials.uid, why);
}

bool LocalPeerAdmitted(const std::string& peer, int32_t pid, std::string* why) {
  if (IsLocalSocketPeer(peer)) {
    LocalCredentials credentials;
    if (!KnownLocalCaller(peer, &credentials, why) || !AdmittedUser(credentials.uid, why)) {
      return false;
    }
    if (credentials.pid != pid) {
      *why = "process " + std::to_string(pid) + " did not make its connection (process " +
             std::to_string(credentials.pid) + " did)";
      return false;
    }
    return true;
  }
  LocalPeer local;
  if (!FindLocalPeer(peer, &local)) {
    *why = "it says it is on this host but connects from " + Printable(peer);
    return false;
  }
  if (!AdmittedUser(local.uid, why)) return false;
  if (!ProcessHoldsSocket(pid, local.inode)) {
    *why = "process " + std::to_string(pid) + " does not hold its connection";
    return false;
  }
  return true;
}

std::shared_ptr<SegmentMemory> AttachOfferedFile(const std::string& path, uint64_t capacity,
                                                 uint32_t previous_id, int32_t pid,
                                                 const SegmentMemory* directory,
                                                 std::pair<dev_t, ino_t>* file, int32_t* status,
                                                 std::string* why, int handed) {
  *status = ZVO_EINVAL;
  // The memory must be one the client holds itself: another process's would make this client
  // the owner of a segment that is not its own.
  const std::string own = "/proc/" + std::to_string(pid) + "/fd/";
  if (pid <= 0 || path.compare(0, own.size(), own) != 0) {
    *why = "the segment offered (" + Printable(path) + ") is not memory of process " +
           std::to_string(pid);
    if (handed >= 0) close(handed);
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory =
      handed >= 0 ? SegmentMemory::AttachSharedFd(handed, path, capacity, previous_id, why)
                  : SegmentMemory::AttachShared(path, capacity, previous_id, why);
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
