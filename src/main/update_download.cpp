// The steps of the self-update commands, below the framework.
#include "process.h"
#include "update.h"
#include "update_folder.h"

namespace velto {

std::expected<std::filesystem::path, UpdateFailure> begin_download(UpdateSlot& slot, std::string_view filename,
                                                                   std::uint64_t total,
                                                                   const std::filesystem::path& folder) {
  auto name = sanitize_installer_name(filename);
  if (!name) return std::unexpected(UpdateFailure{name.error()});
  if (auto kind = installer_kind(*name); !kind) return std::unexpected(UpdateFailure{kind.error()});
  if (auto made = ensure_private_folder(folder); !made) {
    if (made.error().error == FolderError::NotPrivate) return std::unexpected(UpdateFailure{UpdateError::FolderNotPrivate});
    return std::unexpected(UpdateFailure{UpdateError::System, made.error().system_text});
  }
  std::filesystem::path path = folder / *name;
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
  if (auto folder = ensure_private_folder(download.path.parent_path()); !folder) {
    if (folder.error().error == FolderError::NotPrivate) return std::unexpected(UpdateFailure{UpdateError::FolderNotPrivate});
    return std::unexpected(UpdateFailure{UpdateError::System, folder.error().system_text});
  }
  if (auto verified = verify_installer(download.path, publisher); !verified)
    return std::unexpected(UpdateFailure{UpdateError::Unverified, {}, verified.error()});
  if (auto launched = launch_installer(download.path); !launched)
    return std::unexpected(UpdateFailure{UpdateError::LaunchFailed, launched.error()});
  return download.path;
}

}  // namespace velto
