// The application context as a whole.
#include <gtest/gtest.h>

#include <string>

#include "config/context.h"
#include "weft/context.h"

namespace {

// Builds the context on the first call and keeps it in a function-local static, so both tests read
// the same object and the returned reference stays valid for the rest of the run.
const weft::AppContext& context() {
  static const weft::AppContext built = velto::build_app_context(velto::build_asset_table());
  return built;
}

TEST(AppContext, ConfigurationAndProduct) {
  const weft::AppContext& c = context();
  EXPECT_EQ(c.config.product_name, "Velto-mirel-desk");
  EXPECT_EQ(c.config.version, "1.0.0");
  EXPECT_EQ(c.config.identifier, "io.velto.desktop.mirel-desk");
  EXPECT_FALSE(c.config.publisher.has_value());
  EXPECT_EQ(c.config.frontend_dist, "../dist-stub");
  ASSERT_EQ(c.config.bundle_icons.size(), 5u);
  const char* names[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};
  // Compares the tail of each path, so the directory in front may vary. The slash is part of the
  // match: a path ending in "/icon.png" fits, one ending in "/myicon.png" does not. The order of
  // the icons matters too, and the size assertion above keeps the index in range.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(c.config.bundle_icons[i].ends_with(std::string("/") + names[i]));
  EXPECT_TRUE(c.config.with_global_api);
  EXPECT_FALSE(c.config.freeze_prototype);

  EXPECT_EQ(c.product.name, "Velto-mirel-desk");
  EXPECT_EQ(c.product.version.major, 1u);
  EXPECT_EQ(c.product.version.minor, 0u);
  EXPECT_EQ(c.product.version.patch, 0u);
  EXPECT_TRUE(c.product.version.pre.empty());
  EXPECT_TRUE(c.product.version.build.empty());
  EXPECT_EQ(c.product.authors, "Velto");
  EXPECT_EQ(c.product.description, "Velto desktop standalone \xe2\x80\x94 mirel-desk");
  // Counts bytes: the dash takes three in UTF-8, so 37 characters give 25 + 3 + 11 = 39.
  EXPECT_EQ(c.product.description.size(), 39u);
  EXPECT_EQ(c.product.program_name, "velto_mirel_desk");

  EXPECT_EQ(c.default_icon.rgba, velto::default_window_icon().rgba);
  EXPECT_EQ(c.default_icon.width, 16u);
  EXPECT_EQ(c.default_icon.height, 16u);
  ASSERT_EQ(c.page_api_scripts.size(), 1u);
  EXPECT_EQ(c.page_api_scripts[0], weft::page_api_script());
  auto page = weft::asset_lookup(c.assets, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(std::string(page->begin(), page->end()).starts_with("<!doctype html>\n"));
}

// The context carries the resolution of its capability, nothing added or left out.
TEST(AppContext, AccessListIsTheResolvedCapability) {
  // Rebuilds the expected list from its inputs, the standard manifests plus the application's own
  // under its key, and resolves the panel capability over them.
  std::map<std::string, weft::PermissionManifest> manifests = weft::standard_manifests();
  manifests.emplace(std::string(weft::app_manifest_key), velto::app_manifest());
  auto expected = velto::resolve_capability(std::move(manifests), velto::panel_capability());
  ASSERT_TRUE(expected.has_value());
  const weft::CommandAccessList& acl = context().acl;
  EXPECT_TRUE(acl.has_app_manifest);
  EXPECT_TRUE(acl.denied.empty());
  // Equal sizes let the loop below step b along with a while testing just a for the end.
  ASSERT_EQ(acl.granted.size(), expected->granted.size());
  for (auto a = acl.granted.begin(), b = expected->granted.cbegin(); a != acl.granted.end(); ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    ASSERT_EQ(a->second.size(), b->second.size());
    for (std::size_t i = 0; i < a->second.size(); ++i) {
      // Origins are compared by kind, by whether a pattern is present and by the pattern's source
      // text, and window labels by their source text, in list order.
      EXPECT_EQ(a->second[i].origin.kind, b->second[i].origin.kind);
      EXPECT_EQ(a->second[i].origin.pattern.has_value(), b->second[i].origin.pattern.has_value());
      if (a->second[i].origin.pattern) {
        EXPECT_EQ(a->second[i].origin.pattern->source, b->second[i].origin.pattern->source);
      }
      ASSERT_EQ(a->second[i].window_labels.size(), b->second[i].window_labels.size());
      for (std::size_t j = 0; j < a->second[i].window_labels.size(); ++j)
        EXPECT_EQ(a->second[i].window_labels[j].source, b->second[i].window_labels[j].source);
    }
  }
  // Eleven is the ten standard manifests plus the application's.
  EXPECT_EQ(acl.manifests.size(), 11u);
}

}  // namespace
