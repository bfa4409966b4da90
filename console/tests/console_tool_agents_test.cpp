// The console tool's agent connections (agents.c) on their own, driven through the callbacks
// they report to: the hello and its accept, the status that a done frame carries (none from an
// older agent, cut short, longer than today's), and who left. A listener on any free port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "cli_common_internal.h"
#include "console_tool.h"
}

namespace {

struct Event {
  std::string kind;
  uint32_t id = 0;
  std::string name;
  unsigned serial = 0;
  pid_t pid = 0;
  uint32_t seq = 0;
  uint32_t status = 0;
  std::string text;  // output bytes, the prompt, or why
};

std::vector<Event> g_events;

Event About(const char* kind, const agent* a) {
  Event e;
  e.kind = kind;
  e.id = a->id;
  e.name = a->name;
  e.serial = a->serial;
  e.pid = a->pid;
  return e;
}

const agents_events kEvents = {
    [](agent* a) { g_events.push_back(About("joined", a)); },
    [](agent* a, const char* why) {
      Event e = About("left", a);
      e.text = why ? why : "(closed)";
      g_events.push_back(e);
    },
    [](const char* why) {
      Event e;
      e.kind = "refused";
      e.text = why;
      g_events.push_back(e);
    },
    [](agent* a, uint32_t seq, const unsigned char* data, size_t length) {
      Event e = About("output", a);
      e.seq = seq;
      e.text.assign(reinterpret_cast<const char*>(data), length);
      g_events.push_back(e);
    },
    [](agent* a, uint32_t seq, uint32_t status) {
      Event e = About("done", a);
      e.seq = seq;
      e.status = status;
      g_events.push_back(e);
    },
    [](agent* a, uint32_t seq, const char* prompt) {
      Event e = About("input", a);
      e.seq = seq;
      e.text = prompt;
      g_events.push_back(e);
    },
};

class ToolAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    agents_init(listener_, port_, &kEvents);
  }
  void TearDown() override {
    agents_close_all();
    for (int fd : peers_) close(fd);
    close(listener_);
  }

  // An agent written here: a blocking socket to the listener.
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peers_.push_back(fd);
    return fd;
  }

  static void Send(int fd, uint16_t type, uint32_t seq, uint32_t id, const std::string& payload) {
    unsigned char header[CLI_FRAME_HEADER_SIZE];
    cli_frame_encode_header(header, type, seq, id, uint32_t(payload.size()));
    std::string frame(reinterpret_cast<char*>(header), sizeof header);
    frame += payload;
    ASSERT_EQ(cli_write_exact(fd, frame.data(), frame.size(), nullptr), 0);
  }

  // Runs the console's side (accepting, reading) until `count` events were reported.
  void Pump(size_t count) {
    for (int round = 0; round < 500 && g_events.size() < count; round++) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<unsigned> serials{0};
      for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
        if (agent* a = agents_slot(i)) {
          fds.push_back({a->fd, POLLIN, 0});
          serials.push_back(a->serial);
        }
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents) agents_accept();
      for (size_t i = 1; i < fds.size(); i++) {
        agent* a = agents_by_serial(serials[i]);
        if (a != nullptr && fds[i].revents) agents_read(a);
      }
    }
    ASSERT_GE(g_events.size(), count) << "the console side reported too little";
  }

  // Connects and says hello; returns the socket once the console has accepted the agent.
  int Greeted(uint32_t id, const std::string& name) {
    int fd = Connect();
    Send(fd, CLI_MSG_HELLO, 0, id, name);
    Pump(g_events.size() + 1);
    cli_frame accept_frame;
    EXPECT_EQ(cli_recv_frame(fd, &accept_frame), 0);
    EXPECT_EQ(accept_frame.type, CLI_MSG_ACCEPT);
    return fd;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> peers_;
};

TEST_F(ToolAgents, HelloJoinsWithIdNameAndProcess) {
  Greeted(7, std::string("tw\x01in", 5));
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].kind, "joined");
  EXPECT_EQ(g_events[0].id, 7u);
  EXPECT_EQ(g_events[0].name, "tw?in") << "control characters never reach the terminal";
  EXPECT_EQ(g_events[0].pid, getpid());
  EXPECT_EQ(agents_count_greeted(), 1);
}

// The done frame's status: 4 big-endian bytes; none at all from an agent built before the
// status existed (success); bytes after the fourth are left for later additions; 1 to 3 bytes
// are malformed.
TEST_F(ToolAgents, DoneFramesCarryTheCommandStatus) {
  int fd = Greeted(5, "sample");
  const struct {
    std::string payload;
    uint32_t status;
  } cases[] = {
      {"", CLI_STATUS_OK},
      {std::string("\0\0\0\0", 4), CLI_STATUS_OK},
      {std::string("\0\0\0\1", 4), CLI_STATUS_FAILED},
      {std::string("\0\0\0\2", 4), CLI_STATUS_UNKNOWN_COMMAND},
      {std::string("\0\0\0\3", 4), CLI_STATUS_BAD_LINE},
      {std::string("\x01\x02\x03\x04", 4), 0x01020304u},
      {std::string("\0\0\0\1later", 9), CLI_STATUS_FAILED},
      {std::string("\0", 1), TOOL_STATUS_MALFORMED},
      {std::string("\0\0\0", 3), TOOL_STATUS_MALFORMED},
  };
  uint32_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(seq);
    g_events.clear();
    Send(fd, CLI_MSG_OUTPUT, seq, 5, "out");
    Send(fd, CLI_MSG_DONE, seq, 5, c.payload);
    Pump(2);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].kind, "output");
    EXPECT_EQ(g_events[0].text, "out");
    EXPECT_EQ(g_events[1].kind, "done");
    EXPECT_EQ(g_events[1].seq, seq);
    EXPECT_EQ(g_events[1].status, c.status);
    seq++;
  }
  EXPECT_EQ(agents_count_greeted(), 1) << "no status ends the connection";
}

// Two agents of one id and name: the one that leaves is reported with its own number and
// process, while both can still be told apart.
TEST_F(ToolAgents, LeavingAgentIsReportedWithItsNumber) {
  int first = Greeted(2, "worker");
  int second = Greeted(2, "worker");
  ASSERT_EQ(g_events.size(), 2u);
  unsigned second_serial = g_events[1].serial;
  EXPECT_NE(g_events[0].serial, second_serial);

  g_events.clear();
  Send(second, CLI_MSG_CLOSE, 0, 2, "");
  Pump(1);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].kind, "left");
  EXPECT_EQ(g_events[0].text, "(closed)");
  EXPECT_EQ(g_events[0].serial, second_serial);
  EXPECT_EQ(g_events[0].name, "worker");
  EXPECT_EQ(g_events[0].pid, getpid());
  EXPECT_EQ(agents_count_greeted(), 1);

  g_events.clear();
  Send(first, CLI_MSG_INPUT, 3, 2, "name? ");
  Pump(1);
  EXPECT_EQ(g_events[0].kind, "input");
  EXPECT_EQ(g_events[0].text, "name? ");
}

TEST_F(ToolAgents, FirstFrameOtherThanHelloIsDropped) {
  int fd = Connect();
  Send(fd, CLI_MSG_DONE, 1, 9, "");
  Pump(1);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].kind, "left");
  EXPECT_EQ(g_events[0].text, "its first frame was not a hello");
  EXPECT_EQ(agents_count_greeted(), 0);
}

}  // namespace
