// The window and webview components: read-only queries, the maximize and developer-tools
// toggles. Sizes and positions are in physical pixels.
#include "internal.h"

namespace weft::detail {
namespace {

// Device pixels per GTK unit, a whole number. GTK and GDK report window geometry in logical units,
// so the geometry queries below multiply by it: an 800 by 600 window at scale 2 is answered as
// 1600 by 1200.
int scale_of(WebviewRecord& rec) { return gtk_widget_get_scale_factor(rec.window); }

nlohmann::json point(int x, int y) { return {{"x", x}, {"y", y}}; }
nlohmann::json size(int w, int h) { return {{"width", w}, {"height", h}}; }

// Takes a null monitor and turns it into JSON null, so callers pass GDK's result on without a
// check. Converts with the monitor's own scale factor, not that of a window.
nlohmann::json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(monitor, &geo);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may know no model name, and a JSON string cannot be built from a null char pointer, so
  // that case is mapped to null by hand.
  return {{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"size", size(geo.width * scale, geo.height * scale)},
          {"position", point(geo.x * scale, geo.y * scale)},
          {"workArea", {{"position", point(work.x * scale, work.y * scale)}, {"size", size(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

// A window that is not realized yet has no GdkWindow to locate, so the primary monitor stands in.
// GDK may report no primary monitor either; the null then goes through to monitor_json.
GdkMonitor* monitor_of(WebviewRecord& rec) {
  GdkDisplay* display = gtk_widget_get_display(rec.window);
  GdkWindow* native = gtk_widget_get_window(rec.window);
  if (native) return gdk_display_get_monitor_at_window(display, native);
  return gdk_display_get_primary_monitor(display);
}

// A query on the target window.
ComponentCommand query(std::function<nlohmann::json(WebviewRecord&)> fn) {
  // The command is stored and runs long after query() has returned, so it owns `fn`.
  return [fn = std::move(fn)](App::Impl& app, Invoke& call) {
    auto rec = target_window(app, call);
    // failed() has already sent the error as the reply, so the command must stop here. Past this
    // point the first * unwraps the expected and the second the record pointer.
    if (failed(call, rec)) return;
    answer(call, fn(**rec));
  };
}

}  // namespace

Component window_component() {
  Component c;
  // Built without query() because it concerns no single window: a `label` argument is not looked
  // at. The labels come out in the map's sorted order.
  c["list_windows"] = [](App::Impl& app, Invoke& call) {
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& [label, rec] : app.windows) labels.push_back(label);
    answer(call, labels);
  };
  c["get_scale_factor"] = query([](WebviewRecord& r) { return nlohmann::json(scale_of(r)); });
  c["get_inner_position"] = query([](WebviewRecord& r) {
    int x = 0, y = 0;
    // Without a GdkWindow x and y keep their zeros, and the answer is 0, 0 rather than an error.
    if (GdkWindow* w = gtk_widget_get_window(r.window)) gdk_window_get_origin(w, &x, &y);
    return point(x * scale_of(r), y * scale_of(r));
  });
  c["get_outer_position"] = query([](WebviewRecord& r) {
    GdkRectangle frame{};
    // The frame extents include the window manager's title bar and borders, which the inner
    // position and size leave out.
    if (GdkWindow* w = gtk_widget_get_window(r.window)) gdk_window_get_frame_extents(w, &frame);
    return point(frame.x * scale_of(r), frame.y * scale_of(r));
  });
  c["get_inner_size"] = query([](WebviewRecord& r) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(r.window), &w, &h);
    return size(w * scale_of(r), h * scale_of(r));
  });
  c["get_outer_size"] = query([](WebviewRecord& r) {
    GdkRectangle frame{};
    // Before the window is realized there is no frame to measure, so the inner size is answered
    // instead.
    if (GdkWindow* w = gtk_widget_get_window(r.window)) gdk_window_get_frame_extents(w, &frame);
    else gtk_window_get_size(GTK_WINDOW(r.window), &frame.width, &frame.height);
    return size(frame.width * scale_of(r), frame.height * scale_of(r));
  });
  // This and the next two read flags kept in the record; GTK is not asked.
  c["is_fullscreen"] = query([](WebviewRecord& r) { return nlohmann::json(r.fullscreen); });
  c["is_minimized"] = query([](WebviewRecord& r) { return nlohmann::json(r.minimized); });
  c["is_maximized"] = query([](WebviewRecord& r) { return nlohmann::json(r.maximized); });
  c["is_focused"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_window_is_active(GTK_WINDOW(r.window)))); });
  c["is_decorated"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_window_get_decorated(GTK_WINDOW(r.window)))); });
  c["is_resizable"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_window_get_resizable(GTK_WINDOW(r.window)))); });
  // Answers from the resizable flag, the same condition internal_toggle_maximize tests, so the two
  // agree.
  c["is_maximizable"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_window_get_resizable(GTK_WINDOW(r.window)))); });
  c["is_minimizable"] = query([](WebviewRecord&) { return nlohmann::json(true); });
  c["is_closable"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_window_get_deletable(GTK_WINDOW(r.window)))); });
  // The widget's own visible flag: a shown window that is minimized or covered still counts as
  // visible.
  c["is_visible"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_widget_get_visible(r.window))); });
  c["is_enabled"] = query([](WebviewRecord& r) { return nlohmann::json(bool(gtk_widget_is_sensitive(r.window))); });
  c["get_title"] = query([](WebviewRecord& r) {
    const char* t = gtk_window_get_title(GTK_WINDOW(r.window));
    return nlohmann::json(t ? t : "");
  });
  c["get_current_monitor"] = query([](WebviewRecord& r) { return monitor_json(monitor_of(r)); });
  c["get_primary_monitor"] = query([](WebviewRecord& r) {
    return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(r.window)));
  });
  // The arguments are physical pixels, while GDK's monitor rectangles are in logical units, so the
  // point is divided by the target window's scale first: x = 3000 at scale 2 is looked up as 1500.
  // A coordinate left out counts as 0.
  c["get_monitor_at_point"] = [](App::Impl& app, Invoke& call) {
    auto rec = target_window(app, call);
    if (failed(call, rec)) return;
    auto x = arg_opt_f64(call, "x");
    if (failed(call, x)) return;
    auto y = arg_opt_f64(call, "y");
    if (failed(call, y)) return;
    int scale = scale_of(**rec);
    GdkDisplay* display = gtk_widget_get_display((*rec)->window);
    int n = gdk_display_get_n_monitors(display);
    int px = static_cast<int>(x->value_or(0) / scale), py = static_cast<int>(y->value_or(0) / scale);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle geo;
      gdk_monitor_get_geometry(m, &geo);
      // The right and bottom edges are exclusive, so neighbouring monitors do not both claim a
      // point: with x = 0 and width 1920, 1919 is inside and 1920 belongs to the next one.
      if (px >= geo.x && px < geo.x + geo.width && py >= geo.y && py < geo.y + geo.height) {
        answer(call, monitor_json(m));
        return;
      }
    }
    // Reached when the point lies on no monitor; the page gets null, not an error.
    answer(call, nullptr);
  };
  // The target window only supplies the display; the list is the same for windows that share one.
  c["list_monitors"] = query([](WebviewRecord& r) {
    GdkDisplay* display = gtk_widget_get_display(r.window);
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  });
  c["get_cursor_position"] = query([](WebviewRecord& r) {
    GdkDisplay* display = gtk_widget_get_display(r.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // A display may have no seat, for example with no input devices; the position then stays 0, 0.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x * scale_of(r), y * scale_of(r));
  });
  c["get_theme"] = query([](WebviewRecord& r) {
    GtkSettings* settings = gtk_widget_get_settings(r.window);
    gboolean dark = FALSE;
    gchar* name = nullptr;
    // g_object_get hands over a copy of the theme name, which is freed below. The closing nullptr
    // ends the argument list.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    // Either sign is enough: the application's dark preference, or a theme name such as
    // "Adwaita-dark".
    bool is_dark = dark || (name && g_str_has_suffix(name, "-dark")) || (name && g_str_has_suffix(name, ":dark"));
    g_free(name);
    return nlohmann::json(is_dark ? "dark" : "light");
  });
  c["is_always_on_top"] = query([](WebviewRecord& r) { return nlohmann::json(r.above); });
  // Mobile-only values; a desktop window has none.
  c["get_activity_name"] = query([](WebviewRecord&) { return nlohmann::json(nullptr); });
  c["get_scene_identifier"] = query([](WebviewRecord&) { return nlohmann::json(nullptr); });
  // A window that cannot be resized is left as it is, and the call still succeeds with null. The
  // maximized flag is not changed here, since the window manager carries out the request later.
  c["internal_toggle_maximize"] = query([](WebviewRecord& r) {
    if (gtk_window_get_resizable(GTK_WINDOW(r.window))) {
      if (r.maximized) gtk_window_unmaximize(GTK_WINDOW(r.window));
      else gtk_window_maximize(GTK_WINDOW(r.window));
    }
    return nlohmann::json(nullptr);
  });
  return c;
}

