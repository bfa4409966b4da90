// The console tool's reading of the kernel's TCP socket tables (/proc/net/tcp and tcp6), on
// table text written here as the kernel prints it: addresses as the hexadecimal of each 32-bit
// word as it lies in memory on this (little-endian) machine, so 127.0.0.1 is 0100007F; ports in
// plain hexadecimal; the owner's uid in the eighth column and the inode in the tenth.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

extern "C" {
#include "console_tool.h"
}

namespace {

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
  int rc = peer_owner_uid_in_table(c.table.c_str(), Address(c.peer_addr), c.peer_port,
                                   Address(c.our_addr), c.our_port, &uid, &inode);
  ASSERT_EQ(rc, c.result) << c.table;
  if (c.result == 0) {
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(inode, c.inode);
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

// The arguments the lookup may not be given, and the inode it may be spared.
TEST(PeerOwnerArguments, NoTableOrNoUidIsNotListed) {
  const std::string table = kTcpHeader + kPeerLine;
  uid_t uid = kNoUid;
  unsigned long inode = kNoInode;
  EXPECT_EQ(peer_owner_uid_in_table(nullptr, Address(kLoopback), kPeerPort, Address(kLoopback),
                                    kOurPort, &uid, &inode),
            -1);
  EXPECT_EQ(peer_owner_uid_in_table(table.c_str(), Address(kLoopback), kPeerPort,
                                    Address(kLoopback), kOurPort, nullptr, &inode),
            -1);
  EXPECT_EQ(uid, kNoUid);
  EXPECT_EQ(inode, kNoInode);
}

TEST(PeerOwnerArguments, InodeMayBeLeftOut) {
  const std::string table = kTcpHeader + kPeerLine;
  uid_t uid = kNoUid;
  ASSERT_EQ(peer_owner_uid_in_table(table.c_str(), Address(kLoopback), kPeerPort,
                                    Address(kLoopback), kOurPort, &uid, nullptr),
            0);
  EXPECT_EQ(uid, 1001u);
}

}  // namespace
