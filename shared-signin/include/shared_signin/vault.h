// The user's credential store entry that holds the shared record. Sibling shells built with
// other libraries find and write the same entry, so its name and attributes are fixed.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shared_signin {

struct VaultTarget {
  std::string service;  // the platform domain reversed + ".desktop.signin"
  std::string user;     // "shared"
};

VaultTarget vault_target();

// Creates the entry or replaces its secret whole. The error is the store's own text.
std::expected<void, std::string> vault_store(const VaultTarget& target, std::string_view secret);

// The secret, nothing when there is no entry, or the store's error text. A locked, absent or
// unreachable store is an error, never "no entry".
std::expected<std::optional<std::string>, std::string> vault_read(const VaultTarget& target);

// Removes the entry; a missing entry is success.
std::expected<void, std::string> vault_delete(const VaultTarget& target);

}  // namespace shared_signin
