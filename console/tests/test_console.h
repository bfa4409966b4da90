// A console written for the tests: listens on 127.0.0.1:7002 as a real console would, accepts
// the agent, sends exec frames and input replies and collects what the agent sends back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolet.h"

struct Frame {
  uint16_t type = 0;
  uint32_t seq = 0;
  uint32_t agent_id = 0;
  std::string payload;
};

// Concatenated payloads of the output frames of one command.
std::string OutputText(const std::vector<Frame>& frames);

class TestConsole {
 public:
  TestConsole();
  ~TestConsole();
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  bool listening() const { return listener_ >= 0; }
  int connection() const { return conn_; }

  // Accepts connections until one starts with a hello frame (connections that close without
  // one, e.g. from an agent thread that is shutting down, are passed over). Stores the hello.
  bool AwaitHello(int timeout_ms, Frame* hello = nullptr);
  // AwaitHello, then the accept frame.
  bool Attach(int timeout_ms = 5000, Frame* hello = nullptr);
  // True when a connection attempt is waiting on the listener within timeout_ms.
  bool ConnectionPending(int timeout_ms);

  bool Send(uint16_t type, uint32_t seq, const std::string& payload);
  bool Recv(Frame* frame);
  // Sends an exec frame and returns every frame up to and including the done frame of seq.
  // On a failed receive the frames so far are returned (the last one is then no done frame).
  std::vector<Frame> Exec(uint32_t seq, const std::string& line);
  void CloseConnection();

 private:
  int listener_ = -1;
  int conn_ = -1;
  std::unique_ptr<cli_frame> frame_;
};

// Milliseconds on the monotonic clock.
int64_t NowMs();

// A test with a console listening on 127.0.0.1:7002 and an agent that it starts. TearDown stops
// the agent and unregisters every command that the test registered.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the agent; fails the test when consolet_init does not return 0.
  void Start(int id, const char* name = "agent");
  // Start, then wait for the agent's hello and accept it.
  void StartAttached(int id, const char* name = "agent", Frame* hello = nullptr);
  // Registers a command (and remembers it for TearDown); fails the test when refused.
  void Register(const char* name, int (*handler)(int, char**),
                void (*usage)(cli_command*, int) = nullptr, const char* description = "");

  std::unique_ptr<TestConsole> console_;
  int id_ = 0;
  std::vector<cli_command> registered_;
};

// A command record with the given fields (name and description cut to their arrays).
cli_command MakeCommand(const char* name, int (*handler)(int, char**),
                        void (*usage)(cli_command*, int) = nullptr, const char* description = "");
