// The shell's capability resolved into the granted-command table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/context.h"
#include "velto/settings.h"
#include "weft/pattern.h"
#include "weft/url.h"

namespace {

// The capability resolved against the eleven manifests, as the context does it.
const weft::CommandAccessList& resolved() {
  // Resolved once, on first use, and shared by the tests that only read it. If that fails, the
  // failure is recorded in whichever test came first, and the others get an empty list.
  static const weft::CommandAccessList acl = [] {
    std::map<std::string, weft::PermissionManifest> manifests = weft::standard_manifests();
    manifests.emplace(std::string(weft::app_manifest_key), velto::app_manifest());
    auto result = velto::resolve_capability(std::move(manifests), velto::panel_capability());
    EXPECT_TRUE(result.has_value());
    return result.value_or(weft::CommandAccessList{});
  }();
  return acl;
}

// The table as the manifests define it: the twenty application commands by name, and the
// component default commands that the umbrella set names, by component-qualified key.
std::set<std::string> expected_keys(const weft::CommandAccessList& acl) {
  // Application commands stand under their bare names; component commands are added below under a
  // key that includes the component, so equal names in two components stay apart.
  std::set<std::string> keys(velto::app_commands().begin(), velto::app_commands().end());
  const auto& umbrella = acl.manifests.at(std::string(weft::umbrella_manifest_key));
  for (const std::string& entry : umbrella.default_set->permissions) {
    // An entry such as "window:default" yields "window". What follows the colon is not looked at:
    // the component's default set is what gets expanded.
    const std::string component = entry.substr(0, entry.find(':'));
    const weft::PermissionManifest& manifest = acl.manifests.at(component);
    // Goes one level deep, from the default set to its permissions to their allowed commands. A
    // default set that named another set instead of a permission would make at() throw.
    for (const std::string& id : manifest.default_set->permissions)
      for (const std::string& command : manifest.permissions.at(id).allow)
        keys.insert(weft::component_command_key(component, command));
  }
  return keys;
}

TEST(GrantedTable, HoldsTheResolvedCapability) {
  const weft::CommandAccessList& acl = resolved();
  EXPECT_TRUE(acl.has_app_manifest);
  // The standard manifests plus the application's own, which resolved() adds.
  EXPECT_EQ(acl.manifests.size(), 11u);
  EXPECT_EQ(acl.manifests.at(std::string(weft::app_manifest_key)).permissions.size(), 40u);
  EXPECT_TRUE(acl.denied.empty());
  // DenyAndRepeats expects the same number, so a change to the granted commands has to be made in
  // both tests.
  ASSERT_EQ(acl.granted.size(), 112u);

  std::set<std::string> keys;
  for (const auto& [key, grants] : acl.granted) keys.insert(key);
  // The count alone would miss one command swapped for another; comparing the keys does not.
  EXPECT_EQ(keys, expected_keys(acl));
  // These names are fixed by hand. The expected keys come from the same manifests as the table, so
  // a default set that grew to include closing a window would pass the comparison above and fail
  // only here.
  EXPECT_TRUE(acl.granted.contains("velto_signin_forget_here"));
  EXPECT_TRUE(acl.granted.contains(weft::component_command_key("window", "internal_toggle_maximize")));
  EXPECT_FALSE(acl.granted.contains(weft::component_command_key("window", "close")));
  EXPECT_FALSE(acl.granted.contains(weft::component_command_key("window", "set_position")));
  EXPECT_FALSE(acl.granted.contains(weft::component_command_key("webview", "clear_browsing_data")));

  // Order matters: grant 1 is compared with the first of these, grant 2 with the second and grant
  // 3 with the third.
  const std::vector<std::string> remotes = {std::string("https://") + velto::settings::panel_host,
                                            std::string("https://") + velto::settings::second_host,
                                            std::string("https://*.") + velto::settings::platform_domain};
  for (const auto& [key, grants] : acl.granted) {
    SCOPED_TRACE(key);
    // One local grant followed by one for each remote pattern. The check is fatal because the
    // indices below depend on it.
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_EQ(grants[0].origin.kind, weft::CallOrigin::Kind::Local);
    EXPECT_FALSE(grants[0].origin.pattern.has_value());
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(grants[i].origin.kind, weft::CallOrigin::Kind::Remote);
      ASSERT_TRUE(grants[i].origin.pattern.has_value());
      EXPECT_EQ(grants[i].origin.pattern->source, remotes[i - 1]);
    }
    for (const weft::CommandGrant& grant : grants) {
      ASSERT_EQ(grant.window_labels.size(), 3u);
      EXPECT_EQ(grant.window_labels[0].source, "main");
      EXPECT_EQ(grant.window_labels[1].source, "velto-zorvat-*");
      EXPECT_EQ(grant.window_labels[2].source, "private-*");
      EXPECT_TRUE(grant.webview_labels.empty());
    }
  }
}

