// The quoted-string rule, checked against a real JavaScript engine: every literal must parse
// in strict code and give back exactly the text's code points.
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/script_text.h"

namespace {

// Checks how text becomes a JavaScript string literal, by fixed literals and by letting node
// evaluate them. For the round trip the quoted texts go into one script, and node prints the code
// points of each value as a JSON array. The same array is computed here from the original bytes,
// and the two are compared as text. The init script test then checks the quoted values in front of
// the bridge script.
std::string code_points_json(const std::string& text) {
  std::string out = "[";
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i on and gives a negative value for ill-formed bytes, which then count as
    // U+FFFD. The bytes ff c3 followed by a parenthesis give [65533,65533,40]: the broken lead
    // byte does not swallow the character after it.
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) c = 0xFFFD;
    if (out.size() > 1) out += ",";
    out += std::to_string(c);
  }
  return out + "]";
}

// Evaluates each literal with node and answers one JSON array of code points per literal.
std::vector<std::string> node_values(const std::vector<std::string>& literals) {
  auto dir = std::filesystem::temp_directory_path() / ("shell_quote_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "values.js";
  {
    // The stream closes at the end of this block, so the whole script is on disk before node
    // starts.
    std::ofstream js(script, std::ios::binary);
    // Strict mode rejects octal escapes, so a NUL wrongly written as \0 before a digit makes the
    // script fail to parse.
    js << "'use strict';\nconst values = [\n";
    for (const auto& literal : literals) js << literal << ",\n";
    // Array.from steps by code points, so a surrogate pair counts once, as it does in
    // code_points_json.
    js << "];\nfor (const v of values) console.log(JSON.stringify(Array.from(v, (c) => c.codePointAt(0))));\n";
  }
  // Error output joins the normal output, so a syntax error appears in the message of the caller's
  // count check. If the pipe cannot be opened, the result has no lines and the same check fails.
  std::string command = "node " + script.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) output += buf;
  if (pipe) ::pclose(pipe);
  std::filesystem::remove_all(dir);
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(QuoteScriptString, RoundTripsThroughJavaScript) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "",
      "https://app.velto.io/app/mirel-desk?standalone=1&sv=1.0.0.4",
      "https://app.velto.io/a\"b\\c\td",
      "it's",
      "\r\n\t",
      "a\0b"s,
      "\0"s "12",  // NUL before digits
      "\x01\x1f\x7f",
      "\u00a0\u2000\u3000 ",
      "\u2028\u2029",
      "\u200d\u200e\ufeff",
      "e\u0301 a\u0300",
      "\u0345",                      // Grapheme_Extend above U+02FF
      "\ue000\U000F0000",            // private use
      "\u0378",                      // unassigned
      "\U0001F600\U00010348",        // outside the BMP
      "میزِ میرل",
      "\xff\xc3(",                   // not UTF-8
      "${x}`\\u{41}",
  };
  std::vector<std::string> literals;
  for (const auto& t : texts) literals.push_back(velto::quote_script_string(t));
  auto values = node_values(literals);
  ASSERT_EQ(values.size(), texts.size()) << "node output:\n" << (values.empty() ? "" : values[0]);
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(values[i], code_points_json(texts[i])) << "literal: " << literals[i];
}

TEST(QuoteScriptString, EscapesAsTheRuleSays) {
  using namespace std::string_literals;
  struct Case { std::string text; std::string literal; };
  const Case cases[] = {
      {"a\0b"s, R"("a\0b")"},
      {"\0"s "7", R"("\u{0}7")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\\\"'", R"("\\\"'")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u00a0", R"("\u{a0}")"},
      {"\u2028", R"("\u{2028}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"ولتو", "\"ولتو\""},
      {" ", "\" \""},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::quote_script_string(c.text), c.literal);
}

TEST(InitScripts, MainAndExtraWindows) {
  std::string bridge(velto::bridge_script());
  EXPECT_EQ(velto::main_init_script("https://h/a\"", "fa"),
            "window.__VT_PANEL_URL=\"https://h/a\\\"\";\nwindow.__VT_BOOT_LANG=\"fa\";\n" + bridge);
  // 48 is the two assignments without their values: 22 characters up to and including the equals
  // sign, plus semicolon and newline, twice. 3 and 2 are the quoted values "x" and "".
  EXPECT_EQ(velto::main_init_script("x", "").size(), 48 + 3 + 2 + bridge.size());
  EXPECT_EQ(velto::window_init_script("https://h/p"), "window.__VT_PANEL_URL=\"https://h/p\";\n" + bridge);
}

}  // namespace
