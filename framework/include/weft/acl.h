// The access check of every page call.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
std::string command_not_found_text(std::string_view name);   // "Command " + name + " not found"
std::string plugin_not_found_text(std::string_view component);  // "plugin " + component + " not found"

// A framework command key "@component/command" split into its two names.
std::optional<std::pair<std::string_view, std::string_view>> split_component_key(std::string_view key);

// The decision on one page call, up to where it is handed on.
enum class CallVerdict {
  Drop,         // wrong or missing invoke key: no handler, no answer
  Refuse,       // answered with `refusal`
  Component,    // to the framework component `component`, command `command`
  Application,  // to the application's command handler, command `command`
};
struct CallDecision {
  CallVerdict verdict = CallVerdict::Drop;
  std::string refusal;
  std::string component;
  std::string command;
  std::vector<const CommandGrant*> grants;  // the passing grants (pointers into the list)
};
CallDecision admit_page_call(const CommandAccessList& acl, std::string_view start_key,
                             const std::optional<std::string>& call_key, std::string_view command_key,
                             const CallSource& source);

}  // namespace weft
