// The agent against a console written in the test: start and stop, hello and accept, command
// execution with its request numbers, the help listing, the registry, reconnecting and the
// check of the console's owner.
#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consolet.h"
#include "test_console.h"

namespace {

std::atomic<int> g_echo_calls{0};
std::atomic<int> g_echo_argc{0};

// Prints its words as [w0][w1]...
int EchoHandler(int argc, char** argv) {
  g_echo_calls++;
  g_echo_argc = argc;
  for (int i = 0; i < argc; i++) cli_print_buffer("[%s]", argv[i]);
  return 0;
}

int QuietHandler(int, char**) { return 0; }

std::string Words(int count) {
  std::string line = "echo";
  for (int i = 1; i < count; i++) line += " w" + std::to_string(i);
  return line;
}

// The payload of a done frame with this status: 4 bytes, big-endian.
std::string StatusPayload(uint32_t status) {
  const char bytes[4] = {char(status >> 24), char(status >> 16), char(status >> 8), char(status)};
  return std::string(bytes, 4);
}

// Checks that a command produced exactly `output` (in any number of output frames) followed by
// one done frame with `status`, all carrying `seq` and the agent's id.
void ExpectCommand(const std::vector<Frame>& frames, uint32_t seq, uint32_t agent_id,
                   const std::string& output, uint32_t status = CLI_STATUS_OK) {
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, CLI_MSG_DONE);
  EXPECT_EQ(frames.back().payload, StatusPayload(status));
  for (const Frame& f : frames) {
    EXPECT_EQ(f.seq, seq);
    EXPECT_EQ(f.agent_id, agent_id);
    if (&f != &frames.back()) {
      EXPECT_EQ(f.type, CLI_MSG_OUTPUT);
    }
  }
  EXPECT_EQ(OutputText(frames), output);
}

using Agent = AgentTest;

// ---- lifecycle and hello --------------------------------------------------------------------

TEST_F(Agent, InitRefusesIdZeroAndNoName) {
  EXPECT_EQ(consolet_init(0, "zero"), -1);
  EXPECT_EQ(consolet_init(5, nullptr), -1);
  // Neither started anything: a real start now takes its own id and name.
  Frame hello;
  StartAttached(7, "seven", &hello);
  EXPECT_EQ(hello.agent_id, 7u);
  EXPECT_EQ(hello.payload, "seven");
}

TEST_F(Agent, HelloCarriesNameCutTo63AndSecondStartChangesNothing) {
  std::string name(100, 'n');
  for (size_t i = 0; i < name.size(); i++) name[i] = char('A' + i % 26);
  Frame hello;
  StartAttached(11, name.c_str(), &hello);
  EXPECT_EQ(hello.type, CLI_MSG_HELLO);
  EXPECT_EQ(hello.seq, 0u);
  EXPECT_EQ(hello.agent_id, 11u);
  EXPECT_EQ(hello.payload, name.substr(0, 63));

  EXPECT_EQ(consolet_init(12, "other"), 0);
  EXPECT_EQ(consolet_destroy(12), 0) << "another id stops nothing";
  EXPECT_EQ(consolet_destroy(-11), 0);
  Register("echo", EchoHandler);
  ExpectCommand(console_->Exec(3, "echo still"), 3, 11, "[echo][still]");
  EXPECT_FALSE(console_->ConnectionPending(0)) << "no second agent may appear";
}

TEST_F(Agent, SyncStatusHasNoEffect) {
  StartAttached(13);
  consolet_sync_status();
  ExpectCommand(console_->Exec(1, "nosuch"), 1, 13, "Unknown command: nosuch\nTry `help`.\n",
                CLI_STATUS_UNKNOWN_COMMAND);
}

// ---- commands -------------------------------------------------------------------------------

