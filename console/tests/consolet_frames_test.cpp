// Frame transport: the wire format, its limits, broken peers, interrupted system calls,
// sockets and sleeping. Bytes are fed through socketpairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consolet.h"
#include "test_console.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    CloseA();
    if (b >= 0) close(b);
  }
  void CloseA() {
    if (a >= 0) close(a);
    a = -1;
  }
};

void WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

// Everything that is readable right now, without blocking.
Bytes Drain(int fd) {
  Bytes out;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

Bytes ReadExactly(int fd, size_t size) {
  Bytes out(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out.data() + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  out.resize(done);
  return out;
}

Bytes Header(uint32_t magic, uint16_t version, uint16_t type, uint32_t seq, uint32_t agent,
             uint32_t length) {
  Bytes h(20);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) h[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put32(0, magic);
  h[4] = uint8_t(version >> 8);
  h[5] = uint8_t(version);
  h[6] = uint8_t(type >> 8);
  h[7] = uint8_t(type);
  put32(8, seq);
  put32(12, agent);
  put32(16, length);
  return h;
}

std::unique_ptr<cli_frame> NewFrame() {
  std::unique_ptr<cli_frame> f(new cli_frame);
  memset(f->payload, 'x', sizeof f->payload);
  return f;
}

// ---- wire format ----------------------------------------------------------------------------

TEST(Frames, WorkedExampleByteForByte) {
  SocketPair sp;
  ASSERT_EQ(cli_send_frame(sp.a, 4, 7, 1234, "dump", 4), 0);
  const Bytes expected = {0x4B, 0x54, 0x52, 0x4D, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07,
                          0x00, 0x00, 0x04, 0xD2, 0x00, 0x00, 0x00, 0x04, 0x64, 0x75, 0x6D, 0x70};
  EXPECT_EQ(Drain(sp.b), expected);

  WriteAll(sp.a, expected);
  auto f = NewFrame();
  ASSERT_EQ(cli_recv_frame(sp.b, f.get()), 0);
  EXPECT_EQ(f->magic, CLI_FRAME_MAGIC);
  EXPECT_EQ(f->version, 1);
  EXPECT_EQ(f->type, 4);
  EXPECT_EQ(f->seq, 7u);
  EXPECT_EQ(f->agent_id, 1234u);
  EXPECT_EQ(f->length, 4u);
  EXPECT_STREQ(f->payload, "dump");
}

TEST(Frames, HeaderFieldsUseTheirFullWidth) {
  SocketPair sp;
  ASSERT_EQ(cli_send_frame(sp.a, 0xFFFE, 0xDEADBEEF, 0x80000001, nullptr, 0), 0);
  auto f = NewFrame();
  ASSERT_EQ(cli_recv_frame(sp.b, f.get()), 0);
  EXPECT_EQ(f->type, 0xFFFE);
  EXPECT_EQ(f->seq, 0xDEADBEEFu);
  EXPECT_EQ(f->agent_id, 0x80000001u);
}

TEST(Frames, ZeroLengthFrameIsTheHeaderAloneAndLeavesAnEmptyText) {
  SocketPair sp;
  ASSERT_EQ(cli_send_frame(sp.a, 6, 9, 1, nullptr, 0), 0);
  Bytes wire = Drain(sp.b);
  EXPECT_EQ(wire, Header(CLI_FRAME_MAGIC, 1, 6, 9, 1, 0));
  WriteAll(sp.a, wire);
  auto f = NewFrame();
  ASSERT_EQ(cli_recv_frame(sp.b, f.get()), 0);
  EXPECT_EQ(f->length, 0u);
  EXPECT_EQ(f->payload[0], '\0');
}

TEST(Frames, PayloadLimitIs65536) {
  SocketPair sp;
  std::string big(CLI_FRAME_MAX_PAYLOAD + 1, 'q');
  big[0] = 'a';
  big[CLI_FRAME_MAX_PAYLOAD - 1] = 'z';

  EXPECT_EQ(cli_send_frame(sp.a, 5, 1, 1, big.data(), CLI_FRAME_MAX_PAYLOAD + 1), -1);
  EXPECT_TRUE(Drain(sp.b).empty()) << "a refused frame must write nothing";

  int sent = -2;
  std::thread sender([&] { sent = cli_send_frame(sp.a, 5, 1, 1, big.data(), CLI_FRAME_MAX_PAYLOAD); });
  auto f = NewFrame();
  int received = cli_recv_frame(sp.b, f.get());
  sender.join();
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(received, 0);
  ASSERT_EQ(f->length, uint32_t(CLI_FRAME_MAX_PAYLOAD));
  EXPECT_EQ(std::string(f->payload, CLI_FRAME_MAX_PAYLOAD), big.substr(0, CLI_FRAME_MAX_PAYLOAD));
  EXPECT_EQ(f->payload[CLI_FRAME_MAX_PAYLOAD], '\0');
}

TEST(Frames, MissingPayloadIsRefusedBeforeWriting) {
  SocketPair sp;
  EXPECT_EQ(cli_send_frame(sp.a, 5, 1, 1, nullptr, 1), -1);
  EXPECT_TRUE(Drain(sp.b).empty());
}

TEST(Frames, SendTextCutsToOneFrameAndTreatsNullAsEmpty) {
  SocketPair sp;
  ASSERT_EQ(cli_send_text(sp.a, 2, 0, 3, nullptr), 0);
  EXPECT_EQ(Drain(sp.b), Header(CLI_FRAME_MAGIC, 1, 2, 0, 3, 0));

  std::string text(70000, 'w');
  for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
  int sent = -2;
  std::thread sender([&] {
    sent = cli_send_text(sp.a, 5, 4, 3, text.c_str());
    sp.CloseA();
  });
  Bytes wire = ReadExactly(sp.b, 20 + 70000);
  sender.join();
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(wire.size(), 20u + 65536u) << "one frame, nothing after it";
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 20), Header(CLI_FRAME_MAGIC, 1, 5, 4, 3, 65536));
  EXPECT_EQ(std::string(wire.begin() + 20, wire.end()), text.substr(0, 65536));
}

