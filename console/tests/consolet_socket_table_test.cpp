// The one reader of the kernel's TCP socket tables (/proc/net/tcp and tcp6) that the agent and
// the console tool share, on table text written here as the kernel prints it: addresses as the
// hexadecimal of each 32-bit word as it lies in memory on this (little-endian) machine, so
// 127.0.0.1 is 0100007F; ports in plain hexadecimal; the owner's uid in the eighth column and
// the inode in the tenth. Then the real tables, with sockets the test opens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

extern "C" {
#include "socket_table.h"
}

namespace {

// The agent's socket, as the console looks it up: its local end is the peer's address, its
// remote end the console's. Fills uid and inode when found.
int Lookup(const std::string& table, uint32_t peer_addr, uint16_t peer_port, uint32_t our_addr,
           uint16_t our_port, uid_t* uid, unsigned long* inode) {
  cli_socket_key key{};
  key.local_addr = peer_addr;
  key.local_port = peer_port;
  key.remote_addr = our_addr;
  key.remote_port = our_port;
  cli_socket_entry entry{};
  int rc = cli_socket_find_in_text(table.data(), table.size(), &key, &entry);
  if (rc == 0) {
    *uid = entry.uid;
    *inode = entry.inode;
  }
  return rc;
}

// The same lookup with the text fed in pieces of `piece` bytes, as a file is read.
int LookupInPieces(const std::string& table, size_t piece, const cli_socket_key& key,
                   cli_socket_entry* entry) {
  cli_socket_search search;
  cli_socket_search_begin(&search, &key);
  for (size_t at = 0; at < table.size(); at += piece)
    cli_socket_search_feed(&search, table.data() + at, std::min(piece, table.size() - at));
  cli_socket_search_end(&search);
  if (!search.found) return -1;
  *entry = search.entry;
  return 0;
}

// Column headings exactly as the kernel prints them.
const std::string kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
const std::string kTcp6Header =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The console listens on 127.0.0.1:7001 (port 1B59); the agent connected from 127.0.0.1:45678
// (port B26E). The agent's socket is local 0100007F:B26E, remote 0100007F:1B59.
constexpr const char* kLoopback = "127.0.0.1";
constexpr uint16_t kPeerPort = 45678;
constexpr uint16_t kOurPort = 7001;

// Lines around the one looked for, as a console host's table has them: the listening socket
// and the console's own end of the connection (local and remote the other way round).
const std::string kListening =
    "   0: 0100007F:1B59 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
    "0 111111 1 0000000000000000 100 0 0 10 0\n";
const std::string kConsoleSide =
    "   1: 0100007F:1B59 0100007F:B26E 01 00000000:00000000 00:00000000 00000000  1000        "
    "0 222222 1 0000000000000000 20 4 30 10 -1\n";
const std::string kPeerLine =
    "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 00000000  1001        "
    "0 333333 1 0000000000000000 20 4 29 10 -1\n";
// IPv6 table: a listener on [::]:7001 and an unrelated ::1 connection with the same ports
// (::1 is the words 0, 0, 0 and the bytes 00 00 00 01 read as 01000000).
const std::string kListening6 =
    "   0: 00000000000000000000000000000000:1B59 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 444444 1 0000000000000000 100 0 0 "
    "10 0\n";
const std::string kLoopback6SamePorts =
    "   1: 00000000000000000000000001000000:B26E 00000000000000000000000001000000:1B59 01 "
    "00000000:00000000 00:00000000 00000000  1003        0 555555 1 0000000000000000 20 4 30 "
    "10 -1\n";

constexpr uid_t kNoUid = 424242;
constexpr unsigned long kNoInode = 987654321;

struct TableCase {
  const char* name;
  std::string table;
  const char* peer_addr;
  uint16_t peer_port;
  const char* our_addr;
  uint16_t our_port;
  int result;           // 0: found, -1: not listed
  uid_t uid;            // when found
  unsigned long inode;  // when found
};

// A lookup of the agent above (127.0.0.1:45678 -> 127.0.0.1:7001).
TableCase Agent(const char* name, std::string table, int result, uid_t uid = 0,
                unsigned long inode = 0) {
  return TableCase{name,     std::move(table), kLoopback, kPeerPort, kLoopback, kOurPort,
                   result,   uid,              inode};
}

uint32_t Address(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;  // network byte order, as accept() gives it
}

class PeerOwnerTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(PeerOwnerTable, Lookup) {
  const TableCase& c = GetParam();
  uid_t uid = kNoUid;
  unsigned long inode = kNoInode;
  int rc = Lookup(c.table, Address(c.peer_addr), c.peer_port, Address(c.our_addr), c.our_port,
                  &uid, &inode);
  ASSERT_EQ(rc, c.result) << c.table;
  if (c.result == 0) {
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(inode, c.inode);
  } else {
    EXPECT_EQ(uid, kNoUid);
    EXPECT_EQ(inode, kNoInode);
  }
}

// A table read from a file arrives in pieces that split lines anywhere: the answer is the
// same whatever the pieces.
TEST_P(PeerOwnerTable, SameAnswerWhateverThePieces) {
  const TableCase& c = GetParam();
  cli_socket_key key{};
  key.local_addr = Address(c.peer_addr);
  key.local_port = c.peer_port;
  key.remote_addr = Address(c.our_addr);
  key.remote_port = c.our_port;
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(150), size_t(4096)}) {
    SCOPED_TRACE(piece);
    cli_socket_entry entry{};
    ASSERT_EQ(LookupInPieces(c.table, piece, key, &entry), c.result);
    if (c.result == 0) {
      EXPECT_EQ(entry.uid, c.uid);
      EXPECT_EQ(entry.inode, c.inode);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Found, PeerOwnerTable,
    ::testing::Values(
        // The peer's line follows the listener and the console's own end of the connection.
        Agent("ipv4_entry", kTcpHeader + kListening + kConsoleSide + kPeerLine, 0, 1001,
              333333),
        Agent("ipv4_entry_first_line_without_header", kPeerLine + kListening, 0, 1001, 333333),
        // The last line of a table read whole need not end in a newline.
        Agent("ipv4_last_line_without_newline",
              kTcpHeader + kListening +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000     0        0 77",
              0, 0, 77),
        Agent("ipv4_lower_case_hex",
              kTcpHeader + kListening +
                  "   2: 0100007f:b26e 0100007f:1b59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              0, 1001, 333333),
        Agent("ipv4_mixed_case_hex",
              kTcpHeader +
                  "   2: 0100007f:B26e 0100007F:1b59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              0, 1001, 333333),
        // ::ffff:127.0.0.1 is the words 0, 0, the bytes 00 00 ff ff (FFFF0000 read on this
        // machine) and 0100007F; the ::1 line with the same ports is a different socket.
        Agent("ipv4_mapped_in_tcp6",
              kTcp6Header + kListening6 + kLoopback6SamePorts +
                  "   2: 0000000000000000FFFF00000100007F:B26E "
                  "0000000000000000FFFF00000100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1002        0 666666 1 0000000000000000 20 4 30 10 -1\n",
              0, 1002, 666666),
        Agent("ipv4_mapped_in_tcp6_lower_case",
              kTcp6Header + kListening6 +
                  "   2: 0000000000000000ffff00000100007f:b26e "
                  "0000000000000000ffff00000100007f:1b59 01 00000000:00000000 00:00000000 "
                  "00000000  1002        0 666666 1 0000000000000000 20 4 30 10 -1\n",
              0, 1002, 666666),
        // 127.1.2.3 lies in memory as 7F 01 02 03, read as the word 0302017F; a line with
        // the bytes in network order (7F010203) comes first and is not the peer.
        TableCase{"ipv4_byte_order_of_the_address_word",
                  kTcpHeader +
                      "   0: 7F010203:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                      "00000000  1004        0 888888 1 0000000000000000 20 4 30 10 -1\n"
                      "   1: 0302017F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                      "00000000  1005        0 999999 1 0000000000000000 20 4 30 10 -1\n",
                  "127.1.2.3", kPeerPort, kLoopback, kOurPort, 0, 1005, 999999},
        TableCase{"ipv4_mapped_byte_order_of_the_address_word",
                  kTcp6Header +
                      "   0: 0000000000000000FFFF00000302017F:B26E "
                      "0000000000000000FFFF00000100007F:1B59 01 00000000:00000000 00:00000000 "
                      "00000000  1005        0 999999 1 0000000000000000 20 4 30 10 -1\n",
                  "127.1.2.3", kPeerPort, kLoopback, kOurPort, 0, 1005, 999999},
        // A line cut after the timeout column has no inode: the owner is still known.
        Agent("line_without_inode_column",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0\n",
              0, 1001, 0),
        Agent("inode_column_not_a_number",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 12ab\n",
              0, 1001, 0),
        // Lines the reader cannot use are passed over, and the peer's line after them found.
        Agent("found_after_malformed_lines",
              kTcpHeader + "garbage\n\n   1: 0100007F:B26E\n" +
                  "   1: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  abc        0 1\n" +
                  kPeerLine,
              0, 1001, 333333)),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    NotListed, PeerOwnerTable,
    ::testing::Values(
        // The console's own end: local and remote are the other way round.
        Agent("local_and_remote_swapped", kTcpHeader + kListening + kConsoleSide, -1),
        // Both ports right, an address wrong.
        Agent("ports_match_local_address_differs",
              kTcpHeader +
                  "   2: 0200007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        Agent("ports_match_remote_address_differs",
              kTcpHeader +
                  "   2: 0100007F:B26E 0101007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        // 127.0.0.1 with its bytes in network order: not how the kernel prints it here.
        Agent("ports_match_address_in_network_byte_order",
              kTcpHeader +
                  "   2: 7F000001:B26E 7F000001:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        Agent("ports_match_ipv6_loopback_not_mapped",
              kTcp6Header + kListening6 + kLoopback6SamePorts, -1),
        TableCase{"ports_match_addresses_differ_for_the_lookup",
                  kTcpHeader + kListening + kConsoleSide + kPeerLine, "127.0.0.2", kPeerPort,
                  kLoopback, kOurPort, -1, 0, 0},
        // Addresses right, a port wrong or with its bytes swapped.
        Agent("addresses_match_local_port_differs",
              kTcpHeader +
                  "   2: 0100007F:B26F 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        Agent("addresses_match_port_bytes_swapped",
              kTcpHeader +
                  "   2: 0100007F:6EB2 0100007F:591B 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        // An address column that only starts or ends like the peer's.
        Agent("address_column_cut_short",
              kTcpHeader +
                  "   2: 0100007F:B26 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        Agent("address_column_too_long",
              kTcpHeader +
                  "   2: 0100007F:B26E0 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1001        0 333333 1 0000000000000000 20 4 29 10 -1\n",
              -1),
        Agent("mapped_prefix_wrong",
              kTcp6Header +
                  "   2: 0000000000000000FFFE00000100007F:B26E "
                  "0000000000000000FFFF00000100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  1002        0 666666 1 0000000000000000 20 4 30 10 -1\n",
              -1),
        // Malformed and short lines, and tables with no entries.
        Agent("empty_table", "", -1),
        Agent("header_only", kTcpHeader, -1),
        Agent("only_newlines", "\n\n\n", -1),
        Agent("line_cut_after_remote_address", kTcpHeader + "   2: 0100007F:B26E 0100007F:1B59",
              -1),
        Agent("line_cut_before_uid",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000\n",
              -1),
        Agent("uid_not_a_number",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  10x1        0 333333\n",
              -1),
        Agent("uid_negative",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  -1        0 333333\n",
              -1),
        Agent("uid_too_long_for_a_number",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                  "00000000  100000000000000000000000000001        0 333333\n",
              -1),
        Agent("one_long_line_of_garbage", std::string(100000, 'F') + "\n", -1),
        Agent("colons_and_spaces", ": : : : : : : : : : : :\n   :\n:", -1)),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

// TIME_WAIT entries are what is left of a closed connection: the kernel lists them with uid 0
// and no inode, and taking one for the peer would let anyone pass as root.
INSTANTIATE_TEST_SUITE_P(
    TimeWait, PeerOwnerTable,
    ::testing::Values(
        Agent("time_wait_alone_is_not_the_peer",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 06 00000000:00000000 03:00001770 "
                  "00000000     0        0 0 3 0000000000000000\n",
              -1),
        Agent("time_wait_passed_over_for_the_live_socket",
              kTcpHeader +
                  "   2: 0100007F:B26E 0100007F:1B59 06 00000000:00000000 03:00001770 "
                  "00000000     0        0 0 3 0000000000000000\n" +
                  kPeerLine,
              0, 1001, 333333)),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

// Each field of a line, and the lines that are no entry.
TEST(SocketEntry, ParsesEveryField) {
  const std::string line = kPeerLine.substr(0, kPeerLine.size() - 1);
  cli_socket_entry e{};
  ASSERT_EQ(cli_socket_entry_parse(line.data(), line.size(), &e), 0);
  EXPECT_EQ(e.local_addr, Address(kLoopback));
  EXPECT_EQ(e.local_port, kPeerPort);
  EXPECT_EQ(e.remote_addr, Address(kLoopback));
  EXPECT_EQ(e.remote_port, kOurPort);
  EXPECT_EQ(e.state, unsigned(CLI_TCP_ESTABLISHED));
  EXPECT_EQ(e.uid, 1001u);
  EXPECT_EQ(e.inode, 333333ul);

  const std::string listener = kListening.substr(0, kListening.size() - 1);
  ASSERT_EQ(cli_socket_entry_parse(listener.data(), listener.size(), &e), 0);
  EXPECT_EQ(e.state, unsigned(CLI_TCP_LISTEN));
  EXPECT_EQ(e.remote_addr, 0u);
  EXPECT_EQ(e.remote_port, 0u);
  EXPECT_EQ(e.uid, 1000u);
  EXPECT_EQ(e.inode, 111111ul);

  // The largest uid there is; one more is no uid.
  std::string top = "   2: 0100007F:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 "
                    "00000000 4294967295 0 5";
  ASSERT_EQ(cli_socket_entry_parse(top.data(), top.size(), &e), 0);
  EXPECT_EQ(e.uid, 4294967295u);
  top.replace(top.find("4294967295"), 10, "4294967296");
  EXPECT_EQ(cli_socket_entry_parse(top.data(), top.size(), &e), -1);
}

TEST(SocketEntry, RefusesWhatIsNoEntry) {
  const std::string lines[] = {
      kTcpHeader.substr(0, kTcpHeader.size() - 1),
      kTcp6Header.substr(0, kTcp6Header.size() - 1),
      // The state is two hexadecimal digits.
      "   2: 0100007F:B26E 0100007F:1B59 1 00000000:00000000 00:00000000 00000000 1001 0 3",
      "   2: 0100007F:B26E 0100007F:1B59 0G 00000000:00000000 00:00000000 00000000 1001 0 3",
      // An IPv4 end and an IPv6 end on one line.
      "   2: 0100007F:B26E 0000000000000000FFFF00000100007F:1B59 01 00000000:00000000 "
      "00:00000000 00000000 1001 0 3",
      // A port of three digits, an address of nine.
      "   2: 0100007F:B26 0100007F:1B59 01 00000000:00000000 00:00000000 00000000 1001 0 3",
      "   2: 0100007F0:B26E 0100007F:1B59 01 00000000:00000000 00:00000000 00000000 1001 0 3",
      "",
  };
  for (const std::string& line : lines) {
    cli_socket_entry e{};
    e.uid = 77;
    EXPECT_EQ(cli_socket_entry_parse(line.data(), line.size(), &e), -1) << line;
    EXPECT_EQ(e.uid, 77u) << "a refused line leaves the entry alone";
  }
  cli_socket_entry e{};
  EXPECT_EQ(cli_socket_entry_parse(nullptr, 0, &e), -1);
  EXPECT_EQ(cli_socket_entry_parse(kPeerLine.data(), kPeerLine.size() - 1, nullptr), -1);
}

// Lines longer than the reader's buffer are passed over whole: the tail of an overlong line is
// never read as a line of its own, and the next line is found as usual.
TEST(SocketSearch, OverlongLinesArePassedOverWhole) {
  cli_socket_key key{};
  key.local_addr = Address(kLoopback);
  key.local_port = kPeerPort;
  key.remote_addr = Address(kLoopback);
  key.remote_port = kOurPort;
  cli_socket_entry entry{};
  const std::string padding(CLI_SOCKET_LINE_MAX, 'x');
  const std::string tail_is_peer = padding + "\t" + kPeerLine;
  EXPECT_EQ(cli_socket_find_in_text(tail_is_peer.data(), tail_is_peer.size(), &key, &entry), -1);
  const std::string after = padding + padding + "\n" + kPeerLine;
  ASSERT_EQ(cli_socket_find_in_text(after.data(), after.size(), &key, &entry), 0);
  EXPECT_EQ(entry.uid, 1001u);
  // A line of exactly the buffer's size still fits.
  std::string exact = kPeerLine.substr(0, kPeerLine.size() - 1);
  exact += std::string(CLI_SOCKET_LINE_MAX - exact.size(), ' ');
  ASSERT_EQ(cli_socket_find_in_text(exact.data(), exact.size(), &key, &entry), 0);
  EXPECT_EQ(entry.inode, 333333ul);
}

// A state in the key picks the entry in that state: the console's listener among its
// connections on the same port (the agent's fallback when its connection is not listed).
TEST(SocketSearch, StateInTheKeyPicksTheListener) {
  const std::string table = kTcpHeader + kConsoleSide + kListening;
  cli_socket_key key{};
  key.local_addr = Address(kLoopback);
  key.local_port = kOurPort;
  key.state = CLI_TCP_LISTEN;
  cli_socket_entry entry{};
  ASSERT_EQ(cli_socket_find_in_text(table.data(), table.size(), &key, &entry), 0);
  EXPECT_EQ(entry.inode, 111111ul);
  key.state = CLI_TCP_SYN_RECV;
  EXPECT_EQ(cli_socket_find_in_text(table.data(), table.size(), &key, &entry), -1);
  EXPECT_EQ(cli_socket_find_in_text(nullptr, 0, &key, &entry), -1);
  EXPECT_EQ(cli_socket_find_in_text(table.data(), table.size(), nullptr, &entry), -1);
  EXPECT_EQ(cli_socket_find_in_text(table.data(), table.size(), &key, nullptr), -1);
}

// ---- the kernel's own tables ----------------------------------------------------------------

struct Loopback {
  int listener = -1, client = -1, server = -1;
  sockaddr_in listen_addr{}, client_addr{};

  Loopback() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    listen_addr.sin_family = AF_INET;
    listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof listen_addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&listen_addr), len) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&listen_addr), &len) != 0)
      return;
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0)
      return;
    len = sizeof client_addr;
    getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len);
    server = accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    for (int fd : {listener, client, server})
      if (fd >= 0) close(fd);
  }
  cli_socket_key ClientKey() const {
    cli_socket_key key{};
    key.local_addr = client_addr.sin_addr.s_addr;
    key.local_port = ntohs(client_addr.sin_port);
    key.remote_addr = listen_addr.sin_addr.s_addr;
    key.remote_port = ntohs(listen_addr.sin_port);
    return key;
  }
};