TEST_F(Agent, ExecAndDoneCarryTheRequestNumber) {
  Register("echo", EchoHandler);
  StartAttached(21);
  const struct {
    uint32_t seq;
    const char* line;
    const char* output;
    uint32_t status;
  } cases[] = {
      {41, "echo a 'b c'", "[echo][a][b c]", CLI_STATUS_OK},
      {0, "echo", "[echo]", CLI_STATUS_OK},
      {0xFFFFFFFF, "  echo\t x  ", "[echo][x]", CLI_STATUS_OK},
      {42, "", "", CLI_STATUS_OK},
      {43, " \t  ", "", CLI_STATUS_OK},
      // lookup is case-sensitive
      {44, "ECHO", "Unknown command: ECHO\nTry `help`.\n", CLI_STATUS_UNKNOWN_COMMAND},
      {45, "echo2", "Unknown command: echo2\nTry `help`.\n", CLI_STATUS_UNKNOWN_COMMAND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ExpectCommand(console_->Exec(c.seq, c.line), c.seq, 21, c.output, c.status);
  }
}

TEST_F(Agent, FramesOtherThanExecAreIgnoredWhileServing) {
  Register("echo", EchoHandler);
  StartAttached(22);
  ASSERT_TRUE(console_->Send(CLI_MSG_ACCEPT, 1, "again"));
  ASSERT_TRUE(console_->Send(CLI_MSG_INPUT_REPLY, 2, "stray"));
  ASSERT_TRUE(console_->Send(200, 3, "unknown type"));
  ExpectCommand(console_->Exec(4, "echo ok"), 4, 22, "[echo][ok]");
}

TEST_F(Agent, WordLimitRunsNothingBeyond128) {
  Register("echo", EchoHandler);
  StartAttached(23);
  g_echo_calls = 0;
  ExpectCommand(console_->Exec(1, Words(129)), 1, 23, "", CLI_STATUS_BAD_LINE);
  EXPECT_EQ(g_echo_calls.load(), 0);
  std::vector<Frame> frames = console_->Exec(2, Words(128));
  EXPECT_EQ(g_echo_calls.load(), 1);
  EXPECT_EQ(g_echo_argc.load(), 128);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, CLI_MSG_DONE);
}

TEST_F(Agent, LineIsCutAt4095Bytes) {
  Register("echo", EchoHandler);
  StartAttached(24);
  std::string word(5000, 'x');
  std::vector<Frame> frames = console_->Exec(1, "echo " + word);
  ExpectCommand(frames, 1, 24, "[echo][" + word.substr(0, 4095 - 5) + "]");
}

TEST_F(Agent, UnknownCommandTextIsCutTo127Bytes) {
  StartAttached(25);
  std::string word(300, 'u');
  std::string text = "Unknown command: " + word + "\nTry `help`.\n";
  ExpectCommand(console_->Exec(9, word), 9, 25, text.substr(0, 127), CLI_STATUS_UNKNOWN_COMMAND);
}

int g_result = 0;
int ResultHandler(int, char**) {
  cli_print_buffer("ran");
  return g_result;
}

// The handler's result becomes the status of its done frame: 0 is success, anything else a
// failure; help and an empty line succeed.
TEST_F(Agent, DoneCarriesTheHandlerStatus) {
  Register("result", ResultHandler, nullptr, "returns its result");
  StartAttached(26);
  const struct {
    int result;
    uint32_t status;
  } cases[] = {{0, CLI_STATUS_OK}, {-1, CLI_STATUS_FAILED}, {1, CLI_STATUS_FAILED},
               {2, CLI_STATUS_FAILED}, {-2147483647 - 1, CLI_STATUS_FAILED}};
  uint32_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    g_result = c.result;
    ExpectCommand(console_->Exec(seq, "result"), seq, 26, "ran", c.status);
    seq++;
  }
  std::vector<Frame> help = console_->Exec(seq, "help");
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.back().type, CLI_MSG_DONE);
  EXPECT_EQ(help.back().payload, StatusPayload(CLI_STATUS_OK));
}

