// The Authenticode check of ".exe" and ".msi" installers: the system's trust verdict, then the
// signer's name against the trusted publisher.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "shared_signin/text.h"
#include "signature.h"

namespace velto {
namespace {

// Good for the suffix test only: each UTF-16 unit outside ASCII becomes "?", so different names
// can give the same result.
std::string lower_name(const std::filesystem::path& path) {
  std::wstring w = path.filename().native();
  std::string name;
  for (wchar_t c : w) name.push_back(c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '?');
  return name;
}

// Sorts a failed verdict into the errors shown to the caller. A status not listed, such as
// CERT_E_EXPIRED, ends as Untrusted, so a new code can never pass as success.
SignatureError verdict_error(LONG status) {
  switch (status) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return SignatureError::Unsigned;
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_HASH_VALUE:
    case TRUST_E_CERT_SIGNATURE:
      return SignatureError::BadSignature;
    // These arrive as HRESULTs, not plain Win32 codes: access denied, 5, comes as 0x80070005. The
    // cast makes them fit the signed switch value.
    case static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)):
    case static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)):
    case static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)):
    case static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)):
      return SignatureError::Unreadable;
    case CRYPT_E_FILE_ERROR:
      return SignatureError::Unreadable;
    default:
      return SignatureError::Untrusted;
  }
}

// The signer points into the state WinVerifyTrust keeps, so it is good only until that state is
// closed. A chain without certificates is refused here, which lets signer_name take element 0
// unchecked.
CRYPT_PROVIDER_SGNR* first_signer(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  if (!data) return nullptr;
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain) return nullptr;
  return signer;
}

// A verdict of success already means a trusted root on Windows; some verifiers (Wine's) give
// it for any well-formed chain, so the chain's own status is asked as well.
bool chain_trusted(const CRYPT_PROVIDER_SGNR& signer) {
  if (!signer.pChainContext) return true;
  // Expiry is not in the mask: a chain marked only CERT_TRUST_IS_NOT_TIME_VALID passes here, and
  // the question of time is left to the verdict.
  constexpr DWORD fatal = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                          CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_EXPLICIT_DISTRUST;
  return (signer.pChainContext->TrustStatus.dwErrorStatus & fatal) == 0;
}

// The display name of the leaf certificate that signed the verified file.
std::optional<std::string> signer_name(const CRYPT_PROVIDER_SGNR& signer) {
  PCCERT_CONTEXT cert = signer.pasCertChain[0].pCert;
  if (!cert) return std::nullopt;
  // The count includes the closing null, so 1 means an empty name. For "Abc" it is 4: the buffer
  // takes 4 units and is then cut to 3, or the comparison with the publisher would fail on the
  // extra null.
  DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring name(n, L'\0');
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
  name.resize(n - 1);
  // wchar_t is 16 bits wide on Windows, so the same units can be viewed as UTF-16.
  return shared_signin::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
}

}  // namespace

std::expected<void, SignatureError> verify_installer(const std::filesystem::path& path,
                                                     const TrustedPublisher& publisher) {
  const std::string name = lower_name(path);
  if (!name.ends_with(".exe") && !name.ends_with(".msi")) return std::unexpected(SignatureError::Unverifiable);
  if (publisher.signer.empty()) return std::unexpected(SignatureError::NoPublisher);

  // `info` keeps a bare pointer to this string and `data` one to `info`, so all three must outlive
  // both WinVerifyTrust calls.
  std::wstring file = path.native();
  // Only a probe: a file that is absent or cannot be opened is answered as Unreadable before any
  // trust work.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(SignatureError::Unreadable);
  CloseHandle(handle);
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  // Keeps the provider's state open in hWVTStateData, where first_signer looks for the signer. It
  // must be paired with the closing call below.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE in place of a window says that no user is there to be asked.
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  // Starts as success and stays so only when every test below passes. The signer is looked at only
  // after a good verdict, and its name must equal the publisher's exactly, letter case included.
  std::expected<void, SignatureError> result;
  if (status != ERROR_SUCCESS) {
    result = std::unexpected(verdict_error(status));
  } else if (CRYPT_PROVIDER_SGNR* signer = first_signer(data.hWVTStateData); !signer) {
    result = std::unexpected(SignatureError::WrongSigner);
  } else if (!chain_trusted(*signer)) {
    result = std::unexpected(SignatureError::Untrusted);
  } else if (auto name = signer_name(*signer); !name || *name != publisher.signer) {
    result = std::unexpected(SignatureError::WrongSigner);
  }
  // Frees the state after success and failure alike, so no branch above may return early. `signer`
  // is dead from here on; `result` holds nothing that points into the state.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

}  // namespace velto
