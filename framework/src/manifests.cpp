// The standard components' commands and their permission manifests.
#include <string>
#include <string_view>
#include <vector>

#include "weft/context.h"

namespace weft {
namespace {

struct ComponentCommands {
  std::string_view key;
  std::vector<std::string_view> commands;  // every command of the component
  std::vector<std::string_view> defaults;  // the default set, in its order; commands of `commands`
};

// Kept in one place so that the components' handlers and the manifests cannot drift apart:
// the framework registers its handlers under exactly these names.
std::vector<ComponentCommands> component_table() {
  return {
      {"app",
       {"get_version", "get_name", "get_framework_version", "get_identifier", "get_bundle_type",
        "add_listener", "remove_listener", "supports_multiple_windows", "show_app", "hide_app",
        "set_app_theme", "get_default_window_icon", "list_data_stores", "remove_data_store",
        "set_dock_visible"},
       {"get_version", "get_name", "get_framework_version", "get_identifier", "get_bundle_type",
        "add_listener", "remove_listener", "supports_multiple_windows"}},
      {"event",
       {"subscribe", "unsubscribe", "broadcast", "send_to"},
       {"subscribe", "unsubscribe", "broadcast", "send_to"}},
      {"image",
       {"create_from_rgba", "create_from_bytes", "create_from_file", "read_pixels", "read_size"},
       {"create_from_rgba", "create_from_bytes", "create_from_file", "read_pixels", "read_size"}},
      {"menu",
       {"create_menu", "create_default_menu", "get_item", "list_items", "append_items",
        "prepend_items", "insert_items", "remove_item", "remove_item_at", "pop_up", "get_text",
        "set_text", "get_enabled", "set_enabled", "get_checked", "set_checked", "set_item_icon",
        "set_accelerator", "install_app_menu", "install_window_menu", "install_window_list_menu",
        "install_help_menu"},
       {"create_menu", "create_default_menu", "get_item", "list_items", "append_items",
        "prepend_items", "insert_items", "remove_item", "remove_item_at", "pop_up", "get_text",
        "set_text", "get_enabled", "set_enabled", "get_checked", "set_checked", "set_item_icon",
        "set_accelerator", "install_app_menu", "install_window_menu", "install_window_list_menu",
        "install_help_menu"}},
      {"path",
       {"known_folder", "resolve_path", "normalize_path", "join_paths", "parent_folder",
        "extension_of", "base_name", "is_absolute_path"},
       {"known_folder", "resolve_path", "normalize_path", "join_paths", "parent_folder",
        "extension_of", "base_name", "is_absolute_path"}},
      {"resources", {"close_handle"}, {"close_handle"}},
      {"tray",
       {"create_tray", "find_tray", "remove_tray", "set_icon", "set_icon_template", "set_menu",
        "set_tooltip", "set_title", "set_visible", "set_temp_folder", "set_left_click_menu",
        "get_rect"},
       {"create_tray", "find_tray", "remove_tray", "set_icon", "set_icon_template", "set_menu",
        "set_tooltip", "set_title", "set_visible", "set_temp_folder", "set_left_click_menu",
        "get_rect"}},
      {"webview",
       {"list_webviews", "get_position", "get_size", "internal_toggle_devtools", "create_webview",
        "create_webview_window", "set_position", "set_size", "set_focus", "set_zoom",
        "set_background_color", "hide", "show", "reparent", "close", "clear_browsing_data",
        "set_auto_resize", "print"},
       {"list_webviews", "get_position", "get_size", "internal_toggle_devtools"}},
      {"window",
       {// read-only queries
        "list_windows", "get_scale_factor", "get_inner_position", "get_outer_position",
        "get_inner_size", "get_outer_size", "is_fullscreen", "is_minimized", "is_maximized",
        "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
        "is_closable", "is_visible", "is_enabled", "get_title", "get_current_monitor",
        "get_primary_monitor", "get_monitor_at_point", "list_monitors", "get_cursor_position",
        "get_theme", "is_always_on_top", "get_activity_name", "get_scene_identifier",
        "internal_toggle_maximize",
        // changes
        "create_window", "close", "destroy", "center", "request_attention", "set_resizable",
        "set_maximizable", "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize",
        "toggle_maximize", "minimize", "unminimize", "show", "hide", "set_focus", "set_decorated",
        "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
        "set_content_protected", "set_size", "set_min_size", "set_max_size",
        "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen",
        "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
        "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
        "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_overlay_icon",
        "set_badge_label", "set_icon", "set_title_bar_style", "set_theme",
        "set_visible_on_all_workspaces", "set_background_color", "set_enabled", "set_focusable"},
       {"list_windows", "get_scale_factor", "get_inner_position", "get_outer_position",
        "get_inner_size", "get_outer_size", "is_fullscreen", "is_minimized", "is_maximized",
        "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
        "is_closable", "is_visible", "is_enabled", "get_title", "get_current_monitor",
        "get_primary_monitor", "get_monitor_at_point", "list_monitors", "get_cursor_position",
        "get_theme", "is_always_on_top", "get_activity_name", "get_scene_identifier",
        "internal_toggle_maximize"}},
  };
}

// The umbrella's default set names the component defaults in this order.
constexpr std::string_view umbrella_order[] = {"path",  "event",     "window", "webview", "app",
                                               "image", "resources", "menu",   "tray"};

}  // namespace

std::string permission_identifier(PermissionKind kind, std::string_view command) {
  std::string id = kind == PermissionKind::Allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

PermissionManifest manifest_for_commands(const std::vector<std::string_view>& commands) {
  PermissionManifest manifest;
  for (std::string_view command : commands) {
    std::string allow = permission_identifier(PermissionKind::Allow, command);
    std::string deny = permission_identifier(PermissionKind::Deny, command);
    manifest.permissions[allow] = CommandPermission{allow, {std::string(command)}, {}};
    manifest.permissions[deny] = CommandPermission{deny, {}, {std::string(command)}};
  }
  return manifest;
}

std::map<std::string, PermissionManifest> standard_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  for (const ComponentCommands& component : component_table()) {
    PermissionManifest manifest = manifest_for_commands(component.commands);
    PermissionGroup defaults{"default", "", {}};
    for (std::string_view command : component.defaults)
      defaults.permissions.push_back(permission_identifier(PermissionKind::Allow, command));
    manifest.default_set = std::move(defaults);
    manifests.emplace(std::string(component.key), std::move(manifest));
  }
  PermissionGroup umbrella{"default", "", {}};
  for (std::string_view key : umbrella_order)
    umbrella.permissions.push_back(std::string(key) + std::string(1, permission_separator) +
                                   "default");
  manifests[std::string(umbrella_manifest_key)].default_set = std::move(umbrella);
  return manifests;
}

}  // namespace weft