// A help line: one space, the name padded to 16, one space, the description.
std::string HelpLine(const std::string& name, const std::string& description) {
  std::string padded = name;
  if (padded.size() < 16) padded += std::string(16 - padded.size(), ' ');
  return " " + padded + " " + description + "\n";
}

const char kHelpHead[] = "<command>        <description>\n help            show help information\n";

TEST_F(Agent, HelpListsCommandsInSlotOrderAndReusesFreedSlots) {
  StartAttached(31);
  ExpectCommand(console_->Exec(1, "help"), 1, 31, kHelpHead);

  std::vector<std::string> names;
  for (int i = 0; i < 10; i++) {
    names.push_back("cmd" + std::to_string(i));
    Register(names.back().c_str(), QuietHandler, nullptr, ("does " + names.back()).c_str());
  }
  cli_unregister_command(&registered_[3]);
  Register("late_one", QuietHandler, nullptr, "came last");
  names[3] = "late_one";

  std::string expected = kHelpHead;
  for (const std::string& name : names)
    expected += HelpLine(name, name == "late_one" ? "came last" : "does " + name);
  EXPECT_EQ(HelpLine("cmd0", "does cmd0"), " cmd0             does cmd0\n");
  ExpectCommand(console_->Exec(2, "help"), 2, 31, expected);
  ExpectCommand(console_->Exec(3, "help extra words"), 3, 31, expected);

  // The unregistered command is gone.
  ExpectCommand(console_->Exec(4, "cmd3"), 4, 31, "Unknown command: cmd3\nTry `help`.\n",
                CLI_STATUS_UNKNOWN_COMMAND);
}

TEST_F(Agent, HelpShowsLongNamesAndCutDescriptions) {
  cli_command command = MakeCommand("abcdefghijklmnopqrs", QuietHandler);
  memset(command.description, 'd', sizeof command.description);  // no NUL at all
  ASSERT_EQ(cli_register_command(&command), 0);
  registered_.push_back(command);
  StartAttached(32);
  ExpectCommand(console_->Exec(1, "help"), 1, 32,
                std::string(kHelpHead) + " abcdefghijklmnopqrs " + std::string(63, 'd') + "\n");
}

// ---- registry -------------------------------------------------------------------------------

TEST_F(Agent, RegistrationRules) {
  const struct {
    const char* name;
    bool with_handler;
    int expected;
  } cases[] = {
      {"help", true, -1},       {"ls", true, -1},         {"quit", true, -1},
      {"exit", true, -1},       {"attach", true, -1},     {"a", true, -1},
      {"", true, -1},           {"my-cmd", true, -1},     {"my cmd", true, -1},
      {"abcdefghijklmnopqrst", true, -1},  // 20 characters
      {"no_handler", false, -1},
      {"my_cmd2", true, 0},     {"abcdefghijklmnopqrs", true, 0},  // 19 characters
      {"ab", true, 0},          {"HELP", true, 0},        {"_9", true, 0},
      {"my_cmd2", true, -1},  // already registered
  };
  for (const auto& c : cases) {
    cli_command command = MakeCommand(c.name, c.with_handler ? QuietHandler : nullptr);
    EXPECT_EQ(cli_register_command(&command), c.expected) << c.name;
    if (c.expected == 0) registered_.push_back(command);
  }
  EXPECT_EQ(cli_register_command(nullptr), -1);
  cli_unregister_command(nullptr);
}

TEST_F(Agent, TableHolds256Commands) {
  for (int i = 0; i < CLI_MAX_COMMANDS; i++)
    ASSERT_NO_FATAL_FAILURE(Register(("c" + std::to_string(i)).c_str(), QuietHandler));
  cli_command extra = MakeCommand("one_more", QuietHandler);
  EXPECT_EQ(cli_register_command(&extra), -1);
  cli_unregister_command(&registered_[200]);
  EXPECT_EQ(cli_register_command(&extra), 0) << "a freed slot is usable again";
  registered_.push_back(extra);
}

