/*
 * Tables of texts and values pin down which records the parser reads, which ones the checks allow
 * and what the writer emits. Reading and checking are separate steps: the parser settles form,
 * types and number ranges, while shared_record_valid judges the content of a record already read.
 * shared_record_new applies the content limits when a record is made from a user id and a token.
 * The last test closes the circle by parsing what the writer produced. The tests share only
 * constants and a text builder, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared_signin/record.h"

namespace {

using shared_signin::has_non_token68_byte;
using shared_signin::parse_shared_record_json;
using shared_signin::shared_record_new;
using shared_signin::shared_record_to_json;
using shared_signin::shared_record_valid;
using shared_signin::SharedRecord;

const std::string tok = "abcdefghijklmnop";  // 16 bytes

// {"a":{"a":...{}...}} with `depth` objects.
std::string nested_objects(int depth) {
  // Depth 2 gives {"a":{"a":{}}}: two wrappers, with the empty object inside them coming on top.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth, '}');
  return text;
}

// In the object form v, user_id and refresh_token are required in any order, and updated_at is 0
// when left out. A repeated known member is refused, a repeated unknown one is not. The array form
// goes by position and takes three or four elements.
TEST(RecordReader, Table) {
  struct Case {
    std::string text;
    bool readable;
    std::int64_t updated_at = 0;
  };
  // u and t carry no comma or brace, so that a row can reorder, repeat or leave out a member.
  const std::string u = R"("user_id":"u1")";
  const std::string t = R"("refresh_token":")" + tok + "\"";
  const Case cases[] = {
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":5}", true, 5},
      {"{\"v\":1," + u + "," + t + "}", true, 0},
      {"{" + t + ",\"updated_at\":-7," + u + ",\"v\":1}", true, -7},
      {" \t\r\n{\"v\" : 1 , " + u + " , " + t + "} \n", true, 0},
      {"{\"v\":1," + u + "," + t + ",\"x\":{\"a\":[1,2.5e3,null,true,\"s\"]},\"x\":0}", true, 0},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":9223372036854775807}", true, INT64_MAX},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":-9223372036854775808}", true, INT64_MIN},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":9223372036854775808}", false},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":-9223372036854775809}", false},
      {"{\"v\":255," + u + "," + t + "}", true},
      {"{\"v\":256," + u + "," + t + "}", false},
      {"{\"v\":-1," + u + "," + t + "}", false},
      {"{\"v\":1.0," + u + "," + t + "}", false},
      {"{\"v\":1e0," + u + "," + t + "}", false},
      {"{\"v\":\"1\"," + u + "," + t + "}", false},
      {"{\"v\":01," + u + "," + t + "}", false},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":5.0}", false},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":5E2}", false},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":null}", false},
      {"{\"v\":1," + u + "," + t + ",\"v\":1}", false},
      {"{\"v\":1," + u + "," + t + "," + u + "}", false},
      {"{\"v\":1," + u + "," + t + ",\"updated_at\":1,\"updated_at\":1}", false},
      {"{\"v\":1," + t + "}", false},
      {"{" + u + "," + t + "}", false},
      {"{\"v\":1," + u + "}", false},
      {"{\"v\":1,\"user_id\":null," + t + "}", false},
      {"{\"v\":1," + u + "," + t + "} x", false},
      {"{\"v\":1," + u + "," + t + "}{}", false},
      {"{\"v\":1," + u + "," + t + ",}", false},
      {"{\"v\":1," + u + "," + t + ",\"x\":[1,]}", false},
      {"{\"v\":1," + u + "," + t + ",\"x\":tru}", false},
      {"{\"v\":1,\"user_id\":\"u\\u0031\"," + t + "}", true},
      {"{\"v\":1,\"user_id\":\"\\ud800\"," + t + "}", false},
      {"{\"v\":1,\"user_id\":\"a\nb\"," + t + "}", false},
      {"{\"v\":1,\"user_id\":\"\xff\"," + t + "}", false},
      {"[1,\"u1\",\"" + tok + "\"]", true, 0},
      {"[1,\"u1\",\"" + tok + "\",12]", true, 12},
      {" [1, \"u1\" ,\"" + tok + "\", 12 ] ", true, 12},
      {"[1,\"u1\"]", false},
      {"[1,\"u1\",\"" + tok + "\",12,13]", false},
      {"[\"1\",\"u1\",\"" + tok + "\"]", false},
      {"[1,\"u1\",\"" + tok + "\",1.5]", false},
      {"", false},
      {"null", false},
      {"\"text\"", false},
      {"1", false},
      {"{", false},
      {std::string(200, '[') + std::string(200, ']'), false},
      // An unknown member is skipped whatever it holds, however deep; the skip keeps no
      // recursion, so nesting costs no stack.
      {"{\"v\":1," + u + "," + t + ",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", true},
      {"{\"v\":1," + u + "," + t + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", true},
      {"{\"v\":1," + u + "," + t + ",\"x\":" + nested_objects(5000) + "}", true},
      {"{\"v\":1," + u + "," + t + ",\"x\":" + std::string(200, '[') + std::string(199, ']') + "}", false},
      {"{\"v\":1," + u + "," + t + ",\"x\":" + std::string(200, '[') + std::string(199, ']') + "}}", false},
      {"{\"v\":1," + u + "," + t + ",\"x\":\"\\ud800\"}", true},
      {"{\"v\":1," + u + "," + t + ",\"x\":[\"\\udc00x\",{\"\\ud83d\":\"\\ud83d\\u0041\"}]}", true},
      {"{\"v\":1," + u + "," + t + ",\"\\ud800\":1}", true},
      {"{\"v\":1," + u + "," + t + ",\"x\":\"\\uzzzz\"}", false},
  };
  for (const auto& c : cases) {
    auto rec = parse_shared_record_json(c.text);
    EXPECT_EQ(rec.has_value(), c.readable) << c.text;
    // updated_at has a meaning only for a row that should be read; a wrongly accepted row has
    // already failed above.
    if (rec && c.readable) {
      EXPECT_EQ(rec->updated_at, c.updated_at) << c.text;
    }
  }
}

TEST(RecordReader, ReadsFieldsOfBothForms) {
  auto obj = parse_shared_record_json(R"({"v":1,"user_id":"u-1_A","refresh_token":"a/b+c=d.e~f_g-h=","updated_at":42})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->v, 1);
  EXPECT_EQ(obj->user_id, "u-1_A");
  EXPECT_EQ(obj->refresh_token, "a/b+c=d.e~f_g-h=");
  // The reader lets version 2 and a one-byte token through, as both have the right type. Refusing
  // them is left to shared_record_valid, so a caller needs both steps.
  auto arr = parse_shared_record_json(R"([2,"x","y"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->v, 2);
  EXPECT_FALSE(shared_record_valid(*arr));
}

// A user id has 1 to 64 bytes out of letters, digits, "_" and "-". A token has 16 to 4096 bytes
// and may also hold ".", "~", "+", "/" and "=", the last in any place, so sixteen "=" pass.
// Lengths are tried on both sides of each limit.
TEST(RecordChecks, Limits) {
  struct Case {
    std::string user_id, token;
    bool ok;
  };
  const Case cases[] = {
      {"a", tok, true},
      {std::string(64, 'a'), tok, true},
      {std::string(65, 'a'), tok, false},
      {"", tok, false},
      {"a.b", tok, false},
      {"a b", tok, false},
      {"\xc3\xa9", tok, false},
      {"Az09_-", tok, true},
      {"u", std::string(15, 'a'), false},
      {"u", std::string(4096, 'a'), true},
      {"u", std::string(4097, 'a'), false},
      {"u", std::string(16, '='), true},
      {"u", "abcdefghijklmno ", false},
      {"u", "ABCxyz019-._~+/=", true},
      {"u", "abcdefghijklmno\x80", false},
  };
  for (const auto& c : cases) {
    auto rec = shared_record_new(c.user_id, c.token);
    EXPECT_EQ(rec.has_value(), c.ok) << c.user_id << " / " << c.token;
    if (rec) {
      EXPECT_TRUE(shared_record_valid(*rec));
      EXPECT_EQ(rec->v, 1);
      // The stamp is in milliseconds: a clock value in seconds, around 1.7e9, would stay far below
      // this bound.
      EXPECT_GT(rec->updated_at, 1'600'000'000'000);
    }
  }
  // An empty string has no byte to object to, so this check does not replace the one on length.
  EXPECT_FALSE(has_non_token68_byte(""));
  // b is an int so that it can reach 256 and end the loop; char(b) then gives each byte with the
  // high bit set.
  for (int b = 128; b < 256; ++b) EXPECT_TRUE(has_non_token68_byte(std::string(1, char(b))));
}

TEST(RecordWriter, CompactFormReadsBack) {
  // Filled in directly because shared_record_new sets updated_at itself, and the exact text needs
  // a known value.
  SharedRecord rec{1, "ab", tok, 5};
  std::string text = shared_record_to_json(rec);
  EXPECT_EQ(text, R"({"v":1,"user_id":"ab","refresh_token":"abcdefghijklmnop","updated_at":5})");
  // 7 bytes up to the first comma, 15 for user_id, 35 for refresh_token with its 16-byte value and
  // 15 for the rest make 72.
  EXPECT_EQ(text.size(), 72u);
  // A negative stamp has to keep its sign and all its digits on the way out and back.
  SharedRecord neg{1, "u", tok, -1234567890123};
  auto back = parse_shared_record_json(shared_record_to_json(neg));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, "u");
  EXPECT_EQ(back->refresh_token, tok);
  EXPECT_EQ(back->updated_at, -1234567890123);
}

}  // namespace
