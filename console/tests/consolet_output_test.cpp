// Handler output and input: buffered and immediate printing and their order, raw bytes, the
// cuts of the formatting buffers, input requests and replies, error with usage, memory dumps,
// and what each function does outside a command.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consolet.h"
#include "test_console.h"

namespace {

using Output = AgentTest;

std::vector<Frame> OutputFrames(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames)
    if (f.type == CLI_MSG_OUTPUT) out.push_back(f);
  return out;
}

void ExpectDoneLast(const std::vector<Frame>& frames, uint32_t seq) {
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, CLI_MSG_DONE);
  EXPECT_EQ(frames.back().seq, seq);
  for (const Frame& f : frames) EXPECT_EQ(f.seq, seq);
}

// ---- buffered and immediate output ----------------------------------------------------------

// Line i of the big output; 600000 bytes in all.
std::string BigLine(int i) {
  char line[64];
  snprintf(line, sizeof line, "line %06d of the big output .............................\n", i);
  return line;
}
constexpr int kBigLines = 600000 / 60;

int BigHandler(int, char**) {
  for (int i = 0; i < kBigLines; i++) cli_print_buffer("%s", BigLine(i).c_str());
  return 0;
}

TEST_F(Output, SixHundredThousandBufferedBytesArriveInOrderInFewFrames) {
  ASSERT_EQ(BigLine(0).size(), 60u);
  Register("big", BigHandler);
  StartAttached(101);
  std::vector<Frame> frames = console_->Exec(77, "big");
  ExpectDoneLast(frames, 77);
  std::string expected;
  for (int i = 0; i < kBigLines; i++) expected += BigLine(i);
  EXPECT_EQ(OutputText(frames), expected);
  std::vector<Frame> outputs = OutputFrames(frames);
  for (const Frame& f : outputs) EXPECT_LE(f.payload.size(), size_t(CLI_FRAME_MAX_PAYLOAD));
  // A full buffer (8 frames of 65536), then the remaining 75712 bytes in 2 frames.
  EXPECT_EQ(outputs.size(), 10u);
  EXPECT_EQ(frames.size(), outputs.size() + 1) << "output frames, then only the done frame";
}

int OrderHandler(int, char**) {
  cli_print_buffer("first ");
  cli_print_buffer("%s", "second ");
  cli_print("third%c", ' ');
  cli_print_buffer("fourth ");
  cli_send_buffer("fifth", 5);
  cli_print_buffer(" sixth");
  return 0;
}

TEST_F(Output, ImmediateOutputFlushesTheBufferFirst) {
  Register("order", OrderHandler);
  StartAttached(102);
  std::vector<Frame> frames = console_->Exec(5, "order");
  ExpectDoneLast(frames, 5);
  std::vector<std::string> payloads;
  for (const Frame& f : OutputFrames(frames)) payloads.push_back(f.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"first second ", "third ", "fourth ", "fifth", " sixth"}));
}

std::string g_text_to_print;

int PrintHandler(int, char**) {
  cli_print("%s", g_text_to_print.c_str());
  return 0;
}

int PrintBufferHandler(int, char**) {
  cli_print_buffer("%s", g_text_to_print.c_str());
  return 0;
}

int EmptyPrintsHandler(int, char**) {
  cli_print("%s", "");
  cli_print_buffer("%s", "");
  cli_print(nullptr);
  cli_print_buffer(nullptr);
  cli_send_buffer(nullptr, 5);
  cli_send_buffer("x", 0);
  return 0;
}

TEST_F(Output, FormattedTextsAreCutNotSplit) {
  Register("print", PrintHandler);
  Register("printbuf", PrintBufferHandler);
  Register("empties", EmptyPrintsHandler);
  StartAttached(103);
  g_text_to_print.assign(70000, 'p');
  for (size_t i = 0; i < g_text_to_print.size(); i += 100) g_text_to_print[i] = '|';

  std::vector<Frame> frames = console_->Exec(1, "print");
  ExpectDoneLast(frames, 1);
  ASSERT_EQ(OutputFrames(frames).size(), 1u);
  EXPECT_EQ(OutputFrames(frames)[0].payload, g_text_to_print.substr(0, 65535));

  frames = console_->Exec(2, "printbuf");
  ExpectDoneLast(frames, 2);
  EXPECT_EQ(OutputText(frames), g_text_to_print.substr(0, 8191));

  frames = console_->Exec(3, "empties");
  ASSERT_EQ(frames.size(), 1u) << "nothing to print sends nothing";
  ExpectDoneLast(frames, 3);
}

