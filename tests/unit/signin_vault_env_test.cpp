// The credential store entry against a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "shared_signin/record.h"
#include "shared_signin/vault.h"

namespace {

using namespace shared_signin;

// Runs a shell command line (arguments are fixed test texts), giving its standard output.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

int count_items(const std::string& service, const std::string& user) {
  std::string out = run("secret-tool search --all service '" + service + "' username '" + user + "' 2>&1");
  int n = 0;
  for (size_t at = out.find("\n[/"); at != std::string::npos; at = out.find("\n[/", at + 1)) ++n;
  if (out.rfind("[/", 0) == 0) ++n;
  return n;
}

const std::string good = R"({"v":1,"user_id":"u1","refresh_token":"abcdefghijklmnop","updated_at":7})";

class Vault : public ::testing::Test {
 protected:
  VaultTarget target = vault_target();
  void SetUp() override { ASSERT_TRUE(vault_delete(target)); }
  void TearDown() override { (void)vault_delete(target); }
};

TEST_F(Vault, TargetNames) {
  EXPECT_EQ(target.service, "io.velto.desktop.signin");
  EXPECT_EQ(target.user, "shared");
}

TEST_F(Vault, StoreReadReplaceDelete) {
  auto none = vault_read(target);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(vault_store(target, "first"));
  auto first = vault_read(target);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");

  ASSERT_TRUE(vault_store(target, good));
  auto second = vault_read(target);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, good);
  EXPECT_EQ(count_items(target.service, target.user), 1);

  auto record = read_shared_record(target);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->user_id, "u1");
  EXPECT_EQ((*record)->updated_at, 7);

  ASSERT_TRUE(vault_delete(target));
  auto gone = vault_read(target);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(vault_delete(target)) << "deleting a missing entry succeeds";
}

TEST_F(Vault, ItemCarriesTheAttributesOtherKeyringLibrariesUse) {
  ASSERT_TRUE(vault_store(target, good));
  std::string out = run("secret-tool search --all service " + target.service + " username shared 2>&1");
  EXPECT_NE(out.find("attribute.target = default"), std::string::npos) << out;
  // A lookup by all three attributes, as a sibling shell makes it.
  EXPECT_EQ(run("secret-tool lookup service " + target.service + " username shared target default"), good);
}

TEST_F(Vault, ItemOfAnotherProgramIsFoundAndReplaced) {
  // As other keyring libraries write it: with more attributes, or with just the three.
  const std::string extra[] = {"application 'Python keyring library' extra 1", "target default"};
  for (const auto& attributes : extra) {
    SCOPED_TRACE(attributes);
    int rc = 0;
    run("printf '%s' '" + good + "' | secret-tool store --label=other service " + target.service +
            " username shared " + attributes,
        &rc);
    ASSERT_EQ(rc, 0);
    auto record = read_shared_record(target);
    ASSERT_TRUE(record && *record) << "found without the schema name";

    ASSERT_TRUE(vault_store(target, "replaced"));
    EXPECT_EQ(count_items(target.service, target.user), 1);
    auto read = vault_read(target);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "replaced");
    ASSERT_TRUE(vault_delete(target));
  }
}

TEST_F(Vault, OtherUserOrServiceIsNotTheEntry) {
  run("printf x | secret-tool store --label=o service " + target.service + " username other");
  run("printf x | secret-tool store --label=o service " + target.service + ".x username shared");
  auto read = vault_read(target);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  ASSERT_TRUE(vault_delete(target));
  EXPECT_EQ(count_items(target.service, "other"), 1);
  run("secret-tool clear service " + target.service + " username other");
  run("secret-tool clear service " + target.service + ".x username shared");
}

TEST_F(Vault, DamagedOrForeignSecretReadsAsNoRecordAndStays) {
  const std::string texts[] = {"not json", R"({"v":2,"user_id":"u1","refresh_token":"abcdefghijklmnop"})",
                               R"({"v":1,"user_id":"u 1","refresh_token":"abcdefghijklmnop"})", "\xff\xfe"};
  for (const auto& text : texts) {
    ASSERT_TRUE(vault_store(target, text));
    auto record = read_shared_record(target);
    ASSERT_TRUE(record) << "not an error: " << text;
    EXPECT_FALSE(*record) << text;
    auto still = vault_read(target);
    ASSERT_TRUE(still && *still) << "the reader deletes nothing";
  }
}

// Runs last: the keyring stays locked afterwards.
TEST_F(Vault, ZLockedKeyringIsAFailureNotNoRecord) {
  ASSERT_TRUE(vault_store(target, good));
  VaultTarget absent{target.service + ".absent", "shared"};
  int rc = 0;
  run("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default",
      &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(vault_read(target));
  EXPECT_FALSE(read_shared_record(target));
  EXPECT_FALSE(vault_read(absent)) << "no item in a locked keyring is not 'no entry'";
  EXPECT_FALSE(vault_store(target, good));
  EXPECT_FALSE(vault_delete(target));
}

}  // namespace
