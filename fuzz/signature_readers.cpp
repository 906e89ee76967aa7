// The installer structure readers over a file's bytes (ELF sections, ar members, the .deb's
// signed parts, the AppImage signature text) and the judge of gpgv's status lines.
#include <cstring>

#include "fuzz_check.h"
#include "main/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  velto::ByteReader read = [&](std::uint64_t offset, std::size_t want) -> std::optional<std::vector<std::uint8_t>> {
    if (offset > size || want > size - offset) return std::nullopt;
    return std::vector<std::uint8_t>(data + offset, data + offset + want);
  };
  if (auto sections = velto::read_elf_sections(read, size)) {
    for (const auto& s : *sections) {
      if (s.range.size == 0) continue;
      FUZZ_CHECK(s.range.offset <= size && s.range.size <= size - s.range.offset, s.name);
      auto bytes = read(s.range.offset, static_cast<std::size_t>(s.range.size));
      std::string sig = velto::appimage_signature_text(*bytes);
      FUZZ_CHECK(sig.size() <= bytes->size() && sig.find('\0') == std::string::npos, s.name);
    }
  }
  if (auto members = velto::read_ar_members(read, size)) {
    for (const auto& m : *members)
      FUZZ_CHECK(m.range.offset <= size && m.range.size <= size - m.range.offset, m.name);
    if (auto parts = velto::deb_signed_parts(*members)) {
      for (const auto& r : parts->signed_ranges) FUZZ_CHECK(r.offset + r.size <= size, "signed range");
    }
  }
  std::string_view status = fuzz::text(data, size);
  if (velto::judge_gpgv_status(status, "").has_value())
    FUZZ_CHECK(status.find("GOODSIG") != std::string_view::npos && status.find("VALIDSIG") != std::string_view::npos,
               status);
  return 0;
}