std::string g_raw;

int RawHandler(int, char**) {
  cli_print_buffer("head:");
  cli_send_buffer(g_raw.data(), uint32_t(g_raw.size()));
  return 0;
}

TEST_F(Output, RawBytesGoOutInFramesOfAtMost65536) {
  Register("raw", RawHandler);
  StartAttached(104);
  g_raw.resize(150000);
  for (size_t i = 0; i < g_raw.size(); i++) g_raw[i] = char(i % 251);  // zeros included
  std::vector<Frame> frames = console_->Exec(8, "raw");
  ExpectDoneLast(frames, 8);
  std::vector<size_t> sizes;
  for (const Frame& f : OutputFrames(frames)) sizes.push_back(f.payload.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 65536, 65536, 18928}));
  EXPECT_EQ(OutputText(frames), "head:" + g_raw);
}

// ---- error with usage -----------------------------------------------------------------------

std::atomic<int> g_usage_calls{0};
std::atomic<int> g_usage_flags{-1};
std::string g_usage_description;
std::string g_usage_name;
const char* g_error_format = nullptr;
std::string g_error_argument;

void Usage(cli_command* command, int flags) {
  g_usage_calls++;
  g_usage_flags = flags;
  g_usage_name = command->name;
  g_usage_description = command->description;
  cli_print_buffer("usage: %s <value>\n", command->name);
}

int FailingHandler(int, char**) {
  cli_show_usage_and_error(g_error_format, g_error_argument.c_str());
  return 1;
}

TEST_F(Output, ErrorComesOnItsOwnLineBeforeTheUsage) {
  const std::string long_description(CLI_COMMAND_DESC_SIZE, 'd');  // fills the array, no NUL
  Register("withusage", FailingHandler, Usage, long_description.c_str());
  Register("nousage", FailingHandler);
  StartAttached(105);

  const std::string long_argument(1500, 'e');
  const struct {
    const char* command;
    const char* format;
    std::string argument;
    std::string expected;
  } cases[] = {
      {"withusage", "bad value %s", "7", "bad value 7\nusage: withusage <value>\n"},
      {"withusage", "bad value %s\n", "7", "bad value 7\nusage: withusage <value>\n"},
      {"withusage", "%s", "two\nlines", "two\nlines\nusage: withusage <value>\n"},
      {"withusage", nullptr, "", "usage: withusage <value>\n"},
      {"withusage", "%s", "", "usage: withusage <value>\n"},
      {"withusage", "%s", long_argument, long_argument.substr(0, 1023) + "\nusage: withusage <value>\n"},
      {"nousage", "bad value %s", "8", "bad value 8\n"},
      {"nousage", "ends here%s", "\n", "ends here\n"},
  };
  uint32_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + (c.format ? c.format : "(no format)"));
    g_error_format = c.format;
    g_error_argument = c.argument;
    int calls_before = g_usage_calls;
    std::vector<Frame> frames = console_->Exec(seq, c.command);
    ExpectDoneLast(frames, seq);
    EXPECT_EQ(OutputText(frames), c.expected);
    EXPECT_EQ(g_usage_calls - calls_before, std::string(c.command) == "withusage" ? 1 : 0);
    seq++;
  }
  // The usage function sees the record as the table holds it: its description cut to 63.
  EXPECT_EQ(g_usage_flags.load(), 0);
  EXPECT_EQ(g_usage_name, "withusage");
  EXPECT_EQ(g_usage_description, long_description.substr(0, 63));
}

// ---- memory dump ----------------------------------------------------------------------------

