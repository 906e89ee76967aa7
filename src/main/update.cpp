// The self-update's pure rules: installer names, base64 pieces, progress.
#include "update.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace velto {

std::string to_text(const UpdateFailure& failure) {
  switch (failure.error) {
    case UpdateError::BadInstallerName: return "bad installer name";
    case UpdateError::UnsupportedKind: return "unsupported installer kind";
    case UpdateError::BadBase64: return "bad base64";
    case UpdateError::NoDownload: return "no download in progress";
    case UpdateError::IncompleteDownload: return "incomplete download";
    case UpdateError::SizeMismatch: return "size mismatch";
    case UpdateError::FolderNotPrivate: return "The update folder is a link or belongs to another user.";
    case UpdateError::NotOwnFile: return "The download file is not the shell's own; it was not used.";
    case UpdateError::System: return failure.detail;
    case UpdateError::Unverified: return to_text(failure.signature);
    case UpdateError::LaunchFailed: return "Failed to start installer: " + failure.detail;
  }
  return "update failed";
}

namespace {
bool kept_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Windows opens a device, not a file, for these stems whatever the ending ("COM1.exe" is the
// serial port); the cleaned name holds no spaces and no trailing dots, so the part before the
// first "." is the stem Windows looks at. Refused everywhere, as the download's name is one rule.
bool device_name(std::string_view name) {
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  for (std::string_view device : {"con", "prn", "aux", "nul"})
    if (stem == device) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}
}  // namespace

std::expected<std::string, UpdateError> sanitize_installer_name(std::string_view filename) {
  if (auto cut = filename.find_last_of("/\\"); cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string name;
  for (char c : filename)
    if (kept_name_char(c)) name.push_back(c);
  auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::unexpected(UpdateError::BadInstallerName);
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > 128 || device_name(name)) return std::unexpected(UpdateError::BadInstallerName);
  return name;
}

std::expected<std::string_view, UpdateError> installer_kind(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (std::string_view kind : INSTALLER_KINDS)
    if (lower.ends_with(kind)) return kind;
  return std::unexpected(UpdateError::UnsupportedKind);
}

namespace {

// Six-bit value of each base64 letter; SKIP for the white space that is passed over, END for
// "=", BAD for everything else.
constexpr std::uint8_t SKIP = 0x40, END = 0x41, BAD = 0x80;

constexpr std::array<std::uint8_t, 256> BASE64_VALUES = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(BAD);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(i);
    t['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['\t'] = t['\n'] = t['\r'] = t[' '] = SKIP;
  t['='] = END;
  return t;
}();

// The same values already in place for the first to fourth letter of a group of four; any
// letter that is not plain base64 sets NOT_PLAIN.
constexpr std::uint32_t NOT_PLAIN = 1u << 31;
constexpr std::array<std::array<std::uint32_t, 256>, 4> PLACED = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c) {
      std::uint32_t v = BASE64_VALUES[c];
      t[pos][c] = v >= SKIP ? NOT_PLAIN : v << (18 - 6 * pos);
    }
  return t;
}();

}  // namespace

std::expected<std::vector<std::uint8_t>, UpdateError> decode_base64(std::string_view data) {
  std::vector<std::uint8_t> out;
  if (auto done = decode_base64_into(data, out); !done) return std::unexpected(done.error());
  return out;
}

std::expected<void, UpdateError> decode_base64_into(std::string_view data, std::vector<std::uint8_t>& out) {
  out.resize(data.size() / 4 * 3 + 3);
  std::uint8_t* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = from + data.size();
  std::uint32_t bits = 0;
  int count = 0;
  while (from < end) {
    // Whole groups of four letters while no bits are left over: the pieces a page sends are
    // one unbroken line, so nearly all of the text goes this way.
    if (count == 0) {
      while (end - from >= 8) {
        std::uint32_t n = PLACED[0][from[0]] | PLACED[1][from[1]] | PLACED[2][from[2]] | PLACED[3][from[3]];
        std::uint32_t m = PLACED[0][from[4]] | PLACED[1][from[5]] | PLACED[2][from[6]] | PLACED[3][from[7]];
        if ((n | m) & NOT_PLAIN) break;
        to[0] = static_cast<std::uint8_t>(n >> 16);
        to[1] = static_cast<std::uint8_t>(n >> 8);
        to[2] = static_cast<std::uint8_t>(n);
        to[3] = static_cast<std::uint8_t>(m >> 16);
        to[4] = static_cast<std::uint8_t>(m >> 8);
        to[5] = static_cast<std::uint8_t>(m);
        to += 6;
        from += 8;
      }
      while (end - from >= 4) {
        std::uint32_t n = PLACED[0][from[0]] | PLACED[1][from[1]] | PLACED[2][from[2]] | PLACED[3][from[3]];
        if (n & NOT_PLAIN) break;
        to[0] = static_cast<std::uint8_t>(n >> 16);
        to[1] = static_cast<std::uint8_t>(n >> 8);
        to[2] = static_cast<std::uint8_t>(n);
        to += 3;
        from += 4;
      }
      if (from == end) break;
    }
    std::uint32_t v = BASE64_VALUES[*from++];
    if (v == SKIP) continue;
    if (v == END) break;
    if (v == BAD) {
      out.clear();
      return std::unexpected(UpdateError::BadBase64);
    }
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      *to++ = static_cast<std::uint8_t>(bits >> count);
      bits &= (1u << count) - 1;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return {};
}

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  double p = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return p >= 100.0 ? 100 : static_cast<std::int32_t>(p);
}

std::string update_progress_text(std::uint64_t received, std::uint64_t total) {
  nlohmann::ordered_json payload;
  payload["received"] = received;
  payload["total"] = total;
  payload["percent"] = update_percent(received, total);
  return payload.dump();
}

std::string path_text(const std::filesystem::path& path) {
  // The JSON writer's replacement of ill-formed UTF-8, read back as text.
  auto quoted = nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace velto
