#pragma once
// The window shell: one GtkApplication (single instance with argument hand-over), GTK 3 windows
// addressed by label, each with a WebKitGTK web view of the one shared web context, pages served
// from the embedded asset table through the application protocol, page init scripts, IPC messages
// from pages, events into pages, and the tray icon. No GTK type leaks out of this header.
//
// Threading: `run` owns the main thread. Every other member must be called on the main thread,
// except `post`, which hands a function to it from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_platform/assets.hpp"

namespace velora_platform {

inline constexpr const char* kPageScheme = "velora-app";
inline constexpr const char* kPageOrigin = "velora-app://localhost";

struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // application-relative page
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  int max_width = 0, max_height = 0;  // 0: not set
  std::optional<int> x, y;
  bool center = true;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  // A popup of the floating panel family: no taskbar or pager entry, utility type, not focused on
  // map, not deletable, and a "moved" event to its page whenever its position changes.
  bool popup = false;
  // Override-redirect and an empty input shape: clicks go to the windows below (the overlay).
  bool click_through = false;
  std::string init_script;  // this window's own script, run before the page's
  // When set, files dragged from the desktop onto the window are taken from the web view and
  // reported to its page as this event with {type: "enter"|"over"|"leave"|"drop", paths}.
  std::string file_drop_event;
  // How a dropped file's path is told to its page: the form the program's tools take back, so a
  // name that is not UTF-8 reaches the same file. Left empty, the path goes as it is.
  std::function<std::string(const std::string&)> file_drop_path;
};

// One message posted by a page, with where it came from (never taken from the message itself).
struct IpcRequest {
  std::string window_label;
  std::string webview_label;
  bool local_origin = false;  // the page is one of ours (served by the application protocol)
  std::string body;           // JSON text of what the page posted
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  // The code `exit` was given; none for a request without one (SIGTERM, SIGHUP) and for a loop
  // that ended without `exit`.
  std::optional<int> exit_code;
};

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_path;  // PNG file; empty: a themed fallback icon
  std::vector<TrayItem> items;
  std::function<void(const std::string& item_id)> on_item;
  std::function<void()> on_activate;  // left click (where the tray host reports one)
};

// A native file dialog: a save panel, a folder chooser or a chooser of several files. No parent
// window is set.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct FileDialog {
  enum class Kind { Save, Folder, Files };
  Kind kind = Kind::Files;
  std::string title;
  std::string suggested_name;              // save panel only
  std::optional<FileFilter> filter;
  std::optional<std::string> start_folder;  // an existing folder
};
// The chosen paths as the file system spells them (bytes, not necessarily UTF-8); empty when the
// user cancels. An error text when no dialog could be shown.
using FileDialogResult = std::expected<std::vector<std::string>, std::string>;
using FileDialogRunner = std::function<FileDialogResult(const FileDialog&)>;

// A child web view laid over a window's page: a page of the web, not one of ours. It has its own
// user content (only `init_script`, in the script world `script_world`), no IPC handler and none
// of the application's init scripts; it never loads the application's page scheme, opens no
// window, and file pages in it get no file-URL or universal access.
// Where a child view's history leads from the page it shows.
struct ChildHistory {
  bool back_to_page = false;  // the entry behind is a page, not the empty page the view began with
  bool back = false;          // there is an entry behind at all
  bool forward = false;       // there is an entry ahead
};

struct ChildViewOptions {
  std::string label;   // unique among child views
  std::string parent;  // the window's label
  std::string url;     // first address
  double x = 0, y = 0, width = 0, height = 0;  // logical points of the window's content
  std::string init_script;   // top frame only, at document start
  std::string script_world;  // empty: the page's own world
  // A page asked for a new window or tab (always refused); the target address.
  std::function<void(const std::string& uri)> on_new_window;
  // A page load started (finished false) or finished, with the view's address.
  std::function<void(bool finished, const std::string& uri)> on_load;
  // The view's history changed (a load, a move through it, or a page's own history entry).
  std::function<void(const ChildHistory&)> on_history;
};

struct ChildGeometry {
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};

// The value of an evaluated script as JSON text ("null" for undefined), or the view's error.
using EvalCallback = std::function<void(std::expected<std::string, std::string>)>;

struct ShellOptions {
  std::string application_id;        // reverse-domain, the single-instance key
  bool single_instance = true;
  const assets::Table* assets = nullptr;
  std::string csp;                   // configured policy of every page
  std::vector<std::string> init_scripts;  // run in every page before its own scripts
  bool automation = false;           // WebDriver may drive the web context (end-to-end tests only)
  std::string data_directory;        // web view storage (local storage etc.)
  std::string cache_directory;
  std::vector<WindowOptions> windows;  // created when the application starts
  // Default window icon (straight-alpha RGBA rows); also the tray icon when TrayOptions has none.
  int icon_width = 0, icon_height = 0;
  std::vector<unsigned char> icon_rgba;

