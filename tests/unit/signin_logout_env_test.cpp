// The shared sign-out with a real keyring, the HTTPS test platform and real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../e2e/control.h"

#include "shared_signin/logout.h"

namespace {

using nlohmann::json;
using namespace shared_signin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One call of the test platform's control API; any failure ends the test.
json control(const std::string& method, const std::string& path, const json& body = nullptr) {
  // A null body goes out as an empty string, since dump() would turn it into the text "null".
  auto r = velto_test::control_call(method, path, body.is_null() ? std::string() : body.dump());
  if (!r) throw std::runtime_error("control " + method + " " + path + ": " + r.error());
  if (r->status != 200) throw std::runtime_error("control " + method + " " + path + ": " + r->body);
  return json::parse(r->body);
}

json logouts() { return control("GET", "/requests?path=/api/auth/logout"); }

const std::string token = "refresh-token-0123456789";
// Built from token, which must therefore stay defined above it; the first test expects the same
// token in the request body.
const std::string record_text = R"({"v":1,"user_id":"u1","refresh_token":")" + token + R"(","updated_at":1})";

class Logout : public ::testing::Test {
 protected:
  fs::path dir;
  SigninContext context;
  void SetUp() override {
    control("POST", "/reset");
    // One route that answers with {"ok":true}; a test that needs another answer puts its own route
    // over it.
    control("PUT", "/routes", json::array({{{"path", "/api/auth/logout"}, {"json", {{"ok", true}}}}}));
    std::string tmpl = (fs::temp_directory_path() / "signout-XXXXXX").string();
    // mkdtemp makes only the parent folder. "shared" itself does not exist yet, so a test that
    // writes into it first has to create it.
    dir = fs::path(mkdtemp(tmpl.data())) / "shared";
    context = make_signin_context(dir);
    // The keyring entry lives outside the temporary folder, so removing files does not clear it.
    // Every test has to start without a record.
    ASSERT_TRUE(vault_delete(context.vault));
  }
  void TearDown() override {
    (void)vault_delete(context.vault);
    // dir is one level below the folder from mkdtemp, so removing dir alone would leave that one
    // behind.
    fs::remove_all(dir.parent_path());
  }
  // A failed read gives nullopt just like a missing entry, so a test that expects a text fails on
  // either.
  std::optional<std::string> secret() {
    auto s = vault_read(context.vault);
    return s ? *s : std::nullopt;
  }
};

TEST_F(Logout, RecordRemovedAfterLogoutAtThePlatform) {
  ASSERT_TRUE(vault_store(context.vault, record_text));
  // Taken before the call, so the stamp written during it can be equal or later but not earlier.
  std::int64_t before = now_unix_ms();
  auto result = shared_logout(context);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  json sent = logouts();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, not as parsed JSON, so member order and the absence of spaces count too.
  EXPECT_EQ(sent[0]["body"], R"({"everywhere":true,"refreshToken":")" + token + "\"}");
  EXPECT_FALSE(secret());
  EXPECT_GE(read_signed_out_at(dir), before);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

// The result holds false when there was no record to sign out, which is still a success and not an
// error. The stamp is written all the same.
TEST_F(Logout, WithoutRecordNoRequestButAStamp) {
  auto result = shared_logout(context);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(logouts().empty());
  EXPECT_GT(read_signed_out_at(dir), 0);
}

// The page's own sign-out marks the stamp as seen before any watcher can find it in the file.
TEST_F(Logout, StampIsHandedOverBeforeItIsWritten) {
  // The first sign-out puts a real stamp in the file, so that the callback of the second has an
  // earlier value to find there.
  ASSERT_TRUE(shared_logout(context));
  std::int64_t previous = read_signed_out_at(dir), seen = 0, in_file_then = 0;
  ASSERT_TRUE(shared_logout(context, [&](std::int64_t stamp) {
    seen = stamp;
    in_file_then = read_signed_out_at(dir);
  }));
  EXPECT_GT(seen, previous);
  EXPECT_EQ(in_file_then, previous);
  EXPECT_EQ(read_signed_out_at(dir), seen);
}

// The token has five bytes, fewer than a record may have. Such an entry counts as no record, hence
// false, but it is still removed from the keyring.
TEST_F(Logout, InvalidSecretIsDeletedWithoutRequest) {
  ASSERT_TRUE(vault_store(context.vault, R"({"v":1,"user_id":"u1","refresh_token":"short"})"));
  auto result = shared_logout(context);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(logouts().empty());
  EXPECT_FALSE(secret());
}

// Two error statuses, a dropped connection and a platform that is down all end alike: true, the
// record gone and, where checked, a newer stamp. Each pass stores the record again because the
// sign-out before it deleted it.
TEST_F(Logout, PlatformFailureStillSignsOut) {
  for (json answer : {json{{"status", 500}}, json{{"status", 401}}, json{{"drop", true}}}) {
    SCOPED_TRACE(answer.dump());
    answer["path"] = "/api/auth/logout";
    control("PUT", "/routes", json::array({answer}));
    ASSERT_TRUE(vault_store(context.vault, record_text));
    std::int64_t previous = read_signed_out_at(dir);
    auto result = shared_logout(context);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_FALSE(secret());
    EXPECT_GT(read_signed_out_at(dir), previous);
  }
  control("POST", "/down");
  ASSERT_TRUE(vault_store(context.vault, record_text));
  // value_or(false) makes an error result fail the expectation instead of being dereferenced.
  EXPECT_TRUE(shared_logout(context).value_or(false));
  EXPECT_FALSE(secret());
  control("POST", "/up");
}

TEST_F(Logout, StampRules) {
  fs::create_directories(dir);
  // 10,000,000 ms is nearly three hours ahead, so the clock cannot catch up during the test. The
  // next stamps must come from the stored one: future + 1, then future + 2.
  std::int64_t future = now_unix_ms() + 10'000'000;
  std::ofstream(dir / "signed-out-at") << future << "\n";
  ASSERT_TRUE(shared_logout(context));
  EXPECT_EQ(read_signed_out_at(dir), future + 1) << "greater than the earlier stamp";
  ASSERT_TRUE(shared_logout(context));
  EXPECT_EQ(read_signed_out_at(dir), future + 2) << "two sign-outs in one millisecond differ";
  // The largest value has no successor, so adding one to it is not possible and the stamp has to
  // start again from the clock.
  std::ofstream(dir / "signed-out-at", std::ios::trunc) << INT64_MAX << "\n";
  std::int64_t before = now_unix_ms();
  ASSERT_TRUE(shared_logout(context));
  EXPECT_GE(read_signed_out_at(dir), before) << "wraps around to the current time";
  EXPECT_LT(read_signed_out_at(dir), INT64_MAX);
}

TEST_F(Logout, LockHeldElsewhereIsBusyAndChangesNothing) {
  ASSERT_TRUE(vault_store(context.vault, record_text));
  // held stays in scope to the end of the test, so the lock is still taken during shared_logout
  // and its file still exists at the last check.
  auto held = acquire_device_lock(dir, 1s);
  ASSERT_TRUE(held);
  std::int64_t previous = read_signed_out_at(dir);
  auto result = shared_logout(context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SigninError::Busy);
  EXPECT_TRUE(logouts().empty());
  EXPECT_EQ(secret(), record_text);
  EXPECT_EQ(read_signed_out_at(dir), previous);
  EXPECT_TRUE(fs::exists(dir / "device.lock"));
}

TEST_F(Logout, LockFolderThatCannotBeMadeIsBusy) {
  fs::create_directories(dir.parent_path());
  std::ofstream(dir.parent_path() / "file") << "x";
  // "file" is a regular file, so no folder can be made below it and the lock has no place to go.
  SigninContext bad = make_signin_context(dir.parent_path() / "file" / "sub");
  auto result = shared_logout(bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SigninError::Busy);
}

}  // namespace
