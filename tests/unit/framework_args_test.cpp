// The argument readers and the repair of page JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "weft/app.h"

namespace {

// Window and reply are built on null pointers, so these calls serve for reading arguments, not for
// answering or reaching a window. The command name matters because it appears in the error texts.
weft::Invoke call_with(weft::Payload payload) {
  return weft::Invoke{"tts_speak", std::move(payload), weft::Window(nullptr, "main"), weft::Reply(nullptr), weft::Url{}};
}
// Parses with exceptions on, so a typing mistake in a test's JSON throws here instead of looking
// like a reader's error.
weft::Invoke json_call(const char* text) { return call_with({nlohmann::json::parse(text)}); }

// Repeats the command name set in call_with; the two must change together.
const std::string kPrefix = "invalid args `text` for command `tts_speak`: ";

// Runs both text readers over the same payloads, since they must agree on values and on error
// texts.
TEST(ArgText, Readers) {
  struct Case {
    const char* payload;
    std::optional<std::string> value;  // absent: an error
    std::string error;
  };
  // An empty string is a value, but null counts as a missing key. A payload that is no object also
  // reports the missing key, and not a wrong type.
  const Case cases[] = {
      {R"({"text":"hi"})", "hi", ""},
      {R"({"text":""})", "", ""},
      {R"({})", std::nullopt, kPrefix + "missing required key text"},
      {R"({"text":null})", std::nullopt, kPrefix + "missing required key text"},
      {R"({"text":5})", std::nullopt, kPrefix + "expected a string, found an integer"},
      {R"({"text":["a"]})", std::nullopt, kPrefix + "expected a string, found an array"},
      {R"(["hi"])", std::nullopt, kPrefix + "missing required key text"},
      {R"("hi")", std::nullopt, kPrefix + "missing required key text"},
  };
  for (const auto& c : cases) {
    auto call = json_call(c.payload);
    auto got = weft::arg_text(call, "text");
    auto view = weft::arg_text_view(call, "text");
    if (c.value) {
      ASSERT_TRUE(got) << c.payload;
      EXPECT_EQ(*got, *c.value);
      ASSERT_TRUE(view) << c.payload;
      EXPECT_EQ(*view, *c.value);
    } else {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error(), c.error) << c.payload;
      ASSERT_FALSE(view) << c.payload;
      EXPECT_EQ(view.error(), c.error) << c.payload;
    }
  }
}

// The optional readers answer in two layers: the outer one says whether the read succeeded, the
// inner one whether a value was given. Absent and null succeed with nothing inside; a wrong type
// fails the outer layer.
TEST(ArgOptional, AbsentNullAndWrongTypes) {
  auto opt_text = weft::arg_opt_text(json_call(R"({"lang":null})"), "lang");
  ASSERT_TRUE(opt_text);
  EXPECT_FALSE(*opt_text);
  EXPECT_FALSE(weft::arg_opt_text(json_call(R"({"lang":1})"), "lang"));
  EXPECT_EQ(**weft::arg_opt_text(json_call(R"({"lang":"fa"})"), "lang"), "fa");
  // One dereference reaches the inner layer: an array payload has no such key, so the read
  // succeeds and finds nothing.
  EXPECT_FALSE(*weft::arg_opt_text(json_call("[1,2]"), "lang"));

  // A whole number is accepted where a fraction may stand and is converted: 2 reads as 2.0. A
  // number written as a string is refused.
  EXPECT_EQ(**weft::arg_opt_f64(json_call(R"({"rate":2})"), "rate"), 2.0);
  EXPECT_EQ(**weft::arg_opt_f64(json_call(R"({"rate":0.5})"), "rate"), 0.5);
  EXPECT_FALSE(*weft::arg_opt_f64(json_call(R"({})"), "rate"));
  auto bad_rate = weft::arg_opt_f64(json_call(R"({"rate":"1"})"), "rate");
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(bad_rate.error(), "invalid args `rate` for command `tts_speak`: expected a number, found a string");
}

