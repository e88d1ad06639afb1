#include "velora_platform/shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#if __has_include(<libayatana-appindicator/app-indicator.h>)
#include <libayatana-appindicator/app-indicator.h>
#define VELORA_HAVE_APPINDICATOR 1
#endif

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "velora_base/descriptors.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_platform/ipc_message.hpp"
#include "file_drops_internal.hpp"
#include "panel_windows_internal.hpp"

namespace velora_platform {

namespace {

std::atomic<Shell*> g_current{nullptr};

// Who sent the last exit signal: a handler in front of GLib's keeps the sender's process number for
// the trace (GLib's own handler sees only the signal), then hands over to GLib's.
std::atomic<int> g_signal_sender{0};
struct sigaction g_glib_term{}, g_glib_hup{}, g_glib_int{};

void keep_sender(int signo, siginfo_t* info, void* context) {
  // Codes above zero are the kernel's own; at or below, a process sent it and si_pid names it.
  g_signal_sender.store(info && info->si_code <= 0 ? info->si_pid : 0, std::memory_order_relaxed);
  const struct sigaction& glib = signo == SIGTERM ? g_glib_term : signo == SIGHUP ? g_glib_hup : g_glib_int;
  if (glib.sa_flags & SA_SIGINFO) {
    glib.sa_sigaction(signo, info, context);
  } else {
    glib.sa_handler(signo);
  }
}

// Put in front of the handler GLib installed for `signo`; left alone when GLib installed none.
void front_glib_handler(int signo, struct sigaction& glib) {
  struct sigaction current{};
  if (::sigaction(signo, nullptr, &current) != 0) return;
  const bool installed = (current.sa_flags & SA_SIGINFO) ? current.sa_sigaction != nullptr
                                                          : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  // Already in front (a second run in one process): kept as GLib's, it would call itself for ever.
  if (!installed || ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == keep_sender)) return;
  glib = current;
  struct sigaction mine = current;
  mine.sa_flags |= SA_SIGINFO;
  mine.sa_sigaction = keep_sender;
  ::sigaction(signo, &mine, nullptr);
}

// Without a GPU (no render node) WebKit's accelerated compositing runs on Mesa's software rasteriser:
// each frame of a changing page is rasterised and composited in emulated GL on the processor. Our
// own windows are drawn plainly there instead, which took a task's CPU in the main window from
// about 1.5 s to 0.7 s; a machine with a GPU keeps compositing.
bool gpu_render_node_present() {
  static const bool present = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
  }();
  return present;
}

// A test switch of the environment, on when it reads "1".
bool test_switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

bool starts_with_scheme(const std::string& uri, const char* scheme) {
  std::size_t n = std::strlen(scheme);
  return uri.size() > n && g_ascii_strncasecmp(uri.c_str(), scheme, n) == 0 && uri[n] == ':';
}

}  // namespace

// Named, not anonymous: Shell::Impl, declared in the header, holds these, and a member of a type with
// internal linkage would differ in every batch this file is compiled in.
namespace shell_parts {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool transparent = false;
  GtkWidget* layer = nullptr;  // the GtkOverlay whose overlays are the child views (none for popups)
};

struct ChildView {
  std::string label;
  std::string parent;
  WebKitWebView* view = nullptr;
  GtkWidget* layer = nullptr;
  std::string world;
  std::function<void(const std::string&)> on_new_window;
  std::function<void(bool, const std::string&)> on_load;
  std::function<void(const ChildHistory&)> on_history;
};

struct Tray {
  std::string id;
  TrayOptions options;
#ifdef VELORA_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;
};

}  // namespace shell_parts

// Each child view is an overlay of its own, allocated exactly its rectangle: nothing covers the
// rest of the page, so pointer events and files dragged onto the page reach the page wherever no
// child view is.
constexpr const char* kChildBox = "velora-child-box";

static GdkRectangle* child_box(GtkWidget* view) { return static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(view), kChildBox)); }

static void set_child_box(GtkWidget* view, int x, int y, int width, int height) {
  auto* box = child_box(view);
  if (!box) {
    box = g_new0(GdkRectangle, 1);
    g_object_set_data_full(G_OBJECT(view), kChildBox, box, g_free);
  }
  *box = GdkRectangle{x, y, std::max(1, width), std::max(1, height)};
  gtk_widget_set_size_request(view, box->width, box->height);
  gtk_widget_queue_resize(view);
}

static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  const GdkRectangle* box = child_box(widget);
  if (!box) return FALSE;
  *allocation = *box;
  return TRUE;
}

struct Shell::Impl {
  Shell* self = nullptr;
  ShellOptions opt;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, shell_parts::Window> windows;
  std::map<std::string, std::unique_ptr<shell_parts::ChildView>> children;
  std::map<std::string, shell_parts::Tray> trays;
  std::vector<std::string> launch_args;
  std::vector<std::string> raw_argv;
  GdkPixbuf* icon = nullptr;
  std::string icon_file;
  bool setup_done = false;
  bool exiting = false;
  std::thread keeping;  // the first pages' assets being decompressed (on_startup)
  bool restart = false;
  std::optional<std::string> restart_program;
  std::optional<int> exit_code;

