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
}  // namespace

std::expected<std::string, UpdateError> sanitize_installer_name(std::string_view filename) {
  if (auto cut = filename.find_last_of("/\\"); cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string name;
  for (char c : filename)
    if (kept_name_char(c)) name.push_back(c);
  auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::unexpected(UpdateError::BadInstallerName);
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > 128) return std::unexpected(UpdateError::BadInstallerName);
  return name;
}

std::expected<std::string_view, UpdateError> installer_kind(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (std::string_view kind : INSTALLER_KINDS)
    if (lower.ends_with(kind)) return kind;
  return std::unexpected(UpdateError::UnsupportedKind);
}

std::expected<std::vector<std::uint8_t>, UpdateError> decode_base64(std::string_view data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    else if (c == '=') break;
    else return std::unexpected(UpdateError::BadBase64);
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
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