TEST(ArgOptional, WholeNumbers) {
  struct Case {
    const char* payload;
    std::optional<std::uint64_t> value;
    bool ok;
  };
  // The second case is the largest unsigned 64-bit value. One more no longer fits, so the JSON
  // parser stores it as floating point and the reader refuses it instead of rounding. An absent
  // key is no error and gives an empty value.
  const Case cases[] = {
      {R"({"total":0})", 0u, true},
      {R"({"total":18446744073709551615})", 18446744073709551615u, true},
      {R"({"total":18446744073709551616})", std::nullopt, false},
      {R"({"total":-1})", std::nullopt, false},
      {R"({"total":1.5})", std::nullopt, false},
      {R"({"total":true})", std::nullopt, false},
      {R"({})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = weft::arg_opt_u64(json_call(c.payload), "total");
    ASSERT_EQ(bool(got), c.ok) << c.payload;
    // The exact reason is left open here, but the error must still name the argument and the
    // command.
    if (c.ok) EXPECT_EQ(*got, c.value) << c.payload;
    else EXPECT_TRUE(got.error().starts_with("invalid args `total` for command `tts_speak`: ")) << c.payload;
  }
}

// Bytes hold no keys to look up, so even the optional readers report an error; treating the
// argument as absent would hide the wrong kind of payload.
TEST(ArgReaders, BytesPayloadFailsEveryRead) {
  auto call = call_with({std::vector<std::uint8_t>{1, 2, 3}});
  auto text = weft::arg_text(call, "text");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), kPrefix + "the arguments are bytes, not a JSON object");
  EXPECT_FALSE(weft::arg_text_view(call, "text"));
  EXPECT_FALSE(weft::arg_opt_text(call, "lang"));
  EXPECT_FALSE(weft::arg_opt_f64(call, "rate"));
  EXPECT_FALSE(weft::arg_opt_u64(call, "total"));
}

TEST(PageJson, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::string value;  // the "s" string after parsing
  };
  const Case cases[] = {
      {"lone high escape", R"({"s":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
      {"lone low escape", R"({"s":"a\udc00b"})", "a\xEF\xBF\xBD" "b"},
      {"high at the end", R"({"s":"a\uD800"})", "a\xEF\xBF\xBD"},
      {"two highs", R"({"s":"\ud800\ud800\ude00"})", "\xEF\xBF\xBD\xF0\x90\x88\x80"},
      {"pair kept", R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"escaped backslash is no escape", R"({"s":"\\ud800"})", "\\ud800"},
      {"raw surrogate bytes", "{\"s\":\"a\xED\xA0\x80" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"ill-formed byte", "{\"s\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence", "{\"s\":\"a\xE2\x82\"}", "a\xEF\xBF\xBD"},
      {"plain text untouched", R"({"s":"caf\u00e9 ✓"})", "caf\xC3\xA9 \xE2\x9C\x93"},
  };
  for (const auto& c : cases) {
    auto json = weft::parse_page_json(c.text);
    ASSERT_TRUE(json) << c.what;
    EXPECT_EQ((*json)["s"].get<std::string>(), c.value) << c.what;
  }
}

