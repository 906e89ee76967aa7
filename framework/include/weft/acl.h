// The access check of every page call.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "weft/context.h"

namespace weft {

struct CallSource {
  bool local = false;  // the application's own scheme
  Url address;         // the committed top-level address (remote calls)
  std::string window_label;
  std::string webview_label;
};

// Grants of `key` that fit the call, in table order (pointers into `acl`).
std::vector<const CommandGrant*> passing_grants(const CommandAccessList& acl, std::string_view key,
                                                const CallSource& source);

std::string acl_refusal_text(std::string_view key);  // "Command " + key + " not allowed by ACL"

}  // namespace weft
