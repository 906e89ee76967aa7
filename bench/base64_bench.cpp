// The installer upload's base64 reader alone, on the piece size a page sends (1 MiB of bytes)
// and on a small piece; bytes per second count the base64 text read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "main/update.h"

namespace {

std::string base64_of(std::size_t bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::string out;
  for (std::size_t i = 0; i < bytes; i += 3) {
    std::uint32_t n = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < bytes) n |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (i + 2 < bytes) n |= static_cast<unsigned char>(raw[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes ? alphabet[n & 63] : '=';
  }
  return out;
}

void read_piece(benchmark::State& state) {
  const std::string text = base64_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = velto::decode_base64(text);
    if (!bytes || bytes->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("bad decode");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(read_piece)->Name("decode_base64/1MiB")->Arg(1 << 20);
BENCHMARK(read_piece)->Name("decode_base64/3000B")->Arg(3000);

BENCHMARK_MAIN();
