// The private folder that holds update downloads, and the file operations on them.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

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

// Creates or empties `path` (never through a link), owner-only access.
std::expected<void, std::string> create_empty_file(const std::filesystem::path& path);

// Appends to an existing `path` (not created, never through a link).
std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

// Size of `path`, following links.
std::expected<std::uint64_t, std::string> file_size_of(const std::filesystem::path& path);

// Adds execute permission for the owner.
std::expected<void, std::string> make_owner_executable(const std::filesystem::path& path);

}  // namespace velto
