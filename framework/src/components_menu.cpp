// The image and menu components. Images and menu nodes are resources that pages hold by id;
// menus become real GTK menus when they are shown (menu bars, pop-ups).
#include <algorithm>

#include "internal.h"

namespace weft::detail {
namespace {

std::uint64_t add_resource(App::Impl& app, Resource resource) {
  std::uint64_t rid = app.next_resource++;
  app.resources.emplace(rid, std::move(resource));
  return rid;
}

std::expected<std::uint64_t, std::string> rid_arg(const Invoke& call, std::string_view key) {
  auto v = arg_opt_u64(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(arg_error_text(call, key, "missing required key " + std::string(key)));
  return **v;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const Invoke& call, std::string_view key) {
  auto v = arg_json(call, key);
  if (!v.is_array()) return std::unexpected(arg_error_text(call, key, "expected an array of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return std::unexpected(arg_error_text(call, key, "expected an array of bytes"));
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

std::shared_ptr<Image> image_from_pixbuf(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf)) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  auto image = std::make_shared<Image>();
  image->width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image->height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image->rgba.reserve(std::size_t(image->width) * image->height * 4);
  for (std::uint32_t y = 0; y < image->height; ++y)
    image->rgba.insert(image->rgba.end(), pixels + std::size_t(y) * stride, pixels + std::size_t(y) * stride + image->width * 4);
  g_object_unref(rgba);
  return image;
}

std::expected<std::shared_ptr<Image>, std::string> image_arg(App::Impl& app, const Invoke& call) {
  auto rid = rid_arg(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto it = app.resources.find(*rid);
  if (it == app.resources.end() || !it->second.image) return std::unexpected(std::string("no image with this id"));
  return it->second.image;
}

// ---- menus ----

std::shared_ptr<MenuNode> node_of(App::Impl& app, std::uint64_t rid) {
  auto it = app.resources.find(rid);
  return it == app.resources.end() ? nullptr : it->second.menu;
}

std::string kind_text(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu: return "menu";
    case MenuKind::Submenu: return "submenu";
    case MenuKind::Item: return "item";
    case MenuKind::Check: return "check";
    case MenuKind::Separator: return "separator";
  }
  return "item";
}

std::optional<MenuKind> kind_of(std::string_view text) {
  if (text == "menu") return MenuKind::Menu;
  if (text == "submenu") return MenuKind::Submenu;
  if (text == "item") return MenuKind::Item;
  if (text == "check") return MenuKind::Check;
  if (text == "separator") return MenuKind::Separator;
  return std::nullopt;
}

nlohmann::json item_json(App::Impl& app, std::uint64_t rid) {
  auto node = node_of(app, rid);
  if (!node) return nullptr;
  return {{"rid", rid}, {"id", node->id}, {"kind", kind_text(node->kind)}};
}

bool has_children(const MenuNode& node) { return node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu; }

// Pages build menus call by call, so a tree may be deep, or hold one submenu many times over
// (each level twice the one below). Every walk of a tree stops kMenuDepth levels down and
// after kMenuWalk items: no walk recurses or runs without bound.
constexpr std::size_t kMenuDepth = 64;
constexpr std::size_t kMenuWalk = 100000;

struct Walk {
  std::size_t left = kMenuWalk;
  bool cut = false;  // some part was not walked
  bool step(std::size_t depth) {
    if (depth >= kMenuDepth || left == 0) {
      cut = true;
      return false;
    }
    --left;
    return true;
  }
};

// True when `inner` is `outer` or lies somewhere below it; walk.cut when that could not be told.
bool contains(App::Impl& app, std::uint64_t outer, std::uint64_t inner, Walk& walk, std::size_t depth = 0) {
  if (outer == inner) return true;
  if (!walk.step(depth)) return false;
  auto node = node_of(app, outer);
  if (!node) return false;
  for (auto child : node->children)
    if (contains(app, child, inner, walk, depth + 1)) return true;
  return false;
}

std::expected<std::uint64_t, std::string> make_node(App::Impl& app, const nlohmann::json& options, MenuKind kind);

std::expected<std::vector<std::uint64_t>, std::string> items_of(App::Impl& app, const nlohmann::json& list) {
  std::vector<std::uint64_t> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return std::unexpected(std::string("`items` must be an array"));
  for (const auto& entry : list) {
    if (entry.is_number_unsigned()) {
      auto rid = entry.get<std::uint64_t>();
      auto node = node_of(app, rid);
      if (!node || node->kind == MenuKind::Menu) return std::unexpected("no menu item with the id " + std::to_string(rid));
      out.push_back(rid);
    } else if (entry.is_object()) {
      std::string kind = entry.value("kind", entry.contains("items") ? "submenu" : "item");
      auto k = kind_of(kind);
      if (!k || *k == MenuKind::Menu) return std::unexpected("unknown menu item kind `" + kind + "`");
      auto rid = make_node(app, entry, *k);
      if (!rid) return rid.error().empty() ? std::unexpected(std::string("invalid item")) : std::unexpected(rid.error());
      out.push_back(*rid);
    } else {
      return std::unexpected(std::string("`items` holds ids or item descriptions"));
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string> make_node(App::Impl& app, const nlohmann::json& options, MenuKind kind) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  auto text_of = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag_of = [&](const char* key, bool fallback) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  if (options.is_object()) {
    node->id = text_of("id");
    node->text = text_of("text");
    node->accelerator = text_of("accelerator");
    node->enabled = flag_of("enabled", true);
    node->checked = flag_of("checked", false);
    if (has_children(*node)) {
      auto items = items_of(app, options.contains("items") ? options["items"] : nlohmann::json(nullptr));
      if (!items) return std::unexpected(items.error());
      node->children = std::move(*items);
    }
  }
  std::uint64_t rid = app.next_resource;
  if (node->id.empty()) node->id = std::to_string(rid);
  return add_resource(app, Resource{nullptr, node});
}

struct Activation {
  App::Impl* app;
  std::uint64_t rid;
};

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto node = node_of(*a->app, a->rid);
  if (!node) return;
  if (node->kind == MenuKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  deliver_event(*a->app, nullptr, "weft://menu", nlohmann::json{{"id", node->id}});
}

GtkWidget* build_menu(App::Impl& app, const MenuNode& node, GtkAccelGroup* accel, Walk& walk, std::size_t depth);

// Past the walk's bounds the rest of a tree is left out of what is shown.
GtkWidget* build_item(App::Impl& app, std::uint64_t rid, GtkAccelGroup* accel, Walk& walk, std::size_t depth) {
  if (!walk.step(depth)) return nullptr;
  auto node = node_of(app, rid);
  if (!node) return nullptr;
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::Separator:
      return gtk_separator_menu_item_new();
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case MenuKind::Submenu:
    case MenuKind::Menu:
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(app, *node, accel, walk, depth + 1));
      break;
    case MenuKind::Item:
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  if (node->kind == MenuKind::Item || node->kind == MenuKind::Check) {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated), new Activation{&app, rid},
                          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    guint key = 0;
    GdkModifierType mods{};
    if (accel && !node->accelerator.empty()) {
      gtk_accelerator_parse(node->accelerator.c_str(), &key, &mods);
      if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  return item;
}

GtkWidget* build_menu(App::Impl& app, const MenuNode& node, GtkAccelGroup* accel, Walk& walk, std::size_t depth) {
  GtkWidget* menu = gtk_menu_new();
  for (auto child : node.children)
    if (GtkWidget* item = build_item(app, child, accel, walk, depth)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return menu;
}

void show_menu_bar(App::Impl& app, WebviewRecord& rec, std::uint64_t rid) {
  if (rec.menu_bar) {
    gtk_widget_destroy(rec.menu_bar);
    rec.menu_bar = nullptr;
  }
  rec.menu = rid;
  auto node = node_of(app, rid);
  if (!node) return;
  GtkAccelGroup* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(rec.window), "weft-accel"));
  if (!accel) {
    accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(rec.window), accel);
    g_object_set_data_full(G_OBJECT(rec.window), "weft-accel", accel, g_object_unref);
  }
  rec.menu_bar = gtk_menu_bar_new();
  Walk walk;
  for (auto child : node->children)
    if (GtkWidget* item = build_item(app, child, accel, walk, 0))
      gtk_menu_shell_append(GTK_MENU_SHELL(rec.menu_bar), item);
  gtk_box_pack_start(GTK_BOX(rec.box), rec.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(rec.menu_bar);
}

std::expected<std::shared_ptr<MenuNode>, std::string> node_arg(App::Impl& app, const Invoke& call) {
  auto rid = rid_arg(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto node = node_of(app, *rid);
  if (!node) return std::unexpected(std::string("no menu or menu item with this id"));
  return node;
}

std::expected<std::shared_ptr<MenuNode>, std::string> container_arg(App::Impl& app, const Invoke& call) {
  auto node = node_arg(app, call);
  if (node && !has_children(**node)) return std::unexpected(std::string("this menu item holds no items"));
  return node;
}

// Inserts the `items` argument into the container at `at` (npos: the end).
void insert_items(App::Impl& app, Invoke& call, std::size_t at) {
  auto rid = rid_arg(call, "rid");
  if (failed(call, rid)) return;
  auto node = container_arg(app, call);
  if (failed(call, node)) return;
  auto items = items_of(app, arg_json(call, "items"));
  if (failed(call, items)) return;
  for (auto item : *items) {
    Walk walk;
    if (contains(app, item, *rid, walk)) {
      call.reply.err("a menu cannot hold itself");
      return;
    }
    if (walk.cut) {
      call.reply.err("the item's menu tree is too deep or too large: at most " + std::to_string(kMenuDepth) +
                     " levels and " + std::to_string(kMenuWalk) + " items");
      return;
    }
  }
  auto& children = (*node)->children;
  at = std::min(at, children.size());
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  refresh_menu_bars(app);
  answer(call, nullptr);
}

std::optional<std::uint64_t> find_by_id(App::Impl& app, const MenuNode& node, std::string_view id, Walk& walk,
                                        std::size_t depth = 0) {
  for (auto child : node.children) {
    if (!walk.step(depth)) return std::nullopt;
    auto c = node_of(app, child);
    if (!c) continue;
    if (c->id == id) return child;
    if (has_children(*c))
      if (auto found = find_by_id(app, *c, id, walk, depth + 1)) return found;
  }
  return std::nullopt;
}

ComponentCommand set_flag(bool MenuNode::*flag) {
  return [flag](App::Impl& app, Invoke& call) {
    auto node = node_arg(app, call);
    if (failed(call, node)) return;
    auto v = arg_json(call, "value");
    if (!v.is_boolean()) {
      call.reply.err(arg_error_text(call, "value", "expected a boolean"));
      return;
    }
    (**node).*flag = v.get<bool>();
    refresh_menu_bars(app);
    answer(call, nullptr);
  };
}

ComponentCommand get_flag(bool MenuNode::*flag) {
  return [flag](App::Impl& app, Invoke& call) {
    auto node = node_arg(app, call);
    if (failed(call, node)) return;
    answer(call, (**node).*flag);
  };
}

nlohmann::json standard_item(std::string id, std::string text, std::string accelerator = {}) {
  return {{"id", std::move(id)}, {"text", std::move(text)}, {"accelerator", std::move(accelerator)}};
}

}  // namespace

void refresh_menu_bars(App::Impl& app) {
  for (auto& [label, rec] : app.windows)
    if (rec->menu) show_menu_bar(app, *rec, rec->menu);
}

Component image_component() {
  Component c;
  c["create_from_rgba"] = [](App::Impl& app, Invoke& call) {
    auto rgba = bytes_arg(call, "rgba");
    if (failed(call, rgba)) return;
    auto w = arg_opt_u64(call, "width");
    if (failed(call, w)) return;
    auto h = arg_opt_u64(call, "height");
    if (failed(call, h)) return;
    if (!*w || !*h || **w == 0 || **h == 0 || **w > 65535 || **h > 65535 || rgba->size() != **w * **h * 4) {
      call.reply.err("the pixel data does not fit the width and height");
      return;
    }
    auto image = std::make_shared<Image>(Image{std::move(*rgba), static_cast<std::uint32_t>(**w), static_cast<std::uint32_t>(**h)});
    answer(call, add_resource(app, Resource{image, nullptr}));
  };
  c["create_from_bytes"] = [](App::Impl& app, Invoke& call) {
    auto bytes = bytes_arg(call, "bytes");
    if (failed(call, bytes)) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
      if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
      call.reply.err(std::string("cannot read the image: ") + (error ? error->message : "unknown format"));
    } else {
      answer(call, add_resource(app, Resource{image_from_pixbuf(pixbuf), nullptr}));
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
  };
  c["create_from_file"] = [](App::Impl& app, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
    if (!pixbuf) {
      call.reply.err(std::string("cannot read the image: ") + (error ? error->message : "unknown format"));
      if (error) g_error_free(error);
      return;
    }
    answer(call, add_resource(app, Resource{image_from_pixbuf(pixbuf), nullptr}));
    g_object_unref(pixbuf);
  };
  c["read_pixels"] = [](App::Impl& app, Invoke& call) {
    auto image = image_arg(app, call);
    if (failed(call, image)) return;
    answer(call, (*image)->rgba);
  };
  c["read_size"] = [](App::Impl& app, Invoke& call) {
    auto image = image_arg(app, call);
    if (failed(call, image)) return;
    answer(call, {{"width", (*image)->width}, {"height", (*image)->height}});
  };
  return c;
}

Component menu_component() {
  Component c;
  c["create_menu"] = [](App::Impl& app, Invoke& call) {
    auto kind_text_arg = arg_opt_text(call, "kind");
    if (failed(call, kind_text_arg)) return;
    auto kind = kind_of(kind_text_arg->value_or("menu"));
    if (!kind) {
      call.reply.err("unknown menu kind `" + **kind_text_arg + "`");
      return;
    }
    auto options = arg_json(call, "options");
    auto rid = make_node(app, options.is_object() ? options : nlohmann::json::object(), *kind);
    if (failed(call, rid)) return;
    answer(call, item_json(app, *rid));
  };
  c["create_default_menu"] = [](App::Impl& app, Invoke& call) {
    nlohmann::json options = {
        {"items",
         {{{"kind", "submenu"}, {"id", "app"}, {"text", app.context.product.name},
           {"items", {standard_item("quit", "_Quit", "<Control>q")}}},
          {{"kind", "submenu"}, {"id", "edit"}, {"text", "_Edit"},
           {"items",
            {standard_item("undo", "_Undo", "<Control>z"), standard_item("redo", "_Redo", "<Control><Shift>z"),
             {{"kind", "separator"}}, standard_item("cut", "Cu_t", "<Control>x"), standard_item("copy", "_Copy", "<Control>c"),
             standard_item("paste", "_Paste", "<Control>v"), standard_item("select_all", "Select _All", "<Control>a")}}},
          {{"kind", "submenu"}, {"id", "window"}, {"text", "_Window"},
           {"items", {standard_item("minimize", "Mi_nimize"), standard_item("maximize", "_Maximize"),
                      standard_item("close_window", "_Close Window", "<Control>w")}}}}}};
    auto rid = make_node(app, options, MenuKind::Menu);
    if (failed(call, rid)) return;
    answer(call, item_json(app, *rid));
  };
  c["get_item"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    auto id = arg_text(call, "id");
    if (failed(call, id)) return;
    Walk walk;
    auto found = find_by_id(app, **node, *id, walk);
    answer(call, found ? item_json(app, *found) : nlohmann::json(nullptr));
  };
  c["list_items"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    nlohmann::json out = nlohmann::json::array();
    for (auto child : (*node)->children) out.push_back(item_json(app, child));
    answer(call, out);
  };
  c["append_items"] = [](App::Impl& app, Invoke& call) { insert_items(app, call, std::string::npos); };
  c["prepend_items"] = [](App::Impl& app, Invoke& call) { insert_items(app, call, 0); };
  c["insert_items"] = [](App::Impl& app, Invoke& call) {
    auto at = arg_opt_u64(call, "position");
    if (failed(call, at)) return;
    insert_items(app, call, at->value_or(std::string::npos));
  };
  c["remove_item"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    auto item = rid_arg(call, "item");
    if (failed(call, item)) return;
    auto& children = (*node)->children;
    auto it = std::find(children.begin(), children.end(), *item);
    if (it == children.end()) {
      call.reply.err("the item is not in this menu");
      return;
    }
    children.erase(it);
    refresh_menu_bars(app);
    answer(call, nullptr);
  };
  c["remove_item_at"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    auto at = arg_opt_u64(call, "position");
    if (failed(call, at)) return;
    auto& children = (*node)->children;
    if (!*at || **at >= children.size()) {
      answer(call, nullptr);
      return;
    }
    auto removed = children[**at];
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(**at));
    refresh_menu_bars(app);
    answer(call, item_json(app, removed));
  };
  c["pop_up"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    auto rec = target_window(app, call);
    if (failed(call, rec)) return;
    GdkWindow* native = gtk_widget_get_window((*rec)->window);
    if (!native) {
      call.reply.err("the window is not shown");
      return;
    }
    auto x = arg_opt_f64(call, "x");
    if (failed(call, x)) return;
    auto y = arg_opt_f64(call, "y");
    if (failed(call, y)) return;
    GdkRectangle at{0, 0, 1, 1};
    if (*x && *y) {
      at.x = static_cast<int>(**x);
      at.y = static_cast<int>(**y);
    } else {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(native));
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_window_get_device_position(native, pointer, &at.x, &at.y, nullptr);
    }
    Walk walk;
    GtkWidget* menu = build_menu(app, **node, nullptr, walk, 0);
    gtk_menu_attach_to_widget(GTK_MENU(menu), (*rec)->window, nullptr);
    // Dropped once it has closed and any activation has run.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                       g_idle_add([](gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); return G_SOURCE_REMOVE; }, m);
                     }),
                     nullptr);
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_rect(GTK_MENU(menu), native, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    answer(call, nullptr);
  };
  c["get_text"] = [](App::Impl& app, Invoke& call) {
    auto node = node_arg(app, call);
    if (failed(call, node)) return;
    answer(call, (*node)->text);
  };
  c["set_text"] = [](App::Impl& app, Invoke& call) {
    auto node = node_arg(app, call);
    if (failed(call, node)) return;
    auto text = arg_text(call, "text");
    if (failed(call, text)) return;
    (*node)->text = *text;
    refresh_menu_bars(app);
    answer(call, nullptr);
  };
  c["get_enabled"] = get_flag(&MenuNode::enabled);
  c["set_enabled"] = set_flag(&MenuNode::enabled);
  c["get_checked"] = get_flag(&MenuNode::checked);
  c["set_checked"] = set_flag(&MenuNode::checked);
  c["set_item_icon"] = [](App::Impl& app, Invoke& call) {
    auto node = node_arg(app, call);
    if (failed(call, node)) return;
    auto icon = arg_opt_u64(call, "icon");
    if (failed(call, icon)) return;
    if (*icon) {
      auto it = app.resources.find(**icon);
      if (it == app.resources.end() || !it->second.image) {
        call.reply.err("no image with this id");
        return;
      }
    }
    // GTK 3 menu items show no icons; the image is kept with the item.
    (*node)->icon = icon->value_or(0);
    answer(call, nullptr);
  };
  c["set_accelerator"] = [](App::Impl& app, Invoke& call) {
    auto node = node_arg(app, call);
    if (failed(call, node)) return;
    auto accel = arg_opt_text(call, "accelerator");
    if (failed(call, accel)) return;
    if (*accel && !(*accel)->empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse((*accel)->c_str(), &key, &mods);
      if (!key) {
        call.reply.err("invalid accelerator `" + **accel + "`");
        return;
      }
    }
    (*node)->accelerator = accel->value_or("");
    refresh_menu_bars(app);
    answer(call, nullptr);
  };
  c["install_app_menu"] = [](App::Impl& app, Invoke& call) {
    auto rid = rid_arg(call, "rid");
    if (failed(call, rid)) return;
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    auto previous = app.app_menu;
    app.app_menu = *rid;
    for (auto& [label, rec] : app.windows) show_menu_bar(app, *rec, *rid);
    answer(call, previous ? item_json(app, previous) : nlohmann::json(nullptr));
  };
  c["install_window_menu"] = [](App::Impl& app, Invoke& call) {
    auto rid = rid_arg(call, "rid");
    if (failed(call, rid)) return;
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    auto rec = target_window(app, call);
    if (failed(call, rec)) return;
    auto previous = (*rec)->menu;
    show_menu_bar(app, **rec, *rid);
    answer(call, previous ? item_json(app, previous) : nlohmann::json(nullptr));
  };
  // The window-list and help menus are macOS's; elsewhere they are accepted and change nothing.
  c["install_window_list_menu"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    answer(call, nullptr);
  };
  c["install_help_menu"] = [](App::Impl& app, Invoke& call) {
    auto node = container_arg(app, call);
    if (failed(call, node)) return;
    answer(call, nullptr);
  };
  return c;
}

}  // namespace weft::detail
