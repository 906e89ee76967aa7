// The shell's capability and its resolution into granted commands.
#include <utility>

#include "config/context.h"
#include "velto/settings.h"

namespace velto {
namespace {

// Deep enough for the umbrella set over the component sets; a loop of sets stops here.
constexpr int max_set_depth = 8;

// One permission reached from the capability, with the key of the manifest that defines it. The
// key is kept because permissions list bare command names, and command_key needs it to build the
// table key. The pointer refers into the map that Resolver refers to, so that map must outlive it.
struct Resolved {
  std::string manifest_key;
  const weft::CommandPermission* permission;
};

// Walks the capability's references depth first and collects single permissions in `out`. A
// permission reached twice is listed twice; resolve_capability removes the repeats when it fills
// the tables.
struct Resolver {
  const std::map<std::string, weft::PermissionManifest>& manifests;
  std::vector<Resolved> out;

  // `reference` as a capability names it: bare (the application's manifest) or qualified.
  std::expected<void, ResolveFailure> expand_reference(std::string_view reference, int depth) {
    // Only the first separator splits the text: "x:default" looks up "default" in manifest "x",
    // and a later separator would stay in the identifier.
    std::size_t colon = reference.find(weft::permission_separator);
    if (colon == std::string_view::npos)
      return expand(std::string(weft::app_manifest_key), reference, reference, depth);
    return expand(std::string(reference.substr(0, colon)), reference.substr(colon + 1), reference,
                  depth);
  }

