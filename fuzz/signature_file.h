// The signature check of a whole installer file: the input is written as a file of the kind
// and checked against the fixtures' publisher. Only the signed fixture itself may verify, up to
// the bytes that the format leaves outside the signature and that the installer never reads:
// the date, owner and mode fields of a .deb's ar headers, the contents of an AppImage's
// ".sig_key", and the signature itself (OpenPGP leaves part of it outside its own hash).
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "main/signature.h"

namespace fuzz {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture's unread bytes, found with its own (trusted) layout.
inline std::vector<velto::FileRange> unread_ranges(const std::string& fixture) {
  velto::ByteReader read = [&](std::uint64_t offset, std::size_t want) -> std::optional<std::vector<std::uint8_t>> {
    if (offset > fixture.size() || want > fixture.size() - offset) return std::nullopt;
    return std::vector<std::uint8_t>(fixture.begin() + offset, fixture.begin() + offset + want);
  };
  std::vector<velto::FileRange> out;
  if (auto members = velto::read_ar_members(read, fixture.size())) {
    for (const auto& m : *members) {
      out.push_back({m.range.offset - 60 + 16, 32});  // date, uid, gid, mode
      if (m.name == "_gpgorigin") out.push_back(m.range);
    }
  } else if (auto layout = velto::appimage_layout(read, fixture.size())) {
    out.push_back(layout->key);
    out.push_back(layout->signature);
  }
  return out;
}

inline bool same_but_unread(std::string_view input, const std::string& fixture,
                            const std::vector<velto::FileRange>& unread) {
  if (input.size() != fixture.size()) return false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == fixture[i]) continue;
    bool free = false;
    for (const auto& r : unread) free = free || (i >= r.offset && i - r.offset < r.size);
    if (!free) return false;
  }
  return true;
}

inline int check_installer(const unsigned char* data, std::size_t size, const char* signed_fixture,
                           const char* file_name) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("velto-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  static const std::string fixture = slurp(std::filesystem::path(VELTO_FUZZ_DIR) / signed_fixture);
  static const velto::TrustedPublisher publisher{std::filesystem::path(VELTO_FUZZ_DIR) / "fixtures/publisher.gpg", ""};
  static const bool fixture_verifies = [&] {
    if (fixture.empty()) fail("the signed fixture is missing", signed_fixture);
    auto verdict = velto::verify_installer(std::filesystem::path(VELTO_FUZZ_DIR) / signed_fixture, publisher);
    if (!verdict) fail("the signed fixture does not verify", velto::to_text(verdict.error()));
    return true;
  }();
  (void)fixture_verifies;
  static const std::vector<velto::FileRange> unread = unread_ranges(fixture);

  const auto path = dir / file_name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto verdict = velto::verify_installer(path, publisher);
  if (verdict) FUZZ_CHECK(same_but_unread(text(data, size), fixture, unread), "a changed file was verified");
  return 0;
}

}  // namespace fuzz
