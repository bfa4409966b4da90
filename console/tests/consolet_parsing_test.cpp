// Splitting, lower-casing, numbers, ports, the option scanner and the option-letter set.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolet.h"

namespace {

using Words = std::vector<std::string>;

// ---- splitting ------------------------------------------------------------------------------

struct SplitCase {
  const char* name;
  std::string line;
  Words words;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Words) {
  std::string line = GetParam().line;
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  cli_args args;
  args.argc = -7;
  ASSERT_EQ(cli_split_args(buffer.data(), &args), 0);
  Words got(args.argv, args.argv + args.argc);
  EXPECT_EQ(got, GetParam().words);
  for (int i = 0; i < args.argc; i++) {
    EXPECT_GE(args.argv[i], buffer.data()) << "words point into the line";
    EXPECT_LT(args.argv[i], buffer.data() + buffer.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parsing, Split,
    ::testing::Values(
        SplitCase{"empty", "", {}},
        SplitCase{"only_white_space", " \t \n\r\v\f ", {}},
        SplitCase{"one_word", "help", {"help"}},
        SplitCase{"leading_trailing_repeated_space", "  ls \t -l    x  ", {"ls", "-l", "x"}},
        SplitCase{"escaped_space_joins", "cat a\\ b", {"cat", "a b"}},
        SplitCase{"escaped_backslash_and_quote", "a\\\\b \\\"c", {"a\\b", "\"c"}},
        SplitCase{"trailing_backslash_stays", "path dir\\", {"path", "dir\\"}},
        SplitCase{"lone_backslash_word", "x \\", {"x", "\\"}},
        SplitCase{"empty_double_quotes", "say \"\"", {"say", ""}},
        SplitCase{"empty_single_quotes_between", "a '' b", {"a", "", "b"}},
        SplitCase{"quoted_space", "echo \"hello world\"", {"echo", "hello world"}},
        SplitCase{"quotes_join_neighbours", "x=\"a b\"'c d'e", {"x=a bc de"}},
        SplitCase{"other_quote_is_literal", "'say \"hi\"' \"it's\"", {"say \"hi\"", "it's"}},
        SplitCase{"escape_inside_quotes", "\"a\\\"b\\\\c\"", {"a\"b\\c"}},
        SplitCase{"backslash_at_end_inside_quote", "\"ab\\", {"ab\\"}},
        SplitCase{"unclosed_quote_runs_to_end", "find 'two  words\tand tab", {"find", "two  words\tand tab"}},
        SplitCase{"newline_separates", "a\nb", {"a", "b"}},
        SplitCase{"high_bytes_are_kept", "\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

std::string WordLine(int count) {
  std::string line;
  for (int i = 0; i < count; i++) line += "w" + std::to_string(i) + " ";
  return line;
}

TEST(Parsing, WordLimitIs128) {
  std::string line = WordLine(128);
  cli_args args;
  ASSERT_EQ(cli_split_args(&line[0], &args), 0);
  ASSERT_EQ(args.argc, 128);
  EXPECT_STREQ(args.argv[127], "w127");

  line = WordLine(129);
  EXPECT_EQ(cli_split_args(&line[0], &args), -1);
  EXPECT_EQ(args.argc, 128);
  EXPECT_STREQ(args.argv[127], "w127");

  // Trailing white space after the 128th word is no 129th word.
  line = WordLine(128) + "   \t ";
  EXPECT_EQ(cli_split_args(&line[0], &args), 0);
}

TEST(Parsing, SplitRefusesAbsentArguments) {
  char line[] = "a b";
  cli_args args;
  args.argc = 5;
  EXPECT_EQ(cli_split_args(nullptr, &args), -1);
  EXPECT_EQ(args.argc, 5);
  EXPECT_EQ(cli_split_args(line, nullptr), -1);
  EXPECT_STREQ(line, "a b");
}

// ---- lower-casing ---------------------------------------------------------------------------

TEST(Parsing, LowerCasesInPlace) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"ABC", "abc"}, {"MiXeD_123-Z", "mixed_123-z"}, {"already", "already"},
               {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"}};  // C locale: high bytes untouched
  for (const auto& c : cases) {
    std::string text = c.in;
    cli_lower(&text[0]);
    EXPECT_EQ(text, c.out) << c.in;
  }
  cli_lower(nullptr);
}

// ---- numbers --------------------------------------------------------------------------------

constexpr int kFails = -1;

struct NumberCase {
  const char* text;
  int u64_result;
  uint64_t u64;
  int u32_result;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, AllParsersAgree) {
  const NumberCase& c = GetParam();
  const uint64_t untouched = 0xA5A5A5A5A5A5A5A5ull;
  uint64_t wide = untouched;
  EXPECT_EQ(cli_get_param_u64(c.text, &wide), c.u64_result);
  EXPECT_EQ(wide, c.u64_result == 0 ? c.u64 : untouched);

  void* pointer = reinterpret_cast<void*>(uintptr_t(untouched));
  EXPECT_EQ(cli_get_param_pointer(c.text, &pointer), c.u64_result);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), c.u64_result == 0 ? uintptr_t(c.u64) : uintptr_t(untouched));

  for (auto parse : {cli_parse_u32, cli_get_param_u32}) {
    uint32_t narrow = 0xA5A5A5A5;
    EXPECT_EQ(parse(c.text, &narrow), c.u32_result);
    EXPECT_EQ(narrow, c.u32_result == 0 ? uint32_t(c.u64) : 0xA5A5A5A5u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parsing, Numbers,
    ::testing::Values(
        NumberCase{"0", 0, 0, 0}, NumberCase{"42", 0, 42, 0}, NumberCase{"0x1F", 0, 31, 0},
        NumberCase{"0X1f", 0, 31, 0}, NumberCase{"017", 0, 15, 0}, NumberCase{"08", kFails, 0, kFails},
        NumberCase{"  42", 0, 42, 0}, NumberCase{"\t\n42", 0, 42, 0}, NumberCase{"42 ", kFails, 0, kFails},
        NumberCase{"", kFails, 0, kFails}, NumberCase{"   ", kFails, 0, kFails},
        NumberCase{"+7", 0, 7, 0}, NumberCase{"-0", 0, 0, 0}, NumberCase{"+", kFails, 0, kFails},
        NumberCase{"-", kFails, 0, kFails}, NumberCase{"- 1", kFails, 0, kFails},
        NumberCase{"--1", kFails, 0, kFails}, NumberCase{"0x", kFails, 0, kFails},
        NumberCase{"0xg", kFails, 0, kFails}, NumberCase{"12abc", kFails, 0, kFails},
        NumberCase{"abc", kFails, 0, kFails}, NumberCase{"1e3", kFails, 0, kFails},
        NumberCase{"4294967295", 0, 4294967295ull, 0},
        NumberCase{"4294967296", 0, 4294967296ull, kFails},
        NumberCase{"0xFFFFFFFF", 0, 0xFFFFFFFFull, 0},
        NumberCase{"-1", 0, UINT64_MAX, kFails}, NumberCase{"-0x10", 0, UINT64_MAX - 15, kFails},
        NumberCase{"18446744073709551615", 0, UINT64_MAX, kFails},
        NumberCase{"18446744073709551616", kFails, 0, kFails},
        NumberCase{"-18446744073709551615", 0, 1, 0},
        NumberCase{"-18446744073709551616", kFails, 0, kFails},
        NumberCase{"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, kFails},
        NumberCase{"0x10000000000000000", kFails, 0, kFails},
        NumberCase{"01777777777777777777777", 0, UINT64_MAX, kFails},
        NumberCase{"02000000000000000000000", kFails, 0, kFails},
        NumberCase{"00000000000000000000000000000042", 0, 34, 0}));

TEST(Parsing, NumberParsersRefuseAbsentArguments) {
  uint64_t wide = 9;
  uint32_t narrow = 9;
  void* pointer = &wide;
  EXPECT_EQ(cli_get_param_u64(nullptr, &wide), -1);
  EXPECT_EQ(cli_get_param_u32(nullptr, &narrow), -1);
  EXPECT_EQ(cli_parse_u32(nullptr, &narrow), -1);
  EXPECT_EQ(cli_get_param_pointer(nullptr, &pointer), -1);
  EXPECT_EQ(cli_get_param_u64("1", nullptr), -1);
  EXPECT_EQ(cli_get_param_u32("1", nullptr), -1);
  EXPECT_EQ(cli_parse_u32("1", nullptr), -1);
  EXPECT_EQ(cli_get_param_pointer("1", nullptr), -1);
  EXPECT_EQ(wide, 9u);
  EXPECT_EQ(narrow, 9u);
  EXPECT_EQ(pointer, &wide);
}

// The accepted texts are exactly those that strtoull with base 0 consumes whole, without
// range error, after at least one digit.
TEST(Parsing, NumberParserMatchesStrtoullOnGeneratedTexts) {
  std::mt19937_64 rng(20261215);
  const std::string alphabet = " \t+-0123456789abcdefxXgABCDEF";
  int accepted = 0;
  for (int i = 0; i < 200000; i++) {
    std::string text;
    size_t length = rng() % 24;
    if (i % 10 == 0) {  // long digit runs around the 64-bit limit
      text = (rng() % 2) ? "-" : "";
      text += (rng() % 3 == 0) ? "0x" : "";
      length = 15 + rng() % 8;
      for (size_t k = 0; k < length; k++) text += char('0' + rng() % 10);
    } else {
      for (size_t k = 0; k < length; k++) text += alphabet[rng() % alphabet.size()];
    }

    errno = 0;
    char* end = nullptr;
    unsigned long long reference = strtoull(text.c_str(), &end, 0);
    bool reference_ok = !text.empty() && end != text.c_str() && *end == '\0' && errno != ERANGE;

    uint64_t value = 0;
    int result = cli_get_param_u64(text.c_str(), &value);
    ASSERT_EQ(result == 0, reference_ok) << '"' << text << '"';
    if (reference_ok) {
      ASSERT_EQ(value, reference) << '"' << text << '"';
      accepted++;
      uint32_t narrow = 0;
      ASSERT_EQ(cli_parse_u32(text.c_str(), &narrow) == 0, reference <= UINT32_MAX) << text;
    }
  }
  EXPECT_GT(accepted, 10000) << "the generator should produce many valid numbers";
}

// ---- ports ----------------------------------------------------------------------------------

TEST(Parsing, PortArgument) {
  const struct {
    const char* text;
    uint16_t expected;
  } cases[] = {{"0", 9}, {"1", 1}, {"7002", 7002}, {"65535", 65535}, {"65536", 9},
               {"0x1B5A", 7002}, {"abc", 9}, {"", 9}, {"-1", 9}, {"4294967297", 9},
               {nullptr, 9}};
  for (const auto& c : cases)
    EXPECT_EQ(cli_parse_port_arg(c.text, 9), c.expected) << (c.text ? c.text : "(null)");
}

// ---- option scanner -------------------------------------------------------------------------

struct Step {
  int result;
  const char* optarg;  // nullptr: expected absent
  int optind;
  char optopt;
  const char* errmsg;
};

struct OptionCase {
  const char* name;
  const char* options;
  Words words;  // word 0 is the command
  std::vector<Step> steps;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, Steps) {
  const OptionCase& c = GetParam();
  std::vector<std::string> storage = c.words;
  std::vector<char*> argv;
  for (std::string& w : storage) argv.push_back(&w[0]);
  cli_option_state state;
  memset(&state, 0x5A, sizeof state);  // errmsg, optopt and optarg must be cleared by the scanner
  state.optind = 0;
  for (size_t i = 0; i < c.steps.size(); i++) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_EQ(cli_get_option(int(argv.size()), argv.data(), c.options, &state), s.result);
    if (s.optarg)
      EXPECT_STREQ(state.optarg, s.optarg);
    else
      EXPECT_EQ(state.optarg, nullptr);
    EXPECT_EQ(state.optind, s.optind);
    EXPECT_EQ(state.optopt, s.optopt);
    EXPECT_STREQ(state.errmsg, s.errmsg);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parsing, Options,
    ::testing::Values(
        OptionCase{"mixed",
                   "ab:",
                   {"cmd", "-a", "-bvalue", "-b", "value", "file"},
                   {{'a', nullptr, 2, 0, ""},
                    {'b', "value", 3, 0, ""},
                    {'b', "value", 5, 0, ""},
                    {1, "file", 6, 0, ""},
                    {-1, nullptr, 6, 0, ""},
                    {-1, nullptr, 6, 0, ""}}},
        OptionCase{"invalid_option",
                   "ab:",
                   {"cmd", "-x", "-a"},
                   {{'?', nullptr, 2, 'x', "invalid option -- 'x'"}, {'a', nullptr, 3, 0, ""}}},
        OptionCase{"missing_argument",
                   "ab:",
                   {"cmd", "-b"},
                   {{'?', nullptr, 2, 'b', "option requires an argument -- 'b'"},
                    {-1, nullptr, 2, 0, ""}}},
        OptionCase{"argument_may_look_like_an_option",
                   "ab:",
                   {"cmd", "-b", "-a"},
                   {{'b', "-a", 3, 0, ""}, {-1, nullptr, 3, 0, ""}}},
        OptionCase{"lone_minus_is_a_word",
                   "ab:",
                   {"cmd", "-", "-a"},
                   {{1, "-", 2, 0, ""}, {'a', nullptr, 3, 0, ""}}},
        OptionCase{"letters_are_not_grouped",
                   "ab:",
                   {"cmd", "-ab", "x"},
                   {{'a', nullptr, 2, 0, ""}, {1, "x", 3, 0, ""}}},
        OptionCase{"double_minus_is_the_option_minus",
                   "ab:",
                   {"cmd", "--", "-a"},
                   {{'?', nullptr, 2, '-', "invalid option -- '-'"}, {'a', nullptr, 3, 0, ""}}},
        OptionCase{"double_minus_allowed_when_listed",
                   "-a",
                   {"cmd", "--all"},
                   {{'-', nullptr, 2, 0, ""}}},
        OptionCase{"colon_is_no_option", "ab:", {"cmd", "-:"},
                   {{'?', nullptr, 2, ':', "invalid option -- ':'"}}},
        OptionCase{"no_words", "ab:", {"cmd"}, {{-1, nullptr, 1, 0, ""}}},
        OptionCase{"high_byte_option_is_unsigned",
                   "a\xE9",
                   {"cmd", "-\xE9"},
                   {{0xE9, nullptr, 2, 0, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parsing, OptionScannerStartsAtOptindAndRefusesAbsentArguments) {
  char cmd[] = "cmd", a[] = "-a", b[] = "-b";
  char* argv[] = {cmd, a, b};
  cli_option_state state{};
  state.optind = 2;
  EXPECT_EQ(cli_get_option(3, argv, "ab", &state), 'b');
  EXPECT_EQ(state.optind, 3);

  state.optind = -4;  // counts as 1
  EXPECT_EQ(cli_get_option(3, argv, "ab", &state), 'a');
  EXPECT_EQ(state.optind, 2);

  cli_option_state before = state;
  EXPECT_EQ(cli_get_option(3, nullptr, "ab", &state), -1);
  EXPECT_EQ(cli_get_option(3, argv, nullptr, &state), -1);
  EXPECT_EQ(memcmp(&before, &state, sizeof state), 0) << "state must stay unchanged";
  EXPECT_EQ(cli_get_option(3, argv, "ab", nullptr), -1);
}

// ---- option-letter set ----------------------------------------------------------------------

TEST(Parsing, OptionLetterSet) {
  uint32_t mask = 0;
  cli_set_option(&mask, 'a');
  cli_set_option(&mask, 'z');
  EXPECT_EQ(mask, 0x02000001u);
  for (int c : std::initializer_list<int>{'A', 'Z', '`', '{', '0', -1, 0, 'a' + 256, 'a' - 256})
    cli_set_option(&mask, c);
  EXPECT_EQ(mask, 0x02000001u) << "only a..z may be set";
  cli_set_option(nullptr, 'b');

  for (int c = -300; c < 300; c++) {
    int expected = (c == 'a' || c == 'z') ? 1 : 0;
    EXPECT_EQ(cli_test_option(mask, c), expected) << c;
  }
  EXPECT_EQ(cli_test_option(0xFFFFFFFFu, 'A'), 0);
  EXPECT_EQ(cli_test_option(0xFFFFFFFFu, '{'), 0) << "bits 26..31 stand for no letter";
  EXPECT_EQ(cli_test_option(0xFFFFFFFFu, 'q'), 1);
}

}  // namespace
