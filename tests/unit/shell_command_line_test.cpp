// The Windows command line split by the C run-time's rules, and its UTF-8 conversion.
#include <gtest/gtest.h>

#include "main/command_line.h"

namespace {

using velto::command_line_arguments;
using velto::quote_argument;
using velto::split_command_line;

TEST(CommandLine, SplitsByTheRunTimeRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  // After the program name, backslashes are special only in front of a quote: each pair gives one
  // backslash, and an odd one left over makes the quote literal. Two backslashes and a quote thus
  // give one backslash and open a quoted part; three and a quote give one backslash and a plain
  // quote. Inside quotes, a doubled quote stands for one.
  const Case cases[] = {
      {u"", {}},
      {u"app", {u"app"}},
      {u"app  a\tb ", {u"app", u"a", u"b"}},
      {u"\"C:\\Program Files\\app.exe\" x", {u"C:\\Program Files\\app.exe", u"x"}},
      // The program name takes no backslash rule.
      {u"C:\\dir\\\"a b\"\\app.exe y", {u"C:\\dir\\a b\\app.exe", u"y"}},
      {u"app \"a b\" c", {u"app", u"a b", u"c"}},
      {u"app a\\\\b", {u"app", u"a\\\\b"}},
      {u"app a\\\"b", {u"app", u"a\"b"}},
      {u"app a\\\\\"b c\"", {u"app", u"a\\b c"}},
      {u"app a\\\\\\\"b", {u"app", u"a\\\"b"}},
      {u"app \"a\"\"b\"", {u"app", u"a\"b"}},
      {u"app \"\"", {u"app", u""}},
      {u"app \"\" \"\"", {u"app", u"", u""}},
      {u"app \"unterminated arg", {u"app", u"unterminated arg"}},
      {u"app ab\"c d\"e", {u"app", u"abc de"}},
      {u"app --velto-signout", {u"app", u"--velto-signout"}},
      {u"app https://app.velto.io/x?a=1&b=2", {u"app", u"https://app.velto.io/x?a=1&b=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << std::string(c.line.begin(), c.line.end());
}

TEST(CommandLine, ConvertsToUtf8AndRefusesIllFormedUtf16) {
  auto ok = command_line_arguments(u"app \u0645\u06cc\u0632 \U0001F600");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"app", "\xd9\x85\xdb\x8c\xd8\xb2", "\xf0\x9f\x98\x80"}));

  std::u16string lone_high = u"app ok x";
  // A lone surrogate cannot be written as an escape in a literal, so it is put in by index.
  lone_high[lone_high.size() - 1] = 0xD83D;
  auto bad = command_line_arguments(lone_high);
  ASSERT_FALSE(bad);
  // The error is the zero-based index of the bad argument, not a character offset: the surrogate
  // sits at offset 7, in argument 2.
  EXPECT_EQ(bad.error(), 2u);

  std::u16string lone_low = u"x y";
  lone_low[0] = 0xDE00;
  ASSERT_FALSE(command_line_arguments(lone_low));
  EXPECT_EQ(command_line_arguments(lone_low).error(), 0u);
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::u16string args[] = {u"", u"plain", u"a b", u"tab\there", u"q\"uote", u"end\\", u"sp ace\\",
                                 u"\\\\server\\share\\x y", u"a\\\\\"b", u"\"", u"\\"};
  for (const auto& arg : args) {
    // An empty argument needs a pair of quotes or it would vanish, and a final backslash inside
    // quotes must be doubled or it would escape the closing one.
    auto split = split_command_line(u"app " + quote_argument(arg));
    ASSERT_EQ(split.size(), 2u) << std::string(arg.begin(), arg.end());
    EXPECT_EQ(split[1], arg) << std::string(arg.begin(), arg.end());
  }
}

}  // namespace