TEST_F(Agent, RegistryKeepsItsOwnCopy) {
  cli_command command = MakeCommand("echo", EchoHandler);
  ASSERT_EQ(cli_register_command(&command), 0);
  registered_.push_back(command);
  command.handler = nullptr;  // the host's record may change or go away
  strcpy(command.name, "zz");
  StartAttached(33);
  ExpectCommand(console_->Exec(1, "echo copy"), 1, 33, "[echo][copy]");
}

// ---- connection handling --------------------------------------------------------------------

TEST_F(Agent, ReconnectsAboutOnceASecondAfterAWrongAnswer) {
  Start(41);
  ASSERT_TRUE(console_->AwaitHello(5000));
  ASSERT_TRUE(console_->Send(CLI_MSG_OUTPUT, 0, "not an accept"));
  int64_t answered = NowMs();
  Frame end;
  EXPECT_FALSE(console_->Recv(&end)) << "the agent must end the connection";
  ASSERT_TRUE(console_->AwaitHello(5000));
  int64_t gap = NowMs() - answered;
  EXPECT_GE(gap, 990);
  EXPECT_LT(gap, 4000);
}

TEST_F(Agent, ReconnectsAfterACloseFrameOrAClosedConnection) {
  Register("echo", EchoHandler);
  StartAttached(42);
  ASSERT_TRUE(console_->Send(CLI_MSG_CLOSE, 0, ""));
  ASSERT_TRUE(console_->Attach(5000));
  ExpectCommand(console_->Exec(1, "echo back"), 1, 42, "[echo][back]");
  console_->CloseConnection();
  ASSERT_TRUE(console_->Attach(5000));
  ExpectCommand(console_->Exec(2, "echo again"), 2, 42, "[echo][again]");
}

TEST_F(Agent, KeepsTryingWhileNoConsoleListens) {
  console_.reset();
  Start(43);
  usleep(2500 * 1000);
  console_.reset(new TestConsole);
  ASSERT_TRUE(console_->listening());
  int64_t opened = NowMs();
  ASSERT_TRUE(console_->Attach(5000));
  EXPECT_LT(NowMs() - opened, 2500) << "attempts should come about once a second";
}

TEST_F(Agent, StopSendsCloseAndRestartKeepsOneAgentThread) {
  Register("echo", EchoHandler);
  StartAttached(51, "first");
  ExpectCommand(console_->Exec(1, "echo one"), 1, 51, "[echo][one]");

  EXPECT_EQ(consolet_destroy(51), 0);
  Frame close_frame;
  ASSERT_TRUE(console_->Recv(&close_frame));
  EXPECT_EQ(close_frame.type, CLI_MSG_CLOSE);
  EXPECT_EQ(close_frame.seq, 0u);
  EXPECT_EQ(close_frame.agent_id, 51u);
  EXPECT_TRUE(close_frame.payload.empty());
  EXPECT_FALSE(console_->Recv(&close_frame)) << "the connection is shut down";

  // Restart at once, while the first thread is still in its reconnect pause.
  Frame hello;
  StartAttached(52, "second", &hello);
  EXPECT_EQ(hello.agent_id, 52u);
  EXPECT_EQ(hello.payload, "second");
  ExpectCommand(console_->Exec(2, "echo two"), 2, 52, "[echo][two]");
  // The first thread has woken up by now and must have left instead of connecting.
  EXPECT_FALSE(console_->ConnectionPending(2500));
  ExpectCommand(console_->Exec(3, "echo three"), 3, 52, "[echo][three]");
}

std::atomic<bool> g_slow_started{false};
std::atomic<bool> g_slow_release{false};
std::atomic<bool> g_slow_finished{false};

int SlowHandler(int, char**) {
  g_slow_started = true;
  while (!g_slow_release) usleep(1000);
  cli_print("late output");
  cli_print_buffer("late buffered");
  g_slow_finished = true;
  return 0;
}

