// URI lists to local paths, and the drag-and-drop hook of a web view that takes files dragged
// from the desktop away from the page's own handling.

#include "velora_platform/file_drops.hpp"

#include "file_drops_internal.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace velora_platform {

std::vector<std::string> file_paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#') continue;
    line.erase(0, lead);
    if (line.rfind("file:", 0) != 0) continue;
    GError* err = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, &err);
    // A file on another machine is no file of ours.
    bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
    if (path && local) out.emplace_back(path);
    g_free(path);
    g_free(host);
    if (err) g_error_free(err);
  }
  return out;
}

namespace file_drops {
namespace {

struct DropState {
  Sender send;
  bool inside = false;
  bool dropping = false;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_uris(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

gboolean on_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!carries_uris(ctx)) return FALSE;  // the page's own drags (text, links) stay the page's
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  s->send(s->inside ? "over" : "enter", {});
  s->inside = true;
  return TRUE;
}

void on_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->inside || !carries_uris(ctx)) return;
  s->inside = false;
  if (!s->dropping) s->send("leave", {});
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!carries_uris(ctx)) return FALSE;
  s->dropping = true;
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                 gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->dropping) return;
  s->dropping = false;
  s->inside = false;
  std::vector<std::string> paths;
  if (sel && gtk_selection_data_get_length(sel) > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(sel));
    paths = file_paths_from_uri_list(std::string_view(bytes, static_cast<std::size_t>(gtk_selection_data_get_length(sel))));
  }
  // The web view itself would open a dropped file as a page: it never sees the drop.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  s->send("drop", paths);
}

}  // namespace

void attach(GtkWidget* view, Sender send) {
  auto* state = new DropState{std::move(send)};
  g_object_set_data_full(G_OBJECT(view), "velora-file-drops", state, [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_received), state);
}

}  // namespace file_drops
}  // namespace velora_platform
