// The shared sign-in record that every desktop shell of the user on this machine reads and
// writes, and its JSON form. The form is shared with sibling shells, so its rules are fixed.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared_signin/vault.h"

namespace shared_signin {

struct SharedRecord {
  std::uint8_t v = 1;
  std::string user_id;        // 1..64 bytes of A-Z a-z 0-9 _ -
  std::string refresh_token;  // 16..4096 bytes of the token68 set
  std::int64_t updated_at = 0;  // Unix milliseconds
};

// True when a byte lies outside A-Z a-z 0-9 - . _ ~ + / = (false for the empty text).
bool has_non_token68_byte(std::string_view text);

// Whole milliseconds since 1970-01-01 UTC on the wall clock; 0 for a clock before 1970.
std::int64_t now_unix_ms();

// The record checks: v is 1, the user id rule, the token rule.
bool shared_record_valid(const SharedRecord& record);

// A record stamped now, or nothing when a check fails. The texts are taken as given.
std::optional<SharedRecord> shared_record_new(std::string_view user_id, std::string_view refresh_token);

// The compact object form, keys in field order.
std::string shared_record_to_json(const SharedRecord& record);

// The exact reader: the object form (keys in any order, "updated_at" optional, other keys
// ignored) or the 3- or 4-element array form. Nothing for unreadable text. No record checks.
std::optional<SharedRecord> parse_shared_record_json(std::string_view text);

// Reads the entry: the record, nothing (no entry, or a secret that is unreadable or fails the
// checks), or the store's error text. Takes no lock and changes nothing.
std::expected<std::optional<SharedRecord>, std::string> read_shared_record(const VaultTarget& vault);

}  // namespace shared_signin
