// Installer signatures on Linux: OpenPGP, checked by gpgv against the trusted keyring only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <glib.h>

#include "process.h"
#include "signature.h"

namespace velto {
namespace {

// Closes the descriptor when the scope ends. A negative value is skipped, so a failed open can be
// passed along and answered by verify_installer_file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The reader gives all of the asked bytes or nothing. It holds the descriptor by number only, so
// the file must stay open for as long as the reader is used. Since pread takes its own offset, the
// file position is neither used nor moved.
ByteReader reader_of(int fd) {
  return [fd](std::uint64_t offset, std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(size);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd, buf.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the range did, which counts as a failed read just as an
      // error does.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return buf;
  };
}

// A private scratch folder for the signature and the signed data; removed on every path.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so it needs this writable string. On failure
    // `dir` stays empty, which verify_installer_file checks before going on.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-verify-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~Scratch() {
    // With an error code remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

bool write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may fail only when they reach the disk, so the stream is judged after the
  // flush. A failed open shows up here too.
  return static_cast<bool>(out.flush());
}

// Copies `ranges` of `fd`, in order, into `path`, with `zeroed` ranges written as zeros.
bool copy_ranges(int fd, const std::vector<FileRange>& ranges, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 16);
  for (const FileRange& r : ranges) {
    std::uint64_t done = 0;
    while (done < r.size) {
      // A range of 100000 bytes goes over as 65536 and then 34464. A short read is no error:
      // `done` grows by what came and the loop asks for the rest.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.size - done));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(r.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.write(buf.data(), n);
      done += static_cast<std::uint64_t>(n);
    }
  }
  return static_cast<bool>(out.flush());
}

// Lower-case hexadecimal SHA-256 of the whole file with the `zeroed` ranges read as zeros.
std::optional<std::string> sha256_hex_zeroed(int fd, std::uint64_t file_size, const std::vector<FileRange>& zeroed) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t at = 0;
  bool ok = true;
  while (at < file_size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file_size - at));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Leaves the loop rather than the function, so that the checksum is still freed below.
      ok = false;
      break;
    }
    for (const FileRange& z : zeroed) {
      // The part of this piece that overlaps the zeroed range, in file offsets. With `at` 65536, a
      // full piece of 65536 and a range of 1000 bytes at 70000, `lo` is 70000 and `hi` 71000, so
      // buffer bytes 4464 to 5463 are cleared. A range outside the piece gives `lo` >= `hi` and
      // changes nothing.
      std::uint64_t lo = std::max(at, z.offset), hi = std::min(at + n, z.offset + z.size);
      if (lo < hi) std::fill(buf.begin() + (lo - at), buf.begin() + (hi - at), 0);
    }
    g_checksum_update(sum, buf.data(), n);
    at += static_cast<std::uint64_t>(n);
  }
  std::optional<std::string> hex;
  // The string belongs to the checksum, so it is copied into `hex` before the free.
  if (ok) hex = g_checksum_get_string(sum);  // lower case
  g_checksum_free(sum);
  return hex;
}

// Runs gpgv on a detached signature and its data, and passes only when both the status lines and
// the exit status agree. The status lines come on standard output, where they are captured for
// judge_gpgv_status to compare with the publisher's fingerprint.
std::expected<void, SignatureError> run_gpgv(const TrustedPublisher& publisher, const Scratch& scratch,
                                             const std::filesystem::path& sig, const std::filesystem::path& data,
                                             bool binary_only = false) {
  ProcessSpec spec;
  // The scratch folder as home keeps the user's own GnuPG files out of the check. gpgv looks in
  // that home for a keyring named without a slash, hence the absolute path. The "--" ends the
  // options before the file names.
  spec.argv = {"gpgv",
               "--homedir", scratch.dir.string(),
               "--status-fd", "1",
               "--keyring", std::filesystem::absolute(publisher.keyring).string(),
               "--", sig.string(), data.string()};
  spec.in = Stdio::Null;
  spec.out = Stdio::Capture;
  spec.err = Stdio::Capture;
  auto run = run_and_wait(spec);
  if (!run) return std::unexpected(SignatureError::NoVerifier);
  auto verdict = judge_gpgv_status(run->out, publisher.fingerprint, binary_only);
  if (!verdict) return verdict;
  // Judged after the status lines, so that their more exact error is the one reported.
  if (run->status != 0) return std::unexpected(SignatureError::WrongSigner);
  return {};
}