Component webview_component() {
  Component c;
  c["list_webviews"] = [](App::Impl& app, Invoke& call) {
    nlohmann::json all = nlohmann::json::array();
    // A record holds one window and one webview under a single label, so both fields carry the
    // same text.
    for (const auto& [label, rec] : app.windows) all.push_back({{"label", label}, {"windowLabel", label}});
    answer(call, all);
  };
  // The allocation is relative to the window, not the screen: a menu bar above the webview pushes
  // y down by its height.
  c["get_position"] = query([](WebviewRecord& r) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(r.webview), &a);
    return point(a.x * scale_of(r), a.y * scale_of(r));
  });
  c["get_size"] = query([](WebviewRecord& r) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(r.webview), &a);
    return size(a.width * scale_of(r), a.height * scale_of(r));
  });
  c["internal_toggle_devtools"] = query([](WebviewRecord& r) {
    WebKitSettings* settings = webkit_web_view_get_settings(r.webview);
    // WebKit offers the inspector only with developer extras on, so this comes before showing it.
    // The setting stays on after the inspector closes.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(r.webview);
    if (r.devtools) {
      webkit_web_inspector_close(inspector);
      r.devtools = false;
    } else {
      // The inspector object is the same at each toggle, and every g_signal_connect adds another
      // handler. The mark, which only has to be non-null, keeps it to one.
      if (!g_object_get_data(G_OBJECT(inspector), "weft-watched")) {
        g_object_set_data(G_OBJECT(inspector), "weft-watched", GINT_TO_POINTER(1));
        // The user can also close the inspector directly. Without this handler the flag would stay
        // true and the next toggle would close instead of open.
        g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer data) {
                           static_cast<WebviewRecord*>(data)->devtools = false;
                         }),
                         &r);
      }
      webkit_web_inspector_show(inspector);
      r.devtools = true;
    }
    return nlohmann::json(nullptr);
  });
  return c;
}

}  // namespace weft::detail
