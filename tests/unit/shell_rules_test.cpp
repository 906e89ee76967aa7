// Rules of the window and speech commands.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "main/speech_rules.h"
#include "main/window_rules.h"

namespace {

using velto::apply_size_rule;
using velto::clean_window_label;

// Checks the rules for window labels, window sizes and speech commands, mostly through tables of
// input and expected output. Each test calls its rule directly and shares no state with the
// others. The inputs lean on the edges: missing values, numbers far outside the limits, and text
// whose length in bytes differs from its length in characters.
TEST(CleanWindowLabel, Table) {
  struct Case { std::optional<std::string> label; std::string expected; };
  const Case cases[] = {
      {std::nullopt, "velto-game"},
      {"", "velto-game"},
      {"!!! ...", "velto-game"},
      {"My Window, #2!", "MyWindow2"},
      {"velto-zorvat-1", "velto-zorvat-1"},
      {"private_x", "private_x"},
      {"caf\u00e9-bar", "caf-bar"},  // the non-ASCII letter goes, the hyphen stays
      {std::string(60, 'a'), std::string(48, 'a')},
      {" main ", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_window_label(c.label), c.expected) << c.label.value_or("<none>");

  // Dropped characters do not count towards the 48.
  std::string spaced, kept;
  // Builds 144 characters of which 48 letters survive. A rule that cut at 48 before dropping the
  // spaces and dots would return 16 letters.
  for (int i = 0; i < 48; ++i) {
    char c = static_cast<char>('a' + i % 26);
    spaced += c;
    spaced += " .";
    kept += c;
  }
  EXPECT_EQ(clean_window_label(spaced), kept);
  EXPECT_EQ(clean_window_label(kept + "z"), kept);
}

TEST(SizeRules, Table) {
  struct Case {
    const velto::SizeRule* rule;
    std::optional<double> w, h;
    double ew, eh;
  };
  // A missing size takes the default of 1280 by 800, and a given one is held to its bounds on each
  // axis separately: -1 with 1e300 becomes 480 by 4320. A fraction inside the range, such as
  // 640.5, is kept. The lower bounds are what differs between the two rules here.
  const Case cases[] = {
      {&velto::RESIZE_RULE, std::nullopt, std::nullopt, 1280, 800},
      {&velto::RESIZE_RULE, 100, 100, 320, 240},
      {&velto::RESIZE_RULE, 10000, 10000, 7680, 4320},
      {&velto::RESIZE_RULE, 640.5, std::nullopt, 640.5, 800},
      {&velto::NEW_WINDOW_RULE, 100, 100, 480, 360},
      {&velto::NEW_WINDOW_RULE, std::nullopt, std::nullopt, 1280, 800},
      {&velto::NEW_WINDOW_RULE, -1, 1e300, 480, 4320},
  };
  for (const auto& c : cases) {
    auto s = apply_size_rule(*c.rule, c.w, c.h);
    EXPECT_EQ(s.width, c.ew);
    EXPECT_EQ(s.height, c.eh);
  }
}

TEST(SpeechRate, Table) {
  struct Case { std::optional<double> rate; const char* text; };
  // The text is the difference from normal speed in percent, with the rate held between 0.1 and 2.
  // So 1.5 gives (1.5 - 1) * 100 = 50, and 3 gives 100. Halves round away from zero: 1.125 is 12.5
  // and becomes 13, 0.875 becomes -13.
  const Case cases[] = {
      {std::nullopt, "0"}, {1, "0"},       {1.5, "50"},    {0.5, "-50"}, {1.125, "13"},
      {0.875, "-13"},      {2, "100"},     {3, "100"},     {0.1, "-90"}, {0, "-90"},
      {0.05, "-90"},       {-5, "-90"},    {1e300, "100"}, {-1e300, "-90"}, {1.004, "0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velto::speech_rate_text(velto::speech_rate(c.rate)), c.text) << c.rate.value_or(-999);
}

TEST(SpeechLanguage, CutAtFirstSeparator) {
  EXPECT_EQ(velto::speech_language("fa-IR"), "fa");
  EXPECT_EQ(velto::speech_language("zh_Hant_TW"), "zh");
  EXPECT_EQ(velto::speech_language("en"), "en");
  EXPECT_EQ(velto::speech_language(""), "");
  // A separator in first place leaves an empty language rather than the whole text.
  EXPECT_EQ(velto::speech_language("-x"), "");
}

TEST(SpeechText, LimitCountsScalarValues) {
  EXPECT_EQ(velto::cut_speech_text(std::string(401, 'a')), std::string(400, 'a'));
  std::string astral;
  // Each of these characters takes four bytes in UTF-8, so 1600 bytes still pass uncut; one more
  // character goes over the limit.
  for (int i = 0; i < 400; ++i) astral += "\U0001F600";
  EXPECT_EQ(velto::cut_speech_text(astral), astral);
  EXPECT_EQ(velto::cut_speech_text(astral + "x"), astral);
  std::string persian;
  for (int i = 0; i < 200; ++i) persian += "ول";
  EXPECT_EQ(velto::cut_speech_text(persian + "تو"), persian);
}

TEST(SpeechText, Blank) {
  EXPECT_TRUE(velto::is_blank(""));
  EXPECT_TRUE(velto::is_blank(" \n\t\r\u00a0\u3000"));
  EXPECT_FALSE(velto::is_blank(" a "));
}

TEST(SpeechArguments, Order) {
  using V = std::vector<std::string>;
  // The text comes after "--", so that one beginning with a dash is not read as an option. Its
  // trailing space is kept.
  EXPECT_EQ(velto::speak_arguments("-x ", 1.5f, std::string("fa-IR")), (V{"-r", "50", "-l", "fa", "--", "-x "}));
  EXPECT_EQ(velto::speak_arguments("hi", 1.0f, std::nullopt), (V{"-r", "0", "--", "hi"}));
  // An empty language is still passed on, as "-l" with an empty value; only an absent one leaves
  // the option out.
  EXPECT_EQ(velto::speak_arguments("hi", 1.0f, std::string("")), (V{"-r", "0", "-l", "", "--", "hi"}));
}

}  // namespace
