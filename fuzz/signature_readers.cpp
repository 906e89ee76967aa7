// The installer structure readers over a file's bytes (the AppImage signature sections, ar
// members, the .deb's form and its member streams, the AppImage signature text) and the judge
// of gpgv's status lines.
#include <chrono>
#include <cstring>

#include "fuzz_check.h"
#include "main/signature.h"

namespace {
// The offset is compared first so that size - r.offset can't wrap, and no sum is formed that could
// overflow. With size 100, a range at 90 of 20 bytes fails, as 20 > 10.
bool inside(const velto::FileRange& r, std::size_t size) { return r.offset <= size && r.size <= size - r.offset; }
bool overlap(const velto::FileRange& a, const velto::FileRange& b) {
  // Ranges are half-open and an empty one overlaps nothing: {0, 64} and {64, 10} only touch, as 64
  // < 64 is false.
  return a.size && b.size && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // A read past the end gives nothing, never a short result.
  velto::ByteReader read = [&](std::uint64_t offset, std::size_t want) -> std::optional<std::vector<std::uint8_t>> {
    if (offset > size || want > size - offset) return std::nullopt;
    return std::vector<std::uint8_t>(data + offset, data + offset + want);
  };
  if (auto layout = velto::appimage_layout(read, size)) {
    FUZZ_CHECK(inside(layout->signature, size) && inside(layout->key, size), "section range");
    FUZZ_CHECK(!overlap(layout->signature, layout->key) && !overlap(layout->signature, {0, 64}) &&
                   !overlap(layout->key, {0, 64}),
               "signature sections overlap");
    // Byte 4 of an ELF file is its class, and 2 means 64-bit. The size test must come first.
    FUZZ_CHECK(size >= 64 && data[4] == 2, "not ELF64");
    // The range check above ensures this read has a value to dereference.
    auto bytes = read(layout->signature.offset, static_cast<std::size_t>(layout->signature.size));
    std::string sig = velto::appimage_signature_text(*bytes);
    FUZZ_CHECK(sig.size() <= bytes->size() && sig.find('\0') == std::string::npos, "signature text");
  }
  if (auto members = velto::read_ar_members(read, size)) {
    for (const auto& m : *members) FUZZ_CHECK(inside(m.range, size), m.name);
  }
  if (auto layout = velto::deb_layout(read, size)) {
    for (const auto& r : layout->signed_ranges()) FUZZ_CHECK(inside(r, size), "signed range");
    FUZZ_CHECK(inside(layout->signature, size) && layout->signature.size > 0, "signature range");
    // At most one byte may follow, since ar pads odd-sized members to an even length.
    FUZZ_CHECK(layout->signature.offset + layout->signature.size + 1 >= size, "bytes after the signature");
    (void)velto::check_deb_streams(read, *layout, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  std::string_view status = fuzz::text(data, size);
  // Checked one way only: acceptance needs both words, but their presence doesn't require
  // acceptance.
  if (velto::judge_gpgv_status(status, "").has_value())
    FUZZ_CHECK(status.find("GOODSIG") != std::string_view::npos && status.find("VALIDSIG") != std::string_view::npos,
               status);
  return 0;
}
