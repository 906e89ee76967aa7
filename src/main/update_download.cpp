// The steps of the self-update commands, below the framework.
#include "process.h"
#include "update.h"
#include "update_folder.h"

namespace velto {
namespace {

UpdateFailure folder_failure(const FolderFailure& failure) {
  if (failure.error == FolderError::System) return {UpdateError::System, failure.system_text};
  return {UpdateError::FolderNotPrivate};
}

}  // namespace

std::expected<std::filesystem::path, UpdateFailure> begin_download(UpdateSlot& slot, std::string_view filename,
                                                                   std::uint64_t total,
                                                                   const std::filesystem::path& folder) {
  auto name = sanitize_installer_name(filename);
  if (!name) return std::unexpected(UpdateFailure{name.error()});
  if (auto kind = installer_kind(*name); !kind) return std::unexpected(UpdateFailure{kind.error()});
  auto own = own_update_folder(folder);
  if (!own) return std::unexpected(folder_failure(own.error()));
  std::filesystem::path path = *own / *name;
  if (auto created = create_empty_file(path); !created)
    return std::unexpected(UpdateFailure{UpdateError::System, created.error()});
  std::lock_guard hold(slot.lock);
  slot.download = PendingDownload{path, total, 0};
  return path;
}

std::expected<UpdateProgress, UpdateFailure> append_piece(UpdateSlot& slot, std::string_view data) {
  UpdateProgress progress;
  {
    std::lock_guard hold(slot.lock);
    // Bad base64 is told before a missing download, as always.
    if (auto decoded = decode_base64_into(data, slot.piece); !decoded)
      return std::unexpected(UpdateFailure{decoded.error()});
    if (!slot.download) return std::unexpected(UpdateFailure{UpdateError::NoDownload});
    if (auto written = append_to_file(slot.download->path, slot.piece); !written)
      return std::unexpected(UpdateFailure{UpdateError::System, written.error()});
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
    download = *slot.download;
  }
  auto size = file_size_of(download.path);
  if (!size || *size == 0 || *size != download.received)
    return std::unexpected(UpdateFailure{UpdateError::IncompleteDownload});
  if (download.total != 0 && download.total != download.received)
    return std::unexpected(UpdateFailure{UpdateError::SizeMismatch});
  // The folder must still be ours alone, or the file could change between check and launch.
  if (auto folder = ensure_private_folder(download.path.parent_path()); !folder)
    return std::unexpected(folder_failure(folder.error()));
  // Out of reach of later begins and pieces, so that the file checked is the file launched.
  auto moved = move_into_private_subfolder(download.path);
  if (!moved) return std::unexpected(UpdateFailure{UpdateError::System, moved.error()});
  if (auto verified = verify_installer(*moved, publisher); !verified) {
    move_back(*moved, download.path);
    return std::unexpected(UpdateFailure{UpdateError::Unverified, {}, verified.error()});
  }
  if (auto launched = launch_installer(*moved); !launched) {
    move_back(*moved, download.path);
    return std::unexpected(UpdateFailure{UpdateError::LaunchFailed, launched.error()});
  }
  return *moved;
}

}  // namespace velto
