// The record's entry in Windows Credential Manager. Sibling shells read and write the same
// generic credential, so every field below is fixed.
#include <windows.h>

#include <wincred.h>

#include <cstring>

#include "shared_signin/vault.h"
#include "win_error.h"

namespace shared_signin {
namespace {

// Credential Manager's limit for a generic secret (CRED_MAX_CREDENTIAL_BLOB_SIZE). Some
// stores do not enforce it, so we do: a sibling shell must be able to read what we write.
constexpr std::size_t MAX_BLOB_BYTES = 5 * 512;

std::wstring target_name(const VaultTarget& target) { return to_wide(target.user + "." + target.service); }

}  // namespace

std::expected<void, std::string> vault_store(const VaultTarget& target, std::string_view secret) {
  auto utf16 = utf8_to_utf16(secret);
  if (!utf16) return std::unexpected(std::string("the secret is not well-formed UTF-8"));
  std::size_t bytes = utf16->size() * sizeof(char16_t);
  if (bytes > MAX_BLOB_BYTES)
    return std::unexpected("the secret is " + std::to_string(bytes) + " bytes as UTF-16; the store holds at most " +
                           std::to_string(MAX_BLOB_BYTES));
  // UTF-16LE, the machine's own order on every Windows target.
  std::string blob(bytes, '\0');
  std::memcpy(blob.data(), utf16->data(), bytes);
  std::wstring name = target_name(target);
  std::wstring user = to_wide(target.user);
  std::wstring comment = L"Shared sign-in of the Velto desktop apps";
  CREDENTIALW cred{};
  cred.Flags = 0;
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.Comment = comment.data();
  cred.CredentialBlobSize = static_cast<DWORD>(bytes);
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  cred.Persist = CRED_PERSIST_ENTERPRISE;
  cred.AttributeCount = 0;
  cred.Attributes = nullptr;
  cred.TargetAlias = nullptr;
  cred.UserName = user.data();
  if (!CredWriteW(&cred, 0)) return std::unexpected(win_error_text(GetLastError()));
  return {};
}

std::expected<std::optional<std::string>, std::string> vault_read(const VaultTarget& target) {
  std::wstring name = target_name(target);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND) return std::optional<std::string>{};
    return std::unexpected(win_error_text(error));
  }
  DWORD size = cred->CredentialBlobSize;
  std::u16string utf16(size / 2, u'\0');
  if (size % 2 == 0 && size) std::memcpy(utf16.data(), cred->CredentialBlob, size);
  CredFree(cred);
  if (size % 2 != 0) return std::unexpected(std::string("the stored secret has an odd number of bytes"));
  auto text = utf16_to_utf8(utf16);
  if (!text) return std::unexpected(std::string("the stored secret is not valid UTF-16LE"));
  return std::optional<std::string>{std::move(*text)};
}

std::expected<void, std::string> vault_delete(const VaultTarget& target) {
  std::wstring name = target_name(target);
  if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND) return {};
    return std::unexpected(win_error_text(error));
  }
  return {};
}

}  // namespace shared_signin
