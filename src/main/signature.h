// The code-signature check of installers: OpenPGP signatures of a trusted publisher, the
// AppImage way (ELF section ".sha256_sig") and the debsigs way (ar member "_gpgorigin");
// on Windows the Authenticode signature of ".exe" and ".msi" files.
#pragma once
#include <chrono>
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
  TextSignature, // a .deb signed in text mode: it binds the canonical text, not the bytes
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

// Linux: the same for the installer open as `fd`, the file that the caller checked on that
// descriptor; `path` gives only its kind.
std::expected<void, SignatureError> verify_installer_file(int fd, const std::filesystem::path& path,
                                                          const TrustedPublisher& publisher);

// ---- Platform-neutral parsing, over a random-access reader of the file. ----

// Reads exactly `size` bytes at `offset`, or nothing.
using ByteReader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t size)>;

struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The two signature sections of an AppImage, checked for a form in which they cannot hide
// anything: a well-formed ELF64 file with its section headers inside it, entry 0 the null
// section, exactly one ".sha256_sig" and one ".sig_key", each PROGBITS with its bytes in the
// file, overlapping neither each other nor the ELF header, the program headers, the section
// headers, the section names, the dynamic section, the interpreter path or any executable
// segment. The digest is over the file with exactly these two ranges zeroed.
struct AppImageLayout {
  FileRange signature;  // ".sha256_sig"
  FileRange key;        // ".sig_key"
};
std::expected<AppImageLayout, SignatureError> appimage_layout(const ByteReader& read, std::uint64_t file_size);

struct ArMember {
  std::string name;  // without the GNU "/" terminator
  FileRange range;   // data only
};

// Members of a Unix ar archive ("!<arch>\n"); each odd-sized member is followed by its "\n"
// padding byte, which only the last one may lack.
std::expected<std::vector<ArMember>, SignatureError> read_ar_members(const ByteReader& read,
                                                                     std::uint64_t file_size);

enum class DebStream { Tar, Gzip, Xz, Zstd, Bzip2 };

// The form of a .deb that the signature binds: exactly the members "debian-binary" (holding
// "2.0\n"), "control.tar[.gz|.xz|.zst]", "data.tar[.gz|.xz|.zst|.bz2]" and "_gpgorigin", in
// that order, each compressed member starting with its format's magic bytes, a plain tar member
// a whole number of blocks, and nothing after "_gpgorigin" but its padding byte. Without
// "_gpgorigin" the package is Unsigned.
struct DebLayout {
  FileRange debian_binary, control, data, signature;
  DebStream control_stream = DebStream::Tar, data_stream = DebStream::Tar;
  // What was signed, in signing order: debian-binary, control, data.
  std::vector<FileRange> signed_ranges() const { return {debian_binary, control, data}; }
};
std::expected<DebLayout, SignatureError> deb_layout(const ByteReader& read, std::uint64_t file_size);

// Reads the control and data members of a verified .deb (Linux build): each compressed one is
// one complete stream ending exactly at the member's end, each plain tar one a tar archive whose
// end blocks are followed only by zero blocks. The output is discarded; past `deadline` the
// check gives up (Unreadable).
std::expected<void, SignatureError> check_deb_streams(const ByteReader& read, const DebLayout& layout,
                                                      std::chrono::steady_clock::time_point deadline);

// The signature text of an AppImage's ".sha256_sig" contents: up to the first NUL.
std::string appimage_signature_text(std::span<const std::uint8_t> section);

// Judges gpgv's --status-fd output: a good, valid signature with no bad one, from the
// pinned fingerprint (signing key or its primary key) when `fingerprint` is not empty; with
// `binary_only`, every valid signature must be of class 0x00 (a binary document).
std::expected<void, SignatureError> judge_gpgv_status(std::string_view status, std::string_view fingerprint,
                                                      bool binary_only = false);

}  // namespace velto
