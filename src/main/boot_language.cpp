// The boot language's rules, shared by the platforms.
#include "boot_language.h"

#include "process.h"
#include "shared_signin/text.h"

namespace velto {

std::vector<std::string> boot_vendor_candidates(const weft::AppConfig& config) {
  std::vector<std::string> out;
  if (config.publisher) out.push_back(*config.publisher);
  const std::string& id = config.identifier;
  if (auto dot = id.find('.'); dot != std::string::npos) {
    auto next = id.find('.', dot + 1);
    out.push_back(id.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
  }
  return out;
}

std::string boot_registry_key(std::string_view vendor, std::string_view product_name) {
  std::string key = "HKCU\\Software\\";
  key += vendor;
  key += '\\';
  key += product_name;
  return key;
}

std::optional<std::uint32_t> parse_reg_query_output(std::string_view output) {
  std::string_view token = shared_signin::last_unicode_token(output);
  if (token.empty()) return std::nullopt;
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string boot_language_for(std::uint32_t lang_id) {
  switch (lang_id & 0x3FF) {
    case 41: return "fa";
    case 9: return "en";
    case 1: return "ar";
    default: return "";
  }
}

std::string query_boot_language(const weft::AppConfig& config, const std::string& reg_program,
                                std::uint32_t creation_flags) {
  const std::string product = config.product_name;
  for (const std::string& vendor : boot_vendor_candidates(config)) {
    ProcessSpec spec;
    spec.argv = {reg_program, "query", boot_registry_key(vendor, product), "/v", "Installer Language"};
    spec.in = Stdio::Null;
    spec.out = Stdio::Capture;
    spec.err = Stdio::Capture;
    spec.creation_flags = creation_flags;
    auto run = run_and_wait(spec);
    if (!run) continue;
    if (auto id = parse_reg_query_output(run->out)) return boot_language_for(*id);
  }
  return "";
}

std::string boot_language_of_locale(std::string_view locale) {
  std::string_view primary = locale.substr(0, locale.find_first_of("_.@-"));
  std::string lower;
  for (char c : primary) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "fa" || lower == "en" || lower == "ar") return lower;
  return "";
}

}  // namespace velto
