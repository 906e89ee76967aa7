// Self-update: the streamed installer download, its checks and its launch.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "signature.h"
#include "update_slot.h"

namespace weft {
class App;
}

namespace velto {

// Accepted endings, tested in this order.
inline constexpr std::array<std::string_view, 4> INSTALLER_KINDS = {".exe", ".msi", ".appimage", ".deb"};

enum class UpdateError {
  BadInstallerName,
  UnsupportedKind,
  BadBase64,
  NoDownload,
  IncompleteDownload,
  SizeMismatch,
  FolderNotPrivate,  // the update folder is a link or belongs to another user
  NotOwnFile,        // the download's name holds something else than the file the begin created
  System,            // detail: the system's error text
  Unverified,        // signature: why
  LaunchFailed,      // detail: the system's error text
};

struct UpdateFailure {
  UpdateError error;
  std::string detail = {};  // System, LaunchFailed
  SignatureError signature = SignatureError::Unsigned;  // Unverified
};

// The text that reaches the page.
std::string to_text(const UpdateFailure& failure);

// The file name part of `filename`, reduced to [A-Za-z0-9._-], dots trimmed, 1 to 128 bytes,
// and not a Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9) before its first ".".
std::expected<std::string, UpdateError> sanitize_installer_name(std::string_view filename);

// The kind of a cleaned name (its ending, lower case), or UnsupportedKind.
std::expected<std::string_view, UpdateError> installer_kind(std::string_view name);

// Standard base64; skips tab, LF, CR and space; stops at the first "="; drops left-over bits.
std::expected<std::vector<std::uint8_t>, UpdateError> decode_base64(std::string_view data);
// The same into `out` (replacing its contents), whose memory is reused from piece to piece.
std::expected<void, UpdateError> decode_base64_into(std::string_view data, std::vector<std::uint8_t>& out);

// Whole percent 0..100 (halves away from zero), -1 when total is 0.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);

// The progress payload in its key order: {"received":..,"total":..,"percent":..}.
std::string update_progress_text(std::uint64_t received, std::uint64_t total);

struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;
};

// The steps of the three commands below the framework. `folder` is the update folder.
std::expected<std::filesystem::path, UpdateFailure> begin_download(UpdateSlot& slot, std::string_view filename,
                                                                   std::uint64_t total,
                                                                   const std::filesystem::path& folder);
std::expected<UpdateProgress, UpdateFailure> append_piece(UpdateSlot& slot, std::string_view data);
// Checks the slot's download (complete, announced size, signature of `publisher`) and launches it.
std::expected<std::filesystem::path, UpdateFailure> install_download(UpdateSlot& slot,
                                                                     const TrustedPublisher& publisher);

// Starts the installer for `path`, not waited for; the error is the system's error text.
std::expected<void, std::string> launch_installer(const std::filesystem::path& path);

// Emits "velto://update-progress"; the caller ignores the result.
std::expected<void, std::string> emit_update_progress(weft::App& app, const UpdateProgress& progress);

// Body of the exit thread: 0.9 s, then the application exits with code 0.
void exit_after_installer(weft::App app);

// A path as text; bytes without a text form become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velto
