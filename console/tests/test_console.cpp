#include "test_console.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

// Receives fail instead of hanging when the agent under test misbehaves.
void SetReceiveTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string OutputText(const std::vector<Frame>& frames) {
  std::string text;
  for (const Frame& f : frames)
    if (f.type == CLI_MSG_OUTPUT) text += f.payload;
  return text;
}

TestConsole::TestConsole() : frame_(new cli_frame) {
  // An agent thread of an earlier test may still hold the port for a moment.
  for (int attempt = 0; attempt < 50 && listener_ < 0; attempt++) {
    listener_ = cli_open_server(CLI_CONSOLE_PORT);
    if (listener_ < 0) usleep(100 * 1000);
  }
}

TestConsole::~TestConsole() {
  CloseConnection();
  if (listener_ >= 0) close(listener_);
}

void TestConsole::CloseConnection() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

bool TestConsole::ConnectionPending(int timeout_ms) { return Readable(listener_, timeout_ms); }

bool TestConsole::AwaitHello(int timeout_ms, Frame* hello) {
  int64_t deadline = NowMs() + timeout_ms;
  while (listener_ >= 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || !Readable(listener_, int(left))) return false;
    CloseConnection();
    conn_ = accept(listener_, nullptr, nullptr);
    if (conn_ < 0) continue;
    SetReceiveTimeout(conn_, 10);
    int one = 1;  // exec frames are two writes, as every frame
    setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Frame first;
    if (Recv(&first) && first.type == CLI_MSG_HELLO) {
      if (hello) *hello = first;
      return true;
    }
  }
  return false;
}

bool TestConsole::Attach(int timeout_ms, Frame* hello) {
  return AwaitHello(timeout_ms, hello) && Send(CLI_MSG_ACCEPT, 0, "");
}

bool TestConsole::Send(uint16_t type, uint32_t seq, const std::string& payload) {
  return cli_send_frame(conn_, type, seq, 0, payload.data(), uint32_t(payload.size())) == 0;
}

bool TestConsole::Recv(Frame* frame) {
  if (cli_recv_frame(conn_, frame_.get()) != 0) return false;
  frame->type = frame_->type;
  frame->seq = frame_->seq;
  frame->agent_id = frame_->agent_id;
  frame->payload.assign(frame_->payload, frame_->length);
  return true;
}

std::vector<Frame> TestConsole::Exec(uint32_t seq, const std::string& line) {
  std::vector<Frame> frames;
  if (!Send(CLI_MSG_EXEC, seq, line)) return frames;
  Frame f;
  while (Recv(&f)) {
    frames.push_back(f);
    if (f.type == CLI_MSG_DONE && f.seq == seq) break;
  }
  return frames;
}

cli_command MakeCommand(const char* name, int (*handler)(int, char**),
                        void (*usage)(cli_command*, int), const char* description) {
  cli_command command{};
  // Copies that fill the whole array leave it without a NUL, as a careless host might.
  memcpy(command.name, name, std::min(strlen(name), sizeof command.name));
  memcpy(command.description, description, std::min(strlen(description), sizeof command.description));
  command.handler = handler;
  command.usage = usage;
  return command;
}

void AgentTest::SetUp() {
  console_.reset(new TestConsole);
  ASSERT_TRUE(console_->listening()) << "cannot listen on 127.0.0.1:7002";
}

void AgentTest::TearDown() {
  if (id_ != 0) consolet_destroy(id_);
  for (const cli_command& command : registered_) cli_unregister_command(&command);
}

void AgentTest::Start(int id, const char* name) {
  ASSERT_EQ(consolet_init(id, name), 0);
  id_ = id;
}

void AgentTest::StartAttached(int id, const char* name, Frame* hello) {
  ASSERT_NO_FATAL_FAILURE(Start(id, name));
  ASSERT_TRUE(console_->Attach(5000, hello)) << "the agent did not connect";
}

void AgentTest::Register(const char* name, int (*handler)(int, char**),
                         void (*usage)(cli_command*, int), const char* description) {
  cli_command command = MakeCommand(name, handler, usage, description);
  ASSERT_EQ(cli_register_command(&command), 0) << name;
  registered_.push_back(command);
}
