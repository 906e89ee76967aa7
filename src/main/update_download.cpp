// The steps of the self-update commands, below the framework.
#include "process.h"
#include "update.h"
#include "update_folder.h"

namespace velto {
namespace {

// NotPrivate and OtherUser become one error, since the page gets the same text for both; only a
// system failure carries its own text on.
UpdateFailure folder_failure(const FolderFailure& failure) {
  if (failure.error == FolderError::System) return {UpdateError::System, failure.system_text};
  return {UpdateError::FolderNotPrivate};
}

}  // namespace

std::expected<std::filesystem::path, UpdateFailure> begin_download(UpdateSlot& slot, std::string_view filename,
                                                                   std::uint64_t total,
                                                                   const std::filesystem::path& folder) {
  // Name and kind are settled before anything touches the disk. "a/Setup 1.EXE" is cut to "Setup
  // 1.EXE", loses its space and passes as ".exe"; "notes.txt" ends as UnsupportedKind.
  auto name = sanitize_installer_name(filename);
  if (!name) return std::unexpected(UpdateFailure{name.error()});
  if (auto kind = installer_kind(*name); !kind) return std::unexpected(UpdateFailure{kind.error()});
  auto own = own_update_folder(folder);
  if (!own) return std::unexpected(folder_failure(own.error()));
  std::filesystem::path path = *own / *name;
  auto created = create_fresh_file(path);
  if (!created) return std::unexpected(UpdateFailure{UpdateError::System, created.error()});
  // The file work above needs nothing from the slot, so the lock is taken only here. The new entry
  // replaces any earlier download and starts at 0 bytes received.
  std::lock_guard hold(slot.lock);
  slot.download = PendingDownload{path, total, 0, *created};
  return path;
}

std::expected<UpdateProgress, UpdateFailure> append_piece(UpdateSlot& slot, std::string_view data) {
  UpdateProgress progress;
  {
    // Held for decoding as well: slot.piece is one buffer shared by all calls, and two pieces must
    // not mix in the file or the count.
    std::lock_guard hold(slot.lock);
    // Bad base64 is told before a missing download, as always.
    if (auto decoded = decode_base64_into(data, slot.piece); !decoded)
      return std::unexpected(UpdateFailure{decoded.error()});
    if (!slot.download) return std::unexpected(UpdateFailure{UpdateError::NoDownload});
    if (auto written = append_to_download(slot.download->path, slot.download->file, slot.piece); !written) {
      if (written.error().error == FileError::NotOwn) return std::unexpected(UpdateFailure{UpdateError::NotOwnFile});
      return std::unexpected(UpdateFailure{UpdateError::System, written.error().system_text});
    }
    // Counted only once the whole piece is written. A write that fails halfway leaves the file
    // longer than this count, and install_download then refuses it as incomplete.
    slot.download->received += slot.piece.size();
    progress.received = slot.download->received;
    progress.total = slot.download->total;
  }
  progress.percent = update_percent(progress.received, progress.total);
  return progress;
}

std::expected<std::filesystem::path, UpdateFailure> install_download(UpdateSlot& slot,
                                                                     const TrustedPublisher& publisher) {
  PendingDownload download;
  {
    std::lock_guard hold(slot.lock);
    if (!slot.download) return std::unexpected(UpdateFailure{UpdateError::NoDownload});
    // A copy, so that the lock is free during the slow checks and the launch.
    download = *slot.download;
  }
  // A download installed before is started again from the copy that was checked then.
  const bool again = !download.checked.empty();
  const std::filesystem::path at = again ? download.checked : download.path;
  // The folder must still be ours alone, or the file could change between check and launch.
  if (auto folder = ensure_private_folder(at.parent_path()); !folder)
    return std::unexpected(folder_failure(folder.error()));
  auto file = open_download(at, download.file);
  if (!file) {
    if (file.error().error == FileError::NotOwn) return std::unexpected(UpdateFailure{UpdateError::NotOwnFile});
    return std::unexpected(UpdateFailure{UpdateError::IncompleteDownload});
  }
  // The size comes from the open descriptor. An empty file is refused although 0 equals a count of
  // 0.
  if (file->size == 0 || file->size != download.received)
    return std::unexpected(UpdateFailure{UpdateError::IncompleteDownload});
  // With 1000 announced and 900 received and on disk, the check above passes and this one fails.
  if (download.total != 0 && download.total != download.received)
    return std::unexpected(UpdateFailure{UpdateError::SizeMismatch});
  // Out of reach of later begins and pieces, so that the file checked is the file launched.
  std::filesystem::path launched = at;
  if (!again) {
    auto moved = move_into_private_subfolder(download.path);
    if (!moved) return std::unexpected(UpdateFailure{UpdateError::System, moved.error()});
    launched = *moved;
  }
  // For failures after the move: the file returns to the slot's path, where the next install looks
  // for it. A copy checked earlier stays in its place.
  auto undo = [&] {
    if (!again) move_back(launched, download.path);
  };
  if (auto verified = verify_installer_file(file->fd, launched, publisher); !verified) {
    undo();
    return std::unexpected(UpdateFailure{UpdateError::Unverified, {}, verified.error()});
  }
  if (auto started = launch_installer(launched); !started) {
    undo();
    return std::unexpected(UpdateFailure{UpdateError::LaunchFailed, started.error()});
  }
  if (!again) {
    // A new begin may have replaced the entry while the lock was free. The path alone would not
    // show it, as the same file name gives the same path; the identity does.
    std::lock_guard hold(slot.lock);
    if (slot.download && slot.download->path == download.path && slot.download->file == download.file)
      slot.download->checked = launched;
  }
  return launched;
}

}  // namespace velto