TEST_F(Agent, HandlerOfAStoppedAgentNeverWritesToTheNewConnection) {
  g_slow_started = g_slow_release = g_slow_finished = false;
  Register("slow", SlowHandler);
  Register("echo", EchoHandler);
  StartAttached(53);
  ASSERT_TRUE(console_->Send(CLI_MSG_EXEC, 1, "slow"));
  while (!g_slow_started) usleep(1000);

  EXPECT_EQ(consolet_destroy(53), 0);
  StartAttached(54);
  g_slow_release = true;
  while (!g_slow_finished) usleep(1000);
  // Anything the old handler sent here would arrive before this command's frames.
  ExpectCommand(console_->Exec(2, "echo new"), 2, 54, "[echo][new]");
}

// ---- connections that fail or stall -------------------------------------------------------

std::atomic<int> g_ask_result{0};
std::atomic<bool> g_ask_finished{false};

int AskHandler(int, char**) {
  char answer[64];
  g_ask_result = cli_get_input("answer? ", answer, sizeof answer);
  cli_print_buffer("asked\n");
  g_ask_finished = true;
  return 0;
}

void PutBe16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v);
}

void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift);
}

std::string RawFrame(uint32_t magic, uint16_t version, uint16_t type, uint32_t seq,
                     uint32_t length, const std::string& payload) {
  std::string out;
  PutBe32(out, magic);
  PutBe16(out, version);
  PutBe16(out, type);
  PutBe32(out, seq);
  PutBe32(out, 0);
  PutBe32(out, length);
  return out + payload;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads and drops whatever the peer still sends; true when the peer ended the connection within
// timeout_ms (the test console's sockets time out receives after 10 s on their own).
bool DrainToEnd(int fd, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  static char sink[1 << 16];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) != 1) continue;
    ssize_t n = read(fd, sink, sizeof sink);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errno == ECONNRESET;
  }
}

bool WaitFor(const std::atomic<bool>& flag, int timeout_ms) {
  for (int64_t deadline = NowMs() + timeout_ms; !flag && NowMs() < deadline;) usleep(1000);
  return flag;
}

// While a handler waits for input, a frame with a bad header fails the wait. Its payload, left
// unread in the stream, hides an exec frame: that must never run, so the connection has to end.
TEST_F(Agent, RejectedFrameDuringAnInputWaitEndsTheConnection) {
  Register("ask", AskHandler);
  Register("echo", EchoHandler);
  const std::string hidden = RawFrame(CLI_FRAME_MAGIC, 1, CLI_MSG_EXEC, 4242, 13, "echo INJECTED");
  const struct {
    const char* what;
    uint32_t magic;
    uint16_t version;
    uint32_t length;
  } cases[] = {
      {"wrong magic", 0x4B54524Eu, 1, uint32_t(hidden.size())},
      {"version 2", CLI_FRAME_MAGIC, 2, uint32_t(hidden.size())},
      {"length 65537", CLI_FRAME_MAGIC, 1, 65537},
  };
  StartAttached(71);
  g_echo_calls = 0;
  uint32_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (seq > 10) {
      ASSERT_TRUE(console_->Attach(5000)) << "the agent did not come back";
    }
    g_ask_finished = false;
    g_ask_result = 0;
    ASSERT_TRUE(console_->Send(CLI_MSG_EXEC, seq, "ask"));
    Frame request;
    ASSERT_TRUE(console_->Recv(&request));
    ASSERT_EQ(request.type, CLI_MSG_INPUT);
    ASSERT_EQ(request.seq, seq);

    ASSERT_TRUE(WriteAll(console_->connection(),
                         RawFrame(c.magic, c.version, CLI_MSG_INPUT_REPLY, seq, c.length, hidden)));
    ASSERT_TRUE(WaitFor(g_ask_finished, 5000));
    EXPECT_EQ(g_ask_result.load(), -1);

    // Whatever still comes belongs to the failed command; then the agent hangs up.
    std::vector<Frame> rest;
    Frame f;
    while (console_->Recv(&f)) rest.push_back(f);
    for (const Frame& frame : rest) {
      EXPECT_NE(frame.seq, 4242u) << "the hidden frame ran: " << frame.payload;
      EXPECT_EQ(frame.payload.find("INJECTED"), std::string::npos);
    }
    char byte;
    EXPECT_EQ(recv(console_->connection(), &byte, 1, MSG_DONTWAIT), 0)
        << "the agent kept the connection";
    EXPECT_EQ(g_echo_calls.load(), 0);
    seq++;
  }
  ASSERT_TRUE(console_->Attach(5000));
  ExpectCommand(console_->Exec(seq, "echo fine"), seq, 71, "[echo][fine]");
  EXPECT_EQ(g_echo_calls.load(), 1);
}

