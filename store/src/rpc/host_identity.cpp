// host_identity.cpp: see host_identity.h.
#include "rpc/host_identity.h"

#include <unistd.h>

#include <fstream>

namespace qor::zvo::engine {

std::string HostIdentity() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  char netns[64] = {0};
  const ssize_t length = readlink("/proc/self/ns/net", netns, sizeof netns - 1);
  if (length < 0) netns[0] = '\0';
  return id + "/" + name + "/" + netns;
}

}  // namespace qor::zvo::engine
