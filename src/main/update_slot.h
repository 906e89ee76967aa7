// The download in progress of the self-update; one per process, registered as managed state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace velto {

// Which file a download is: the one that its begin created.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct PendingDownload {
  std::filesystem::path path;
  std::uint64_t total = 0;     // announced size; 0 = unknown
  std::uint64_t received = 0;  // bytes appended so far
  FileIdentity file = {};
  // Where an install moved the file to check and start it; a further install starts it from there.
  std::filesystem::path checked = {};
};

struct UpdateSlot {
  std::mutex lock;
  std::optional<PendingDownload> download;
  std::vector<std::uint8_t> piece;  // the last decoded piece: its memory serves the next one
};

}  // namespace velto
