// peer_identity.cpp: see peer_identity.h.
#include "rpc/peer_identity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qor::zvo::engine {

namespace {

// An address as the socket tables print it: the raw 32-bit words of the address, each in this
// host's byte order, and the port.
struct TableAddress {
  uint32_t words[4] = {0, 0, 0, 0};
  int count = 0;  // 1 for IPv4, 4 for IPv6
  uint16_t port = 0;
};

// "ipv4:127.0.0.1:45678" or "ipv6:[::1]:45678" (gRPC's peer text).
bool ParsePeer(const std::string& peer, TableAddress* out) {
  std::string host;
  std::string port;
  int family = 0;
  if (peer.rfind("ipv4:", 0) == 0) {
    const size_t colon = peer.rfind(':');
    if (colon <= 5) return false;
    host = peer.substr(5, colon - 5);
    port = peer.substr(colon + 1);
    family = AF_INET;
  } else if (peer.rfind("ipv6:[", 0) == 0) {
    const size_t close = peer.find("]:");
    if (close == std::string::npos) return false;
    host = peer.substr(6, close - 6);
    const size_t percent = host.find('%');  // a scope id is not part of the address
    if (percent != std::string::npos) host.resize(percent);
    port = peer.substr(close + 2);
    family = AF_INET6;
  } else {
    return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
  if (number == 0 || number > 65535) return false;
  out->port = static_cast<uint16_t>(number);
  if (family == AF_INET) {
    in_addr address = {};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    std::memcpy(&out->words[0], &address, 4);
    out->count = 1;
  } else {
    in6_addr address = {};
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
    std::memcpy(out->words, &address, 16);
    out->count = 4;
  }
  return true;
}

// "0100007F:B26E" (IPv4) or 32 hex digits and a port (IPv6), as a table line's local address.
bool ParseTableAddress(const std::string& text, int count, TableAddress* out) {
  const size_t colon = text.find(':');
  if (colon != static_cast<size_t>(8 * count) || text.size() != colon + 5) return false;
  if (text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) return false;
  for (int i = 0; i < count; ++i) {
    out->words[i] = static_cast<uint32_t>(std::strtoul(text.substr(8 * i, 8).c_str(), nullptr, 16));
  }
  out->count = count;
  out->port = static_cast<uint16_t>(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 16));
  return true;
}

// The same address with an IPv4 peer seen through an IPv6 socket (::ffff:a.b.c.d), or not.
bool SameAddress(const TableAddress& table, const TableAddress& peer) {
  if (table.port != peer.port) return false;
  if (table.count == peer.count) {
    return std::memcmp(table.words, peer.words, sizeof(uint32_t) * static_cast<size_t>(peer.count)) == 0;
  }
  if (table.count == 4 && peer.count == 1) {
    const uint32_t mapped_prefix = htonl(0xffff);
    return table.words[0] == 0 && table.words[1] == 0 && table.words[2] == mapped_prefix &&
           table.words[3] == peer.words[0];
  }
  return false;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool FindPeerInTable(const std::string& table_text, bool ipv6, const std::string& peer,
                     LocalPeer* found) {
  TableAddress wanted;
  if (!ParsePeer(peer, &wanted)) return false;
  std::istringstream lines(table_text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;  // a line of another shape: not ours to guess at
    }
    TableAddress address;
    if (!ParseTableAddress(local, ipv6 ? 4 : 1, &address) || !SameAddress(address, wanted)) {
      continue;
    }
    if (uid.find_first_not_of("0123456789") != std::string::npos ||
        inode.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    found->uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    found->inode = std::strtoul(inode.c_str(), nullptr, 10);
    if (found->inode == 0) continue;  // a socket in TIME_WAIT: nobody holds it
    return true;
  }
  return false;
}

bool FindLocalPeer(const std::string& peer, LocalPeer* found, const std::string& tcp_table,
                   const std::string& tcp6_table) {
  return FindPeerInTable(ReadAll(tcp_table), false, peer, found) ||
         FindPeerInTable(ReadAll(tcp6_table), true, peer, found);
}

bool ProcessHoldsSocket(pid_t pid, unsigned long inode) {
  if (pid <= 0) return false;
  const std::string directory_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(directory_path.c_str());
  if (directory == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool holds = false;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string path = directory_path + "/" + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (wanted == target) {
      holds = true;
      break;
    }
  }
  closedir(directory);
  return holds;
}

}  // namespace qor::zvo::engine