unsigned long InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

TEST(KernelTable, FindsOurSocketsWithOwnerAndInode) {
  Loopback link;
  ASSERT_GE(link.server, 0);
  cli_socket_key key = link.ClientKey();
  cli_socket_entry entry{};
  ASSERT_EQ(cli_socket_find(&key, &entry), 0);
  EXPECT_EQ(entry.uid, uint32_t(geteuid()));
  EXPECT_EQ(entry.inode, InodeOf(link.client));
  EXPECT_EQ(entry.state, unsigned(CLI_TCP_ESTABLISHED));

  cli_socket_key listening{};
  listening.local_addr = link.listen_addr.sin_addr.s_addr;
  listening.local_port = ntohs(link.listen_addr.sin_port);
  listening.state = CLI_TCP_LISTEN;
  ASSERT_EQ(cli_socket_find(&listening, &entry), 0);
  EXPECT_EQ(entry.inode, InodeOf(link.listener));
  EXPECT_EQ(cli_socket_find(nullptr, &entry), -1);
  EXPECT_EQ(cli_socket_find(&key, nullptr), -1);
}

// The end that closes first stays listed in TIME_WAIT, as uid 0: it is not found.
TEST(KernelTable, ClosedConnectionLeftInTimeWaitIsNotFound) {
  Loopback link;
  ASSERT_GE(link.server, 0);
  cli_socket_key key = link.ClientKey();
  close(link.client);
  link.client = -1;
  char byte;
  ASSERT_EQ(read(link.server, &byte, 1), 0);  // the client's FIN has arrived
  close(link.server);
  link.server = -1;
  cli_socket_entry entry{};
  // The client's end passes through FIN_WAIT_2 to TIME_WAIT once the server's FIN is in.
  for (int i = 0; i < 200 && cli_socket_find(&key, &entry) == 0; i++) usleep(10 * 1000);
  EXPECT_EQ(cli_socket_find(&key, &entry), -1);

  // It is listed all the same, with the owner uid 0 that a careless reader would take.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  int time_wait = 0;
  while (std::getline(table, line)) {
    cli_socket_entry e{};
    if (cli_socket_entry_parse(line.data(), line.size(), &e) == 0 &&
        e.local_addr == key.local_addr && e.local_port == key.local_port &&
        e.remote_addr == key.remote_addr && e.remote_port == key.remote_port) {
      EXPECT_EQ(e.state, unsigned(CLI_TCP_TIME_WAIT));
      EXPECT_EQ(e.uid, 0u);
      time_wait++;
    }
  }
  EXPECT_EQ(time_wait, 1);
}

}  // namespace