std::vector<uint8_t> g_dump;

int DumpHandler(int, char**) {
  cli_print_memory(g_dump.data(), uint32_t(g_dump.size()));
  cli_print_memory(nullptr, 5);
  cli_print_memory(g_dump.data(), 0);
  return 0;
}

TEST_F(Output, MemoryDump) {
  Register("dump", DumpHandler);
  StartAttached(107);
  const struct {
    std::vector<uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{0xAB}, "00000000: ab \n"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       "00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
       "00000010: 10 11 12 13 \n"},
      {std::vector<uint8_t>(16, 0xFF),
       "00000000: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff \n"},
  };
  uint32_t seq = 1;
  for (const auto& c : cases) {
    g_dump = c.bytes;
    std::vector<Frame> frames = console_->Exec(seq, "dump");
    ExpectDoneLast(frames, seq);
    EXPECT_EQ(OutputText(frames), c.expected);
    seq++;
  }
  g_dump.resize(4096);
  std::vector<Frame> frames = console_->Exec(seq, "dump");
  std::string text = OutputText(frames);
  EXPECT_EQ(text.size(), 256u * (10 + 16 * 3 + 1));
  EXPECT_EQ(text.substr(text.size() - 59, 10), "00000ff0: ");
}

// ---- input ----------------------------------------------------------------------------------

const char* g_prompt = nullptr;
uint32_t g_input_size = 0;
std::atomic<int> g_input_result{0};
std::atomic<bool> g_input_finished{false};

int InputHandler(int, char**) {
  char buffer[256];
  memset(buffer, '#', sizeof buffer);
  cli_print_buffer("before ");
  int result = cli_get_input(g_prompt, buffer, g_input_size);
  g_input_result = result;
  if (result == 0)
    cli_print_buffer("[%s]", buffer);
  else
    cli_print_buffer("failed, first byte %c", buffer[0]);
  g_input_finished = true;
  return 0;
}

// Runs the input command up to its input request and returns the frames so far.
std::vector<Frame> ToInputRequest(TestConsole& console, uint32_t seq) {
  std::vector<Frame> frames;
  EXPECT_TRUE(console.Send(CLI_MSG_EXEC, seq, "input"));
  Frame f;
  while (console.Recv(&f)) {
    frames.push_back(f);
    if (f.type == CLI_MSG_INPUT || f.type == CLI_MSG_DONE) break;
  }
  return frames;
}

// Receives the rest of the command, up to its done frame.
std::vector<Frame> ToDone(TestConsole& console, uint32_t seq) {
  std::vector<Frame> frames;
  Frame f;
  while (console.Recv(&f)) {
    frames.push_back(f);
    if (f.type == CLI_MSG_DONE && f.seq == seq) break;
  }
  return frames;
}

TEST_F(Output, InputRequestWaitsForItsOwnReply) {
  Register("input", InputHandler);
  StartAttached(108);
  g_prompt = "name? ";
  g_input_size = 64;
  std::vector<Frame> frames = ToInputRequest(*console_, 30);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, CLI_MSG_OUTPUT);
  EXPECT_EQ(frames[0].payload, "before ") << "buffered output goes out before the prompt";
  EXPECT_EQ(frames[1].type, CLI_MSG_INPUT);
  EXPECT_EQ(frames[1].seq, 30u);
  EXPECT_EQ(frames[1].agent_id, 108u);
  EXPECT_EQ(frames[1].payload, "name? ");

  // Everything but a reply with the request's number is discarded.
  ASSERT_TRUE(console_->Send(CLI_MSG_INPUT_REPLY, 31, "wrong number"));
  ASSERT_TRUE(console_->Send(CLI_MSG_CLOSE, 0, ""));
  ASSERT_TRUE(console_->Send(CLI_MSG_EXEC, 99, "input"));
  ASSERT_TRUE(console_->Send(CLI_MSG_INPUT_REPLY, 30, "right"));
  frames = ToDone(*console_, 30);
  ExpectDoneLast(frames, 30);
  EXPECT_EQ(OutputText(frames), "[right]");
  EXPECT_EQ(g_input_result.load(), 0);

  // The connection survived the discarded close frame, and the discarded exec never ran.
  g_prompt = nullptr;
  frames = ToInputRequest(*console_, 32);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, CLI_MSG_INPUT);
  EXPECT_EQ(frames.back().seq, 32u);
  EXPECT_EQ(frames.back().payload, ":") << "no prompt asks with a colon";
  ASSERT_TRUE(console_->Send(CLI_MSG_INPUT_REPLY, 32, ""));
  EXPECT_EQ(OutputText(ToDone(*console_, 32)), "[]");
}

