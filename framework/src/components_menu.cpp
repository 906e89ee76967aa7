// The image and menu components. Images and menu nodes are resources that pages hold by id;
// menus become real GTK menus when they are shown (menu bars, pop-ups).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal.h"

namespace weft::detail {
namespace {

// Decoded pixels cost memory that the page's few kilobytes of compressed image do not show. One
// image may be 16 MiB once decoded (2048 x 2048 RGBA, more than any icon or menu picture); one
// document may hold four of those.
constexpr std::size_t kMaxImageBytes = std::size_t(16) << 20;
constexpr std::size_t kMaxDocumentImageBytes = std::size_t(64) << 20;

std::string too_large_text() { return "the image is too large: at most 16 MiB of pixels once decoded"; }
std::string too_many_images_text() { return "too many images: a page may hold 64 MiB of pixels"; }

// One text for every path: it tells nothing about the files on the disk.
std::string outside_text() {
  return "cannot read the image: the path is outside the folders this application reads images from";
}

std::uint64_t add_resource(App::Impl& app, DocumentResources& res, Resource resource) {
  std::uint64_t rid = app.next_resource++;
  if (resource.image) res.image_bytes += resource.image->rgba.size();
  res.table.emplace(rid, std::move(resource));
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

// The room left for one more image of the document, or the text of the bound that `bytes` passes.
std::optional<std::string> over_bounds(const DocumentResources& res, std::size_t bytes) {
  if (bytes > kMaxImageBytes) return too_large_text();
  if (bytes > kMaxDocumentImageBytes - std::min(res.image_bytes, kMaxDocumentImageBytes)) return too_many_images_text();
  return std::nullopt;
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

// Decodes an encoded image. Its size is known from its header, before the decoder allocates
// pixels; past the bounds the decoder is told to stop there (a size of 0 x 0).
std::expected<std::shared_ptr<Image>, std::string> decode_image(const DocumentResources& res,
                                                                const std::vector<std::uint8_t>& bytes) {
  struct Check {
    const DocumentResources* res;
    std::optional<std::string> refused;
  } check{&res, std::nullopt};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* c = static_cast<Check*>(data);
                     std::size_t bytes = w > 0 && h > 0 ? std::size_t(w) * std::size_t(h) * 4 : 0;
                     c->refused = bytes ? over_bounds(*c->res, bytes) : std::optional<std::string>(too_large_text());
                     if (c->refused) gdk_pixbuf_loader_set_size(l, 0, 0);
                   }),
                   &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  GError* close_error = nullptr;
  ok = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr) && ok;
  if (!error) error = close_error;
  else if (close_error) g_error_free(close_error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::expected<std::shared_ptr<Image>, std::string> out = std::unexpected(std::string());
  if (check.refused) out = std::unexpected(*check.refused);
  else if (!pixbuf) out = std::unexpected(std::string("cannot read the image: ") + (error ? error->message : "unknown format"));
  else if (auto over = over_bounds(res, std::size_t(gdk_pixbuf_get_width(pixbuf)) * gdk_pixbuf_get_height(pixbuf) * 4))
    out = std::unexpected(*over);  // a decoder that took no size from the header
  else out = image_from_pixbuf(pixbuf);
  if (error) g_error_free(error);
  g_signal_handlers_disconnect_by_data(loader, &check);
  g_object_unref(loader);
  return out;
}

// An encoded image is seldom larger than its pixels: twice the decoded bound.
constexpr std::size_t kMaxImageFileBytes = 2 * kMaxImageBytes;

// The bytes of an image file that lies in one of the declared folders. The path is judged by
// its text first, so that nothing on the disk is touched for any other path; then each step
// below the folder is opened without following a link, and the file is judged on its
// descriptor: a regular file (opening does not wait, a FIFO included), of a bounded size.
std::optional<std::vector<std::uint8_t>> read_declared_file(const std::vector<std::string>& folders,
                                                            const std::string& text) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(text).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  for (const auto& folder_text : folders) {
    fs::path folder = fs::path(folder_text).lexically_normal();
    if (!folder.is_absolute()) continue;
    auto rel = path.lexically_relative(folder);
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == "." || rel.filename().empty()) continue;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto it = rel.begin(); fd >= 0 && it != rel.end(); ++it) {
      bool last = std::next(it) == rel.end();
      int next = ::openat(fd, it->c_str(), O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY));
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<std::uint8_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= kMaxImageFileBytes) {
      std::vector<std::uint8_t> bytes(std::size_t(st.st_size));
      std::size_t got = 0;
      while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
      }
      bytes.resize(got);  // a file cut meanwhile is read as it now is
      out = std::move(bytes);
    }
    ::close(fd);
    return out;
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<Image>, std::string> image_arg(WebviewRecord& rec, const Invoke& call) {
  auto rid = rid_arg(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto it = rec.resources.table.find(*rid);
  if (it == rec.resources.table.end() || !it->second.image) return std::unexpected(std::string("no image with this id"));
  return it->second.image;
}

// ---- menus ----

std::shared_ptr<MenuNode> node_of(const DocumentResources& res, std::uint64_t rid) {
  auto it = res.table.find(rid);
  return it == res.table.end() ? nullptr : it->second.menu;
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

nlohmann::json item_json(const DocumentResources& res, std::uint64_t rid) {
  auto node = node_of(res, rid);
  if (!node) return nullptr;
  return {{"rid", rid}, {"id", node->id}, {"kind", kind_text(node->kind)}};
}

bool has_children(const MenuNode& node) { return node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu; }

// Pages build menus call by call, so a tree may be deep, or hold one submenu many times over
// (each level twice the one below). Every walk of a tree stops kMenuDepth levels down and
// after kMenuWalk items: no walk recurses or runs without bound. Showing a tree makes GTK
// widgets, far dearer than a step of a walk (and GTK's cost grows faster than their number): a
// menu bar or pop-up shows its first kMenuShown items, more than any real menu has, so one
// change of a menu costs milliseconds.
constexpr std::size_t kMenuDepth = 64;
constexpr std::size_t kMenuWalk = 100000;
constexpr std::size_t kMenuShown = 2000;
// A document's menus: its items plus the places they take in menus (an item in one menu counts
// twice), and the bytes of each text, id and shortcut. Menus of hundreds of items are large;
// these keep what a page holds in its menus to a few megabytes.
constexpr std::size_t kMenuItems = 20000;
constexpr std::size_t kMenuText = 1024;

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

std::string too_many_items_text() {
  return "too many menu items: a page may hold " + std::to_string(kMenuItems) + " items and places in menus";
}

// Whether the document's menus have room for `n` more entries.
bool entries_fit(const DocumentResources& res, std::size_t n) {
  return n <= kMenuItems - std::min(res.menu_entries, kMenuItems);
}

// Takes `n` more entries of the document's menus.
std::expected<void, std::string> take_entries(DocumentResources& res, std::size_t n) {
  if (!entries_fit(res, n)) return std::unexpected(too_many_items_text());
  res.menu_entries += n;
  return {};
}

void give_entries(DocumentResources& res, std::size_t n) { res.menu_entries -= std::min(n, res.menu_entries); }

std::expected<void, std::string> text_fits(std::string_view what, const std::string& text) {
  if (text.size() > kMenuText)
    return std::unexpected("menu " + std::string(what) + " too long: at most " + std::to_string(kMenuText) + " bytes");
  return {};
}

// A shortcut without Control, Alt or Super would take keys that the user types into pages.
bool without_modifier(guint key, GdkModifierType mods) {
  constexpr auto kTaken = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
  return key && !(mods & kTaken);
}

bool without_modifier(const std::string& accel) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  return without_modifier(key, mods);
}

std::string without_modifier_text(const std::string& accel) {
  return "invalid accelerator `" + accel + "`: a shortcut needs Control, Alt or Super";
}

// True when `inner` is `outer` or lies somewhere below it; walk.cut when that could not be told.
bool contains(const DocumentResources& res, std::uint64_t outer, std::uint64_t inner, Walk& walk, std::size_t depth = 0) {
  if (outer == inner) return true;
  if (!walk.step(depth)) return false;
  auto node = node_of(res, outer);
  if (!node) return false;
  for (auto child : node->children)
    if (contains(res, child, inner, walk, depth + 1)) return true;
  return false;
}

std::expected<std::uint64_t, std::string> make_node(App::Impl& app, DocumentResources& res, const nlohmann::json& options,
                                                    MenuKind kind);

// The items of a list; each one made here, and each place in the list, is taken from the
// document's entries.
std::expected<std::vector<std::uint64_t>, std::string> items_of(App::Impl& app, DocumentResources& res,
                                                                const nlohmann::json& list) {
  std::vector<std::uint64_t> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return std::unexpected(std::string("`items` must be an array"));
  if (!entries_fit(res, list.size())) return std::unexpected(too_many_items_text());
  for (const auto& entry : list) {
    if (entry.is_number_unsigned()) {
      auto rid = entry.get<std::uint64_t>();
      auto node = node_of(res, rid);
      if (!node || node->kind == MenuKind::Menu) return std::unexpected("no menu item with the id " + std::to_string(rid));
      out.push_back(rid);
    } else if (entry.is_object()) {
      std::string kind = entry.value("kind", entry.contains("items") ? "submenu" : "item");
      auto k = kind_of(kind);
      if (!k || *k == MenuKind::Menu) return std::unexpected("unknown menu item kind `" + kind + "`");
      auto rid = make_node(app, res, entry, *k);
      if (!rid) return rid.error().empty() ? std::unexpected(std::string("invalid item")) : std::unexpected(rid.error());
      out.push_back(*rid);
    } else {
      return std::unexpected(std::string("`items` holds ids or item descriptions"));
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string> make_node(App::Impl& app, DocumentResources& res, const nlohmann::json& options,
                                                    MenuKind kind) {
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
    for (const auto& [what, text] : {std::pair<const char*, const std::string*>{"id", &node->id},
                                     {"text", &node->text}, {"accelerator", &node->accelerator}})
      if (auto fits = text_fits(what, *text); !fits) return std::unexpected(fits.error());
    if (without_modifier(node->accelerator)) return std::unexpected(without_modifier_text(node->accelerator));
    node->enabled = flag_of("enabled", true);
    node->checked = flag_of("checked", false);
  }
  if (auto taken = take_entries(res, 1); !taken) return std::unexpected(taken.error());
  if (options.is_object() && has_children(*node)) {
    auto items = items_of(app, res, options.contains("items") ? options["items"] : nlohmann::json(nullptr));
    auto taken = items ? take_entries(res, items->size()) : std::unexpected(items.error());
    if (!taken) {
      give_entries(res, 1);  // the node is not made
      return std::unexpected(taken.error());
    }
    node->children = std::move(*items);
  }
  std::uint64_t rid = app.next_resource;
  if (node->id.empty()) node->id = std::to_string(rid);
  return add_resource(app, res, Resource{nullptr, node});
}

// Activations go to the document that made the menu, and to no later one.
struct Activation {
  App::Impl* app;
  std::string label;
  std::uint64_t document;
  std::uint64_t rid;
};

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto* rec = a->app->find(a->label);
  if (!rec || rec->document != a->document) return;
  auto node = node_of(rec->resources, a->rid);
  if (!node) return;
  if (node->kind == MenuKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  deliver_event(*a->app, rec, "weft://menu", nlohmann::json{{"id", node->id}});
}

GtkWidget* build_menu(WebviewRecord& rec, const MenuNode& node, GtkAccelGroup* accel, Walk& walk, std::size_t depth);

// Past the walk's bounds the rest of a tree is left out of what is shown.
GtkWidget* build_item(WebviewRecord& rec, std::uint64_t rid, GtkAccelGroup* accel, Walk& walk, std::size_t depth) {
  if (!walk.step(depth)) return nullptr;
  auto node = node_of(rec.resources, rid);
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
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(rec, *node, accel, walk, depth + 1));
      break;
    case MenuKind::Item:
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  if (node->kind == MenuKind::Item || node->kind == MenuKind::Check) {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated),
                          new Activation{rec.app, rec.label, rec.document, rid},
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

GtkWidget* build_menu(WebviewRecord& rec, const MenuNode& node, GtkAccelGroup* accel, Walk& walk, std::size_t depth) {
  GtkWidget* menu = gtk_menu_new();
  for (auto child : node.children)
    if (GtkWidget* item = build_item(rec, child, accel, walk, depth)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return menu;
}

void show_menu_bar(WebviewRecord& rec, std::uint64_t rid) {
  if (rec.menu_bar) {
    gtk_widget_destroy(rec.menu_bar);
    rec.menu_bar = nullptr;
  }
  rec.resources.menu = rid;
  auto node = node_of(rec.resources, rid);
  if (!node) return;
  GtkAccelGroup* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(rec.window), "weft-accel"));
  if (!accel) {
    accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(rec.window), accel);
    g_object_set_data_full(G_OBJECT(rec.window), "weft-accel", accel, g_object_unref);
  }
  rec.menu_bar = gtk_menu_bar_new();
  Walk walk{kMenuShown};
  for (auto child : node->children)
    if (GtkWidget* item = build_item(rec, child, accel, walk, 0))
      gtk_menu_shell_append(GTK_MENU_SHELL(rec.menu_bar), item);
  gtk_box_pack_start(GTK_BOX(rec.box), rec.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(rec.menu_bar);
}

// After a change of one of the document's menus: only its own window can show them.
void refresh_menu_bar(WebviewRecord& rec) {
  if (rec.resources.menu) show_menu_bar(rec, rec.resources.menu);
}

void close_popup(WebviewRecord& rec) {
  if (GtkWidget* popup = std::exchange(rec.popup, nullptr)) {
    g_signal_handlers_disconnect_by_data(popup, &rec);  // destroyed here, not once more when idle
    gtk_menu_popdown(GTK_MENU(popup));  // gives the pointer and keyboard grab back
    gtk_widget_destroy(popup);          // and its X window
  }
}

// The window that a menu of the calling document may go on: its own.
std::expected<WebviewRecord*, std::string> own_window(App::Impl& app, const Invoke& call) {
  auto rec = caller_window(app, call);
  if (!rec) return rec;
  auto label = arg_opt_text(call, "label");
  if (!label) return std::unexpected(label.error());
  if (*label && **label != (*rec)->label)
    return std::unexpected(std::string("a page may install menus and pop-ups on its own window only"));
  return rec;
}

std::expected<std::shared_ptr<MenuNode>, std::string> node_arg(const DocumentResources& res, const Invoke& call) {
  auto rid = rid_arg(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto node = node_of(res, *rid);
  if (!node) return std::unexpected(std::string("no menu or menu item with this id"));
  return node;
}

std::expected<std::shared_ptr<MenuNode>, std::string> container_arg(const DocumentResources& res, const Invoke& call) {
  auto node = node_arg(res, call);
  if (node && !has_children(**node)) return std::unexpected(std::string("this menu item holds no items"));
  return node;
}

// A menu command of the calling document: its window and resources.
ComponentCommand in_document(std::function<void(App::Impl&, WebviewRecord&, Invoke&)> fn) {
  return [fn = std::move(fn)](App::Impl& app, Invoke& call) {
    auto rec = caller_window(app, call);
    if (failed(call, rec)) return;
    fn(app, **rec, call);
  };
}

// Inserts the `items` argument into the container at `at` (npos: the end).
void insert_items(App::Impl& app, WebviewRecord& rec, Invoke& call, std::size_t at) {
  auto& res = rec.resources;
  auto rid = rid_arg(call, "rid");
  if (failed(call, rid)) return;
  auto node = container_arg(res, call);
  if (failed(call, node)) return;
  auto items = items_of(app, res, arg_json(call, "items"));
  if (failed(call, items)) return;
  // One walk for the whole change, each item looked at once: a list of many large trees is cut.
  Walk walk;
  std::set<std::uint64_t> seen;
  for (auto item : *items) {
    if (!seen.insert(item).second) continue;
    if (contains(res, item, *rid, walk)) {
      call.reply.err("a menu cannot hold itself");
      return;
    }
    if (walk.cut) {
      call.reply.err("the item's menu tree is too deep or too large: at most " + std::to_string(kMenuDepth) +
                     " levels and " + std::to_string(kMenuWalk) + " items");
      return;
    }
  }
  if (failed(call, take_entries(res, items->size()))) return;
  auto& children = (*node)->children;
  at = std::min(at, children.size());
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  refresh_menu_bar(rec);
  answer(call, nullptr);
}

std::optional<std::uint64_t> find_by_id(const DocumentResources& res, const MenuNode& node, std::string_view id, Walk& walk,
                                        std::size_t depth = 0) {
  for (auto child : node.children) {
    if (!walk.step(depth)) return std::nullopt;
    auto c = node_of(res, child);
    if (!c) continue;
    if (c->id == id) return child;
    if (has_children(*c))
      if (auto found = find_by_id(res, *c, id, walk, depth + 1)) return found;
  }
  return std::nullopt;
}

ComponentCommand set_flag(bool MenuNode::*flag) {
  return in_document([flag](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = node_arg(rec.resources, call);
    if (failed(call, node)) return;
    auto v = arg_json(call, "value");
    if (!v.is_boolean()) {
      call.reply.err(arg_error_text(call, "value", "expected a boolean"));
      return;
    }
    (**node).*flag = v.get<bool>();
    refresh_menu_bar(rec);
    answer(call, nullptr);
  });
}

ComponentCommand get_flag(bool MenuNode::*flag) {
  return in_document([flag](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = node_arg(rec.resources, call);
    if (failed(call, node)) return;
    answer(call, (**node).*flag);
  });
}

nlohmann::json standard_item(std::string id, std::string text, std::string accelerator = {}) {
  return {{"id", std::move(id)}, {"text", std::move(text)}, {"accelerator", std::move(accelerator)}};
}

}  // namespace

std::expected<WebviewRecord*, std::string> caller_window(App::Impl& app, const Invoke& call) {
  auto* rec = app.find(call.window.label());
  if (!rec) return std::unexpected(window_gone_text(call.window.label()));
  return rec;
}

void close_resource(WebviewRecord& rec, std::uint64_t rid) {
  auto& res = rec.resources;
  auto it = res.table.find(rid);
  if (it == res.table.end()) return;
  if (it->second.image) res.image_bytes -= std::min(res.image_bytes, it->second.image->rgba.size());
  if (it->second.menu) give_entries(res, 1 + it->second.menu->children.size());
  res.table.erase(it);
}

void end_document(WebviewRecord& rec) {
  close_popup(rec);
  if (rec.menu_bar) {
    gtk_widget_destroy(rec.menu_bar);
    rec.menu_bar = nullptr;
  }
  rec.resources = DocumentResources{};
  rec.document = rec.app->next_document++;
}

Component image_component() {
  Component c;
  c["create_from_rgba"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
    auto w = arg_opt_u64(call, "width");
    if (failed(call, w)) return;
    auto h = arg_opt_u64(call, "height");
    if (failed(call, h)) return;
    if (*w && *h && **w <= 65535 && **h <= 65535)
      if (auto over = over_bounds(rec.resources, **w * **h * 4)) {
        call.reply.err(*over);
        return;
      }
    auto rgba = bytes_arg(call, "rgba");
    if (failed(call, rgba)) return;
    if (!*w || !*h || **w == 0 || **h == 0 || **w > 65535 || **h > 65535 || rgba->size() != **w * **h * 4) {
      call.reply.err("the pixel data does not fit the width and height");
      return;
    }
    auto image = std::make_shared<Image>(Image{std::move(*rgba), static_cast<std::uint32_t>(**w), static_cast<std::uint32_t>(**h)});
    answer(call, add_resource(app, rec.resources, Resource{image, nullptr}));
  });
  c["create_from_bytes"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
    auto bytes = bytes_arg(call, "bytes");
    if (failed(call, bytes)) return;
    auto image = decode_image(rec.resources, *bytes);
    if (failed(call, image)) return;
    answer(call, add_resource(app, rec.resources, Resource{*image, nullptr}));
  });
  // A path that a page sends is one that outside input chose. Files are read only from the
  // folders that the application declares; every other path, and every file there that cannot
  // be read, gets the same answer.
  c["create_from_file"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
    auto path = arg_text(call, "path");
    if (failed(call, path)) return;
    auto bytes = read_declared_file(app.context.config.image_folders, *path);
    if (!bytes) {
      call.reply.err(outside_text());
      return;
    }
    auto image = decode_image(rec.resources, *bytes);
    if (failed(call, image)) return;
    answer(call, add_resource(app, rec.resources, Resource{*image, nullptr}));
  });
  c["read_pixels"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto image = image_arg(rec, call);
    if (failed(call, image)) return;
    call.reply.ok_bytes((*image)->rgba);
  });
  c["read_size"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto image = image_arg(rec, call);
    if (failed(call, image)) return;
    answer(call, {{"width", (*image)->width}, {"height", (*image)->height}});
  });
  return c;
}