  // Adds `identifier` of manifest `key` to `out`, or calls itself for each member if it names a
  // set. `reference` serves only as the subject of a failure.
  std::expected<void, ResolveFailure> expand(const std::string& key, std::string_view identifier,
                                             std::string_view reference, int depth) {
    // The capability's own references start at depth 0, so depth 8 is still expanded and depth 9
    // fails. A set that contains itself therefore ends in SetTooDeep, not in endless recursion.
    if (depth > max_set_depth)
      return std::unexpected(ResolveFailure{ResolveError::SetTooDeep, std::string(reference)});
    auto manifest = manifests.find(key);
    if (manifest == manifests.end())
      return std::unexpected(ResolveFailure{ResolveError::UnknownManifest, std::string(reference)});

    const weft::PermissionGroup* group = nullptr;
    // Without a default set, "default" is looked up like any other name. Sets are tried before
    // permissions, so a set hides a permission of the same name.
    if (identifier == "default" && manifest->second.default_set) {
      group = &*manifest->second.default_set;
    } else if (auto set = manifest->second.sets.find(std::string(identifier));
               set != manifest->second.sets.end()) {
      group = &set->second;
    }
    if (group) {
      // A set lists identifiers of its own manifest, or qualified ones (the umbrella's).
      for (const std::string& entry : group->permissions) {
        // A bare entry must stay with the current `key`; expand_reference would look it up in the
        // application's manifest. The entry also becomes the new reference, so a failure names the
        // member and not the set that holds it.
        auto done = entry.find(weft::permission_separator) == std::string::npos
                        ? expand(key, entry, entry, depth + 1)
                        : expand_reference(entry, depth + 1);
        if (!done) return done;
      }
      // An empty set succeeds and adds nothing.
      return {};
    }
    auto permission = manifest->second.permissions.find(std::string(identifier));
    if (permission == manifest->second.permissions.end())
      return std::unexpected(ResolveFailure{ResolveError::UnknownPermission, std::string(reference)});
    out.push_back({key, &permission->second});
    return {};
  }
};

// The name under which the granted and denied tables hold a command: bare for the application's
// manifest, otherwise combined with the manifest key.
std::string command_key(const std::string& manifest_key, const std::string& command) {
  if (manifest_key == weft::app_manifest_key) return command;
  return weft::component_command_key(manifest_key, command);
}

// Compiles all patterns or fails on the first bad one, with the `error` chosen by the caller. An
// empty list gives an empty result, as happens for the webview patterns of panel_capability.
std::expected<std::vector<weft::Glob>, ResolveFailure> compile_globs(
    const std::vector<std::string>& sources, ResolveError error) {
  std::vector<weft::Glob> globs;
  for (const std::string& source : sources) {
    auto glob = weft::compile_glob(source);
    if (!glob) return std::unexpected(ResolveFailure{error, source});
    globs.push_back(std::move(*glob));
  }
  return globs;
}

}  // namespace

// The return after the switch serves values outside the enumerators.
std::string to_text(ResolveError error) {
  switch (error) {
    case ResolveError::UnknownManifest: return "no manifest for the permission";
    case ResolveError::UnknownPermission: return "no such permission";
    case ResolveError::SetTooDeep: return "permission sets nest too deep";
    case ResolveError::BadWindowPattern: return "bad window-label pattern";
    case ResolveError::BadWebviewPattern: return "bad webview-label pattern";
    case ResolveError::BadOriginPattern: return "bad origin pattern";
  }
  return "unknown error";
}

Capability panel_capability() {
  Capability capability;
  capability.identifier = "panel-capability";
  capability.local = true;
  capability.remote_urls = {std::string("https://") + settings::panel_host,
                            std::string("https://") + settings::second_host,
                            std::string("https://*.") + settings::platform_domain};
  capability.windows = {"main", "velto-zorvat-*", "private-*"};
  // app_manifest is built from the same list, so a command added there gets both its permission
  // and its grant here.
  for (std::string_view command : app_commands())
    capability.permissions.push_back(weft::permission_identifier(weft::PermissionKind::Allow, command));
  capability.permissions.push_back(std::string(weft::umbrella_manifest_key) +
                                   weft::permission_separator + "default");
  return capability;
}

std::expected<weft::CommandAccessList, ResolveFailure> resolve_capability(
    std::map<std::string, weft::PermissionManifest> manifests, const Capability& capability) {
  // The grants every command of the capability gets, in origin order.
  auto windows = compile_globs(capability.windows, ResolveError::BadWindowPattern);
  if (!windows) return std::unexpected(windows.error());
  auto webviews = compile_globs(capability.webviews, ResolveError::BadWebviewPattern);
  if (!webviews) return std::unexpected(webviews.error());
  // One grant per origin, the local one first: panel_capability gives four, one local and three
  // remote. Each holds its own copy of the window and webview patterns.
  std::vector<weft::CommandGrant> grants;
  if (capability.local)
    grants.push_back({weft::CallOrigin{weft::CallOrigin::Kind::Local, std::nullopt}, *windows, *webviews});
  for (const std::string& source : capability.remote_urls) {
    auto pattern = weft::compile_url_pattern(source);
    if (!pattern) return std::unexpected(ResolveFailure{ResolveError::BadOriginPattern, source});
    grants.push_back(
        {weft::CallOrigin{weft::CallOrigin::Kind::Remote, std::move(*pattern)}, *windows, *webviews});
  }

  // The resolver refers to `manifests` and collects pointers into it, so the map may be moved only
  // after the loops over `resolver.out`.
  Resolver resolver{manifests, {}};
  for (const std::string& reference : capability.permissions)
    if (auto done = resolver.expand_reference(reference, 0); !done) return std::unexpected(done.error());

  weft::CommandAccessList acl;
  for (const Resolved& resolved : resolver.out) {
    // A command reached by two permissions of the capability is granted once.
    for (const std::string& command : resolved.permission->allow)
      acl.granted.try_emplace(command_key(resolved.manifest_key, command), grants);
    // Denied commands get the same grants as allowed ones. A command may end up in both tables;
    // nothing here decides which one wins.
    for (const std::string& command : resolved.permission->deny)
      acl.denied.try_emplace(command_key(resolved.manifest_key, command), grants);
  }
  // Must be read before the move on the next line empties the map.
  acl.has_app_manifest = manifests.contains(std::string(weft::app_manifest_key));
  acl.manifests = std::move(manifests);
  return acl;
}

}  // namespace velto
