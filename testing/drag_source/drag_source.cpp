// velora-drag-source X Y PATH...: an undecorated 160 × 80 window at (X, Y) whose whole area starts
// a drag of the given files (text/uri-list, copy), the way a file manager offers them. Prints
// "ready" once the window is on screen, "begun" when a drag has started, "accepted" the first time
// the window under the pointer says it would take the drop, and "dropped" when the drag ends. A
// suite driving the pointer waits on these lines, not on how long a busy machine needs for each step.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

guint watch = 0;

// The target's answer arrives as a status message that GTK keeps to itself; its outcome shows in
// the context's selected action, so that is watched while the drag lasts.
gboolean watch_status(gpointer data) {
  if (gdk_drag_context_get_selected_action(GDK_DRAG_CONTEXT(data)) != 0) {
    say("accepted");
    watch = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  say("begun");
  if (watch) g_source_remove(watch);
  watch = g_timeout_add_full(G_PRIORITY_DEFAULT, 20, watch_status, g_object_ref(context), g_object_unref);
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  if (watch) g_source_remove(watch);
  watch = 0;
  say("dropped");
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  say("ready");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: velora-drag-source X Y PATH...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 80);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
