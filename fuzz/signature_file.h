// The signature check of a whole installer file: the input is written as a file of the kind
// and checked against the fixtures' publisher. Only the signed fixture itself may verify.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_check.h"
#include "main/signature.h"

namespace fuzz {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

  const auto path = dir / file_name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto verdict = velto::verify_installer(path, publisher);
  if (verdict) FUZZ_CHECK(text(data, size) == fixture, "a changed file was verified");
  return 0;
}

}  // namespace fuzz