std::expected<void, SignatureError> verify_appimage(int fd, std::uint64_t size, const TrustedPublisher& publisher,
                                                    const Scratch& scratch) {
  auto read = reader_of(fd);
  auto layout = appimage_layout(read, size);
  if (!layout) return std::unexpected(layout.error());
  auto bytes = read(layout->signature.offset, static_cast<std::size_t>(layout->signature.size));
  if (!bytes) return std::unexpected(SignatureError::Unreadable);
  std::string text = appimage_signature_text(*bytes);
  if (text.empty()) return std::unexpected(SignatureError::Unsigned);
  // The section is zeroed for the digest: past the signature it must hold nothing but zeros.
  if (std::any_of(bytes->begin() + static_cast<std::ptrdiff_t>(text.size()), bytes->end(),
                  [](std::uint8_t b) { return b != 0; }))
    return std::unexpected(SignatureError::Malformed);
  // The signature cannot cover its own bytes, so its section is read as zeros, and the key section
  // likewise.
  auto digest = sha256_hex_zeroed(fd, size, {layout->signature, layout->key});
  if (!digest) return std::unexpected(SignatureError::Unreadable);
  auto sig_path = scratch.dir / "signature.asc", data_path = scratch.dir / "digest";
  // What gpgv checks is not the AppImage but the text of its digest: 64 hexadecimal digits with no
  // line end. One byte more or less would break the signature.
  if (!write_bytes(sig_path, text) || !write_bytes(data_path, *digest))
    return std::unexpected(SignatureError::Unreadable);
  return run_gpgv(publisher, scratch, sig_path, data_path);
}

// A publisher's package is trusted not to be a decompression bomb; the bound keeps the page's
// answer coming all the same.
constexpr auto stream_time_limit = std::chrono::seconds(30);

std::expected<void, SignatureError> verify_deb(int fd, std::uint64_t size, const TrustedPublisher& publisher,
                                               const Scratch& scratch) {
  auto read = reader_of(fd);
  auto layout = deb_layout(read, size);
  if (!layout) return std::unexpected(layout.error());
  auto sig_path = scratch.dir / "signature", data_path = scratch.dir / "signed";
  // The signed ranges are joined into one file in the order the layout gives them, since the
  // signature covers them as one run of bytes.
  if (!copy_ranges(fd, {layout->signature}, sig_path) || !copy_ranges(fd, layout->signed_ranges(), data_path))
    return std::unexpected(SignatureError::Unreadable);
  // Only a binary signature binds the members' bytes as dpkg reads them.
  if (auto verified = run_gpgv(publisher, scratch, sig_path, data_path, true); !verified) return verified;
  // Only signed bytes are ever decompressed.
  return check_deb_streams(read, *layout, std::chrono::steady_clock::now() + stream_time_limit);
}

// Folds ASCII letters only, so the result does not depend on the locale: "Tool.AppImage" becomes
// "tool.appimage".
std::string lower_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

// The path serves only to choose the format by its suffix; all installer bytes come from `fd`,
// which stays the caller's to close. The checks run from cheap to costly, and the scratch folder
// is made only once the keyring and the file have passed.
std::expected<void, SignatureError> verify_installer_file(int fd, const std::filesystem::path& path,
                                                          const TrustedPublisher& publisher) {
  const std::string name = lower_name(path);
  const bool appimage = name.ends_with(".appimage"), deb = name.ends_with(".deb");
  if (!appimage && !deb) return std::unexpected(SignatureError::Unverifiable);

  struct stat ks {};
  // stat follows links, so a link to a regular keyring file is accepted. An empty keyring names no
  // publisher and is answered like an absent one.
  if (publisher.keyring.empty() || ::stat(publisher.keyring.c_str(), &ks) != 0 || !S_ISREG(ks.st_mode) ||
      ks.st_size == 0)
    return std::unexpected(SignatureError::NoPublisher);

  struct stat st {};
  // fstat asks the opened file itself, so type and size belong to the bytes that will be read,
  // whatever the path names by then.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(SignatureError::Unreadable);
  Scratch scratch;
  if (scratch.dir.empty()) return std::unexpected(SignatureError::Unreadable);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return appimage ? verify_appimage(fd, size, publisher, scratch) : verify_deb(fd, size, publisher, scratch);
}

std::expected<void, SignatureError> verify_installer(const std::filesystem::path& path,
                                                     const TrustedPublisher& publisher) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from waiting on a FIFO without a writer, which the regular-file test then turns away.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, gpgv among them.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  return verify_installer_file(file.fd, path, publisher);
}

}  // namespace velto
