// The launch benchmark's peer: the least a WebKitGTK program does to show a page. One window of the
// main window's size with one web view painting a small static page (a mark and a word, no script,
// no stylesheet of its own to fetch); once the page has painted, its first contentful paint goes to
// standard output as two numbers, the wall-clock time (ms since the epoch) and the time since the
// page's navigation start (ms), and the program ends.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="ru"><head><meta charset="UTF-8"><title>static</title>
<style>html,body{height:100%;margin:0;background:#fbfcff}
body{display:flex;flex-direction:column;align-items:center;justify-content:center;gap:28px;font:700 36px system-ui,sans-serif;color:#171b26}</style>
</head><body>
<svg viewBox="0 0 1278 700" width="190" height="104"><path fill="#4a90f7" d="M380 90h150l109 330 109-330h150L716 640H562z"/><circle fill="#8154f2" cx="639" cy="150" r="62"/></svg>
<div>STATIC</div>
</body></html>)HTML";

// The first contentful paint as "<wall clock> <since navigation start>", or null while there is none.
constexpr const char* kPaintQuery = R"JS((() => {
  const p = performance.getEntriesByType("paint");
  const first = p.find((e) => e.name === "first-contentful-paint") || p[0];
  return first ? (performance.timeOrigin + first.startTime).toFixed(3) + " " + first.startTime.toFixed(3) : null;
})())JS";

WebKitWebView* g_view = nullptr;
int g_polls = 0;

void poll();

void on_answer(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    g_free(text);
    std::fflush(stdout);
    std::exit(0);
  }
  if (value) g_object_unref(value);
  if (++g_polls > 1000) std::exit(2);  // 10 s without a paint
  g_timeout_add(10, [](gpointer) -> gboolean {
    poll();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void poll() {
  webkit_web_view_evaluate_javascript(g_view, kPaintQuery, -1, nullptr, nullptr, nullptr, on_answer, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(g_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) poll();
                   }),
                   nullptr);
  webkit_web_view_load_html(g_view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}