  void log(const std::string& scope, const std::string& msg) const {
    if (opt.log) opt.log(scope, msg);
  }

  const shell_parts::Window* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows) {
      if (w.view == view) return label;
    }
    return {};
  }

  bool is_child(WebKitWebView* view) const {
    for (const auto& [label, c] : children) {
      if (view && c->view == view) return true;
    }
    return false;
  }

  void run_event(RunEventKind kind, std::optional<int> code = std::nullopt) {
    if (opt.on_run_event) opt.on_run_event(RunEvent{kind, code});
  }

  // ---- application protocol ----
  // A page of the application's own from the asset table; what is missing, or answered by another
  // key than the one asked for, goes to the log.
  std::expected<assets::Response, std::string> serve(std::string_view path) const {
    auto served = assets::serve(*opt.assets, path, opt.csp);
    if (!served) log("shell", served.error());
    else if (!served->fallbacks.empty()) log("shell", "asset " + std::string(path) + " served by " + served->key);
    return served;
  }

  static GBytes* bytes_of(std::string&& text) {
    auto* holder = new std::string(std::move(text));
    return g_bytes_new_with_free_func(holder->data(), holder->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only the application's own windows read its pages; a web page in a child view gets nothing.
    if (impl->is_child(webkit_uri_scheme_request_get_web_view(request))) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an application page");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    if (!impl->opt.assets) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset table");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto served = impl->serve(path ? path : "");
    if (!served) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = bytes_of(std::move(served->body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type = served->mime;
    if (type.rfind("text/", 0) == 0 || type == "application/json") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    if (!served->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A window's first page of the application's own, whole, to go with its load: the web process
  // starts on it at once instead of asking this thread (busy starting the program) for it through
  // the scheme. Its policy, a response header on the scheme, goes in as the document's first
  // element, where it covers everything the page loads. Anything else is loaded as usual.
  GBytes* first_document(const std::string& url) const {
    const std::string prefix = std::string(kPageOrigin) + "/";
    if (!opt.assets || url.rfind(prefix, 0) != 0) return nullptr;
    auto served = serve(url.substr(prefix.size() - 1));
    if (!served || served->mime != "text/html") return nullptr;
    std::string& page = served->body;
    if (!served->csp.empty()) {
      const auto head = page.find("<head>");
      if (head == std::string::npos) return nullptr;
      std::string policy;
      for (char ch : served->csp) {
        if (ch == '&') policy += "&amp;";
        else if (ch == '"') policy += "&quot;";
        else if (ch == '<') policy += "&lt;";
        else policy += ch;
      }
      page.insert(head + 6, "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
    }
    return bytes_of(std::move(page));
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->windows.find("main");
    if (it == impl->windows.end() && !impl->windows.empty()) it = impl->windows.begin();
    if (it == impl->windows.end()) return nullptr;
    gtk_widget_show(it->second.window);
    return it->second.view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "VELORA");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
  }

  void make_context() {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", opt.data_directory.empty() ? nullptr : opt.data_directory.c_str(),
        "base-cache-directory", opt.cache_directory.empty() ? nullptr : opt.cache_directory.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    // Secure and CORS-enabled, or module scripts and top-level loads of the scheme are refused.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
    if (opt.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  // ---- IPC ----
  static void on_script_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitWebView* view = nullptr;
    for (const auto& [label, w] : impl->windows) {
      if (webkit_web_view_get_user_content_manager(w.view) == ucm) view = w.view;
    }
    if (!view) return;
    IpcRequest req;
    req.window_label = impl->label_of(view);
    req.webview_label = req.window_label;
    const char* uri = webkit_web_view_get_uri(view);
    std::string prefix = std::string(kPageOrigin) + "/";
    req.local_origin = uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    req.body = json ? json : "";
    g_free(json);
    if (impl->opt.on_ipc) impl->opt.on_ipc(req);
  }

  // Web notifications stand in for native ones when those are unavailable (calendar reminders):
  // granted to our own pages only; any other permission keeps WebKit's default answer.
  // The microphone (dictation): audio-only capture, for pages of our own origin only. Cameras, screen
  // capture and any other page asking are refused, so a page loaded in a child view can never listen.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    const std::string u = uri ? uri : "";
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      if (u.rfind(std::string(kPageScheme) + ":", 0) == 0) webkit_permission_request_allow(request);
      else webkit_permission_request_deny(request);
      return TRUE;
    }
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const bool audio_only = webkit_user_media_permission_is_for_audio_device(media) &&
                              !webkit_user_media_permission_is_for_video_device(media) &&
                              !webkit_user_media_permission_is_for_display_device(media);
      const std::string origin = std::string(kPageOrigin) + "/";
      if (audio_only && u.rfind(origin, 0) == 0) webkit_permission_request_allow(request);
      else webkit_permission_request_deny(request);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      std::string u = uri ? uri : "";
      bool ours = u.rfind(std::string(kPageScheme) + ":", 0) == 0 || u == "about:blank" || u.rfind("data:", 0) == 0;
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) return FALSE;
      bool gesture = webkit_navigation_action_is_user_gesture(action);
      webkit_policy_decision_ignore(decision);
      // Our pages never leave the application: a link the user followed opens in their browser.
      if (gesture && (u.rfind("https:", 0) == 0 || u.rfind("http:", 0) == 0 || u.rfind("mailto:", 0) == 0)) {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
          impl->log("shell", std::string("link not opened: ") + (err ? err->message : "?"));
          if (err) g_error_free(err);
        }
      }
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (const auto& [label, w] : impl->windows) {
      if (w.window == widget) {
        if (impl->exiting) return FALSE;
        bool allow = impl->opt.on_close_requested ? impl->opt.on_close_requested(label) : true;
        return allow ? FALSE : TRUE;
      }
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
      if (it->second.window == widget) {
        for (auto c = impl->children.begin(); c != impl->children.end();) {
          if (c->second->parent == it->first) {
            g_signal_handlers_disconnect_by_data(c->second->view, c->second.get());
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(c->second->view), c->second.get());
            c = impl->children.erase(c);
          }
          else ++c;
        }
        impl->windows.erase(it);
        break;
      }
    }
  }

  bool create_window(const WindowOptions& o) {
    if (o.label.empty() || windows.count(o.label)) return false;
    if (!context) make_context();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    for (const auto& script : opt.init_scripts) {
      WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    if (!o.init_script.empty()) {
      WebKitUserScript* us = webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    webkit_user_content_manager_register_script_message_handler(ucm, "velora");
    g_signal_connect(ucm, "script-message-received::velora", G_CALLBACK(on_script_message), this);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              ucm, "is-controlled-by-automation", opt.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, opt.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!gpu_render_node_present()) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Dictation captures the microphone in the page and frames it in an audio worklet.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    // Whole-program suites run without a sound server: WebKit's mock microphone (a tone) stands
    // in where their driver asks for it. A stand started by hand, like a user's run, hears the
    // machine's own devices, so a machine without a microphone is one there too.
    if (std::getenv("VELORA_E2E") != nullptr && test_switch_on("VELORA_E2E_MOCK_MICROPHONE"))
      webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    if (!o.file_drop_event.empty()) {
      file_drops::attach(GTK_WIDGET(view), [this, label = o.label, event = o.file_drop_event,
                                            shown = o.file_drop_path](const char* type,
                                                                      const std::vector<std::string>& paths) {
        nlohmann::json told = nlohmann::json::array();
        for (const auto& p : paths) told.push_back(shown ? shown(p) : p);
        nlohmann::json payload{{"type", type}, {"paths", std::move(told)}};
        self->eval(label, ipc::event_script(event, payload));
      });
    }
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);

    GtkWidget* win = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
    GdkGeometry geo{};
    int hints = 0;
    if (o.min_width > 0 || o.min_height > 0) {
      geo.min_width = o.min_width;
      geo.min_height = o.min_height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (o.max_width > 0 || o.max_height > 0) {
      geo.max_width = o.max_width > 0 ? o.max_width : G_MAXINT / 2;
      geo.max_height = o.max_height > 0 ? o.max_height : G_MAXINT / 2;
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), o.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(win), o.focus);
    if (o.x && o.y) gtk_window_move(GTK_WINDOW(win), *o.x, *o.y);
    else if (o.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (o.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    } else {
      // The page's own background from the first frame: no grey or white flash before the boot screen.
      GdkRGBA bg{};
      if (gdk_rgba_parse(&bg, "#fbfcff")) webkit_web_view_set_background_color(view, &bg);
    }
    GtkWidget* layer = nullptr;
    if (o.popup || o.click_through) {
      gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    } else {
      // The page lies under its child views, each placed over it at its own rectangle.
      GtkWidget* overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
      g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
      layer = overlay;
      gtk_container_add(GTK_CONTAINER(win), overlay);
      gtk_widget_show(overlay);
    }
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
    windows[o.label] = shell_parts::Window{o.label, win, view, o.transparent, layer};
    if (o.popup || o.click_through) panel_windows::configure_popup(*self, o.label, win, view, o.click_through);

    std::string url = o.url;
    if (url.find("://") == std::string::npos) {
      while (!url.empty() && url.front() == '/') url.erase(0, 1);
      url = std::string(kPageOrigin) + "/" + url;
    }
    if (GBytes* page = first_document(url)) {
      webkit_web_view_load_bytes(view, page, "text/html", "UTF-8", url.c_str());
      g_bytes_unref(page);
    } else {
      webkit_web_view_load_uri(view, url.c_str());
    }
    if (o.visible) gtk_widget_show(win);
    else gtk_widget_realize(win);
    return true;
  }


  // ---- child views ----
  shell_parts::ChildView* child(const std::string& label) const {
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.get();
  }

  static shell_parts::ChildView* child_of(gpointer data) { return static_cast<shell_parts::ChildView*>(data); }

  // Web pages stay on the web: the application's scheme and outside handlers (mail, other
  // programs) are never reached from a child view.
  static bool child_may_load(const std::string& uri) {
    for (const char* scheme : {"http", "https", "file", "about", "data", "blob"}) {
      if (starts_with_scheme(uri, scheme)) return true;
    }
    return false;
  }

  static gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
    shell_parts::ChildView* c = child_of(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (c->on_new_window) {
        auto cb = c->on_new_window;  // it may navigate this view
        cb(uri);
      }
      return TRUE;
    }
    if (!child_may_load(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // window.open asks for a new view here (links with a target come through the policy above):
  // none is made; the page's address goes to the same handler.
  static GtkWidget* on_child_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    shell_parts::ChildView* c = child_of(data);
    const char* raw = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    if (raw && c->on_new_window) {
      auto cb = c->on_new_window;
      cb(raw);
    }
    return nullptr;
  }

  static void on_child_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    shell_parts::ChildView* c = child_of(data);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (c->on_load) c->on_load(event == WEBKIT_LOAD_FINISHED, uri ? uri : "");
    if (event == WEBKIT_LOAD_FINISHED) report_history(c);
  }

  // Back leads somewhere only when the entry before is a page: the view starts on about:blank,
  // and going back to it shows an empty pane.
  static void report_history(shell_parts::ChildView* c) {
    if (!c->on_history) return;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(c->view);
    WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(list);
    const char* uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
    ChildHistory history;
    history.back_to_page = uri && *uri && std::string_view(uri) != "about:blank";
    history.back = back != nullptr;
    history.forward = webkit_back_forward_list_get_forward_item(list) != nullptr;
    auto cb = c->on_history;
    cb(history);
  }

  static void on_child_history(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
    report_history(child_of(data));
  }

  std::expected<void, std::string> add_child_view(const ChildViewOptions& o) {
    if (o.label.empty()) return std::unexpected("пустая метка дочернего окна");
    if (children.count(o.label)) return std::unexpected("дочернее окно " + o.label + " уже есть");
    auto w = windows.find(o.parent);
    if (w == windows.end()) return std::unexpected("окно " + o.parent + " не найдено");
    if (!w->second.layer) return std::unexpected("окно " + o.parent + " не принимает дочерние окна");
    // Short of descriptors WebKit does not fail the view: it ends the process.
    if (!velora_base::descriptors::enough_for_child_view())
      return std::unexpected(std::string("не хватает файловых дескрипторов для нового окна"));
    if (!context) make_context();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!o.init_script.empty()) {
      WebKitUserScript* us =
          o.script_world.empty()
              ? webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
              : webkit_user_script_new_for_world(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 o.script_world.c_str(), nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // A page that names no charset (a local HTML file, as a rule) is read as UTF-8, not as
    // windows-1252; one that names its own is read as it says.
    webkit_settings_set_default_charset(settings, "UTF-8");
    // window.open reaches the policy handler (which keeps the page in this view) instead of being
    // dropped silently by the popup blocker.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    auto c = std::make_unique<shell_parts::ChildView>();
    c->label = o.label;
    c->parent = o.parent;
    c->view = view;
    c->layer = w->second.layer;
    c->world = o.script_world;
    c->on_new_window = o.on_new_window;
    c->on_load = o.on_load;
    c->on_history = o.on_history;
    shell_parts::ChildView* raw = c.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_child_policy), raw);
    g_signal_connect(view, "create", G_CALLBACK(on_child_create), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_child_load), raw);
    g_signal_connect(webkit_web_view_get_back_forward_list(view), "changed", G_CALLBACK(on_child_history), raw);
    set_child_box(GTK_WIDGET(view), static_cast<int>(o.x), static_cast<int>(o.y), static_cast<int>(o.width),
                  static_cast<int>(o.height));
    gtk_overlay_add_overlay(GTK_OVERLAY(w->second.layer), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    children[o.label] = std::move(c);
    webkit_web_view_load_uri(view, o.url.empty() ? "about:blank" : o.url.c_str());
    return {};
  }

  struct EvalJob {
    EvalCallback done;
    bool text = false;
  };

  static void on_child_eval(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (!value) {
      std::string text = err ? err->message : "no value";
      if (err) g_error_free(err);
      job->done(std::unexpected(text));
      return;
    }
    char* json = job->text && jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string out = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    job->done(out);
  }

  // ---- tray ----
  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velora-tray"));
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velora-item"));
    if (!tray_id || !item_id) return;
    auto it = impl->trays.find(tray_id);
    if (it == impl->trays.end() || !it->second.options.on_item) return;
    auto cb = it->second.options.on_item;  // the handler may replace the menu
    cb(item_id);
  }

  GtkWidget* build_menu(shell_parts::Tray& t) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& i : t.options.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(i.label.c_str());
      g_object_set_data_full(G_OBJECT(mi), "velora-tray", g_strdup(t.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(mi), "velora-item", g_strdup(i.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(on_tray_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      gtk_widget_show(mi);
    }
    return menu;
  }

  static void on_status_activate(GtkStatusIcon*, gpointer data) {
    auto* t = static_cast<shell_parts::Tray*>(data);
    if (t->options.on_activate) t->options.on_activate();
  }

  static void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* t = static_cast<shell_parts::Tray*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (t->menu) gtk_menu_popup(GTK_MENU(t->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
static void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  g_application_hold(G_APPLICATION(impl->app));  // the tray keeps the process alive without windows
  const auto& o = impl->opt;
  if (o.icon_width > 0 && o.icon_height > 0 &&
      o.icon_rgba.size() == static_cast<size_t>(o.icon_width) * o.icon_height * 4) {
    GdkPixbuf* wrapped = gdk_pixbuf_new_from_data(o.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.icon_width,
                                                  o.icon_height, o.icon_width * 4, nullptr, nullptr);
    impl->icon = gdk_pixbuf_copy(wrapped);
    g_object_unref(wrapped);
    gtk_window_set_default_icon(impl->icon);
    if (!o.cache_directory.empty()) {
      g_mkdir_with_parents(o.cache_directory.c_str(), 0700);
      std::string file = o.cache_directory + "/tray-icon.png";
      if (gdk_pixbuf_save(impl->icon, file.c_str(), "png", nullptr, nullptr)) impl->icon_file = file;
    }
  }
  // The windows' pages, and what their first frames load, decompressed while the web processes
  // start: the first requests of the application's scheme are then answered from memory.
  if (impl->opt.assets && !impl->opt.windows.empty()) {
    std::vector<std::string> pages;
    for (const auto& w : impl->opt.windows) {
      std::string page = w.url.substr(0, w.url.find_first_of("?#"));
      if (page.find("://") != std::string::npos) continue;
      while (!page.empty() && page.front() == '/') page.erase(0, 1);
      pages.push_back("/" + (page.empty() ? std::string("index.html") : page));
    }
    impl->keeping = std::thread([assets = impl->opt.assets, pages = std::move(pages)] {
      for (const auto& page : pages) assets->keep_page(page);
    });
  }
  for (const auto& w : impl->opt.windows) impl->create_window(w);
}

static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (!impl->setup_done) {
    impl->setup_done = true;
    impl->launch_args = args;
    impl->run_event(RunEventKind::Ready);
    if (impl->opt.on_setup) impl->opt.on_setup();
  } else if (impl->opt.on_second_instance) {
    impl->opt.on_second_instance(args, cwd ? cwd : "");
  }
  return 0;
}

static void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->setup_done) impl->run_event(RunEventKind::Reopen);
}

};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opt = std::move(options);
}