struct BadHeaderCase {
  const char* name;
  Bytes header;
};

class RejectedHeaders : public ::testing::TestWithParam<BadHeaderCase> {};

TEST_P(RejectedHeaders, ReceiveFails) {
  SocketPair sp;
  WriteAll(sp.a, GetParam().header);
  WriteAll(sp.a, Bytes(8, 'p'));
  auto f = NewFrame();
  EXPECT_EQ(cli_recv_frame(sp.b, f.get()), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RejectedHeaders,
    ::testing::Values(
        BadHeaderCase{"wrong_magic", Header(0x4B54524E, 1, 4, 1, 1, 0)},
        BadHeaderCase{"byte_swapped_magic", Header(0x4D52544B, 1, 4, 1, 1, 0)},
        BadHeaderCase{"version_0", Header(CLI_FRAME_MAGIC, 0, 4, 1, 1, 0)},
        BadHeaderCase{"version_2", Header(CLI_FRAME_MAGIC, 2, 4, 1, 1, 0)},
        BadHeaderCase{"length_65537", Header(CLI_FRAME_MAGIC, 1, 4, 1, 1, 65537)},
        BadHeaderCase{"length_huge", Header(CLI_FRAME_MAGIC, 1, 4, 1, 1, 0xFFFFFFFF)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Frames, PeerClosingMidFrameFailsTheReceive) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Bytes header = Header(CLI_FRAME_MAGIC, 1, 4, 1, 1, 10);
  Bytes half_payload = header;
  half_payload.insert(half_payload.end(), 5, 'z');
  const Case cases[] = {
      {"nothing", {}},
      {"half a header", Bytes(header.begin(), header.begin() + 10)},
      {"header without payload", header},
      {"half a payload", half_payload},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    WriteAll(sp.a, c.bytes);
    sp.CloseA();
    auto f = NewFrame();
    EXPECT_EQ(cli_recv_frame(sp.b, f.get()), -1) << c.what;
  }
}

TEST(Frames, ReceiveIntoNoRecordFails) {
  SocketPair sp;
  WriteAll(sp.a, Header(CLI_FRAME_MAGIC, 1, 4, 1, 1, 0));
  EXPECT_EQ(cli_recv_frame(sp.b, nullptr), -1);
  EXPECT_EQ(Drain(sp.b).size(), 20u) << "nothing may be consumed";
}

TEST(Frames, ConsecutiveFramesStayAligned) {
  SocketPair sp;
  ASSERT_EQ(cli_send_text(sp.a, 5, 1, 9, "one"), 0);
  ASSERT_EQ(cli_send_frame(sp.a, 6, 1, 9, nullptr, 0), 0);
  ASSERT_EQ(cli_send_text(sp.a, 5, 2, 9, "three"), 0);
  auto f = NewFrame();
  const struct {
    uint16_t type;
    uint32_t seq;
    const char* text;
  } expected[] = {{5, 1, "one"}, {6, 1, ""}, {5, 2, "three"}};
  for (const auto& e : expected) {
    ASSERT_EQ(cli_recv_frame(sp.b, f.get()), 0);
    EXPECT_EQ(f->type, e.type);
    EXPECT_EQ(f->seq, e.seq);
    EXPECT_STREQ(f->payload, e.text);
  }
}

// ---- interrupted system calls ---------------------------------------------------------------

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// Installs a no-op SIGUSR1 handler without SA_RESTART, so blocked calls fail with EINTR.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    g_signals = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }

  // Signals `target` every 5 ms until `done`.
  static void Pester(pthread_t target, const std::atomic<bool>& done) {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      usleep(5000);
    }
  }

  struct sigaction old_ {};
};

