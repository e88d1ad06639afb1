// The panel's window system over the GTK shell: every call is carried out on the main thread,
// the calling worker waiting for its answer.

#include <chrono>
#include <future>
#include <thread>

#include "velora_lib/app_process.hpp"
#include "velora_lib/config.hpp"
#include "velora_lib/panel.hpp"
#include "velora_platform/panel_windows.hpp"
#include "velora_platform/shell.hpp"

namespace velora_lib::panel::platform {

namespace {

namespace pw = velora_platform::panel_windows;
using velora_platform::Shell;

const char* kNoShell = "оконная оболочка не запущена";

bool on_main_thread() { return pw::on_main_thread(); }

// Runs fn(shell) on the main thread and answers its result; `fallback` when no shell runs.
template <typename F, typename R = std::invoke_result_t<F, Shell&>>
R on_main(F fn, R fallback) {
  Shell* s = Shell::current();
  if (!s) return fallback;
  if (on_main_thread()) return fn(*s);
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  Shell::post([promise, fn, fallback] {
    Shell* cur = Shell::current();
    promise->set_value(cur ? fn(*cur) : fallback);
  });
  // A loop that has stopped never answers: give up rather than hang a worker for ever.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fallback;
  return future.get();
}

Monitor convert(const pw::MonitorInfo& m) { return Monitor{m.name, m.x, m.y, m.width, m.height, double(m.scale)}; }

class GtkWindows final : public WindowSystem {
 public:
  bool exists(const std::string& label) override {
    return on_main([label](Shell& s) { return s.has_window(label); }, false);
  }
  std::expected<void, std::string> build(const PopupSpec& spec) override {
    using R = std::expected<void, std::string>;
    return on_main(
        [spec](Shell& s) -> R {
          if (s.has_window(spec.label)) return {};
          velora_platform::WindowOptions o;
          o.label = spec.label;
          o.url = spec.page;
          o.title = spec.title;
          o.width = spec.click_through ? 640 : 300;
          o.height = spec.click_through ? 480 : 96;
          o.center = false;
          o.visible = false;
          o.decorations = false;
          o.transparent = true;
          o.always_on_top = true;
          o.skip_taskbar = true;
          o.focus = false;
          o.popup = true;
          o.click_through = spec.click_through;
          o.init_script = spec.init_script;
          if (!s.create_window(o)) return std::unexpected("окно " + spec.label + " не построено");
          return {};
        },
        R(std::unexpected(kNoShell)));
  }
  std::expected<std::optional<Monitor>, std::string> current_monitor(const std::string& label) override {
    using R = std::expected<std::optional<Monitor>, std::string>;
    return on_main(
        [label](Shell& s) -> R {
          if (!s.has_window(label)) return std::unexpected("окно " + label + " не найдено");
          auto m = pw::window_monitor(s, label);
          return m ? std::optional<Monitor>(convert(*m)) : std::nullopt;
        },
        R(std::unexpected(kNoShell)));
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
    using R = std::expected<std::optional<Monitor>, std::string>;
    return on_main(
        [](Shell&) -> R {
          if (auto p = pw::primary_monitor()) return std::optional<Monitor>(convert(*p));
          auto all = pw::monitors();
          if (all.empty()) return std::optional<Monitor>();
          return std::optional<Monitor>(convert(all.front()));
        },
        R(std::unexpected(kNoShell)));
  }
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    using R = std::expected<std::vector<Monitor>, std::string>;
    return on_main(
        [](Shell&) -> R {
          std::vector<Monitor> out;
          for (const auto& m : pw::monitors()) out.push_back(convert(m));
          return out;
        },
        R(std::unexpected(kNoShell)));
  }
  std::expected<std::pair<int, int>, std::string> outer_position(const std::string& label) override {
    using R = std::expected<std::pair<int, int>, std::string>;
    return on_main(
        [label](Shell& s) -> R {
          auto p = pw::outer_position(s, label);
          if (!p) return std::unexpected("окно " + label + " не найдено");
          return *p;
        },
        R(std::unexpected(kNoShell)));
  }
  std::expected<std::pair<int, int>, std::string> outer_size(const std::string& label) override {
    using R = std::expected<std::pair<int, int>, std::string>;
    return on_main(
        [label](Shell& s) -> R {
          auto p = pw::outer_size(s, label);
          if (!p) return std::unexpected("окно " + label + " не найдено");
          return *p;
        },
        R(std::unexpected(kNoShell)));
  }
  bool set_size(const std::string& label, std::uint32_t w, std::uint32_t h) override {
    // GTK sizes are ints; a size beyond them is no window anyone can see.
    int iw = static_cast<int>(std::min<std::uint32_t>(w, 32767)), ih = static_cast<int>(std::min<std::uint32_t>(h, 32767));
    return on_main([=](Shell& s) { return pw::set_size(s, label, iw, ih); }, false);
  }
  bool set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    return on_main([=](Shell& s) { return pw::set_position(s, label, x, y); }, false);
  }
  std::expected<void, std::string> show(const std::string& label) override {
    using R = std::expected<void, std::string>;
    return on_main(
        [label](Shell& s) -> R {
          // Popups are shown without taking the focus from the window the user works in.
          bool ok = label == kMainLabel ? s.show(label) : pw::show_quietly(s, label);
          if (!ok) return std::unexpected("окно " + label + " не найдено");
          return {};
        },
        R(std::unexpected(kNoShell)));
  }
  bool hide(const std::string& label) override {
    return on_main([label](Shell& s) { return s.hide(label); }, false);
  }
  bool set_always_on_top(const std::string& label) override {
    return on_main([label](Shell& s) { return pw::set_keep_above(s, label); }, false);
  }
  std::optional<bool> visible(const std::string& label) override {
    return on_main([label](Shell& s) { return s.is_visible(label); }, std::optional<bool>());
  }
  std::optional<bool> minimized(const std::string& label) override {
    return on_main([label](Shell& s) { return s.is_minimized(label); }, std::optional<bool>());
  }
  bool unminimize(const std::string& label) override {
    return on_main([label](Shell& s) { return s.unminimize(label); }, false);
  }
  std::expected<void, std::string> focus(const std::string& label) override {
    using R = std::expected<void, std::string>;
    return on_main(
        [label](Shell& s) -> R {
          bool ok = label == kMainLabel ? s.focus(label) : pw::activate(s, label);
          if (!ok) return std::unexpected("окно " + label + " не найдено");
          return {};
        },
        R(std::unexpected(kNoShell)));
  }
  void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    // Events need no answer: hand them over and go on.
    Shell::post([label, event, payload] {
      if (Shell* s = Shell::current()) s->emit(label, event, payload);
    });
  }
  void set_title(const std::string& label, const std::string& title) override {
    Shell::post([label, title] {
      if (Shell* s = Shell::current()) s->set_title(label, title);
    });
  }
  bool composited() override {
    return on_main([](Shell&) { return pw::is_composited(); }, false);
  }
  std::optional<std::uint32_t> x_window(const std::string& label) override {
    return on_main(
        [label](Shell& s) -> std::optional<std::uint32_t> {
          auto id = pw::x_window(s, label);
          if (!id) return std::nullopt;
          return static_cast<std::uint32_t>(*id);
        },
        std::optional<std::uint32_t>());
  }
  void exit(int code) override { velora_lib::shell::exit_after_chat_flush(code); }
  std::optional<std::filesystem::path> config_dir() override {
    auto dir = pw::user_config_dir();
    if (dir.empty()) return std::nullopt;
    return std::filesystem::path(dir) / config::kIdentifier;
  }
  void sleep_ms(double ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(ms * 1000)));
  }
  double now_ms() override {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
  }
};

std::atomic<WindowSystem*> g_installed{nullptr};

}  // namespace

WindowSystem& windows() {
  static GtkWindows gtk;
  if (WindowSystem* w = g_installed.load()) return *w;
  return gtk;
}

void install(WindowSystem* ws) { g_installed.store(ws); }

}  // namespace velora_lib::panel::platform