// Which labels and pages the compiled grants let through.
TEST(GrantedTable, PatternsAdmitTheCapabilitysWindowsAndOrigins) {
  // One command stands for the whole table, since the test above holds each command to the same
  // four origins and three window labels.
  const std::vector<weft::CommandGrant>& grants = resolved().granted.at("velto_gate_open");
  // Reading only the first grant's labels is enough, as all four carry the same list.
  auto label_admitted = [&](std::string_view label) {
    for (const weft::Glob& glob : grants[0].window_labels)
      if (weft::glob_matches(glob, label)) return true;
    return false;
  };
  // Labels match whole and by case: "main1" and "Main" are out. The star also matches nothing, so
  // "velto-zorvat-" is in, while "velto-zorvat" lacks the dash the pattern requires.
  const std::pair<const char*, bool> labels[] = {
      {"main", true},           {"Main", false},           {"main1", false},
      {"velto-zorvat-", true},  {"velto-zorvat-1", true},  {"velto-zorvat", false},
      {"private-1", true},      {"private", false},        {"velto-game", false},
      {"", false},
  };
  for (auto [label, admitted] : labels) EXPECT_EQ(label_admitted(label), admitted) << label;

  // Indices of the remote grants that fit a page address.
  auto fitting = [&](const std::string& address) {
    std::vector<std::size_t> out;
    auto url = weft::parse_url(address);
    EXPECT_TRUE(url.has_value()) << address;
    // The check above only records a failure, so this return keeps a bad address from being
    // dereferenced.
    if (!url) return out;
    // Starts at 1 because grant 0 is the local one and has no pattern to dereference.
    for (std::size_t i = 1; i < grants.size(); ++i)
      if (weft::url_pattern_matches(*grants[i].origin.pattern, *url)) out.push_back(i);
    return out;
  };
  const std::string panel = velto::settings::panel_host, second = velto::settings::second_host,
                    domain = velto::settings::platform_domain;
  // Both named hosts also lie under the platform domain, so each fits its own grant and the
  // wildcard, 3. Port 443 is the https default and changes nothing, while 8443 or plain http fits
  // no grant. The star spans several labels, as in "a.b.", but needs the dot before the domain:
  // neither the bare domain nor one with "evil" joined to its front fits. Path, query and fragment
  // do not restrict a match.
  const std::pair<std::string, std::vector<std::size_t>> pages[] = {
      {"https://" + panel + "/app/mirel-desk?standalone=1&sv=1.0.0.4", {1, 3}},
      {"https://" + panel + ":443/x#y", {1, 3}},
      {"https://" + panel + ":8443/", {}},
      {"http://" + panel + "/", {}},
      {"https://" + second + "/", {2, 3}},
      {"https://other." + domain + "/", {3}},
      {"https://a.b." + domain + "/deep/path", {3}},
      {"https://" + domain + "/", {}},
      {"https://evil" + domain + "/", {}},
      {"https://" + domain + ".evil.example/", {}},
  };
  for (const auto& [address, expected] : pages) EXPECT_EQ(fitting(address), expected) << address;
}

