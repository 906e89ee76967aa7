// The permission manifests: the application's own and the framework's standard ones.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/context.h"
#include "weft/context.h"

namespace {

// Covers the naming rule that expect_pairs and the manifest tests below rely on: the kind gives
// the prefix, and the command follows with hyphens for underscores.
TEST(PermissionIdentifier, MapsEveryUnderscore) {
  struct Case {
    weft::PermissionKind kind;
    const char* command;
    const char* expected;
  };
  // Each underscore becomes its own hyphen, with no merging or trimming: "a__b_" keeps its double
  // and its trailing one and gives "deny-a--b-".
  const Case cases[] = {
      {weft::PermissionKind::Allow, "velto_signin_forget_here", "allow-velto-signin-forget-here"},
      {weft::PermissionKind::Deny, "velto_signin_forget_here", "deny-velto-signin-forget-here"},
      {weft::PermissionKind::Allow, "tts_stop", "allow-tts-stop"},
      {weft::PermissionKind::Deny, "a__b_", "deny-a--b-"},
      {weft::PermissionKind::Allow, "plain", "allow-plain"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(weft::permission_identifier(c.kind, c.command), c.expected) << c.command;
}

// Every permission is an allow or deny of exactly one command, named after it, in pairs.
void expect_pairs(const std::string& key, const weft::PermissionManifest& manifest) {
  // The commands seen on each side are gathered here, so duplicates show up on insertion and
  // missing partners in the comparison at the end.
  std::set<std::string> allowed, denied;
  for (const auto& [id, permission] : manifest.permissions) {
    EXPECT_EQ(id, permission.identifier) << key;
    // One allowed command and no denied one makes an allow permission. Whatever else turns up must
    // pass as a deny of one command, so an empty or mixed permission fails in the other branch.
    if (permission.allow.size() == 1 && permission.deny.empty()) {
      EXPECT_EQ(id, weft::permission_identifier(weft::PermissionKind::Allow, permission.allow[0]));
      // The second member of insert's result is false when the command was already there, which
      // catches two allow permissions for one command.
      EXPECT_TRUE(allowed.insert(permission.allow[0]).second) << key << " " << id;
    } else {
      // Must be an assertion, since deny[0] is read below. It leaves this helper alone; the
      // calling test goes on.
      ASSERT_EQ(permission.deny.size(), 1u) << key << " " << id;
      EXPECT_TRUE(permission.allow.empty()) << key << " " << id;
      EXPECT_EQ(id, weft::permission_identifier(weft::PermissionKind::Deny, permission.deny[0]));
      EXPECT_TRUE(denied.insert(permission.deny[0]).second) << key << " " << id;
    }
  }
  // Equal sets mean that each command has both its allow and its deny, which is why callers can
  // expect twice as many permissions as commands.
  EXPECT_EQ(allowed, denied) << key;
  EXPECT_TRUE(manifest.sets.empty()) << key;
}

TEST(StandardManifests, CountsPairsAndDefaults) {
  const auto manifests = weft::standard_manifests();
  // The first number counts commands, so a manifest holds twice that many permissions: "app" has
  // 15 commands and 30 permissions, 8 of them on by default.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      // key: commands, default permissions
      {"app", {15, 8}},     {"event", {4, 4}},       {"image", {5, 5}},
      {"menu", {22, 22}},   {"path", {8, 8}},        {"resources", {1, 1}},
      {"tray", {12, 12}},   {"webview", {18, 4}},    {"window", {78, 28}},
  };
  // Nine manifests from the table and the umbrella one, which is checked apart at the end.
  ASSERT_EQ(manifests.size(), 10u);
  std::size_t permissions = 0, defaults = 0;
  for (const auto& [key, counts] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(manifests.contains(key));
    const weft::PermissionManifest& manifest = manifests.at(key);
    expect_pairs(key, manifest);
    EXPECT_EQ(manifest.permissions.size(), 2 * counts.first);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->permissions.size(), counts.second);
    // The default set is a list and could repeat an identifier without changing what it grants;
    // this set finds such repeats.
    std::set<std::string> unique;
    for (const std::string& id : manifest.default_set->permissions) {
      EXPECT_TRUE(id.starts_with("allow-")) << id;
      // A default must name a permission of the same manifest, or it would refer to nothing.
      EXPECT_TRUE(manifest.permissions.contains(id)) << id;
      EXPECT_TRUE(unique.insert(id).second) << id;
    }
    permissions += manifest.permissions.size();
    defaults += manifest.default_set->permissions.size();
  }
  // The table's commands add up to 163, giving 326 permissions; its defaults add up to 92. A
  // change to one manifest must be carried into its row and into these totals.
  EXPECT_EQ(permissions, 326u);
  EXPECT_EQ(defaults, 92u);

  // The umbrella manifest defines no permission of its own. Its default set points to the default
  // sets of the other nine, written as manifest key, colon and "default", and the comparison
  // covers their order.
  const weft::PermissionManifest& umbrella = manifests.at(std::string(weft::umbrella_manifest_key));
  EXPECT_TRUE(umbrella.permissions.empty());
  EXPECT_TRUE(umbrella.sets.empty());
  ASSERT_TRUE(umbrella.default_set.has_value());
  EXPECT_EQ(umbrella.default_set->permissions,
            (std::vector<std::string>{"path:default", "event:default", "window:default",
                                      "webview:default", "app:default", "image:default",
                                      "resources:default", "menu:default", "tray:default"}));
}

// Nothing by default moves, resizes, shows, hides, closes or creates a window or webview, or
// clears browsing data; the two internal toggles are the only changes let through.
TEST(StandardManifests, DefaultsChangeNoWindow) {
  const auto manifests = weft::standard_manifests();
  for (const char* key : {"window", "webview"}) {
    for (const std::string& id : manifests.at(key).default_set->permissions) {
      // Goes from the default's identifier to the command it allows. Each at() throws if the entry
      // is missing, which fails the test instead of passing over it.
      const std::string& command = manifests.at(key).permissions.at(id).allow.at(0);
      // Judged by the command's prefix, so a new default with any other prefix fails here even if
      // it changes nothing.
      const bool query = command.starts_with("get_") || command.starts_with("is_") ||
                         command.starts_with("list_") || command.starts_with("internal_toggle_");
      EXPECT_TRUE(query) << key << " " << command;
    }
  }
}

TEST(AppManifest, OnePairPerCommandAndNoSets) {
  const weft::PermissionManifest manifest = velto::app_manifest();
  expect_pairs("app manifest", manifest);
  // Twenty commands with an allow and a deny each make the forty permissions below, so a new
  // command raises the counts by one and two.
  EXPECT_EQ(velto::app_commands().size(), 20u);
  EXPECT_EQ(manifest.permissions.size(), 40u);
  EXPECT_FALSE(manifest.default_set.has_value());

  // Spot checks from identifier back to command: the hyphens of the identifier stand for
  // underscores in the command it governs.
  const auto& devtools = manifest.permissions.at("allow-kemo-devtools");
  EXPECT_EQ(devtools.allow, std::vector<std::string>{"kemo_devtools"});
  EXPECT_TRUE(devtools.deny.empty());
  const auto& install = manifest.permissions.at("deny-velto-update-install");
  EXPECT_EQ(install.deny, std::vector<std::string>{"velto_update_install"});
  EXPECT_TRUE(install.allow.empty());
  EXPECT_TRUE(manifest.permissions.contains("allow-velto-signin-forget-here"));

  // In identifier order every allow comes before every deny.
  EXPECT_TRUE(manifest.permissions.begin()->first.starts_with("allow-"));
  // Looking at the two ends is enough: expect_pairs has tied each identifier to one of the two
  // prefixes, and in sorted order "a" comes before "d".
  EXPECT_TRUE(std::prev(manifest.permissions.end())->first.starts_with("deny-"));
}

}  // namespace
