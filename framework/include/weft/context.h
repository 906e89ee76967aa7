// What the application hands the framework at build time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weft/pattern.h"

namespace weft {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> publisher;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  bool with_global_api = true;
  bool freeze_prototype = false;
  // Absolute folders whose image files pages may open by path (`@image/create_from_file`); none
  // unless the application names them.
  std::vector<std::string> image_folders;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};
std::optional<SemVer> parse_semver(std::string_view text);

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct WindowIcon {
  const std::uint8_t* rgba = nullptr;  // width * height * 4 bytes, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Embedded front-end assets, stored brotli-packed; unpacked on every lookup.
struct AssetTable {
  std::map<std::string, std::vector<std::uint8_t>> assets;  // key "/index.html" -> brotli bytes
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>> page_script_hashes;
};
std::optional<std::vector<std::uint8_t>> asset_lookup(const AssetTable& table, std::string_view key);

struct CallOrigin {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::optional<UrlPattern> pattern;  // Remote only
};

struct CommandGrant {
  CallOrigin origin;
  std::vector<Glob> window_labels;
  std::vector<Glob> webview_labels;
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> sets;
};

struct CommandAccessList {
  std::map<std::string, PermissionManifest> manifests;
  bool has_app_manifest = false;
  std::map<std::string, std::vector<CommandGrant>> granted;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

struct AppContext {
  AppConfig config;
  ProductInfo product;
  AssetTable assets;
  WindowIcon default_icon;
  CommandAccessList acl;
  std::vector<std::string> page_api_scripts;  // the framework's page API script, see page_api_script()
  // Event names that only the application emits ("weft://" is the framework's own): a page's
  // emit of a name that starts with one of them is refused.
  std::vector<std::string> app_event_prefixes;
};

// The framework's own page API script (defines window.__WEFT__); the context lists it.
const std::string& page_api_script();

// Component-qualified key of a framework command: "@" + component + "/" + command.
std::string component_command_key(std::string_view component, std::string_view command);

// The framework's standard components and their manifests: key -> manifest.
// Includes the umbrella manifest "core" whose default set names "<component>:default".
std::map<std::string, PermissionManifest> standard_manifests();

inline constexpr std::string_view umbrella_manifest_key = "core";
// Key of the application's own manifest in CommandAccessList::manifests (no component has it).
inline constexpr std::string_view app_manifest_key = "__app__";
// A capability names a framework permission or set as component + ':' + identifier.
inline constexpr char permission_separator = ':';

// "allow-" or "deny-" + the command name with every '_' written as '-'.
enum class PermissionKind { Allow, Deny };
std::string permission_identifier(PermissionKind kind, std::string_view command);

// One allow/deny pair per command, no default set.
PermissionManifest manifest_for_commands(const std::vector<std::string_view>& commands);

}  // namespace weft