// A capability that names what no manifest holds, or a pattern that does not compile, fails.
TEST(ResolveCapability, ReportsWhatFails) {
  std::map<std::string, weft::PermissionManifest> manifests = weft::standard_manifests();
  manifests.emplace(std::string(weft::app_manifest_key), velto::app_manifest());
  // A set whose only member is itself. Resolving it must end in an error instead of following the
  // name round for ever.
  weft::PermissionManifest looping;
  looping.sets["loop"] = {"loop", "", {"loop"}};
  manifests.emplace("looping", looping);

  // `change` is a plain function pointer, so the lambdas in the table may not capture anything.
  struct Case {
    const char* what;
    void (*change)(velto::Capability&);
    velto::ResolveError error;
    std::string subject;
  };
  // An unknown name is reported as the capability wrote it, component included, but the looping
  // set by its bare name "loop". The explicit length 5 keeps the zero byte inside the window
  // pattern; without it the string would end after "ma" and the case would no longer test that
  // byte.
  const Case cases[] = {
      {"unknown app permission", [](velto::Capability& c) { c.permissions.push_back("allow-nothing-here"); },
       velto::ResolveError::UnknownPermission, "allow-nothing-here"},
      {"unknown component", [](velto::Capability& c) { c.permissions.push_back("nosuch:default"); },
       velto::ResolveError::UnknownManifest, "nosuch:default"},
      {"unknown component permission", [](velto::Capability& c) { c.permissions.push_back("window:allow-fly"); },
       velto::ResolveError::UnknownPermission, "window:allow-fly"},
      {"set that names itself", [](velto::Capability& c) { c.permissions.push_back("looping:loop"); },
       velto::ResolveError::SetTooDeep, "loop"},
      {"bad window pattern", [](velto::Capability& c) { c.windows.push_back(std::string("ma\0in", 5)); },
       velto::ResolveError::BadWindowPattern, std::string("ma\0in", 5)},
      {"bad origin pattern", [](velto::Capability& c) { c.remote_urls.push_back("https://exa mple.com"); },
       velto::ResolveError::BadOriginPattern, "https://exa mple.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh capability, so the one entry it adds is the only thing that
    // can fail.
    velto::Capability capability = velto::panel_capability();
    c.change(capability);
    // The manifests are passed without a move, unlike in resolved(), because the next case needs
    // them again.
    auto result = velto::resolve_capability(manifests, capability);
    // Has to be fatal: reading error() is valid only when the result holds one.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, c.error);
    EXPECT_EQ(result.error().subject, c.subject);
  }
}

// A deny permission fills the denied table; a command named twice is granted once.
TEST(ResolveCapability, DenyAndRepeats) {
  std::map<std::string, weft::PermissionManifest> manifests = weft::standard_manifests();
  manifests.emplace(std::string(weft::app_manifest_key), velto::app_manifest());
  velto::Capability capability = velto::panel_capability();
  capability.permissions.push_back("deny-velto-update-install");
  // The capability already grants this command and the window title one added next, as the
  // unchanged count below shows. One repeat is an application permission, the other a component's.
  capability.permissions.push_back("allow-tts-stop");
  capability.permissions.push_back("window:allow-get-title");
  auto acl = velto::resolve_capability(manifests, capability);
  ASSERT_TRUE(acl.has_value());
  // Denying takes nothing out of the granted table: the count stays at 112 and the denied command
  // is listed separately. Code that reads the result therefore has to look at both tables.
  EXPECT_EQ(acl->granted.size(), 112u);
  // Four grants, one for each origin; adding the repeated permission a second time would have made
  // eight.
  EXPECT_EQ(acl->granted.at("tts_stop").size(), 4u);
  EXPECT_EQ(acl->granted.at(weft::component_command_key("window", "get_title")).size(), 4u);
  ASSERT_EQ(acl->denied.size(), 1u);
  EXPECT_TRUE(acl->denied.contains("velto_update_install"));
}

}  // namespace