// A handler that prints far more than the socket buffers hold, in raw frames of 64 KiB.
std::atomic<bool> g_flood_started{false};
std::atomic<bool> g_flood_finished{false};

int FloodHandler(int, char**) {
  static const std::string chunk(65536, 'f');
  g_flood_started = true;
  for (int i = 0; i < 4096; i++) cli_send_buffer(chunk.data(), uint32_t(chunk.size()));
  g_flood_finished = true;
  return 0;
}

// Runs `call` on a host thread and waits for it up to 15 s (the agent's send limit is about
// 5 s). Returns whether it came back. When it hangs, `unstick` runs before the join so that a
// failing test still ends.
bool ReturnsOnAHostThread(const std::function<void()>& call, const std::function<void()>& unstick) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread host([&] {
    call();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> lock(m);
    returned = cv.wait_for(lock, std::chrono::seconds(15), [&] { return done; });
  }
  if (!returned) unstick();
  host.join();
  return returned;
}

TEST_F(Agent, ConsoleThatStopsReadingIsDroppedAndTheHostGoesOn) {
  Register("flood", FloodHandler);
  Register("echo", EchoHandler);
  StartAttached(72);
  g_flood_started = g_flood_finished = false;
  ASSERT_TRUE(console_->Send(CLI_MSG_EXEC, 1, "flood"));
  ASSERT_TRUE(WaitFor(g_flood_started, 5000));
  usleep(200 * 1000);  // the console reads nothing; the socket buffers fill up

  cli_command extra = MakeCommand("late_cmd", QuietHandler);
  int registered = -2;
  EXPECT_TRUE(ReturnsOnAHostThread([&] { registered = cli_register_command(&extra); },
                                   [&] { console_->CloseConnection(); }))
      << "cli_register_command stayed blocked behind the stalled console";
  EXPECT_EQ(registered, 0);
  if (registered == 0) registered_.push_back(extra);

  // The agent gave that connection up: it ends once the console reads again, the handler
  // finishes, and the agent comes back to serve.
  if (console_->connection() >= 0) {
    EXPECT_TRUE(DrainToEnd(console_->connection(), 15000)) << "the agent kept the connection";
  }
  EXPECT_TRUE(WaitFor(g_flood_finished, 15000));
  ASSERT_TRUE(console_->Attach(5000));
  ExpectCommand(console_->Exec(2, "echo back"), 2, 72, "[echo][back]");
}

TEST_F(Agent, StopReturnsWhileTheConsoleStopsReading) {
  Register("flood", FloodHandler);
  StartAttached(73);
  g_flood_started = g_flood_finished = false;
  ASSERT_TRUE(console_->Send(CLI_MSG_EXEC, 1, "flood"));
  ASSERT_TRUE(WaitFor(g_flood_started, 5000));
  usleep(200 * 1000);

  int stopped = -2;
  EXPECT_TRUE(ReturnsOnAHostThread([&] { stopped = consolet_destroy(73); },
                                   [&] { console_->CloseConnection(); }))
      << "consolet_destroy stayed blocked behind the stalled console";
  EXPECT_EQ(stopped, 0);
  id_ = 0;
  if (console_->connection() >= 0) {
    EXPECT_TRUE(DrainToEnd(console_->connection(), 15000)) << "the agent kept the connection";
  }
  EXPECT_TRUE(WaitFor(g_flood_finished, 15000));
}

int ThreadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') count++;
  closedir(tasks);
  return count;
}

// With no console listening each agent thread pauses before its next attempt; a stop must
// end that pause instead of leaving the thread behind for a second.
TEST_F(Agent, StopEndsAPausingAgentThreadAtOnce) {
  console_.reset();
  int before = ThreadCount();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(consolet_init(74, "cycling"), 0);
    usleep(5 * 1000);  // long enough for the thread to fail its connect and pause
    ASSERT_EQ(consolet_destroy(74), 0);
  }
  // A thread that is told to stop ends within moments; a pause left to run takes a second.
  int after = ThreadCount();
  for (int64_t deadline = NowMs() + 500; after > before && NowMs() < deadline;) {
    usleep(1000);
    after = ThreadCount();
  }
  EXPECT_LE(after, before) << "agent threads outlived their stop";
}

// ---- owner of the console's socket ----------------------------------------------------------

// Listens on the console port as user 65534 for `ms` and reports how many connections came and
// how many of them sent a hello. Runs in a child process; only system calls after the fork.
void ForeignConsole(int ready_fd, int report_fd, int ms) {
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
  int listener = -1;
  for (int attempt = 0; attempt < 50 && listener < 0; attempt++) {
    listener = cli_open_server(CLI_CONSOLE_PORT);
    if (listener < 0) usleep(100 * 1000);
  }
  if (listener < 0) _exit(3);
  if (write(ready_fd, "r", 1) != 1) _exit(4);
  int counts[2] = {0, 0};
  void* memory = mmap(nullptr, sizeof(cli_frame), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) _exit(6);
  cli_frame* frame = static_cast<cli_frame*>(memory);
  int64_t deadline = NowMs() + ms;
  for (int64_t left; (left = deadline - NowMs()) > 0;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, int(left)) != 1) continue;
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    counts[0]++;
    timeval tv{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (cli_recv_frame(conn, frame) == 0 && frame->type == CLI_MSG_HELLO) counts[1]++;
    close(conn);
  }
  if (write(report_fd, counts, sizeof counts) != sizeof counts) _exit(5);
  _exit(0);
}

TEST_F(Agent, ConsoleOfTheSameUserIsServed) {
  Frame hello;
  StartAttached(61, "trusting", &hello);
  EXPECT_EQ(hello.payload, "trusting");
}

TEST_F(Agent, ConsoleOfAnotherUserIsRefusedBeforeTheHello) {
  if (geteuid() != 0) {
    // Without the right to change users, a foreign console cannot be made here; the same-user
    // case above still runs. Say so loudly rather than pass in silence.
    std::cout << "[ NOTE     ] not root: the foreign-console case needs root, checking the "
                 "same-user case instead\n";
    Frame hello;
    StartAttached(62, "same-user", &hello);
    EXPECT_EQ(hello.payload, "same-user");
    return;
  }
  console_.reset();  // the port goes to the foreign console
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) ForeignConsole(ready[1], report[1], 3500);
  close(ready[1]);
  close(report[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the foreign console did not start";

  Start(62, "secret-name");
  int counts[2] = {-1, -1};
  ssize_t got = read(report[0], counts, sizeof counts);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(report[0]);
  ASSERT_EQ(got, ssize_t(sizeof counts));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(counts[0], 2) << "the agent should have come back about once a second";
  EXPECT_LE(counts[0], 5);
  EXPECT_EQ(counts[1], 0) << "the name was disclosed to a foreign console";

  // Once a console of our own listens, the agent is served again.
  console_.reset(new TestConsole);
  Frame hello;
  ASSERT_TRUE(console_->Attach(5000, &hello));
  EXPECT_EQ(hello.payload, "secret-name");
}

}  // namespace
