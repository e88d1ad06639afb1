#include "velora_platform/panel_windows.hpp"

#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "panel_windows_internal.hpp"

namespace velora_platform::panel_windows {

namespace {

GtkWindow* window_of(Shell& shell, const std::string& label) {
  return static_cast<GtkWindow*>(shell.native_window(label));
}

MonitorInfo info_of(GdkMonitor* m) {
  MonitorInfo i;
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  i.scale = std::max(gdk_monitor_get_scale_factor(m), 1);
  // On X11 GDK reports the RandR output's name as the monitor's model.
  const char* model = gdk_monitor_get_model(m);
  i.name = model ? model : "";
  i.x = g.x * i.scale;
  i.y = g.y * i.scale;
  i.width = g.width * i.scale;
  i.height = g.height * i.scale;
  i.primary = gdk_monitor_is_primary(m);
  return i;
}

struct MoveWatch {
  Shell* shell;
  std::string label;
  int x = G_MININT, y = G_MININT;
};

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<MoveWatch*>(data);
  auto pos = outer_position(*w->shell, w->label);
  if (pos && (pos->first != w->x || pos->second != w->y) && gtk_widget_get_visible(widget)) {
    w->x = pos->first;
    w->y = pos->second;
    w->shell->emit(w->label, "moved", nlohmann::json{{"x", pos->first}, {"y", pos->second}});
  }
  return FALSE;
}

void on_realize(GtkWidget* widget, gpointer data) {
  bool click_through = GPOINTER_TO_INT(data) != 0;
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw || !click_through) return;
  gdk_window_set_override_redirect(gw, TRUE);
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(gw, empty, 0, 0);
  cairo_region_destroy(empty);
}

}  // namespace

void configure_popup(Shell& shell, const std::string& label, GtkWidget* window, WebKitWebView* view,
                     bool click_through) {
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_deletable(win, FALSE);
  gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (gdk_screen_is_composited(screen)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else {
    // Without a compositor the clear margins would read black: paint them in the theme's colour.
    GdkRGBA bg{1, 1, 1, 1};
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    if (!gtk_style_context_lookup_color(style, "theme_bg_color", &bg)) bg = GdkRGBA{1, 1, 1, 1};
    bg.alpha = 1;
    webkit_web_view_set_background_color(view, &bg);
  }
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), GINT_TO_POINTER(click_through ? 1 : 0));
  if (click_through) {
    // GTK re-applies a widget's input shape whenever it rebuilds the native window.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    gtk_widget_input_shape_combine_region(GTK_WIDGET(view), empty);
    cairo_region_destroy(empty);
  }
  if (!click_through) {
    auto* watch = new MoveWatch{&shell, label};
    g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), watch,
                          [](gpointer p, GClosure*) { delete static_cast<MoveWatch*>(p); }, GConnectFlags(0));
  }
}

std::vector<MonitorInfo> monitors() {
  std::vector<MonitorInfo> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(info_of(m));
  }
  return out;
}

std::optional<MonitorInfo> primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) return std::nullopt;
  return info_of(m);
}

std::optional<MonitorInfo> window_monitor(Shell& shell, const std::string& label) {
  GtkWindow* w = window_of(shell, label);
  GdkDisplay* d = gdk_display_get_default();
  if (!w || !d) return std::nullopt;
  auto pos = outer_position(shell, label);
  auto size = outer_size(shell, label);
  if (!pos || !size) return std::nullopt;
  int s = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
  int cx = (pos->first + size->first / 2) / s, cy = (pos->second + size->second / 2) / s;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    if (cx >= g.x && cx < g.x + g.width && cy >= g.y && cy < g.y + g.height) return info_of(m);
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> outer_position(Shell& shell, const std::string& label) {
  GtkWindow* w = window_of(shell, label);
  if (!w) return std::nullopt;
  int s = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && gtk_widget_get_visible(GTK_WIDGET(w))) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return std::pair{r.x * s, r.y * s};
  }
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  return std::pair{x * s, y * s};
}

std::optional<std::pair<int, int>> outer_size(Shell& shell, const std::string& label) {
  return shell.outer_size(label);
}

bool set_position(Shell& shell, const std::string& label, int x, int y) {
  GtkWindow* w = window_of(shell, label);
  if (!w) return false;
  int s = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
  gtk_window_move(w, x / s, y / s);
  return true;
}

bool set_size(Shell& shell, const std::string& label, int width, int height) {
  GtkWindow* w = window_of(shell, label);
  if (!w) return false;
  int s = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
  gtk_window_resize(w, std::max(width / s, 1), std::max(height / s, 1));
  return true;
}

bool set_keep_above(Shell& shell, const std::string& label) {
  GtkWindow* w = window_of(shell, label);
  if (!w) return false;
  gtk_window_set_keep_above(w, TRUE);
  return true;
}

bool activate(Shell& shell, const std::string& label) {
  GtkWindow* w = window_of(shell, label);
  if (!w) return false;
  gtk_window_set_accept_focus(w, TRUE);
  gtk_window_present(w);
  if (auto* view = static_cast<GtkWidget*>(shell.native_view(label))) {
    gtk_widget_set_can_focus(view, TRUE);
    gtk_widget_grab_focus(view);
  }
  return true;
}

bool is_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

std::optional<unsigned long> x_window(Shell& shell, const std::string& label) {
  GtkWindow* w = window_of(shell, label);
  if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
}

bool show_quietly(Shell& shell, const std::string& label) {
  GtkWindow* w = window_of(shell, label);
  if (!w) return false;
  gtk_widget_show(GTK_WIDGET(w));
  return true;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

std::string user_config_dir() {
  const char* dir = g_get_user_config_dir();
  return dir ? dir : "";
}

}  // namespace velora_platform::panel_windows
