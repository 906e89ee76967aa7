// The control and data members of a verified .deb, read to their ends with the output thrown
// away: each must be exactly one stream of its format, so that the member boundaries are the
// ones the publisher made and no unsigned name picks another decompressor for signed bytes.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "signature.h"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t in_chunk = 1 << 16, out_chunk = 1 << 16;
constexpr std::uint64_t xz_memory_limit = 256u << 20;

enum class Step { More, End, Bad };

// What one decoder call did: consumed from `left` (updated) and whether it took or gave bytes.
using StepResult = std::pair<Step, bool>;

// Feeds the member to `step` piece by piece. `step` takes input from `in` (`left` bytes, which
// it updates), writes at most `out_chunk` bytes to `out` and tells whether the stream goes on,
// ended or is broken, and whether it made progress. The stream must end exactly at the member's
// last byte.
template <typename StepFn>
std::expected<void, SignatureError> drive(const ByteReader& read, const FileRange& range, Clock::time_point deadline,
                                          StepFn step) {
  std::vector<std::uint8_t> out(out_chunk);
  std::uint64_t fed = 0;
  while (fed < range.size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(in_chunk, range.size - fed));
    auto in = read(range.offset + fed, want);
    if (!in) return std::unexpected(SignatureError::Unreadable);
    fed += want;
    const bool last = fed == range.size;
    std::size_t left = want;
    const std::uint8_t* at = in->data();
    while (true) {
      if (Clock::now() > deadline) return std::unexpected(SignatureError::Unreadable);
      const std::size_t before = left;
      auto [s, progress] = step(at, left, out.data(), last);
      at += before - left;
      if (s == Step::Bad) return std::unexpected(SignatureError::Malformed);
      if (s == Step::End) {
        if (left != 0 || !last) return std::unexpected(SignatureError::Malformed);  // bytes after the stream
        return {};
      }
      if (left == 0 && !last) break;  // wants the next piece
      // Stuck: at the member's end without the stream's end, or refusing the bytes offered.
      if (!progress) return std::unexpected(SignatureError::Malformed);
    }
  }
  return std::unexpected(SignatureError::Malformed);  // an empty member
}

std::expected<void, SignatureError> check_gzip(const ByteReader& read, const FileRange& range,
                                               Clock::time_point deadline) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(SignatureError::Unreadable);  // gzip only
  std::unique_ptr<z_stream, int (*)(z_stream*)> hold(&z, inflateEnd);
  return drive(read, range, deadline, [&](const std::uint8_t* in, std::size_t& left, std::uint8_t* out, bool) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(left);
    z.next_out = out;
    z.avail_out = out_chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const bool progress = z.avail_in != left || z.avail_out != out_chunk;
    left = z.avail_in;
    if (rc == Z_STREAM_END) return StepResult{Step::End, true};
    return StepResult{rc == Z_OK || rc == Z_BUF_ERROR ? Step::More : Step::Bad, progress};
  });
}

std::expected<void, SignatureError> check_xz(const ByteReader& read, const FileRange& range,
                                             Clock::time_point deadline) {
  lzma_stream x = LZMA_STREAM_INIT;
  // One stream, not the concatenated form that would accept padding and further streams.
  if (lzma_stream_decoder(&x, xz_memory_limit, 0) != LZMA_OK) return std::unexpected(SignatureError::Unreadable);
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> hold(&x, lzma_end);
  return drive(read, range, deadline, [&](const std::uint8_t* in, std::size_t& left, std::uint8_t* out, bool last) {
    x.next_in = in;
    x.avail_in = left;
    x.next_out = out;
    x.avail_out = out_chunk;
    const lzma_ret rc = lzma_code(&x, last ? LZMA_FINISH : LZMA_RUN);
    const bool progress = x.avail_in != left || x.avail_out != out_chunk;
    left = x.avail_in;
    if (rc == LZMA_STREAM_END) return StepResult{Step::End, true};
    // Data, format and memory-limit errors are Bad; a truncated stream stalls.
    return StepResult{rc == LZMA_OK || rc == LZMA_BUF_ERROR ? Step::More : Step::Bad, progress};
  });
}

std::expected<void, SignatureError> check_zstd(const ByteReader& read, const FileRange& range,
                                               Clock::time_point deadline) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(SignatureError::Unreadable);
  return drive(read, range, deadline, [&](const std::uint8_t* in, std::size_t& left, std::uint8_t* out, bool) {
    ZSTD_inBuffer i{in, left, 0};
    ZSTD_outBuffer o{out, out_chunk, 0};
    // Answers 0 at the end of a frame and stops there: a second frame is left over.
    const std::size_t rc = ZSTD_decompressStream(ctx.get(), &o, &i);
    left -= i.pos;
    if (ZSTD_isError(rc)) return StepResult{Step::Bad, false};
    if (rc == 0) return StepResult{Step::End, true};
    return StepResult{Step::More, i.pos != 0 || o.pos != 0};
  });
}