Shell::~Shell() {
  if (impl_->keeping.joinable()) impl_->keeping.join();
  Shell* expected = this;
  g_current.compare_exchange_strong(expected, nullptr);
}

Shell* Shell::current() { return g_current.load(); }

void Shell::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        if (*f) (*f)();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}


int Shell::run(int argc, char** argv) {
  auto& impl = *impl_;
  impl.raw_argv.assign(argv, argv + argc);
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl.opt.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // The process's locale is set up by the one function the program and velora-tool share (numbers
  // and the system's error texts stay C's on every desktop); GTK must not set it again, or a Russian
  // desktop's decimal comma would come back for the whole process. A desktop language whose locale
  // is not generated leaves text handled as C.UTF-8, so a window title outside ASCII still converts
  // for the window system (the save dialog "Куда сохранить файл" would otherwise open nameless).
  if (!velora_base::process_locale::set_up())
    impl.log("shell", "the desktop's locale is not installed; text handled as C.UTF-8");
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open display");
  auto connect = [&impl] {
    g_signal_connect(impl.app, "startup", G_CALLBACK(Impl::on_startup), &impl);
    g_signal_connect(impl.app, "command-line", G_CALLBACK(Impl::on_command_line), &impl);
    g_signal_connect(impl.app, "activate", G_CALLBACK(Impl::on_activate), &impl);
  };
  impl.app = gtk_application_new(impl.opt.application_id.c_str(), flags);
  connect();
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(impl.app), nullptr, &err)) {
    // No session bus: run alone rather than not at all.
    impl.log("shell", std::string("single instance unavailable: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    g_object_unref(impl.app);
    impl.app = gtk_application_new(impl.opt.application_id.c_str(),
                                   static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    connect();
  }
  g_current.store(this);
  // A logout or shutdown sends SIGTERM (a closed terminal SIGHUP, Ctrl+C in the terminal the program
  // was started from SIGINT): an exit request like any other, so the program's exit path (saving
  // the page's stores first) runs instead of a sudden end the next start would take for a crash.
  std::vector<guint> signal_sources;
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
    signal_sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signo,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<Impl*, int>*>(data);
          Impl& im = *pair->first;
          if (im.opt.on_exit_signal) {
            im.opt.on_exit_signal(pair->second, g_signal_sender.exchange(0, std::memory_order_relaxed));
          } else {
            im.self->exit(std::nullopt);
          }
          return G_SOURCE_CONTINUE;
        },
        new std::pair<Impl*, int>(&impl, signo),
        [](gpointer data) { delete static_cast<std::pair<Impl*, int>*>(data); }));
  }
  front_glib_handler(SIGTERM, g_glib_term);
  front_glib_handler(SIGHUP, g_glib_hup);
  front_glib_handler(SIGINT, g_glib_int);
  int status = g_application_run(G_APPLICATION(impl.app), argc, argv);
  for (guint id : signal_sources) g_source_remove(id);
  bool primary = impl.setup_done;
  if (primary) {
    impl.run_event(RunEventKind::Exit, impl.exit_code);
    status = impl.exit_code.value_or(0);
  }
  for (auto& [id, t] : impl.trays) {
#ifdef VELORA_HAVE_APPINDICATOR
    if (t.indicator) g_object_unref(t.indicator);
#endif
    if (t.status_icon) g_object_unref(t.status_icon);
  }
  impl.trays.clear();
  if (impl.icon) g_object_unref(impl.icon);
  impl.icon = nullptr;
  g_object_unref(impl.app);
  impl.app = nullptr;
  g_current.store(nullptr);
  if (primary && impl.restart) {
    // Let go of the session bus name first, so the new process becomes the primary instance.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    std::vector<char*> args;
    for (auto& a : impl.raw_argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(impl.restart_program ? impl.restart_program->c_str() : "/proc/self/exe", args.data());
    impl.log("shell", std::string("restart failed: ") + std::strerror(errno));
  }
  return status;
}

