// The sign-in server calls against the HTTPS test platform, reached by the production host
// names inside the test environment, and scripted through its control API.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../e2e/control.h"

#include "shared_signin/http.h"
#include "velto/settings.h"

namespace {

using nlohmann::json;
using namespace shared_signin;

// One call of the test platform's control API; any failure ends the test.
json control(const std::string& method, const std::string& path, const json& body = nullptr) {
  auto r = velto_test::control_call(method, path, body.is_null() ? std::string() : body.dump());
  if (!r) throw std::runtime_error("control " + method + " " + path + ": " + r.error());
  if (r->status != 200) throw std::runtime_error("control " + method + " " + path + ": " + r->body);
  return json::parse(r->body);
}

void route(json spec) { control("PUT", "/routes", json::array({spec})); }
json requests(const std::string& path) { return control("GET", "/requests?path=" + path); }

class Http : public ::testing::Test {
 protected:
  HttpClient client = signin_http_client();
  void SetUp() override {
    control("POST", "/reset");
    control("POST", "/up");
  }
  void TearDown() override {
    control("POST", "/up");
    control("POST", "/reset");
  }
};

const std::string host = velto::settings::panel_host;
const json good_session = {{"user", {{"id", "u-1"}}}, {"token", "acc"}, {"refreshToken", "ref"}};

TEST_F(Http, RequestsOnTheWire) {
  struct Case {
    std::string path;
    std::function<void(HttpClient&)> call;
    json reply;
    std::string body;
    std::string authorization;  // empty: none
  };
  const Case cases[] = {
      {"/api/sso/ticket", [](HttpClient& c) { EXPECT_TRUE(request_ticket(c, "acc\t\"x")); },
       {{"ticket", "0123456789abcdef"}}, R"({"panel":"kemo-desktop"})", "Bearer acc\t\"x"},
      {"/api/sso/client-session", [](HttpClient& c) { EXPECT_TRUE(exchange_ticket(c, "t\"\\\n\x01\xc3\xa9")); },
       good_session, "{\"ticket\":\"t\\\"\\\\\\n\\u0001\xc3\xa9\"}", ""},
      {"/api/auth/refresh", [](HttpClient& c) { EXPECT_TRUE(refresh_session(c, "r/+=")); },
       {{"token", "a"}, {"refreshToken", "b"}}, R"({"refreshToken":"r/+="})", ""},
      {"/api/auth/logout", [](HttpClient& c) { send_logout(c, "r/+="); }, {{"ok", true}},
       R"({"everywhere":true,"refreshToken":"r/+="})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    control("DELETE", "/requests");
    route({{"path", c.path}, {"method", "POST"}, {"json", c.reply}});
    c.call(client);
    json seen = requests(c.path);
    ASSERT_EQ(seen.size(), 1u);
    const json& r = seen[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["scheme"], "https");
    EXPECT_EQ(r["host"], host);
    EXPECT_EQ(r["port"], 443);
    EXPECT_EQ(r["query"], "");
    EXPECT_EQ(r["body"].get<std::string>(), c.body);
    EXPECT_EQ(r["headers"].value("content-type", ""), "application/json");
    EXPECT_EQ(r["headers"].value("user-agent", ""), "VeltoDesktop-Signin/0.1.0");
    EXPECT_EQ(r["headers"].value("authorization", ""), c.authorization);
  }
}

TEST_F(Http, TicketOutcomes) {
  struct Case {
    const char* what;
    json spec;  // the route's answer
    std::optional<NetError> error;
  };
  const std::string sixteen = "0123456789abcdef";
  const Case cases[] = {
      {"200 with a 16-byte ticket", {{"json", {{"ticket", sixteen}, {"other", 1}}}}, std::nullopt},
      {"200 with a 15-byte ticket", {{"json", {{"ticket", sixteen.substr(1)}}}}, NetError::BadReply},
      {"200 with a number", {{"json", {{"ticket", 1234567890123456789}}}}, NetError::BadReply},
      {"200 with an array", {{"body", "[\"" + sixteen + "\"]"}}, NetError::BadReply},
      {"200 not JSON", {{"body", "<html>hello</html>"}}, NetError::BadReply},
      {"200 empty", {{"body", ""}}, NetError::BadReply},
      {"200 not UTF-8", {{"body_b64", "eyJ0aWNrZXQiOiL/////////////////////////In0="}}, NetError::BadReply},
      {"200 deeply nested", {{"body", std::string(100000, '[') + std::string(100000, ']')}}, NetError::BadReply},
      {"200 text after the value", {{"body", "{\"ticket\":\"" + sixteen + "\"} x"}}, NetError::BadReply},
      {"204", {{"status", 204}}, NetError::BadReply},
      {"302 to another host",
       {{"status", 302}, {"headers", {{"Location", "https://" + std::string(velto::settings::second_host) + "/x"}}}},
       NetError::Unavailable},
      {"401", {{"status", 401}, {"json", {{"ticket", sixteen}}}}, NetError::Refused},
      {"403 with JSON", {{"status", 403}, {"json", {{"ticket", sixteen}}}}, NetError::Refused},
      {"404", {{"status", 404}}, NetError::Unavailable},
      {"429", {{"status", 429}}, NetError::Unavailable},
      {"500", {{"status", 500}, {"json", {{"ticket", sixteen}}}}, NetError::Unavailable},
      {"connection dropped", {{"drop", true}}, NetError::Unavailable},
      {"401 whose body stalls", {{"status", 401}, {"stall_body", 30}, {"body", "xxxxxxxx"}}, NetError::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json spec = c.spec;
    spec["path"] = "/api/sso/ticket";
    route(spec);
    auto ticket = request_ticket(client, "access");
    if (c.error) {
      ASSERT_FALSE(ticket) << *ticket;
      EXPECT_EQ(ticket.error(), *c.error);
    } else {
      ASSERT_TRUE(ticket);
      EXPECT_EQ(*ticket, sixteen);
    }
  }
  // The redirect was not followed: the token went to no other host.
  for (const auto& r : control("GET", "/requests")) EXPECT_EQ(r["host"], host);
}

// A server that stalls or drips is given up at the client's bound: 4 s to connect (TLS
// included), 8 s from the start to the headers, 8 s for the body.
TEST_F(Http, StalledServerIsGivenUpInTime) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* stall;  // the platform's stall of the connection, or null
    json spec;          // the route's answer
    NetError error;
    std::chrono::milliseconds bound;
  };
  const json ticket = {{"ticket", "0123456789abcdef"}};
  const std::string long_body = "{\"ticket\":\"" + std::string(200, 'x') + "\"}";
  const Case cases[] = {
      {"connect never completes", "connect", {{"json", ticket}}, NetError::Unavailable, 4s},
      {"TLS handshake never answered", "handshake", {{"json", ticket}}, NetError::Unavailable, 4s},
      {"headers never come", nullptr, {{"stall_headers", 60}}, NetError::Unavailable, 8s},
      {"headers drip", nullptr, {{"drip_headers", 0.5}, {"json", ticket}}, NetError::Unavailable, 8s},
      {"body stalls", nullptr, {{"stall_body", 60}, {"json", ticket}}, NetError::BadReply, 8s},
      {"body drips", nullptr, {{"drip_body", 0.5}, {"body", long_body}}, NetError::BadReply, 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json spec = c.spec;
    spec["path"] = "/api/sso/ticket";
    route(spec);
    if (c.stall) control("POST", "/stall", {{"which", c.stall}});
    HttpClient fresh = signin_http_client();  // no connection kept from an earlier case
    auto start = std::chrono::steady_clock::now();
    auto result = request_ticket(fresh, "access");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    control("POST", "/stall", {{"which", nullptr}});
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_GE(took, c.bound - 500ms);
    EXPECT_LE(took, c.bound + 2s);
  }
}

// A request given up at its deadline has no effect on any later one: its step, still running,
// never touches a handle that a later request may have been given since.
TEST_F(Http, GivenUpBodyReadLeavesLaterRequestsAlone) {
  using namespace std::chrono_literals;
  const json ticket = {{"ticket", "0123456789abcdef"}};
  // 1.5 s of body against 0.7 s to read it: the given-up steps end while later requests run.
  const std::string long_body = "{\"ticket\":\"" + std::string(130, 'x') + "\"}";
  route({{"path", "/api/sso/ticket"}, {"drip_body", 0.01}, {"body", long_body}});
  // One client given up again and again, and two threads each with a client of its own.
  auto give_up = [](int times) {
    HttpClient c = signin_http_client();
    c.body_timeout = 700ms;
    for (int i = 0; i < times; ++i) {
      auto slow = request_ticket(c, "access");
      ASSERT_FALSE(slow);
      EXPECT_EQ(slow.error(), NetError::BadReply);
    }
  };
  give_up(5);
  std::thread a(give_up, 3), b(give_up, 3);
  a.join();
  b.join();
  route({{"path", "/api/sso/ticket"}, {"json", ticket}});
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    auto got = request_ticket(client, "access");
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(*got, "0123456789abcdef");
  }
}

#ifdef _WIN32
// Only under Wine does closing a request leave its blocking step running.
std::size_t thread_count() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  std::size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

bool threads_settle_to(std::size_t most) {
  for (int i = 0; i < 300 && thread_count() > most; ++i) Sleep(50);
  return thread_count() <= most;
}

// Where closing a request does not end its blocking step (Wine's WinHTTP), steps given up
// against a server that drips its headers pile up: they are bounded, a request made while the
// bound is reached fails at once, and each ends as soon as its connection does.
TEST_F(Http, GivenUpStepsAreBounded) {
  using namespace std::chrono_literals;
  const json ticket = {{"ticket", "0123456789abcdef"}};
  Sleep(1000);
  const std::size_t before = thread_count();
  route({{"path", "/api/sso/ticket"}, {"drip_headers", 0.2}, {"json", ticket}});
  HttpClient c = signin_http_client();
  c.headers_timeout = 600ms;
  for (int i = 0; i < 15; ++i) {
    auto got = request_ticket(c, "access");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::Unavailable);
  }
  EXPECT_LE(thread_count(), before + 10) << "given-up steps are bounded";
  HttpClient other = signin_http_client();  // 8 s to the headers
  auto start = std::chrono::steady_clock::now();
  auto refused = request_ticket(other, "access");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NetError::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "failed at once, not at its deadline";
  control("POST", "/down");
  EXPECT_TRUE(threads_settle_to(before + 1)) << thread_count() << " threads, " << before << " before";
  control("POST", "/up");
  route({{"path", "/api/sso/ticket"}, {"json", ticket}});
  EXPECT_TRUE(request_ticket(c, "access"));
}
#endif