  // Main thread callbacks.
  std::function<void()> on_setup;  // once, when the loop is ready and the configured windows exist
  std::function<void(const IpcRequest&)> on_ipc;
  // Second launch: its arguments (program path first) and working folder.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // A close request of a window: return true to let it close.
  std::function<bool(const std::string& label)> on_close_requested;
  std::function<void(const RunEvent&)> on_run_event;
  // SIGTERM, SIGHUP or SIGINT (a logout, a shutdown, a closed terminal, Ctrl+C), on the main thread, with the
  // sending process's number (0 when the kernel sent it or it is not known). Unset: the shell ends
  // its loop at once with an exit request without a code.
  std::function<void(int signal, int sender)> on_exit_signal;
  std::function<void(const std::string& scope, const std::string& message)> log;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until exit; returns the process exit code. A second instance hands its
  // arguments to the first and returns 0 at once.
  int run(int argc, char** argv);

  // The process-wide shell while `run` is active (nullptr otherwise).
  static Shell* current();
  // Hand `fn` to the main thread; safe from any thread; dropped when no loop is running.
  static void post(std::function<void()> fn);

  // Shows a file dialog on the main thread and blocks the calling thread until the user closes it
  // (on the main thread itself it runs a nested loop). Fails when no shell is running.
  static FileDialogResult file_dialog(const FileDialog& dialog);
  // Replaces the desktop's dialog for every later call (headless tests); an empty runner restores it.
  static void set_file_dialog_runner(FileDialogRunner runner);

  // Windows by label.
  bool create_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  bool show(const std::string& label);
  bool hide(const std::string& label);
  bool focus(const std::string& label);
  // A tray exists and a host shows it (a status-notifier host on the session bus, or an
  // embedded status icon). Without one, a hidden window could not be brought back.
  bool tray_host_present() const;
  bool minimize(const std::string& label);
  bool unminimize(const std::string& label);
  bool toggle_maximize(const std::string& label);
  bool close(const std::string& label);    // a close request (goes through on_close_requested)
  bool destroy(const std::string& label);  // closes without asking
  bool start_dragging(const std::string& label);
  // Sets the window's urgency hint, or clears it with `on` false.
  bool request_attention(const std::string& label, bool on = true);
  bool set_title(const std::string& label, const std::string& title);
  bool set_zoom(const std::string& label, double zoom);
  std::optional<bool> is_visible(const std::string& label) const;
  std::optional<bool> is_focused(const std::string& label) const;
  std::optional<bool> is_minimized(const std::string& label) const;
  std::optional<bool> is_maximized(const std::string& label) const;
  std::optional<std::string> title(const std::string& label) const;
  std::optional<std::pair<int, int>> inner_size(const std::string& label) const;  // physical pixels
  std::optional<std::pair<int, int>> outer_size(const std::string& label) const;
  std::optional<double> scale_factor(const std::string& label) const;

  // Script into a window's page; events into every window (target empty) or the windows with a label.
  bool eval(const std::string& label, const std::string& script);
  // The answer to the page's call `id`, carried as the JSON text of its value, handed to the page
  // as a string argument (never as script source) and parsed there: a page of the agent's browser
  // read into an answer of a third of a megabyte costs the page one JSON parse, where a script
  // holding the value would first be compiled whole.
  bool resolve_text(const std::string& label, double id, bool ok, const std::string& json_text);
  void emit(const std::optional<std::string>& target, const std::string& event, const nlohmann::json& payload);

  // Child web views (ChildViewOptions). Errors are texts.
  std::expected<void, std::string> add_child_view(const ChildViewOptions& options);
  bool has_child_view(const std::string& label) const;
  std::expected<void, std::string> child_navigate(const std::string& label, const std::string& url);
  std::expected<void, std::string> child_set_bounds(const std::string& label, double x, double y, double width,
                                                    double height);
  std::expected<void, std::string> child_show(const std::string& label);
  std::expected<void, std::string> child_hide(const std::string& label);
  std::expected<void, std::string> child_close(const std::string& label);
  std::optional<ChildGeometry> child_geometry(const std::string& label) const;
  // Evaluates `script` in the view's script world; `done` runs later on the main thread, once.
  // With `text`, a string value is handed over as it is (a script that makes its own JSON text
  // spares the copy of a whole object tree between the processes); any other value is JSON.
  std::expected<void, std::string> child_eval(const std::string& label, const std::string& script, EvalCallback done,
                                              bool text = false);
  // Whether the calling thread is the one running the loop.
  static bool on_main_thread();

  // Tray. Creating it never fails start-up when no tray host runs.
  bool tray_create(const TrayOptions& options);
  bool tray_exists(const std::string& id) const;
  bool tray_set_items(const std::string& id, const std::vector<TrayItem>& items);
  bool tray_set_tooltip(const std::string& id, const std::string& tooltip);

  // Ends the loop: raises ExitRequested then Exit and makes `run` return `code` (0 without one).
  void exit(std::optional<int> code);
  // Ends the loop like exit(0), then starts the program again with the same arguments: the
  // running executable, or `program` (an update swapped a new executable in at that path, while
  // the running one is the old file).
  void restart(std::optional<std::string> program = std::nullopt);

  const std::vector<std::string>& launch_args() const;

  // The GtkWindow and WebKitWebView of a window (nullptr when there is none), for the window
  // layers built beside the shell.
  void* native_window(const std::string& label) const;
  void* native_view(const std::string& label) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora_platform
