#include "velora_lib/lib.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "velora_base/descriptors.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_lib/acl.hpp"
#include "velora_lib/app_process.hpp"
#include "velora_lib/auto_update.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/bridge.hpp"
#include "velora_lib/browser.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/config.hpp"
#include "velora_lib/context.hpp"
#include "velora_lib/device.hpp"
#include "velora_lib/events.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/integrations/connections.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/panel.hpp"
#include "velora_lib/profile.hpp"
#include "velora_lib/remote.hpp"
#include "velora_lib/setup.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/user_browser.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_lib/voice.hpp"
#include "velora_lib/wake_word/service.hpp"
#include "velora_platform/desktop_entry.hpp"
#include "velora_platform/ipc_message.hpp"
#include "velora_platform/shell.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/flavor.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/snapshots.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib {

namespace {

using nlohmann::json;

// The context built on the configuration thread; lives for the rest of the process.
config::Context* g_context = nullptr;

bool e2e_enabled() { return std::getenv("VELORA_E2E") != nullptr; }

// ---- the configuration thread (8 MiB stack) ----

struct ConfigJob {
  std::expected<config::Context, std::string> result = std::unexpected("not built");
  bool threw = false;
};

void* config_thread(void* p) {
  auto* job = static_cast<ConfigJob*>(p);
  trace::set_thread_label("velora-config");
  try {
    job->result = config::build_context(assets::table());
  } catch (...) {
    job->threw = true;
  }
  return nullptr;
}

config::Context build_configuration() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (pthread_create(&thread, &attr, config_thread, &job) != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.threw || !job.result) {
    std::fprintf(stderr, "building the generated configuration panicked during creation%s%s\n",
                 job.result ? "" : ": ", job.result ? "" : job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

// ---- IPC glue ----

ipc::FrontDoor* g_front_door = nullptr;

std::thread::id g_main_thread;

// An answer as JSON text, handed to the page on the main thread.
void answer_page_text(const std::string& webview, double id, bool ok, std::string json_text) {
  auto text = std::make_shared<const std::string>(std::move(json_text));
  // Synchronous commands answer on the main thread already; the rest are handed to it.
  if (std::this_thread::get_id() == g_main_thread) {
    if (auto* s = shell::current()) s->resolve_text(webview, id, ok, *text);
    return;
  }
  velora_platform::Shell::post([webview, id, ok, text] {
    if (auto* s = shell::current()) s->resolve_text(webview, id, ok, *text);
  });
}

void answer_page(const std::string& webview, double id, bool ok, const nlohmann::ordered_json& value) {
  answer_page_text(webview, id, ok, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::map<std::string, ipc::PluginHandler> plugin_commands() {
  using ipc::Caller;
  using ipc::Result;
  std::map<std::string, ipc::PluginHandler> m;
  auto window_bool = [](bool (velora_platform::Shell::*op)(const std::string&)) {
    return [op](const Caller& c, const json&) -> Result {
      auto* s = shell::current();
      if (!s || !(s->*op)(c.window_label)) return std::unexpected(json("window not found"));
      return nullptr;
    };
  };
  auto window_query = [](auto op) {
    return [op](const Caller& c, const json&) -> Result {
      auto* s = shell::current();
      if (!s) return std::unexpected(json("window not found"));
      auto v = op(*s, c.window_label);
      if (!v) return std::unexpected(json("window not found"));
      return json(*v);
    };
  };
  m["plugin:window|minimize"] = window_bool(&velora_platform::Shell::minimize);
  m["plugin:window|unminimize"] = window_bool(&velora_platform::Shell::unminimize);
  m["plugin:window|show"] = window_bool(&velora_platform::Shell::show);
  m["plugin:window|toggle_maximize"] = window_bool(&velora_platform::Shell::toggle_maximize);
  m["plugin:window|internal_toggle_maximize"] = window_bool(&velora_platform::Shell::toggle_maximize);
  m["plugin:window|start_dragging"] = window_bool(&velora_platform::Shell::start_dragging);
  // {value: 1 (critical) or 2 (informational)} raises the urgency hint; a null value (or none)
  // withdraws the request.
  m["plugin:window|request_user_attention"] = [](const Caller& c, const json& args) -> Result {
    auto* s = shell::current();
    auto it = args.find("value");
    bool on = it != args.end() && !it->is_null();
    if (!s || !s->request_attention(c.window_label, on)) return std::unexpected(json("window not found"));
    return nullptr;
  };
  m["plugin:window|close"] = window_bool(&velora_platform::Shell::close);
  m["plugin:window|is_visible"] = window_query([](auto& s, auto& l) { return s.is_visible(l); });
  m["plugin:window|is_focused"] = window_query([](auto& s, auto& l) { return s.is_focused(l); });
  m["plugin:window|is_minimized"] = window_query([](auto& s, auto& l) { return s.is_minimized(l); });
  m["plugin:window|is_maximized"] = window_query([](auto& s, auto& l) { return s.is_maximized(l); });
  m["plugin:window|title"] = window_query([](auto& s, auto& l) { return s.title(l); });
  m["plugin:window|scale_factor"] = window_query([](auto& s, auto& l) { return s.scale_factor(l); });
  auto size = [](auto op) {
    return [op](const Caller& c, const json&) -> Result {
      auto* s = shell::current();
      auto v = s ? op(*s, c.window_label) : std::nullopt;
      if (!v) return std::unexpected(json("window not found"));
      return json{{"width", v->first}, {"height", v->second}};
    };
  };
  m["plugin:window|inner_size"] = size([](auto& s, auto& l) { return s.inner_size(l); });
  m["plugin:window|outer_size"] = size([](auto& s, auto& l) { return s.outer_size(l); });
  m["plugin:webview|set_webview_zoom"] = [](const Caller& c, const json& args) -> Result {
    auto it = args.find("value");
    if (it == args.end() || !it->is_number()) {
      return std::unexpected(json(ipc::invalid_args_text("value", "plugin:webview|set_webview_zoom",
                                                         "expected a number")));
    }
    auto* s = shell::current();
    if (!s || !s->set_zoom(c.webview_label, it->get<double>())) return std::unexpected(json("zoom not applied"));
    return nullptr;
  };
  m["plugin:app|version"] = [](const Caller&, const json&) -> Result {
    return json(g_context ? g_context->package.version.text() : std::string(config::kVersion));
  };
  m["plugin:app|name"] = [](const Caller&, const json&) -> Result { return json(config::kProductName); };
  m["plugin:app|identifier"] = [](const Caller&, const json&) -> Result { return json(config::kIdentifier); };
  m["plugin:app|supports_multiple_windows"] = [](const Caller&, const json&) -> Result { return json(true); };
  m["plugin:window|get_all_windows"] = [](const Caller&, const json&) -> Result {
    auto* s = shell::current();
    return s ? json(s->window_labels()) : json::array();
  };
  m["plugin:webview|get_all_webviews"] = m["plugin:window|get_all_windows"];
  // Listening is page-local; these exist so the access list can name them.
  m["plugin:event|listen"] = [](const Caller&, const json&) -> Result { return nullptr; };
  m["plugin:event|unlisten"] = [](const Caller&, const json&) -> Result { return nullptr; };
  m["plugin:process|restart"] = [](const Caller&, const json&) -> Result {
    // Answered by the new process's start; the old one ends here.
    if (auto* s = shell::current()) s->restart();
    return nullptr;
  };
  m["plugin:process|exit"] = [](const Caller&, const json& args) -> Result {
    int code = args.value("code", 0);
    if (auto* s = shell::current()) s->exit(code);
    return nullptr;
  };
  return m;
}

// ---- window, run and second-instance callbacks ----

panel::platform::WindowSystem& windows() { return panel::platform::windows(); }

bool on_close_requested(const std::string& label) {
  if (label != "main") return true;
  // On a desktop where nothing shows the tray icon, a hidden window would leave a running
  // program nobody can reach: the window goes to the task bar instead.
  if (auto* s = shell::current(); s && !s->tray_host_present()) {
    trace::note("window", "close: no tray host, the main window is minimised");
    s->minimize("main");
    return false;
  }
  // The main window is never closed by the user: it turns into the floating panel.
  trace::note("window", "close: the main window is hidden behind the tray icon");
  panel::animation::morph_main_into_panel(windows());
  return false;
}

std::string code_text(const std::optional<int>& code) { return code ? std::to_string(*code) : "без кода"; }

void on_run_event(const velora_platform::RunEvent& e) {
  lifecycle::RunEvent event{lifecycle::RunEventKind::Other, e.exit_code};
  switch (e.kind) {
    case velora_platform::RunEventKind::Reopen:
      panel::reopen(windows());
      break;
    case velora_platform::RunEventKind::ExitRequested:
      trace::note("app", fmt::format("exit requested ({})", code_text(e.exit_code)));
      event.kind = lifecycle::RunEventKind::ExitRequested;
      break;
    case velora_platform::RunEventKind::Exit: {
      trace::note("app", fmt::format("exit ({})", code_text(e.exit_code)));
      event.kind = lifecycle::RunEventKind::Exit;
      // The browser worker (Node and its Chromium) ends with the program.
      if (auto b = state::app().try_get<browser::BrowserState>()) {
        std::unique_ptr<browser::BrowserWorker> worker;
        {
          std::lock_guard lock(b->worker_mutex);
          worker = std::move(b->worker);
        }
      }
      break;
    }
    default:
      break;
  }
  lifecycle::handle_run_event(*state::app().get<lifecycle::LifecycleState>(), event);
  if (event.kind == lifecycle::RunEventKind::Exit) {
    auto_update::on_exit(state::app().try_get<auto_update::AutoUpdateState>().get());
  }
}

const std::vector<std::string> kDeepLinkSchemes{config::kDeepLinkScheme};

constexpr const char* kChatsFlushedEvent = "velora://chats-flushed";

}  // namespace

// ---- setup ----

namespace setup {

std::vector<velora_platform::TrayItem> tray_menu() {
  return {{"open-main", i18n::text(i18n::Text::OpenTasks)}, {"exit", i18n::text(i18n::Text::Quit)}};
}

void refresh_tray() {
  auto* s = shell::current();
  if (!s || !s->tray_exists(kTrayId)) return;
  if (!s->tray_set_items(kTrayId, tray_menu())) trace::note("i18n", "меню трея не обновилось: tray");
  s->tray_set_tooltip(kTrayId, i18n::text(i18n::Text::ProductName));
}

namespace {

void on_tray_item(const std::string& id) {
  auto* s = shell::current();
  if (!s) return;
  if (id == "open-main") {
    (void)panel::show_main_window(windows());
  } else if (id == "exit") {
    trace::note("app", "exit intent: tray_menu");
    state::app().get<lifecycle::LifecycleState>()->note_exit_intent("tray_menu", std::nullopt);
    if (auto au = state::app().try_get<auto_update::AutoUpdateState>()) au->user_exit.store(true);
    shell::exit_after_chat_flush(0);
  }
}

}  // namespace

std::expected<void, std::string> setup() {
  trace::note("app", "started");
  auto* s = shell::current();
  // Only the single instance gets here: a launch that finds one running hands its arguments over
  // and quits before setup, so it never takes the bridge's socket from the process that stays.
  if (auto bridge_state = state::app().try_get<bridge::BridgeState>()) bridge_state->start();
  // The worker that reads files from outside, started now so the first read finds it waiting.
  velora_tools::reader_worker::prestart();
  // The record of this run, the verdict on the previous one, then the watches.
  {
    auto marker = lifecycle::start_session(*state::app().get<lifecycle::LifecycleState>(),
                                           g_context->package.version.text());
    lifecycle::spawn_watchdog(marker);
    trace::watch_main_thread();
  }
  if (velora_tools::flavor::is_stand()) {
    trace::note("app", "сборка под тестовый стенд");
    if (s) s->set_title("main", "VELORA Stand");
  }
  i18n::load_saved();
  i18n::set_change_listener([](i18n::Language) {
    refresh_tray();
    panel::retitle(windows());
  });

  // The backend client state; commands that need it are refused until here.
  {
    auto backend_state = backend::BackendState::create(device::device_id(), g_context->package.version.text());
    // The first screen waits on these two reads: they run while the page loads.
    backend::commands::start_early_reads(backend_state);
    state::app().manage(std::move(backend_state));
  }

  // The last window of another application in front, for the context of a user turn.
  if (profile::current() == profile::Profile::desktop) context::start(state::app());

  std::thread([] {
    trace::set_thread_label("screenshot-prune");
    // Temporaries of writes a killed run left beside the user's files, first: with them go the
    // backup list's lines of copies that never reached the store, which a first task may ask for.
    velora_tools::sweep_recorded_temporaries();
    velora_tools::snapshots::prune_screenshots();
  }).detach();

  const auto& args = s ? s->launch_args() : std::vector<std::string>{};
  // An OAuth return link among the arguments (the browser started us with it): kept for the page.
  (void)integrations::connections::accept_deep_link(args, events::emit_all);
  bool autostart = remote::note_launch_args(args);
  if (autostart) {
    panel::BOOT_PLACEMENT.store(false);
    trace::note("launch", "автозапуск: окно не показываю, жду в трее");
  }

  std::thread([] {
    trace::set_thread_label("launch-watchdog");
    // Counted from setup: a launch that nothing has placed by then gets its main window, whether
    // its page is still loading or never ran, so the person is never left with no window at all.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    if (panel::BOOT_PLACEMENT.load()) {
      trace::note("launch", "watchdog: запуск не решён за 12 с, показываю главное окно");
      velora_platform::Shell::post([] { (void)panel::show_main_window(windows()); });
    } else {
      trace::note("launch", "watchdog: запуск решён, окна не трогаю");
    }
  }).detach();

  if (s) {
    velora_platform::TrayOptions tray;
    tray.id = kTrayId;
    tray.tooltip = i18n::text(i18n::Text::ProductName);
    tray.items = tray_menu();
    tray.on_item = on_tray_item;
    tray.on_activate = [] { (void)panel::show_main_window(windows()); };
    if (!s->tray_create(tray)) return std::unexpected("tray icon velora-tray could not be built");
  }
  return {};
}

}  // namespace setup

void second_instance(const std::vector<std::string>& args, const std::string& /*cwd*/) {
  bool deep_link = false;
  for (size_t i = 1; i < args.size(); ++i) {
    deep_link = deep_link || velora_platform::desktop::is_deep_link(args[i], kDeepLinkSchemes);
  }
  // An OAuth return link goes to the page of this instance, which finishes the connection.
  if (integrations::connections::accept_deep_link(args, events::emit_all)) deep_link = true;
  if (deep_link) {
    (void)panel::show_main_window(windows());
    return;
  }
  panel::second_instance(windows());
}

// ---- run ----

int run(int argc, char** argv) {
  // Before any thread starts: the desktop's locale for what the person reads, C's for numbers and
  // the system's error texts (velora-tool sets it up the same way).
  velora_base::process_locale::set_up();
  g_main_thread = std::this_thread::get_id();
  trace::set_thread_label("main");
  // The run profile.
  auto prof = profile::current();
  // Trace echo: only the cloud profile copies trace lines to standard error.
  trace::set_stderr_echo(prof == profile::Profile::cloud);
  trace::note("app", fmt::format("профиль: {}", profile::name(prof)));
  // Every chat's browser view holds descriptors of its own and of its web process: the program may
  // open as many as the system lets it, not only the desktop's default soft limit.
  {
    const auto limits = velora_base::descriptors::raise_soft_limit();
    trace::note("app", fmt::format("открытых файлов не больше {} (предел системы {})", limits.soft, limits.hard));
  }
  // Every fatal error from here on is on the record.
  lifecycle::install_panic_hook();
  // The update no-relaunch marker beside the executable.
  if (prof == profile::Profile::desktop) auto_update::remove_no_relaunch_marker();

  // Managed state, one instance per type.
  auto& states = state::app();
  states.manage(lifecycle::LifecycleState::create());
  {
    auto platform = auto_update::default_platform(config::kVersion);
    platform.restart = [](const std::filesystem::path& program) {
      shell::exit_after_chat_flush(0, program.string());
    };
    // Called on the main thread (the install at exit).
    platform.hide_windows = [] {
      if (auto* s = shell::current()) {
        for (const auto& label : s->window_labels()) (void)s->hide(label);
      }
    };
    states.manage(std::make_shared<auto_update::AutoUpdateState>(std::move(platform)));
  }
  states.manage(std::make_shared<context::ContextTracker>());
  states.manage(std::make_shared<velora_tools::cancel::CancelState>());
  // The browsers: the mode and the worker, then the chats' in-app views.
  states.manage(std::make_shared<browser::BrowserState>());
  {
    auto in_app = std::make_shared<webview_browser::WebviewBrowserState>();
    in_app->show_main_window = [] { (void)panel::show_main_window(windows()); };
    states.manage(in_app);
  }
  // The user's own browser: the extension bridge (listening from setup, once this process is the
  // one that stays); its routes come after it.
  states.manage(bridge::BridgeState::create());
  states.manage(std::make_shared<user_browser::UserBrowserState>());
  states.manage(std::make_shared<voice::VoiceState>());
  states.manage(std::make_shared<remote::RemoteSocketState>());
  // Registered empty: the detector ships without its model, so nothing arms it.
  states.manage(std::make_shared<wake_word::service::WakeWordService>(wake_word::service::program_host()));

  // Plugins: deep links (the `velora` scheme opens this program), start at login (configured here,
  // switched by its command), the profile init script, single instance.
  if (auto r = velora_platform::desktop::register_scheme_handler(
          {"velora.desktop", config::kProductName, velora_platform::desktop::current_executable(), kDeepLinkSchemes});
      !r) {
    trace::note("deep-link", "схема velora не зарегистрирована: " + r.error());
  }

  // The invoke handler's commands.
  commands::register_all(ipc::router());

  // The configuration, on its own thread with an 8 MiB stack.
  static config::Context context = build_configuration();
  g_context = &context;

  static ipc::FrontDoor front_door(
      ipc::router(), *context.acl, plugin_commands(),
      ipc::FrontDoorHooks{
          answer_page,
          [](const std::optional<std::string>& target, const std::string& event, const json& payload) {
            if (event == kChatsFlushedEvent) shell::chats_flushed();
            if (auto* s = shell::current()) s->emit(target, event, payload);
          },
          [](const std::string& webview, double channel, const json& message) {
            std::string script = velora_platform::ipc::channel_script(channel, message);
            velora_platform::Shell::post([webview, script] {
              if (auto* s = shell::current()) s->eval(webview, script);
            });
          },
          [](const std::string& message) { trace::note("ipc", message); }, answer_page_text});
  g_front_door = &front_door;

  velora_platform::ShellOptions opt;
  opt.application_id = context.package.identifier;
  opt.single_instance = prof == profile::Profile::desktop;
  opt.assets = context.assets;
  opt.csp = context.csp;
  opt.init_scripts = profile::injected_scripts();
  opt.automation = e2e_enabled();
  auto data = velora_platform::desktop::data_home();
  if (!data.empty()) opt.data_directory = (data / "velora" / "webview").string();
  if (const char* home = std::getenv("HOME"); home && *home) {
    opt.cache_directory = (std::filesystem::path(home) / ".cache" / "velora" / "webview").string();
  }
  opt.windows = context.windows;
  opt.icon_width = context.default_window_icon.width;
  opt.icon_height = context.default_window_icon.height;
  opt.icon_rgba.assign(context.default_window_icon.rgba.begin(), context.default_window_icon.rgba.end());
  opt.on_setup = [] {
    if (auto r = setup::setup(); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::exit(101);
    }
  };
  opt.on_ipc = [](const velora_platform::IpcRequest& req) {
    g_front_door->on_message(ipc::Caller{req.window_label, req.webview_label, req.local_origin}, req.body);
  };
  opt.on_second_instance = second_instance;
  opt.on_close_requested = on_close_requested;
  opt.on_run_event = on_run_event;
  // A logout or shutdown: the same road out as the tray's exit, the page's stores saved first.
  // The trace names the sender: a logout's session manager, or whatever else asked us to go.
  opt.on_exit_signal = [](int signo, int sender) {
    std::string from;
    if (sender > 0) {
      const auto name = lifecycle::process_name(sender);
      from = fmt::format(" (прислал процесс {}{})", sender, name ? " «" + *name + "»" : "");
    }
    trace::note("app", fmt::format("сигнал {}: выхожу после сохранения{}", signo == SIGTERM ? "SIGTERM" : signo == SIGHUP ? "SIGHUP" : "SIGINT", from));
    shell::exit_after_chat_flush(std::nullopt);
  };
  opt.log = [](const std::string& scope, const std::string& message) { trace::note(scope, message); };

  // Build the application and run its loop on the main thread.
  static velora_platform::Shell app(std::move(opt));
  shell::set_current(&app);
  int code = 0;
  try {
    code = app.run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building VELORA: %s\n", e.what());
    return 101;
  }
  // A menu closed by the exit itself still has its delayed hide pending, and the window system it
  // holds goes with the statics.
  panel::menu::settle_closes();
  shell::set_current(nullptr);
  return code;
}

}  // namespace velora_lib
