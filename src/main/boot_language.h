// The language the installation recorded: "fa", "en", "ar" or empty.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weft/context.h"

namespace velto {

std::string read_boot_language(const weft::AppConfig& config);

// The registry way (Windows): vendor candidates in order (the publisher, then the
// identifier's second label).
std::vector<std::string> boot_vendor_candidates(const weft::AppConfig& config);

// "HKCU\Software\" + vendor + "\" + product name.
std::string boot_registry_key(std::string_view vendor, std::string_view product_name);

// The last white-space separated token of the tool's output (UTF-8, ill-formed sequences
// replaced), read as an unsigned 32-bit decimal number with an optional "+".
std::optional<std::uint32_t> parse_reg_query_output(std::string_view output);

// Primary language (value & 0x3FF): 41 "fa", 9 "en", 1 "ar", else empty.
std::string boot_language_for(std::uint32_t lang_id);

// Runs "<reg_program> query <key> /v "Installer Language"" for each candidate until one
// answers a number; `creation_flags` go to the process start.
std::string query_boot_language(const weft::AppConfig& config, const std::string& reg_program,
                                std::uint32_t creation_flags);

// The primary language of a POSIX locale name ("fa_IR.UTF-8" -> "fa") when it is fa, en
// or ar, else empty.
std::string boot_language_of_locale(std::string_view locale);

}  // namespace velto
