// The shared record in Windows Credential Manager, through the real store.
#include <gtest/gtest.h>
#include <windows.h>

#include <wincred.h>

#include <cstring>

#include "shared_signin/record.h"
#include "shared_signin/vault.h"

namespace {

using namespace shared_signin;

const std::wstring TARGET = L"shared.io.velto.desktop.signin";

struct CleanEntry {
  CleanEntry() { (void)vault_delete(vault_target()); }
  ~CleanEntry() { (void)vault_delete(vault_target()); }
};

// Writes a raw blob as a sibling shell (or a damaged store) might have left it.
void write_raw_blob(const void* data, DWORD size) {
  std::wstring name = TARGET, user = L"shared";
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.UserName = user.data();
  cred.Persist = CRED_PERSIST_ENTERPRISE;
  cred.CredentialBlobSize = size;
  cred.CredentialBlob = static_cast<LPBYTE>(const_cast<void*>(data));
  ASSERT_TRUE(CredWriteW(&cred, 0)) << GetLastError();
}

TEST(CredentialStore, StoreReadReplaceDelete) {
  CleanEntry clean;
  VaultTarget target = vault_target();
  EXPECT_EQ(target.service, "io.velto.desktop.signin");

  auto missing = vault_read(target);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(vault_delete(target)) << "a missing entry deletes fine";

  auto record = shared_record_new("user_1", "abcdefghijklmnop");
  ASSERT_TRUE(record);
  std::string json = shared_record_to_json(*record);
  ASSERT_TRUE(vault_store(target, json));
  auto read = read_shared_record(target);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->user_id, "user_1");
  EXPECT_EQ((*read)->refresh_token, "abcdefghijklmnop");

  // The entry exactly as sibling shells look for it.
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(TARGET.c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(cred->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(cred->UserName), L"shared");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(cred->Flags, 0u);
  EXPECT_EQ(cred->AttributeCount, 0u);
  ASSERT_EQ(cred->CredentialBlobSize, json.size() * 2);
  for (std::size_t i = 0; i < json.size(); ++i) {
    EXPECT_EQ(cred->CredentialBlob[2 * i], static_cast<BYTE>(json[i]));
    EXPECT_EQ(cred->CredentialBlob[2 * i + 1], 0);
  }
  CredFree(cred);

  auto other = shared_record_new("user-2", "ZZZZZZZZZZZZZZZZ==");
  ASSERT_TRUE(vault_store(target, shared_record_to_json(*other)));
  read = read_shared_record(target);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->user_id, "user-2");

  ASSERT_TRUE(vault_delete(target));
  read = read_shared_record(target);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST(CredentialStore, BlobLimitIs1280Characters) {
  CleanEntry clean;
  VaultTarget target = vault_target();
  // A record of a 64-byte id and a 13-digit stamp: a 1150-byte token fits, 1151 does not.
  SharedRecord record{1, std::string(64, 'u'), std::string(1150, 't'), 1767225600000};
  std::string fits = shared_record_to_json(record);
  ASSERT_EQ(fits.size(), 1280u);
  ASSERT_TRUE(vault_store(target, fits));
  auto read = read_shared_record(target);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->refresh_token.size(), 1150u);

  record.refresh_token += 't';
  std::string too_long = shared_record_to_json(record);
  ASSERT_EQ(too_long.size(), 1281u);
  EXPECT_FALSE(vault_store(target, too_long));
  read = read_shared_record(target);
  ASSERT_TRUE(read && *read) << "a refused store leaves the old entry";
  EXPECT_EQ((*read)->refresh_token.size(), 1150u);
}

TEST(CredentialStore, OddOrIllFormedBlobIsAFailureNotAMissingEntry) {
  CleanEntry clean;
  const char odd[] = {'{', 0, '}'};
  write_raw_blob(odd, 3);
  auto read = vault_read(vault_target());
  EXPECT_FALSE(read);
  EXPECT_FALSE(read_shared_record(vault_target()));

  const char16_t lone[] = {u'{', 0xD800, u'}'};
  write_raw_blob(lone, sizeof lone);
  EXPECT_FALSE(vault_read(vault_target()));

  write_raw_blob("", 0);
  read = vault_read(vault_target());
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, "");
  auto record = read_shared_record(vault_target());
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record) << "an empty secret is no record";
}

}  // namespace