Component menu_component() {
  Component c;
  c["create_menu"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
    auto kind_text_arg = arg_opt_text(call, "kind");
    if (failed(call, kind_text_arg)) return;
    auto kind = kind_of(kind_text_arg->value_or("menu"));
    if (!kind) {
      call.reply.err("unknown menu kind `" + **kind_text_arg + "`");
      return;
    }
    auto options = arg_json(call, "options");
    auto rid = make_node(app, rec.resources, options.is_object() ? options : nlohmann::json::object(), *kind);
    if (failed(call, rid)) return;
    answer(call, item_json(rec.resources, *rid));
  });
  c["create_default_menu"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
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
    auto rid = make_node(app, rec.resources, options, MenuKind::Menu);
    if (failed(call, rid)) return;
    answer(call, item_json(rec.resources, *rid));
  });
  c["get_item"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = container_arg(rec.resources, call);
    if (failed(call, node)) return;
    auto id = arg_text(call, "id");
    if (failed(call, id)) return;
    Walk walk;
    auto found = find_by_id(rec.resources, **node, *id, walk);
    answer(call, found ? item_json(rec.resources, *found) : nlohmann::json(nullptr));
  });
  c["list_items"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = container_arg(rec.resources, call);
    if (failed(call, node)) return;
    nlohmann::json out = nlohmann::json::array();
    for (auto child : (*node)->children) out.push_back(item_json(rec.resources, child));
    answer(call, out);
  });
  c["append_items"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
    insert_items(app, rec, call, std::string::npos);
  });
  c["prepend_items"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) { insert_items(app, rec, call, 0); });
  c["insert_items"] = in_document([](App::Impl& app, WebviewRecord& rec, Invoke& call) {
    auto at = arg_opt_u64(call, "position");
    if (failed(call, at)) return;
    insert_items(app, rec, call, at->value_or(std::string::npos));
  });
  c["remove_item"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = container_arg(rec.resources, call);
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
    give_entries(rec.resources, 1);
    refresh_menu_bar(rec);
    answer(call, nullptr);
  });
  c["remove_item_at"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = container_arg(rec.resources, call);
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
    give_entries(rec.resources, 1);
    refresh_menu_bar(rec);
    answer(call, item_json(rec.resources, removed));
  });
  // One pop-up a window: a new one takes the place of the one shown, whose grab and X window
  // are given back.
  c["pop_up"] = [](App::Impl& app, Invoke& call) {
    auto target = own_window(app, call);
    if (failed(call, target)) return;
    auto& rec = **target;
    auto node = container_arg(rec.resources, call);
    if (failed(call, node)) return;
    GdkWindow* native = gtk_widget_get_window(rec.window);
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
    close_popup(rec);
    Walk walk{kMenuShown};
    GtkWidget* menu = build_menu(rec, **node, nullptr, walk, 0);
    gtk_menu_attach_to_widget(GTK_MENU(menu), rec.window, nullptr);
    rec.popup = menu;
    g_signal_connect(menu, "destroy", G_CALLBACK(+[](GtkWidget* m, gpointer data) {
                       auto* r = static_cast<WebviewRecord*>(data);
                       if (r->popup == m) r->popup = nullptr;
                     }),
                     &rec);
    // Dropped once it has closed and any activation has run.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                       g_idle_add([](gpointer w) {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         g_object_unref(w);
                         return G_SOURCE_REMOVE;
                       }, g_object_ref(m));
                     }),
                     &rec);
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_rect(GTK_MENU(menu), native, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    answer(call, nullptr);
  };
  c["get_text"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = node_arg(rec.resources, call);
    if (failed(call, node)) return;
    answer(call, (*node)->text);
  });
  c["set_text"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = node_arg(rec.resources, call);
    if (failed(call, node)) return;
    auto text = arg_text(call, "text");
    if (failed(call, text)) return;
    if (failed(call, text_fits("text", *text))) return;
    (*node)->text = *text;
    refresh_menu_bar(rec);
    answer(call, nullptr);
  });
  c["get_enabled"] = get_flag(&MenuNode::enabled);
  c["set_enabled"] = set_flag(&MenuNode::enabled);
  c["get_checked"] = get_flag(&MenuNode::checked);
  c["set_checked"] = set_flag(&MenuNode::checked);
  c["set_item_icon"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = node_arg(rec.resources, call);
    if (failed(call, node)) return;
    auto icon = arg_opt_u64(call, "icon");
    if (failed(call, icon)) return;
    if (*icon) {
      auto it = rec.resources.table.find(**icon);
      if (it == rec.resources.table.end() || !it->second.image) {
        call.reply.err("no image with this id");
        return;
      }
    }
    // GTK 3 menu items show no icons; the image is kept with the item.
    (*node)->icon = icon->value_or(0);
    answer(call, nullptr);
  });
  c["set_accelerator"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = node_arg(rec.resources, call);
    if (failed(call, node)) return;
    auto accel = arg_opt_text(call, "accelerator");
    if (failed(call, accel)) return;
    if (*accel && failed(call, text_fits("accelerator", **accel))) return;
    if (*accel && !(*accel)->empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse((*accel)->c_str(), &key, &mods);
      if (!key) {
        call.reply.err("invalid accelerator `" + **accel + "`");
        return;
      }
      if (without_modifier(key, mods)) {
        call.reply.err(without_modifier_text(**accel));
        return;
      }
    }
    (*node)->accelerator = accel->value_or("");
    refresh_menu_bar(rec);
    answer(call, nullptr);
  });
  // On this platform the application's menu is shown as the menu bar of the windows; a page's
  // goes on its own window only.
  c["install_app_menu"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto rid = rid_arg(call, "rid");
    if (failed(call, rid)) return;
    auto node = container_arg(rec.resources, call);
    if (failed(call, node)) return;
    auto previous = std::exchange(rec.resources.app_menu, *rid);
    show_menu_bar(rec, *rid);
    answer(call, previous ? item_json(rec.resources, previous) : nlohmann::json(nullptr));
  });
  c["install_window_menu"] = [](App::Impl& app, Invoke& call) {
    auto rid = rid_arg(call, "rid");
    if (failed(call, rid)) return;
    auto rec = own_window(app, call);
    if (failed(call, rec)) return;
    auto node = container_arg((*rec)->resources, call);
    if (failed(call, node)) return;
    auto previous = (*rec)->resources.menu;
    show_menu_bar(**rec, *rid);
    answer(call, previous ? item_json((*rec)->resources, previous) : nlohmann::json(nullptr));
  };
  // The window-list and help menus are macOS's; elsewhere they are accepted and change nothing.
  c["install_window_list_menu"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = container_arg(rec.resources, call);
    if (failed(call, node)) return;
    answer(call, nullptr);
  });
  c["install_help_menu"] = in_document([](App::Impl&, WebviewRecord& rec, Invoke& call) {
    auto node = container_arg(rec.resources, call);
    if (failed(call, node)) return;
    answer(call, nullptr);
  });
  return c;
}

}  // namespace weft::detail