TEST_F(Interrupted, ReadsSurviveSignals) {
  SocketPair sp;
  std::string text = "interrupted but whole";
  Bytes wire = Header(CLI_FRAME_MAGIC, 1, 4, 77, 5, uint32_t(text.size()));
  wire.insert(wire.end(), text.begin(), text.end());

  std::atomic<bool> done{false};
  pthread_t reader_thread = pthread_self();
  std::thread pester(Pester, reader_thread, std::cref(done));
  // The writer trickles the frame so the reader spends most of its time blocked in read.
  std::thread writer([&] {
    for (uint8_t byte : wire) {
      usleep(3000);
      if (write(sp.a, &byte, 1) != 1) break;
    }
  });
  auto f = NewFrame();
  int result = cli_recv_frame(sp.b, f.get());
  done = true;
  writer.join();
  pester.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(f->seq, 77u);
  EXPECT_EQ(std::string(f->payload), text);
  EXPECT_GT(g_signals.load(), 0);
}

TEST_F(Interrupted, WritesSurviveSignals) {
  SocketPair sp;
  int small = 4096;
  setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sp.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string payload(CLI_FRAME_MAX_PAYLOAD, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char(i * 7 + i / 251);

  std::atomic<bool> done{false};
  int sent = -2;
  std::atomic<bool> started{false};
  pthread_t sender_handle{};
  std::thread sender([&] {
    sender_handle = pthread_self();
    started = true;
    sent = cli_send_frame(sp.a, 5, 3, 4, payload.data(), uint32_t(payload.size()));
  });
  while (!started) usleep(100);
  std::thread pester(Pester, sender_handle, std::cref(done));
  // The sender now blocks on a full socket while signals arrive; then read slowly.
  usleep(50 * 1000);
  Bytes wire;
  while (wire.size() < 20 + payload.size()) {
    Bytes part = ReadExactly(sp.b, std::min<size_t>(1024, 20 + payload.size() - wire.size()));
    if (part.empty()) break;
    wire.insert(wire.end(), part.begin(), part.end());
    usleep(200);
  }
  sender.join();
  done = true;
  pester.join();
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(wire.size(), 20 + payload.size());
  EXPECT_EQ(std::string(wire.begin() + 20, wire.end()), payload);
  EXPECT_GT(g_signals.load(), 0);
}

TEST_F(Interrupted, SleepIsNotShortened) {
  std::atomic<bool> done{false};
  std::thread pester(Pester, pthread_self(), std::cref(done));
  int64_t start = NowMs();
  cli_sleep_ms(300);
  int64_t slept = NowMs() - start;
  done = true;
  pester.join();
  EXPECT_GE(slept, 300);
  EXPECT_GT(g_signals.load(), 10);
}

TEST(Sleep, WholeAndPartialSeconds) {
  for (uint32_t ms : {0u, 1500u}) {
    int64_t start = NowMs();
    cli_sleep_ms(ms);
    EXPECT_GE(NowMs() - start, int64_t(ms)) << ms;
  }
}

// ---- sockets --------------------------------------------------------------------------------

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool ConnectTo(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(Sockets, ServerListensOnLoopbackAddressOnly) {
  int server = cli_open_server(0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), uint32_t(INADDR_LOOPBACK));
  uint16_t port = LocalPort(server);
  EXPECT_TRUE(ConnectTo("127.0.0.1", port));
  // 127.0.0.2 reaches this machine too, but not a socket bound to 127.0.0.1.
  EXPECT_FALSE(ConnectTo("127.0.0.2", port));
  close(server);
}

TEST(Sockets, ConnectAndExchangeAFrame) {
  int server = cli_open_server(0);
  ASSERT_GE(server, 0);
  int client = cli_connect_server(LocalPort(server));
  ASSERT_GE(client, 0);
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(cli_send_text(client, 2, 0, 8, "agent"), 0);
  auto f = NewFrame();
  ASSERT_EQ(cli_recv_frame(accepted, f.get()), 0);
  EXPECT_STREQ(f->payload, "agent");
  close(accepted);
  close(client);
  close(server);
}

TEST(Sockets, FailuresReturnMinusOneAndLeaveNoDescriptor) {
  int server = cli_open_server(0);
  ASSERT_GE(server, 0);
  uint16_t busy = LocalPort(server);
  // The lowest free descriptor number stays the same when a failure path closes what it made.
  auto lowest_free = [] {
    int fd = dup(0);
    close(fd);
    return fd;
  };
  int before = lowest_free();
  EXPECT_EQ(cli_open_server(busy), -1) << "the port is taken";
  EXPECT_EQ(lowest_free(), before) << "cli_open_server leaked a descriptor";
  close(server);
  before = lowest_free();
  EXPECT_EQ(cli_connect_server(busy), -1) << "nobody listens any more";
  EXPECT_EQ(lowest_free(), before) << "cli_connect_server leaked a descriptor";
}

}  // namespace