std::expected<void, SignatureError> check_bzip2(const ByteReader& read, const FileRange& range,
                                                Clock::time_point deadline) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return std::unexpected(SignatureError::Unreadable);
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> hold(&b, BZ2_bzDecompressEnd);
  return drive(read, range, deadline, [&](const std::uint8_t* in, std::size_t& left, std::uint8_t* out, bool) {
    b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    b.avail_in = static_cast<unsigned>(left);
    b.next_out = reinterpret_cast<char*>(out);
    b.avail_out = out_chunk;
    const int rc = BZ2_bzDecompress(&b);
    const bool progress = b.avail_in != left || b.avail_out != out_chunk;
    left = b.avail_in;
    if (rc == BZ_STREAM_END) return StepResult{Step::End, true};
    return StepResult{rc == BZ_OK ? Step::More : Step::Bad, progress};
  });
}

// A plain tar member: headers with good checksums, each followed by its contents, up to the two
// zero blocks that end the archive; after them only zero blocks to the member's end.
std::expected<void, SignatureError> check_tar(const ByteReader& read, const FileRange& range,
                                              Clock::time_point deadline) {
  constexpr std::uint64_t block = 512;
  auto zero = [](const std::vector<std::uint8_t>& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
  };
  auto octal = [](const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) -> std::optional<std::uint64_t> {
    if (b[at] & 0x80) {  // base-256, for large sizes
      std::uint64_t v = b[at] & 0x7f;
      for (std::size_t i = 1; i < width; ++i) {
        if (v >> 55) return std::nullopt;
        v = (v << 8) | b[at + i];
      }
      return v;
    }
    std::size_t i = at;
    while (i < at + width && b[i] == ' ') ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < at + width && b[i] >= '0' && b[i] <= '7'; ++i, ++digits) {
      if (v >> 60) return std::nullopt;
      v = v * 8 + (b[i] - '0');
    }
    for (; i < at + width; ++i)
      if (b[i] != ' ' && b[i] != 0) return std::nullopt;
    if (digits == 0) return std::nullopt;
    return v;
  };
  if (range.size % block != 0) return std::unexpected(SignatureError::Malformed);
  const std::uint64_t blocks = range.size / block;
  std::uint64_t at = 0;
  bool entries = false;
  while (at < blocks) {
    if (Clock::now() > deadline) return std::unexpected(SignatureError::Unreadable);
    auto h = read(range.offset + at * block, block);
    if (!h) return std::unexpected(SignatureError::Unreadable);
    if (zero(*h)) break;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : (*h)[i];
    auto stated = octal(*h, 148, 8);
    auto size = octal(*h, 124, 12);
    if (!stated || *stated != sum || !size) return std::unexpected(SignatureError::Malformed);
    const std::uint64_t content = *size / block + (*size % block != 0);
    if (content > blocks - at - 1) return std::unexpected(SignatureError::Malformed);
    at += 1 + content;
    entries = true;
  }
  // The end: at least two zero blocks, and nothing but zero blocks after them.
  if (!entries || blocks - at < 2) return std::unexpected(SignatureError::Malformed);
  for (; at < blocks; ++at) {
    if (Clock::now() > deadline) return std::unexpected(SignatureError::Unreadable);
    auto b = read(range.offset + at * block, block);
    if (!b) return std::unexpected(SignatureError::Unreadable);
    if (!zero(*b)) return std::unexpected(SignatureError::Malformed);
  }
  return {};
}

std::expected<void, SignatureError> check_stream(const ByteReader& read, const FileRange& range, DebStream stream,
                                                 Clock::time_point deadline) {
  switch (stream) {
    case DebStream::Tar: return check_tar(read, range, deadline);
    case DebStream::Gzip: return check_gzip(read, range, deadline);
    case DebStream::Xz: return check_xz(read, range, deadline);
    case DebStream::Zstd: return check_zstd(read, range, deadline);
    case DebStream::Bzip2: return check_bzip2(read, range, deadline);
  }
  return std::unexpected(SignatureError::Malformed);
}

}  // namespace

std::expected<void, SignatureError> check_deb_streams(const ByteReader& read, const DebLayout& layout,
                                                      std::chrono::steady_clock::time_point deadline) {
  if (auto control = check_stream(read, layout.control, layout.control_stream, deadline); !control) return control;
  return check_stream(read, layout.data, layout.data_stream, deadline);
}

}  // namespace velto
