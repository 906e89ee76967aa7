// The download in progress of the self-update; one per process, registered as managed state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace velto {

struct PendingDownload {
  std::filesystem::path path;
  std::uint64_t total = 0;     // announced size; 0 = unknown
  std::uint64_t received = 0;  // bytes appended so far
};

struct UpdateSlot {
  std::mutex lock;
  std::optional<PendingDownload> download;
  std::vector<std::uint8_t> piece;  // the last decoded piece: its memory serves the next one
};

}  // namespace velto