// Long string values go around the JSON lexer: keys, nesting, escapes, other bytes, a page's
// own "\u0000" and broken texts read exactly as the parser alone reads them.
TEST(PageJson, LongValuesReadAsTheParserReadsThem) {
  // Two lengths of plain characters, several thousand and several tens of thousands, placed below
  // as values, keys, array items and whole documents.
  const std::string a(5000, 'A'), b(70000, 'b');
  const std::string q = "\"";
  // The valid texts put long strings beside odd spacing, escapes and non-ASCII bytes. The faulty
  // ones have a raw control byte, a missing colon, stray text or a comma after the value, or an
  // end that never comes; a shortcut past the string must not hide these.
  const std::string texts[] = {
      "{\"data\":" + q + a + q + "}",
      "[" + q + a + q + " , " + q + b + q + ",{\"k\":" + q + a + q + "},[[" + q + b + q + "]]]",
      q + b + q,
      "{" + q + a + q + " :1," + q + b + q + "\t\n:" + q + a + q + "}",
      "{\"s\":\"\\u0000x\",\"d\":" + q + a + q + "}",
      "{\"s\":\"\\u00001\",\"d\":" + q + a + q + ",\"e\":" + q + b + q + "}",
      "{\"d\":" + q + a + "\\n" + a + q + "}",
      "{\"d\":" + q + a + "\xC3\xA9" + a + q + "}",
      "{\"d\":" + q + a + "\x01" + q + "}",
      "{\"d\":" + q + a + q,
      "{\"d\" " + q + a + q + "}",
      "{\"d\":" + q + a + q + "x}",
      "{\"d\":" + q + a + q + ",}",
      q + a,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // With exceptions off, a failed parse gives a discarded value, so refusal can be compared as
    // well as content.
    auto want = nlohmann::json::parse(text, nullptr, false);
    auto got = weft::parse_page_json(text);
    ASSERT_EQ(got.has_value(), !want.is_discarded());
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
}

// The repair's own output is UTF-8 even where the text is broken JSON, such as a backslash
// before an ill-formed byte.
TEST(PageJson, RepairAloneGivesUtf8) {
  // An ill-formed byte after a backslash is replaced while the backslash stays, which leaves an
  // escape JSON does not know. A well-formed two-byte character in that place is left as it is,
  // and a cut-off sequence gives one replacement.
  const struct {
    std::string text, repaired;
  } cases[] = {
      {"\"\\\xFF\"", "\"\\\xEF\xBF\xBD\""},
      {"\"\\\xE2\x82\"", "\"\\\xEF\xBF\xBD\""},
      {"\"\\\xC3\xA9\"", "\"\\\xC3\xA9\""},
      {"\"\\n\xFF\"", "\"\\n\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(weft::replace_lone_surrogates(c.text), c.repaired) << c.text;
}

TEST(PageJson, OtherFaultsAreErrors) {
  EXPECT_FALSE(weft::parse_page_json("{"));
  EXPECT_FALSE(weft::parse_page_json(R"({"s":"\u12"})"));
  EXPECT_TRUE(weft::parse_page_json("null"));
  // A NUL byte is no JSON anywhere; the parser alone would stop at it and drop the rest.
  using namespace std::literals;
  // The sv suffix keeps the full length of the literal. Passed as a plain C string, the text would
  // end at the NUL and parse as a valid object.
  EXPECT_FALSE(weft::parse_page_json("{\"a\":1}\0{\"b\":2}"sv));
  EXPECT_FALSE(weft::parse_page_json("1\0"sv));
  // Here the NUL lies inside a string value and goes through the reader that takes a command name.
  EXPECT_FALSE(weft::parse_page_args("cmd", "{\"a\":\"x\0\"}"sv));
}

// Each case parses to what nlohmann reads from the same text, or is refused with its error.
struct ParseCase {
  const char* what;
  std::string text;
  std::string error;  // empty: parses
};

// Runs each text through parse_page_args; the command shows up just in the error texts, so each
// caller passes the one its expected errors name.
void expect_parsed_or_refused(const char* command, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = weft::parse_page_args(command, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // Compares with a plain parse of the same text, which shows that the limits leave accepted
      // input unchanged.
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace

// Nesting is bounded where the text is read: an argument may nest kMaxArgDepth levels inside
// the arguments' object, and no deeper, however the brackets are dressed.
TEST(PageJson, NestingIsBounded) {
  // Builds n levels around nothing for arrays and around a 1 for objects, since each object needs
  // a key and a value: nest(2) gives [[]], and nest(2, '{', '}') gives {"k":{"k":1}}.
  auto nest = [](std::size_t n, char open = '[', char close = ']') {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += open == '{' ? "1" : "";
    for (std::size_t i = 0; i < n; ++i) text += close;
    return text;
  };
  const std::size_t limit = weft::kMaxArgDepth;
  const std::string long_text(5000, 'x');
  // The error names the top-level key whose value goes too deep. When the arguments are no object
  // there is no key to name, and the text speaks of the command alone.
  const std::string deep = "invalid args `payload` for command `@event/broadcast`: nested deeper than 512 levels";
  // The outer object is not counted: 512 arrays inside it pass, while a top-level array of 513
  // fails. Depth is what is open at once, so two runs of 511 side by side in one array peak at
  // 512. The escaped key spells "payload" and must be decoded for the error. The last text is
  // nothing but opening brackets and is refused for its depth, not for being unfinished.
  const std::vector<ParseCase> cases = {
      {"arrays at the limit", "{\"payload\":" + nest(limit) + "}", ""},
      {"arrays one past", "{\"payload\":" + nest(limit + 1) + "}", deep},
      {"objects one past", "{\"payload\":" + nest(limit + 1, '{', '}') + "}", deep},
      {"far past", "{\"payload\":" + nest(100000) + "}", deep},
      {"named by its own key", "{\"a\":[[1]],\"b\":\"[[[[\",\"payload\":" + nest(limit + 1) + "}", deep},
      {"escaped key", "{\"pay\\u006coad\":" + nest(limit + 1) + "}", deep},
      {"after a long value", "{\"data\":\"" + long_text + "\",\"payload\":" + nest(limit + 1) + "}", deep},
      {"brackets in strings do not count", "{\"s\":\"" + std::string(20000, '[') + "\"}", ""},
      {"nor after an escaped quote", "{\"s\":\"\\\"" + std::string(20000, '{') + "\"}", ""},
      {"closed levels do not add up", "{\"a\":[" + nest(limit - 1) + "," + nest(limit - 1) + "]}", ""},
      {"top-level array at the limit", nest(limit), ""},
      {"top-level array past", nest(limit + 1),
       "invalid args for command `@event/broadcast`: nested deeper than 512 levels"},
      {"unclosed and deep", nest(100000).substr(0, 100000), "invalid args for command `@event/broadcast`: nested deeper than 512 levels"},
  };
  expect_parsed_or_refused("@event/broadcast", cases);
  // Without a command to name, parse_page_json words the same refusal more plainly.
  EXPECT_EQ(weft::parse_page_json(nest(100000)).error(), "the arguments are nested deeper than 512 levels");
}

TEST(PageJson, ValuesAreBoundedNotOnlyBytes) {
  // Empty arrays take three bytes of text each and tens of bytes once parsed: the count of
  // values is refused before the parser makes any of them.
  const std::size_t limit = weft::kMaxArgValues;
  // Gives an array of n zeros, which counts as n + 1 values because the array is one itself.
  auto zeros = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  auto empties = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",[]" : "[]";
    return text + "]";
  };
  // Each string holds three commas, so a count that took commas inside strings for separators
  // would come out far too high.
  auto strings = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",\",,,\"" : "\",,,\"";
    return text + "]";
  };
  const std::string over = "invalid args for command `@app/get_name`: more than 1048576 values";
  // zeros(limit - 1) with its array is exactly 1048576 values and passes; one zero more is
  // refused. The error names no key, even when the array sits under "n". The last case has 524288
  // strings, about half the limit, but over two million commas in all, so it passes only if those
  // inside strings are skipped.
  const std::vector<ParseCase> cases = {
      {"numbers with their array at the limit", zeros(limit - 1), ""},
      {"one number more", zeros(limit), over},
      {"in an object", "{\"n\":" + zeros(limit) + "}", over},
      {"empty arrays", empties(limit), over},
      {"16 million empty arrays", empties(16 << 20), over},
      {"commas in strings do not count", "{\"s\":\"" + std::string(3 << 20, ',') + "\"}", ""},
      {"nor in many short ones", strings(limit / 2), ""},
  };
  expect_parsed_or_refused("@app/get_name", cases);
  // The same limit holds for parse_page_json, whose text leaves out the command.
  EXPECT_EQ(weft::parse_page_json(empties(limit)).error(), "the arguments hold more than 1048576 values");
}
