// The access check of every page call.
#include "weft/acl.h"

namespace weft {
namespace {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;  // no early exit: the time taken says nothing about the key
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A local grant ignores the address and fits just local sources. A remote grant never fits a local
// source, and one without a pattern fits nothing.
bool origin_fits(const CallOrigin& origin, const CallSource& source) {
  if (origin.kind == CallOrigin::Kind::Local) return source.local;
  if (source.local || !origin.pattern) return false;
  return url_pattern_matches(*origin.pattern, source.address);
}

// One matching glob from either list is enough, so a grant naming just window labels covers every
// webview in those windows. With both lists empty the grant fits no caller.
bool labels_fit(const CommandGrant& grant, const CallSource& source) {
  for (const auto& glob : grant.webview_labels)
    if (glob_matches(glob, source.webview_label)) return true;
  for (const auto& glob : grant.window_labels)
    if (glob_matches(glob, source.window_label)) return true;
  return false;
}

}  // namespace

// The returned pointers point into `acl.granted`, so the list must outlive them and stay
// unmodified while they are in use.
std::vector<const CommandGrant*> passing_grants(const CommandAccessList& acl, std::string_view key,
                                                const CallSource& source) {
  std::vector<const CommandGrant*> kept;
  std::string k(key);
  // Denial goes by key alone: the origins and labels stored in the denied entry are not consulted,
  // and no grant can override it.
  if (acl.denied.contains(k)) return kept;
  auto it = acl.granted.find(k);
  if (it == acl.granted.end()) return kept;
  for (const auto& grant : it->second)
    if (origin_fits(grant.origin, source) && labels_fit(grant, source)) kept.push_back(&grant);
  return kept;
}

std::string acl_refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}
std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}
std::string plugin_not_found_text(std::string_view component) {
  return "plugin " + std::string(component) + " not found";
}

// Splits at the first slash: "@image/create_from_file" gives "image" and "create_from_file". Names
// without a leading "@" or without a slash give nothing, which the caller takes as an application
// command. Both views borrow from `key`.
std::optional<std::pair<std::string_view, std::string_view>> split_component_key(std::string_view key) {
  if (key.size() < 2 || key.front() != '@') return std::nullopt;
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(1, slash - 1), key.substr(slash + 1)};
}

CallDecision admit_page_call(const CommandAccessList& acl, std::string_view start_key,
                             const std::optional<std::string>& call_key, std::string_view command_key,
                             const CallSource& source) {
  CallDecision d;
  // The key check comes before any access lookup, so a call with a missing or wrong key gets no
  // refusal text.
  if (!call_key || !same_key(*call_key, start_key)) return d;  // Drop
  d.grants = passing_grants(acl, command_key, source);
  auto split = split_component_key(command_key);
  if (d.grants.empty()) {
    // Only an application command from a local page of an application without a manifest
    // of its own passes without a grant.
    bool ungated = !split && source.local && !acl.has_app_manifest;
    // A component command without a passing grant always ends here, even from a local page.
    if (!ungated) {
      d.verdict = CallVerdict::Refuse;
      d.refusal = acl_refusal_text(command_key);
      return d;
    }
  }
  if (split) {
    d.verdict = CallVerdict::Component;
    d.component = std::string(split->first);
    d.command = std::string(split->second);
  } else {
    d.verdict = CallVerdict::Application;
    // An ungated command arrives here with `grants` empty.
    d.command = std::string(command_key);
  }
  return d;
}

}  // namespace weft
