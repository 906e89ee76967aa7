// The private folder that holds update downloads, and the file operations on them.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "update_slot.h"

namespace velto {

enum class FolderError {
  NotPrivate,  // a link, or not a folder
  OtherUser,   // belongs to another user
  System,
};

struct FolderFailure {
  FolderError error;
  std::string system_text;  // System
};

// The user's temporary folder joined with "velto-update".
std::filesystem::path update_folder_path();

// Creates `folder` (and missing parents) for the owner only; refuses a link, a file or anything
// of another user, and narrows a folder of ours to owner-only access.
std::expected<void, FolderFailure> ensure_private_folder(const std::filesystem::path& folder);

// The folder that downloads go to: `preferred` when it is ours or can be made ours; when another
// user holds that name, a fresh owner-only folder beside it, the same one for the rest of the process.
std::expected<std::filesystem::path, FolderFailure> own_update_folder(const std::filesystem::path& preferred);

// Moves the file `path` into a fresh owner-only subfolder of its folder, where no begin or piece
// names it, and gives its new path.
std::expected<std::filesystem::path, std::string> move_into_private_subfolder(const std::filesystem::path& path);

// Moves `moved` back to `path` unless something took that name meanwhile, and removes the subfolder.
void move_back(const std::filesystem::path& moved, const std::filesystem::path& path);

enum class FileError {
  Missing,  // nothing at the name
  NotOwn,   // something else than the file the shell created: another user's, a second name, no file
  System,
};

struct FileFailure {
  FileError error;
  std::string system_text;
};

// A download file open for reading, checked on its descriptor.
struct OpenDownload {
  int fd = -1;
  std::uint64_t size = 0;
  OpenDownload() = default;
  OpenDownload(OpenDownload&& other) noexcept : fd(std::exchange(other.fd, -1)), size(other.size) {}
  OpenDownload& operator=(OpenDownload&&) = delete;
  ~OpenDownload();
};

// Removes whatever holds the name `path`, then creates the file afresh: exclusively, owner-only,
// never through a link, never waiting in an open. Gives the new file's identity.
std::expected<FileIdentity, std::string> create_fresh_file(const std::filesystem::path& path);

// Appends to `path`, which must still be the file `file`: a regular file of this user with one
// name (checked on the descriptor); never created, never through a link, never waiting.
std::expected<void, FileFailure> append_to_download(const std::filesystem::path& path, const FileIdentity& file,
                                                    std::span<const std::uint8_t> bytes);

// Opens `path` for reading under the same checks.
std::expected<OpenDownload, FileFailure> open_download(const std::filesystem::path& path, const FileIdentity& file);

// Adds execute permission for the owner.
std::expected<void, std::string> make_owner_executable(const std::filesystem::path& path);

}  // namespace velto
