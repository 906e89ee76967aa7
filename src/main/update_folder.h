// The private folder that holds update downloads, and the file operations on them.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace velto {

enum class FolderError { NotPrivate, System };

struct FolderFailure {
  FolderError error;
  std::string system_text;  // System
};

// The user's temporary folder joined with "velto-update".
std::filesystem::path update_folder_path();

// Creates `folder` (and missing parents) for the owner only; refuses a link or a folder of
// another user, and narrows a folder of ours to owner-only access.
std::expected<void, FolderFailure> ensure_private_folder(const std::filesystem::path& folder);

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