// An answer is read up to 1 MiB: a body that goes on is cut off there, not kept growing.
TEST_F(Http, AnswerBodyIsBoundedAtOneMebibyte) {
  constexpr std::size_t limit = 1 << 20;
  const std::string frame = R"({"ticket":""})";  // the bytes around the ticket
  for (std::size_t size : {limit, limit + 1, 8 * limit}) {
    SCOPED_TRACE(size);
    std::string ticket(size - frame.size(), 't');
    route({{"path", "/api/sso/ticket"}, {"body", "{\"ticket\":\"" + ticket + "\"}"}});
    auto got = request_ticket(client, "access");
    if (size <= limit) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), ticket.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), NetError::BadReply);
    }
  }
}

TEST_F(Http, SessionReplies) {
  struct Case {
    const char* what;
    json reply;
    bool ok;
  };
  const Case cases[] = {
      {"good", good_session, true},
      {"empty tokens pass", {{"user", {{"id", "u"}}}, {"token", ""}, {"refreshToken", ""}}, true},
      {"empty user id", {{"user", {{"id", ""}}}, {"token", "a"}, {"refreshToken", "b"}}, false},
      {"numeric user id", {{"user", {{"id", 5}}}, {"token", "a"}, {"refreshToken", "b"}}, false},
      {"no user", {{"token", "a"}, {"refreshToken", "b"}}, false},
      {"user not an object", {{"user", "u"}, {"token", "a"}, {"refreshToken", "b"}}, false},
      {"token null", {{"user", {{"id", "u"}}}, {"token", nullptr}, {"refreshToken", "b"}}, false},
      {"no refreshToken", {{"user", {{"id", "u"}}}, {"token", "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    route({{"path", "/api/sso/client-session"}, {"json", c.reply}});
    auto session = exchange_ticket(client, "ticket");
    EXPECT_EQ(session.has_value(), c.ok);
    if (!session) {
      EXPECT_EQ(session.error(), NetError::BadReply);
    }
  }
  auto s = (route({{"path", "/api/sso/client-session"}, {"json", good_session}}), exchange_ticket(client, "t"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, "u-1");
  EXPECT_EQ(s->token, "acc");
  EXPECT_EQ(s->refresh_token, "ref");

  route({{"path", "/api/auth/refresh"}, {"json", {{"token", "a"}, {"refreshToken", "b"}}}});
  auto r = refresh_session(client, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "a");
  EXPECT_EQ(r->refresh_token, "b");
  route({{"path", "/api/auth/refresh"}, {"json", {{"token", "a"}}}});
  EXPECT_EQ(refresh_session(client, "x").error(), NetError::BadReply);
  route({{"path", "/api/auth/refresh"}, {"status", 403}});
  EXPECT_EQ(refresh_session(client, "x").error(), NetError::Refused);
}

TEST_F(Http, TokenThatCannotBeAHeaderIsRefusedBeforeSending) {
  route({{"path", "/api/sso/ticket"}, {"json", {{"ticket", "0123456789abcdef"}}}});
  for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto t = request_ticket(client, token);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), NetError::Unavailable);
  }
  EXPECT_TRUE(requests("/api/sso/ticket").empty()) << "nothing was sent";
}

TEST_F(Http, UntrustedCertificateAndRefusedConnection) {
  route({{"path", "/api/auth/refresh"}, {"json", {{"token", "a"}, {"refreshToken", "b"}}}});
  // A certificate from no trusted CA, and one from the trusted CA for another host name.
  for (const char* cert : {"untrusted", "other-name"}) {
    SCOPED_TRACE(cert);
    control("POST", "/cert", {{"which", cert}});
    HttpClient fresh = signin_http_client();
    EXPECT_EQ(refresh_session(fresh, "x").error(), NetError::Unavailable);
  }
  control("POST", "/cert", {{"which", "trusted"}});
  EXPECT_TRUE(refresh_session(client, "x"));
  EXPECT_EQ(requests("/api/auth/refresh").size(), 1u) << "no request went over the refused connections";
  control("POST", "/down");
  EXPECT_EQ(refresh_session(client, "x").error(), NetError::Unavailable);
  send_logout(client, "x");  // nothing to report, nothing to crash
}

TEST_F(Http, LogoutOutcomeIsNotLookedAt) {
  for (json spec : {json{{"status", 500}}, json{{"status", 401}}, json{{"drop", true}}, json{{"body", "junk"}}}) {
    spec["path"] = "/api/auth/logout";
    route(spec);
    send_logout(client, "tok");
  }
  EXPECT_EQ(requests("/api/auth/logout").size(), 4u);
}

}  // namespace
