// The code-signature check of installers: OpenPGP signatures of a trusted publisher, the
// AppImage way (ELF section ".sha256_sig") and the debsigs way (ar member "_gpgorigin");
// on Windows the Authenticode signature of ".exe" and ".msi" files.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

enum class SignatureError {
  NoPublisher,   // keyring missing or empty
  Unverifiable,  // this kind cannot be verified on this platform
  Unsigned,
  Malformed,
  BadSignature,  // the signature does not match the file
  WrongSigner,   // signed, but not by the trusted publisher
  Unreadable,
  NoVerifier,    // gpgv could not be run
  Untrusted,     // Windows: the signature's certificate chain is not trusted
};
std::string to_text(SignatureError error);

struct TrustedPublisher {
  std::filesystem::path keyring;  // OpenPGP public keyring
  std::string fingerprint;        // empty: any key of the keyring
  std::string signer = {};        // Windows: the Authenticode signer's display name
};

// The publisher that the build settings name.
TrustedPublisher configured_publisher();

// Verifies the installer at `path` by its kind (lower-case ending).
std::expected<void, SignatureError> verify_installer(const std::filesystem::path& path,
                                                     const TrustedPublisher& publisher);

// ---- Platform-neutral parsing, over a random-access reader of the file. ----

// Reads exactly `size` bytes at `offset`, or nothing.
using ByteReader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t size)>;

struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  FileRange range;  // contents in the file (size 0 for SHT_NOBITS)
};

// Section table of an ELF file (32 or 64 bit, either byte order) of `file_size` bytes.
std::expected<std::vector<ElfSection>, SignatureError> read_elf_sections(const ByteReader& read,
                                                                         std::uint64_t file_size);

struct ArMember {
  std::string name;  // without the GNU "/" terminator
  FileRange range;   // data only
};

// Members of a Unix ar archive ("!<arch>\n").
std::expected<std::vector<ArMember>, SignatureError> read_ar_members(const ByteReader& read,
                                                                     std::uint64_t file_size);

// The signed ranges of a .deb, in signing order (debian-binary, control.tar.*, data.tar.*),
// and the range of "_gpgorigin".
struct DebSignedParts {
  std::vector<FileRange> signed_ranges;
  std::optional<FileRange> signature;
};
std::expected<DebSignedParts, SignatureError> deb_signed_parts(const std::vector<ArMember>& members);

// The signature text of an AppImage's ".sha256_sig" contents: up to the first NUL.
std::string appimage_signature_text(std::span<const std::uint8_t> section);

// Judges gpgv's --status-fd output: a good, valid signature with no bad one, from the
// pinned fingerprint (signing key or its primary key) when `fingerprint` is not empty.
std::expected<void, SignatureError> judge_gpgv_status(std::string_view status, std::string_view fingerprint);

}  // namespace velto