bool Shell::create_window(const WindowOptions& options) { return impl_->create_window(options); }

bool Shell::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [l, w] : impl_->windows) out.push_back(l);
  return out;
}

#define VELORA_WINDOW_OR(ret)          \
  const shell_parts::Window* w = impl_->find(label); \
  if (!w) return ret;

bool Shell::show(const std::string& label) {
  VELORA_WINDOW_OR(false);
  gtk_widget_show(w->window);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool Shell::hide(const std::string& label) {
  VELORA_WINDOW_OR(false);
  gtk_widget_hide(w->window);
  return true;
}

bool Shell::focus(const std::string& label) {
  VELORA_WINDOW_OR(false);
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return true;
}

bool Shell::minimize(const std::string& label) {
  VELORA_WINDOW_OR(false);
  gtk_window_iconify(GTK_WINDOW(w->window));
  return true;
}

bool Shell::unminimize(const std::string& label) {
  VELORA_WINDOW_OR(false);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool Shell::toggle_maximize(const std::string& label) {
  VELORA_WINDOW_OR(false);
  if (gtk_window_is_maximized(GTK_WINDOW(w->window))) gtk_window_unmaximize(GTK_WINDOW(w->window));
  else gtk_window_maximize(GTK_WINDOW(w->window));
  return true;
}

bool Shell::close(const std::string& label) {
  VELORA_WINDOW_OR(false);
  bool allow = impl_->opt.on_close_requested ? impl_->opt.on_close_requested(label) : true;
  if (allow) gtk_widget_destroy(w->window);
  return true;
}

bool Shell::destroy(const std::string& label) {
  VELORA_WINDOW_OR(false);
  gtk_widget_destroy(w->window);
  return true;
}

bool Shell::start_dragging(const std::string& label) {
  VELORA_WINDOW_OR(false);
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  return true;
}

bool Shell::request_attention(const std::string& label, bool on) {
  VELORA_WINDOW_OR(false);
  gtk_window_set_urgency_hint(GTK_WINDOW(w->window), on ? TRUE : FALSE);
  return true;
}

bool Shell::set_title(const std::string& label, const std::string& title) {
  VELORA_WINDOW_OR(false);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return true;
}

bool Shell::set_zoom(const std::string& label, double zoom) {
  VELORA_WINDOW_OR(false);
  if (!(zoom > 0.05 && zoom < 20)) return false;
  webkit_web_view_set_zoom_level(w->view, zoom);
  return true;
}

std::optional<bool> Shell::is_visible(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  return gtk_widget_get_visible(w->window) != FALSE;
}

std::optional<bool> Shell::is_focused(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
}

std::optional<bool> Shell::is_minimized(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

std::optional<bool> Shell::is_maximized(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  return gtk_window_is_maximized(GTK_WINDOW(w->window)) != FALSE;
}

std::optional<std::string> Shell::title(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(t ? t : "");
}

std::optional<double> Shell::scale_factor(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  return static_cast<double>(gtk_widget_get_scale_factor(w->window));
}

std::optional<std::pair<int, int>> Shell::inner_size(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  int s = gtk_widget_get_scale_factor(w->window);
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
  if (width <= 1 && height <= 1) gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::pair{width * s, height * s};
}

std::optional<std::pair<int, int>> Shell::outer_size(const std::string& label) const {
  VELORA_WINDOW_OR(std::nullopt);
  int s = gtk_widget_get_scale_factor(w->window);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (gw && gtk_widget_get_visible(w->window)) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return std::pair{r.width * s, r.height * s};
  }
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::pair{width * s, height * s};
}

#undef VELORA_WINDOW_OR

bool Shell::eval(const std::string& label, const std::string& script) {
  const shell_parts::Window* w = impl_->find(label);
  if (!w) return false;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return true;
}

bool Shell::resolve_text(const std::string& label, double id, bool ok, const std::string& json_text) {
  const shell_parts::Window* w = impl_->find(label);
  if (!w) return false;
  // The text goes in as an argument of a function, a string value parsed in the page: it is never
  // part of a script's source, so nothing in it can end a literal early, and the page does not
  // compile a script a third of a megabyte long to read it. (A GVariant string is valid UTF-8; a
  // dump that replaced nothing always is.)
  static constexpr char kResolved[] = "window.__VELORA_IPC__ && window.__VELORA_IPC__.resolve(id, true, JSON.parse(text));";
  static constexpr char kRejected[] = "window.__VELORA_IPC__ && window.__VELORA_IPC__.resolve(id, false, JSON.parse(text));";
  std::unique_ptr<char, decltype(&g_free)> repaired(nullptr, g_free);
  if (!g_utf8_validate(json_text.data(), static_cast<gssize>(json_text.size()), nullptr))
    repaired.reset(g_utf8_make_valid(json_text.data(), static_cast<gssize>(json_text.size())));
  const char* utf8 = repaired ? repaired.get() : json_text.c_str();
  // Mostly ASCII text (a page read: its keys, addresses and numbers) goes as pure ASCII.
  std::optional<std::string> ascii = ipc::ascii_json_text(utf8);
  GVariant* text = g_variant_new_string(ascii ? ascii->c_str() : utf8);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(id));
  g_variant_builder_add(&args, "{sv}", "text", text);
  // WebKit reads the arguments during the call and never drops the floating reference it is
  // handed: left to it, every answer's text stayed in memory for good (a copy of each large
  // answer, about 100 MB over a thousand 100 KB ones). The reference is ours and goes here.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(w->view, ok ? kResolved : kRejected, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
  return true;
}

void Shell::emit(const std::optional<std::string>& target, const std::string& event, const nlohmann::json& payload) {
  std::string script = ipc::event_script(event, payload);
  for (const auto& [label, w] : impl_->windows) {
    if (!target || *target == label) eval(label, script);
  }
}

// ---- child views ----

#define VELORA_CHILD_OR_FAIL(label)                                          \
  shell_parts::ChildView* c = impl_->child(label);                                        \
  if (!c) return std::unexpected("дочернее окно " + (label) + " не найдено");

std::expected<void, std::string> Shell::add_child_view(const ChildViewOptions& options) {
  return impl_->add_child_view(options);
}

bool Shell::has_child_view(const std::string& label) const { return impl_->child(label) != nullptr; }

std::expected<void, std::string> Shell::child_navigate(const std::string& label, const std::string& url) {
  VELORA_CHILD_OR_FAIL(label);
  if (!Impl::child_may_load(url)) return std::unexpected("адрес не для встроенного браузера: " + url);
  webkit_web_view_load_uri(c->view, url.c_str());
  return {};
}

std::expected<void, std::string> Shell::child_set_bounds(const std::string& label, double x, double y, double width,
                                                         double height) {
  VELORA_CHILD_OR_FAIL(label);
  set_child_box(GTK_WIDGET(c->view), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  return {};
}

std::expected<void, std::string> Shell::child_show(const std::string& label) {
  VELORA_CHILD_OR_FAIL(label);
  gtk_widget_show(GTK_WIDGET(c->view));
  return {};
}

std::expected<void, std::string> Shell::child_hide(const std::string& label) {
  VELORA_CHILD_OR_FAIL(label);
  gtk_widget_hide(GTK_WIDGET(c->view));
  return {};
}

std::expected<void, std::string> Shell::child_close(const std::string& label) {
  VELORA_CHILD_OR_FAIL(label);
  std::unique_ptr<shell_parts::ChildView> owned = std::move(impl_->children[label]);
  impl_->children.erase(label);
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(owned->view), owned.get());
  gtk_widget_destroy(GTK_WIDGET(owned->view));
  return {};
}

std::optional<ChildGeometry> Shell::child_geometry(const std::string& label) const {
  shell_parts::ChildView* c = impl_->child(label);
  if (!c) return std::nullopt;
  const GdkRectangle box = child_box(GTK_WIDGET(c->view)) ? *child_box(GTK_WIDGET(c->view)) : GdkRectangle{};
  return ChildGeometry{static_cast<double>(box.x), static_cast<double>(box.y), static_cast<double>(box.width),
                       static_cast<double>(box.height), gtk_widget_get_visible(GTK_WIDGET(c->view)) != FALSE};
}

std::expected<void, std::string> Shell::child_eval(const std::string& label, const std::string& script,
                                                   EvalCallback done, bool text) {
  VELORA_CHILD_OR_FAIL(label);
  auto* job = new Impl::EvalJob{std::move(done), text};
  webkit_web_view_evaluate_javascript(c->view, script.c_str(), static_cast<gssize>(script.size()),
                                      c->world.empty() ? nullptr : c->world.c_str(), nullptr, nullptr,
                                      Impl::on_child_eval, job);
  return {};
}

#undef VELORA_CHILD_OR_FAIL

bool Shell::on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

bool Shell::tray_create(const TrayOptions& options) {
  auto& impl = *impl_;
  if (options.id.empty() || impl.trays.count(options.id)) return false;
  shell_parts::Tray& t = impl.trays[options.id];
  t.id = options.id;
  t.options = options;
  t.menu = impl.build_menu(t);
  g_object_ref_sink(t.menu);
#ifdef VELORA_HAVE_APPINDICATOR
  std::string icon = !options.icon_path.empty() ? options.icon_path
                     : !impl.icon_file.empty()   ? impl.icon_file
                                                 : std::string("application-x-executable");
  t.indicator = app_indicator_new(options.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (t.indicator) {
    app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(t.indicator, options.tooltip.c_str());
    app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
    return true;
  }
#endif
  // Without an indicator library: the classic status icon (left click activates, right click menu).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  std::string file = !options.icon_path.empty() ? options.icon_path : impl.icon_file;
  t.status_icon = file.empty() ? gtk_status_icon_new_from_icon_name("application-x-executable")
                               : gtk_status_icon_new_from_file(file.c_str());
  gtk_status_icon_set_tooltip_text(t.status_icon, options.tooltip.c_str());
  g_signal_connect(t.status_icon, "activate", G_CALLBACK(Impl::on_status_activate), &t);
  g_signal_connect(t.status_icon, "popup-menu", G_CALLBACK(Impl::on_status_popup), &t);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return true;
}

bool Shell::tray_exists(const std::string& id) const { return impl_->trays.count(id) != 0; }

bool Shell::tray_host_present() const {
  if (impl_->trays.empty()) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (const auto& [id, t] : impl_->trays) {
    if (t.status_icon && gtk_status_icon_is_embedded(t.status_icon)) return true;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool shown = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return shown;
}

bool Shell::tray_set_items(const std::string& id, const std::vector<TrayItem>& items) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return false;
  shell_parts::Tray& t = it->second;
  t.options.items = items;
  GtkWidget* old = t.menu;
  t.menu = impl_->build_menu(t);
  g_object_ref_sink(t.menu);
#ifdef VELORA_HAVE_APPINDICATOR
  if (t.indicator) app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
#endif
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
  return true;
}

bool Shell::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return false;
  it->second.options.tooltip = tooltip;
#ifdef VELORA_HAVE_APPINDICATOR
  if (it->second.indicator) app_indicator_set_title(it->second.indicator, tooltip.c_str());
#endif
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it->second.status_icon) gtk_status_icon_set_tooltip_text(it->second.status_icon, tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return true;
}

void Shell::exit(std::optional<int> code) {
  auto& impl = *impl_;
  if (impl.exiting || !impl.app) return;
  impl.run_event(RunEventKind::ExitRequested, code);
  impl.exiting = true;
  impl.exit_code = code;
  for (auto& [label, w] : impl.windows) gtk_widget_hide(w.window);
  g_application_quit(G_APPLICATION(impl.app));
}

void Shell::restart(std::optional<std::string> program) {
  impl_->restart = true;
  impl_->restart_program = std::move(program);
  exit(0);
}

const std::vector<std::string>& Shell::launch_args() const { return impl_->launch_args; }

void* Shell::native_window(const std::string& label) const {
  const shell_parts::Window* w = impl_->find(label);
  return w ? w->window : nullptr;
}

void* Shell::native_view(const std::string& label) const {
  const shell_parts::Window* w = impl_->find(label);
  return w ? w->view : nullptr;
}

}  // namespace velora_platform
