// The shell's application context: everything fixed when the shell is built.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "weft/context.h"

namespace velto {

// The embedded front-end assets: the stub page "/index.html", brotli-packed.
weft::AssetTable build_asset_table();

// The default window icon: 16 x 16 RGBA from the program's read-only data, the same pixels
// as the 16 x 16 image of the generated icon.ico.
weft::WindowIcon default_window_icon();

// The whole context. A built-in text that does not parse (version, label or origin pattern)
// is fatal.
weft::AppContext build_app_context(weft::AssetTable assets);

// The application's twenty page commands, and its manifest: one allow/deny pair each.
const std::vector<std::string_view>& app_commands();
weft::PermissionManifest app_manifest();

// A capability as written: permissions, window labels and origins it grants them to.
struct Capability {
  std::string identifier;
  bool local = false;                    // the application's own pages
  std::vector<std::string> remote_urls;  // URL pattern sources, in grant order after the local one
  std::vector<std::string> windows;      // window-label patterns
  std::vector<std::string> webviews;     // webview-label patterns
  // Application permission identifiers, or component + ':' + permission or set identifier.
  std::vector<std::string> permissions;
};

// "panel-capability": the twenty application allow permissions and the framework defaults,
// for windows main, velto-zorvat-*, private-*, from the local pages, the panel host, the
// second host and every subdomain of the platform's domain.
Capability panel_capability();

enum class ResolveError {
  UnknownManifest,
  UnknownPermission,
  SetTooDeep,
  BadWindowPattern,
  BadWebviewPattern,
  BadOriginPattern,
};
struct ResolveFailure {
  ResolveError error;
  std::string subject;  // the reference or pattern that failed
};
std::string to_text(ResolveError error);

// Resolves `capability` against `manifests` (keyed as in CommandAccessList::manifests) into
// the granted and denied tables of `acl`, keeping the manifests and the own-manifest flag.
std::expected<weft::CommandAccessList, ResolveFailure> resolve_capability(
    std::map<std::string, weft::PermissionManifest> manifests, const Capability& capability);

}  // namespace velto