TEST_F(Output, InputReplyIsCutToTheBuffer) {
  Register("input", InputHandler);
  StartAttached(109);
  g_prompt = "?";
  const struct {
    uint32_t size;
    std::string reply;
    std::string stored;
  } cases[] = {{1, "anything", ""}, {4, "abcdef", "abc"}, {7, "abcdef", "abcdef"},
               {200, std::string(150, 'r'), std::string(150, 'r')}};
  uint32_t seq = 40;
  for (const auto& c : cases) {
    g_input_size = c.size;
    std::vector<Frame> frames = ToInputRequest(*console_, seq);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().type, CLI_MSG_INPUT);
    ASSERT_TRUE(console_->Send(CLI_MSG_INPUT_REPLY, seq, c.reply));
    EXPECT_EQ(OutputText(ToDone(*console_, seq)), "[" + c.stored + "]") << c.size;
    seq++;
  }
}

TEST_F(Output, InputFailsWhenTheConnectionCloses) {
  Register("input", InputHandler);
  StartAttached(110);
  g_prompt = "wait";
  g_input_size = 16;
  g_input_finished = false;
  std::vector<Frame> frames = ToInputRequest(*console_, 50);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, CLI_MSG_INPUT);
  console_->CloseConnection();
  for (int i = 0; i < 5000 && !g_input_finished; i++) usleep(1000);
  ASSERT_TRUE(g_input_finished);
  EXPECT_EQ(g_input_result.load(), -1);
  // The agent comes back and serves again.
  ASSERT_TRUE(console_->Attach(5000));
  g_input_size = 0;  // size 0 fails at once, with the buffer untouched
  frames = console_->Exec(51, "input");
  EXPECT_EQ(OutputText(frames), "before failed, first byte #");
}

// ---- outside a command ----------------------------------------------------------------------

TEST_F(Output, OutsideACommandPrintsGoToStandardErrorAndTheRestDoesNothing) {
  Register("input", InputHandler);
  StartAttached(111);
  const uint8_t bytes[3] = {1, 2, 0xFE};
  char buffer[8] = "keep";
  int input_result = 0;
  std::string captured;
  auto outside = [&] {
    ::testing::internal::CaptureStderr();
    cli_print("immediate %d;", 5);
    cli_print_buffer("buffered %s;", "x");
    cli_print_memory(bytes, 3);
    cli_send_buffer(bytes, 3);
    cli_show_usage_and_error("dropped %d", 1);
    input_result = cli_get_input("p", buffer, sizeof buffer);
    captured = ::testing::internal::GetCapturedStderr();
  };
  outside();  // on the test's own thread
  EXPECT_EQ(captured, "immediate 5;buffered x;00000000: 01 02 fe \n");
  EXPECT_EQ(input_result, -1);
  EXPECT_STREQ(buffer, "keep");

  std::thread other(outside);  // and on yet another thread
  other.join();
  EXPECT_EQ(captured, "immediate 5;buffered x;00000000: 01 02 fe \n");
  EXPECT_EQ(input_result, -1);

  // None of it reached the console: the next frames belong to the next command.
  g_prompt = "?";
  g_input_size = 8;
  std::vector<Frame> frames = ToInputRequest(*console_, 60);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "before ");
  ASSERT_TRUE(console_->Send(CLI_MSG_INPUT_REPLY, 60, "ok"));
  EXPECT_EQ(OutputText(ToDone(*console_, 60)), "[ok]");
}

}  // namespace
