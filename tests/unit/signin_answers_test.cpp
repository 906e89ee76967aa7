// The platform's answers as the sign-in client reads them.
#include <gtest/gtest.h>

#include <string_view>

#include "shared_signin/http.h"

namespace {

using namespace std::literals;
using shared_signin::NetError;
using shared_signin::parse_answer_body;

TEST(AnswerBody, AnyJsonValueElseBadReply) {
  EXPECT_EQ(*parse_answer_body(R"({"ticket":"0123456789abcdef"})"), nlohmann::json({{"ticket", "0123456789abcdef"}}));
  EXPECT_EQ(*parse_answer_body("[1]"), nlohmann::json::array({1}));
  const std::string_view bad[] = {
      "", "{", "<html>", "{\"a\":1} x",
      // A NUL byte is no JSON; the parser alone would stop at it and take what came before.
      "{\"ticket\":\"0123456789abcdef\"}\0junk"sv, "1\0"sv,
  };
  for (auto body : bad) {
    auto got = parse_answer_body(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error(), NetError::BadReply) << body;
  }
}

}  // namespace
