// build_app_context: the configuration values, product information, icon and access list.
#include "config/context.h"

#include "velto/settings.h"
#include "weft/fatal.h"

namespace velto {

// The configuration is filled first because the product information copies its name and version
// from it.
weft::AppContext build_app_context(weft::AssetTable assets) {
  weft::AppContext context;

  weft::AppConfig& config = context.config;
  config.product_name = velto::settings::product_name;
  config.version = velto::settings::version;
  config.identifier = "io.velto.desktop.mirel-desk";
  config.publisher = std::nullopt;
  config.frontend_dist = "../dist-stub";
  config.bundle_icons = {"desktop-icons/32x32.png", "desktop-icons/128x128.png",
                         "desktop-icons/128x128@2x.png", "desktop-icons/icon.png",
                         "desktop-icons/icon.ico"};
  config.with_global_api = true;
  config.freeze_prototype = false;

  context.assets = std::move(assets);

  weft::ProductInfo& product = context.product;
  product.name = config.product_name;
  // The dereference below relies on weft::fatal not returning.
  auto version = weft::parse_semver(config.version);
  if (!version) weft::fatal("the version \"" + config.version + "\" is not a semantic version");
  product.version = std::move(*version);
  product.authors = "Velto";
  product.description = "Velto desktop standalone \u2014 mirel-desk";
  product.program_name = "velto_mirel_desk";

  // The application's manifest must be in the map before the capability is resolved, since the
  // bare references of panel_capability are looked up there.
  std::map<std::string, weft::PermissionManifest> manifests = weft::standard_manifests();
  manifests.emplace(std::string(weft::app_manifest_key), app_manifest());
  const Capability capability = panel_capability();
  auto acl = resolve_capability(std::move(manifests), capability);
  // The message names the capability, the reason and the failing reference or pattern, as in
  // "panel-capability: no such permission: " followed by the reference.
  if (!acl)
    weft::fatal(capability.identifier + ": " + to_text(acl.error().error) + ": " + acl.error().subject);
  context.acl = std::move(*acl);
  // resolve_capability has already set this to true, because the application's manifest was in the
  // map it received.
  context.acl.has_app_manifest = true;

  context.default_icon = default_window_icon();
  context.page_api_scripts = {weft::page_api_script()};
  context.app_event_prefixes = {"velto://"};
  return context;
}

}  // namespace velto
