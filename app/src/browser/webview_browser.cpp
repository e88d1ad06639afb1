#include "velora_lib/webview_browser.hpp"

#include <glib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_base/descriptors.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/remote_files.hpp"
#include "velora_platform/ipc_message.hpp"
#include "velora_platform/shell.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::webview_browser {

using velora_platform::Shell;

std::atomic<std::uint64_t> WAIT_SEQ{0};

namespace {

constexpr const char* kMainWindow = "main";
constexpr const char* kNoMainWindow = "Главное окно приложения не найдено";
constexpr const char* kNotOpen = "Браузер ещё не открыт. Сначала вызови browser_open";
constexpr const char* kNoAnswer = "Окно браузера не ответило";
constexpr const char* kNoLayer = "Страничный слой не загрузился. Переоткройте страницу через browser_open";
constexpr const char* kSchemes = "Поддерживаются http://, https:// и file:// (локальная страница)";
constexpr std::uintmax_t kMaxUpload = 8u * 1024u * 1024u;

// Runs `fn` on the main thread and waits for its answer (at once when already there). A loop that
// never takes the task (the program is ending) answers `gone`.
template <typename R, typename F>
R on_main_wait(F fn, R gone, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (!Shell::current()) return gone;
  if (Shell::on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  Shell::post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  if (future.wait_for(limit) != std::future_status::ready) return gone;
  return future.get();
}

Shell* shell() { return Shell::current(); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

bool blank(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

bool filled(const json& v) { return v.is_string() && !blank(v.get<std::string>()); }

std::string trim_right(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The address checked as ensure_view takes it: the text to load, or the refusal.
Result<std::string> checked_address(const std::string& address, bool allow_blank) {
  GError* err = nullptr;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    std::string why = err ? err->message : "?";
    if (err) g_error_free(err);
    return std::unexpected(fmt::format("Некорректный адрес {}: {}", address, why));
  }
  std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  char* text = g_uri_to_string(uri);
  std::string parsed = text ? text : address;
  g_free(text);
  g_uri_unref(uri);
  if (scheme == "http" || scheme == "https") return parsed;
  if (scheme == "file") {
    char* host = nullptr;
    char* path = g_filename_from_uri(address.c_str(), &host, nullptr);
    std::string h = host ? host : "";
    g_free(host);
    if (!path || (!h.empty() && lower(h) != "localhost")) {
      g_free(path);
      return std::unexpected(fmt::format("Некорректный путь к файлу: {}", address));
    }
    std::string local = path;
    g_free(path);
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("Файл не найден: {}", local));
    }
    return parsed;
  }
  if (scheme == "about" && allow_blank && parsed == "about:blank") return parsed;
  return std::unexpected(std::string(kSchemes));
}

std::chrono::seconds idle_of(const WebviewBrowserState& state, Clock::time_point used) {
  auto now = state.timing().now();
  if (now < used) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - used);
}

void agent_touch(WebviewBrowserState& state, const std::string& key) {
  if (auto s = state.existing_session(key)) {
    {
      std::lock_guard lock(s->stage_mutex);
      s->stage.agent_used_at = state.timing().now();
    }
    on_main(state, key);
  }
  if (!state.sweeper_started.exchange(true)) start_sweeper(state);
}

bool view_exists(const std::string& key) {
  std::string label = view_label(key);
  return on_main_wait<bool>([label] { return shell() && shell()->has_child_view(label); }, false);
}

void note_use(WebviewBrowserState& state, BrowserSession& session) {
  std::lock_guard lock(session.stage_mutex);
  session.stage.used = state.next_use();
}

std::string no_descriptors_text() {
  return i18n::current() == i18n::Language::English
             ? "The built-in browser could not be opened: the program is short of system resources (open files). "
               "Close the browser in other tasks and try again."
             : "Не удалось открыть встроенный браузер: программе не хватает системных ресурсов (открытых файлов). "
               "Закройте браузер в других задачах и повторите.";
}

// Main thread. Closes the key's view to keep the live views within their number; its session stays
// (address, pane open or not), so the chat's next use makes the view again.
bool retire(WebviewBrowserState& state, const std::string& key, BrowserSession& session) {
  const std::string label = view_label(key);
  {
    std::lock_guard lock(session.stage_mutex);
    if (session.stage.placement == Placement::InPanel || !shell()->child_close(label)) return false;
    session.stage.placement = Placement::Hidden;
    session.stage.retired = true;
  }
  {
    std::lock_guard lock(session.load_signal->mutex);
    session.load_signal->loaded = false;
  }
  velora_tools::trace::note("browser", fmt::format("окно {} закрыто: живых окон браузера не больше {}", label,
                                                   state.max_live_views));
  emit_panel_state(state, key);
  return true;
}

// Main thread, before a view is made for `key`: while that would leave more live views than their
// number, the least recently used one out of the pane is closed, hidden ones before those waiting out
// of sight for the agent. A view in the pane is never closed.
void make_room(WebviewBrowserState& state, const std::string& key) {
  struct Live {
    std::string key;
    std::shared_ptr<BrowserSession> session;
    bool waiting;
    std::uint64_t used;
  };
  std::vector<Live> closable;
  std::size_t live = 0;
  for (const auto& [k, session] : state.sessions_copy()) {
    if (k == key || !shell()->has_child_view(view_label(k))) continue;
    ++live;
    std::lock_guard lock(session->stage_mutex);
    if (session->stage.placement != Placement::InPanel)
      closable.push_back({k, session, session->stage.placement == Placement::OffPanel, session->stage.used});
  }
  std::sort(closable.begin(), closable.end(),
            [](const Live& a, const Live& b) { return std::tie(a.waiting, a.used) < std::tie(b.waiting, b.used); });
  for (const auto& c : closable) {
    if (live < state.max_live_views) break;
    if (retire(state, c.key, *c.session)) --live;
  }
}

}  // namespace

// ---- the page script ----

std::string page_script(std::string_view source) {
  std::vector<std::string> names;
  std::istringstream lines{std::string(source)};
  const std::string prefix = "export function ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string rest = line.substr(prefix.size());
    rest = rest.substr(0, rest.find('('));
    auto b = rest.find_first_not_of(" \t");
    auto e = rest.find_last_not_of(" \t\r");
    names.push_back(b == std::string::npos ? std::string() : rest.substr(b, e - b + 1));
  }
  std::string replaced(source);
  const std::string word = "export function";
  for (std::size_t at = replaced.find(word); at != std::string::npos; at = replaced.find(word, at)) {
    replaced.replace(at, word.size(), "function");
    at += std::string_view("function").size();
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
  return fmt::format("{}\nwindow.__ra = {{ {} }};\n", replaced, list);
}

std::string page_script() {
  static const std::string text = page_script(page_script_source());
  return text;
}

// ---- sessions ----

void BrowserSession::mark_loading() {
  std::lock_guard lock(load_signal->mutex);
  load_signal->loaded = false;
}

bool BrowserSession::loaded() {
  std::lock_guard lock(load_signal->mutex);
  return load_signal->loaded;
}

std::optional<std::string> BrowserSession::current_url() {
  std::lock_guard lock(url_mutex);
  return url;
}

WebviewBrowserState::WebviewBrowserState(Timing timing) : max_live_views(kMaxLiveViews), timing_(std::move(timing)) {
  broadcast = [](const nlohmann::ordered_json& payload) {
    std::string script = velora_platform::ipc::event_script_ordered("browser-panel-state", payload);
    auto deliver = [script] {
      Shell* s = shell();
      if (!s || !s->has_window(kMainWindow)) return;
      for (const auto& label : s->window_labels()) s->eval(label, script);
    };
    if (Shell::on_main_thread()) deliver();
    else Shell::post(deliver);
  };
}

std::shared_ptr<BrowserSession> WebviewBrowserState::session(const std::string& key) {
  std::lock_guard lock(map_mutex_);
  auto& slot = sessions_[key];
  if (!slot) slot = std::make_shared<BrowserSession>();
  return slot;
}

std::shared_ptr<BrowserSession> WebviewBrowserState::existing_session(const std::string& key) const {
  std::lock_guard lock(map_mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void WebviewBrowserState::remove_session(const std::string& key) {
  std::lock_guard lock(map_mutex_);
  sessions_.erase(key);
}

std::map<std::string, std::shared_ptr<BrowserSession>> WebviewBrowserState::sessions_copy() const {
  std::lock_guard lock(map_mutex_);
  return sessions_;
}

std::pair<double, double> WebviewBrowserState::panel_size_or_default() const {
  std::lock_guard lock(panel_mutex_);
  return panel_size_.value_or(std::pair{kDefaultWidth, kDefaultHeight});
}

void WebviewBrowserState::set_panel_size(double width, double height) {
  std::lock_guard lock(panel_mutex_);
  panel_size_ = std::pair{width, height};
}

std::string view_label(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out = "agent-browser-";
  for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

nlohmann::ordered_json panel_state(const WebviewBrowserState& state, const std::string& key, bool with_history) {
  nlohmann::ordered_json out;
  out["chatId"] = key;
  auto s = state.existing_session(key);
  if (!s) {
    out["exists"] = false;
    out["open"] = false;
    out["url"] = nullptr;
    out["loaded"] = false;
    return out;
  }
  std::lock_guard open_lock(s->open_mutex);
  std::lock_guard url_lock(s->url_mutex);
  std::lock_guard load_lock(s->load_signal->mutex);
  out["exists"] = true;
  out["open"] = s->open;
  out["url"] = s->url ? nlohmann::ordered_json(*s->url) : nlohmann::ordered_json(nullptr);
  out["loaded"] = s->load_signal->loaded;
  if (with_history) {
    out["canGoBack"] = s->can_go_back;
    out["canGoForward"] = s->can_go_forward;
  }
  return out;
}

void emit_panel_state(WebviewBrowserState& state, const std::string& key) {
  if (state.broadcast) state.broadcast(panel_state(state, key, true));
}

void mark_open(WebviewBrowserState& state, const std::string& key, BrowserSession& session, bool value) {
  {
    std::lock_guard lock(session.open_mutex);
    session.open = value;
  }
  emit_panel_state(state, key);
}

bool shown_to_user(BrowserSession& session) {
  std::lock_guard lock(session.open_mutex);
  return session.open;
}

Result<void> ensure_view(WebviewBrowserState& state, const std::string& key, const std::string& address,
                         bool allow_blank, bool agent) {
  auto target = checked_address(address, allow_blank);
  if (!target) return std::unexpected(target.error());
  const std::string label = view_label(key);
  std::weak_ptr<WebviewBrowserState> weak = state.weak_from_this();

  // One main-thread step decides between navigating the existing view and creating one, so two
  // callers never both create the chat's view.
  enum class Outcome { Navigated, Created };
  using Step = Result<Outcome>;
  auto self = state.shared_from_this();
  Step step = on_main_wait<Step>(
      [self, key, address, allow_blank, target = *target, label, weak]() -> Step {
        WebviewBrowserState& state = *self;
        Shell* s = shell();
        if (s && s->has_child_view(label)) {
          auto session = state.session(key);
          std::optional<std::string> old_url;
          bool old_loaded;
          {
            std::lock_guard lock(session->url_mutex);
            old_url = session->url;
          }
          {
            std::lock_guard lock(session->load_signal->mutex);
            old_loaded = session->load_signal->loaded;
            session->load_signal->loaded = false;
          }
          {
            std::lock_guard lock(session->url_mutex);
            session->url = address;
          }
          note_use(state, *session);
          if (auto r = s->child_navigate(label, target); !r) {
            {
              std::lock_guard lock(session->url_mutex);
              session->url = old_url;
            }
            {
              std::lock_guard lock(session->load_signal->mutex);
              session->load_signal->loaded = old_loaded;
            }
            return std::unexpected(fmt::format("Не удалось перейти на {}: {}", address, r.error()));
          }
          return Outcome::Navigated;
        }
        auto session = state.session(key);
        session->mark_loading();
        if (!s || !s->has_window(kMainWindow)) return std::unexpected(std::string(kNoMainWindow));
        bool retired;
        {
          std::lock_guard lock(session->stage_mutex);
          retired = session->stage.retired;
        }
        // A chat whose view was closed to make room keeps its session whatever happens here.
        auto forget = [&] {
          if (!retired) state.remove_session(key);
        };
        make_room(state, key);
        if (!velora_base::descriptors::enough_for_child_view()) {
          forget();
          return std::unexpected(no_descriptors_text());
        }
        auto signal = session->load_signal;
        velora_platform::ChildViewOptions o;
        o.label = label;
        o.parent = kMainWindow;
        o.url = target;
        auto [w, h] = state.panel_size_or_default();
        o.x = kOffPanel;
        o.y = kOffPanel;
        o.width = w;
        o.height = h;
        o.init_script = page_script();
        o.script_world = kScriptWorld;
        o.on_new_window = [label](const std::string& uri) {
          std::string scheme = lower(uri.substr(0, uri.find(':')));
          if ((scheme == "http" || scheme == "https") && shell()) (void)shell()->child_navigate(label, uri);
        };
        o.on_load = [weak, key, signal](bool finished, const std::string& uri) {
          {
            std::lock_guard lock(signal->mutex);
            signal->loaded = finished;
            if (!finished) ++signal->starts;
          }
          signal->changed.notify_all();
          auto st = weak.lock();
          if (!st) return;
          if (auto live = st->existing_session(key)) {
            {
              std::lock_guard lock(live->url_mutex);
              live->url = uri;
            }
            emit_panel_state(*st, key);
          }
        };
        o.on_history = [weak, key](const velora_platform::ChildHistory& history) {
          auto st = weak.lock();
          if (!st) return;
          auto live = st->existing_session(key);
          if (!live) return;
          {
            std::lock_guard lock(live->url_mutex);
            live->has_back = history.back;
            if (live->can_go_back == history.back_to_page && live->can_go_forward == history.forward) return;
            live->can_go_back = history.back_to_page;
            live->can_go_forward = history.forward;
          }
          emit_panel_state(*st, key);
        };
        if (auto r = s->add_child_view(o); !r) {
          forget();
          return std::unexpected(fmt::format("Не удалось встроить браузер в приложение: {}", r.error()));
        }
        return Outcome::Created;
      },
      Step(std::unexpected(std::string(kNoMainWindow))));
  if (!step) return std::unexpected(step.error());
  auto session = state.session(key);
  if (*step == Outcome::Created) {
    {
      std::lock_guard lock(session->stage_mutex);
      session->stage.placement = Placement::OffPanel;
      session->stage.retired = false;
      session->stage.used = state.next_use();
      if (agent) session->stage.agent_used_at = state.timing().now();
    }
    {
      std::lock_guard lock(session->url_mutex);
      session->url = address;
    }
    if (!agent) on_main(state, key);
  }
  emit_panel_state(state, key);
  return {};
}

namespace {

// A view closed to keep the live views within their number is made again at its last address, its
// page loaded anew as a start of the program would find it; true when it was. Nothing happens for a
// session whose view was never closed so.
Result<bool> bring_back(WebviewBrowserState& state, const std::string& key, BrowserSession& session) {
  {
    std::lock_guard lock(session.stage_mutex);
    if (!session.stage.retired) return false;
  }
  if (view_exists(key)) return false;
  std::string address = session.current_url().value_or("about:blank");
  if (!checked_address(address, true)) address = "about:blank";
  if (auto made = ensure_view(state, key, address, true, false); !made) return std::unexpected(made.error());
  return true;
}

}  // namespace

Result<void> place_off_panel(WebviewBrowserState& state, const std::string& key, bool force) {
  auto session = state.existing_session(key);
  Shell* s = shell();
  const std::string label = view_label(key);
  if (!session || !s || !s->has_child_view(label)) return {};
  std::lock_guard lock(session->stage_mutex);
  Stage& stage = session->stage;
  if (!force && stage.placement == Placement::InPanel) return {};
  bool hide = false;
  if (!stage.agent_used_at) {
    if (stage.placement == Placement::Hidden) return {};
    hide = true;
  } else {
    bool idle = idle_of(state, *stage.agent_used_at) >= state.timing().idle_limit;
    if (stage.placement == Placement::OffPanel && !idle) return {};
    if (stage.placement == Placement::Hidden && idle) return {};
    hide = idle;
  }
  if (hide) {
    if (auto r = s->child_hide(label); !r) return std::unexpected(r.error());
    stage.placement = Placement::Hidden;
    return {};
  }
  auto [w, h] = state.panel_size_or_default();
  if (auto r = s->child_set_bounds(label, kOffPanel, kOffPanel, w, h); !r) return std::unexpected(r.error());
  if (auto r = s->child_show(label); !r) return std::unexpected(r.error());
  stage.placement = Placement::OffPanel;
  return {};
}

void on_main(WebviewBrowserState& state, const std::string& key) {
  std::weak_ptr<WebviewBrowserState> weak = state.weak_from_this();
  Shell::post([weak, key] {
    if (auto st = weak.lock()) (void)place_off_panel(*st, key, false);
  });
}

void bring_main_forward(WebviewBrowserState& state) {
  bool needed = on_main_wait<bool>(
      [] {
        Shell* s = shell();
        if (!s || !s->has_window(kMainWindow)) return false;
        auto visible = s->is_visible(kMainWindow);
        auto minimized = s->is_minimized(kMainWindow);
        return (visible && !*visible) || (minimized && *minimized);
      },
      false);
  if (needed && state.show_main_window) state.show_main_window();
}

void start_sweeper(WebviewBrowserState& state) {
  std::weak_ptr<WebviewBrowserState> weak = state.weak_from_this();
  auto period = state.timing().sweep_period;
  std::thread([weak, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      auto st = weak.lock();
      if (!st) return;
      auto now = st->timing().now();
      for (const auto& [key, session] : st->sessions_copy()) {
        bool retire = false;
        {
          std::lock_guard lock(session->stage_mutex);
          const Stage& stage = session->stage;
          retire = stage.placement == Placement::OffPanel &&
                   (!stage.agent_used_at ||
                    (now >= *stage.agent_used_at &&
                     std::chrono::duration_cast<std::chrono::seconds>(now - *stage.agent_used_at) >=
                         st->timing().idle_limit));
        }
        if (retire) on_main(*st, key);
      }
    }
  }).detach();
}

// ---- the agent's actions ----

namespace {

// The JSON text that `expression`'s value makes in the page's script world, or why there is none.
Result<std::string> eval_text(WebviewBrowserState& state, const std::string& key, const std::string& expression) {
  // The answer crosses to this process as one JSON text made in the page's script world: a page
  // read of thousands of elements is otherwise copied object by object into a script context here
  // and only then written out as text.
  std::string script = "(() => { try { return JSON.stringify(" + expression +
                       "); } catch (error) { return JSON.stringify({ __error: String(error && error.message || error) }); } })()";
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<std::string, std::string>> value;
  };
  auto answer = std::make_shared<Answer>();
  std::string label = view_label(key);
  auto started = on_main_wait<Result<void>>(
      [label, script, answer]() -> Result<void> {
        Shell* s = shell();
        if (!s) return std::unexpected(std::string("окна нет"));
        return s->child_eval(label, script, [answer](std::expected<std::string, std::string> v) {
          {
            std::lock_guard lock(answer->mutex);
            answer->value = std::move(v);
          }
          answer->done.notify_all();
        }, true);
      },
      Result<void>(std::unexpected(std::string("главный цикл не ответил"))));
  if (!started) return std::unexpected(fmt::format("Не удалось выполнить скрипт в окне: {}", started.error()));
  std::unique_lock lock(answer->mutex);
  if (!answer->done.wait_for(lock, state.timing().eval_limit, [&] { return answer->value.has_value(); })) {
    return std::unexpected(std::string(kNoAnswer));
  }
  if (!*answer->value) {
    return std::unexpected(fmt::format("Не удалось выполнить скрипт в окне: {}", answer->value->error()));
  }
  return std::move(**answer->value);
}

// The page's text as a value; a thrown error (`__error`) as its text.
Result<json> page_value(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) value = json(text);
  if (value.is_object()) {
    auto it = value.find("__error");
    if (it != value.end() && it->is_string()) return std::unexpected(it->get<std::string>());
  }
  return value;
}

std::string page_call(std::string_view function, const json& args) {
  // One evaluation both checks that the page layer is there and calls it.
  return fmt::format("typeof window.__ra !== \"object\" ? {{ __no_layer: true }} : window.__ra.{}({})", function,
                     args.dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<json> no_layer_refused(Result<json> value) {
  if (value && value->is_object() && value->contains("__no_layer")) return std::unexpected(std::string(kNoLayer));
  return value;
}

}  // namespace

Result<json> eval_json(WebviewBrowserState& state, const std::string& key, const std::string& expression) {
  auto text = eval_text(state, key, expression);
  if (!text) return std::unexpected(std::move(text.error()));
  return page_value(*text);
}

Result<json> call_page(WebviewBrowserState& state, const std::string& key, std::string_view function,
                       const json& args) {
  return no_layer_refused(eval_json(state, key, page_call(function, args)));
}

// pageClick called with the click's events watched from the script world: whether the click
// leaves the page (a link to another document, a form submitted) is known only once the page's
// own handlers have had their say, and the view starts the load a moment after the click
// returns. The answer is pageClick's own, or {clicked: that answer, navigates: bool}.
constexpr const char* kWatchedClick = R"JS((args) => {
  let click = null, submit = null;
  const onClick = (e) => { if (!click) click = e; };
  const onSubmit = (e) => { if (!submit) submit = e; };
  window.addEventListener("click", onClick, true);
  window.addEventListener("submit", onSubmit, true);
  let answer;
  try {
    answer = window.__ra.pageClick(args);
  } finally {
    window.removeEventListener("click", onClick, true);
    window.removeEventListener("submit", onSubmit, true);
  }
  if (!answer || answer.__error !== undefined) return answer;
  function followsLink(e) {
    if (!e || e.defaultPrevented || !e.target || !e.target.closest) return false;
    const link = e.target.closest("a[href], area[href]");
    if (!link || link.hasAttribute("download")) return false;
    let to;
    try { to = new URL(link.href, location.href); } catch (error) { return false; }
    if (!/^(https?|file):$/.test(to.protocol)) return false;
    // A jump to an anchor of this very document loads nothing.
    return !(to.hash && to.href.split("#")[0] === location.href.split("#")[0]);
  }
  const submitted = !!submit && !submit.defaultPrevented &&
    String((submit.target && submit.target.method) || "").toLowerCase() !== "dialog";
  return { clicked: answer, navigates: followsLink(click) || submitted };
})JS";

void wait_ready(WebviewBrowserState& state, BrowserSession& session) {
  auto signal = session.load_signal;
  std::unique_lock lock(signal->mutex);
  signal->changed.wait_for(lock, state.timing().load_limit, [&] { return signal->loaded; });
}

Result<json> upload_payload(const json& args) {
  auto p = args.is_object() ? args.find("path") : json::const_iterator();
  if (!args.is_object() || p == args.end() || !filled(*p)) {
    return std::unexpected(std::string("Нужен аргумент path — путь к файлу"));
  }
  // Named as the listings name it (a name not in UTF-8 in its shown form): the file is its bytes.
  const std::string path = p->get<std::string>();
  const std::filesystem::path file{velora_tools::args::unescape_path(path)};
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected(fmt::format("Файл не найден: {}", path));
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(fmt::format("Это не файл: {}", path));
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("Файл не найден: {}", path));
  if (size > kMaxUpload) {
    return std::unexpected(fmt::format(
        "Файл больше {} МБ — встроенный браузер такие на сайт не загружает. Покажи страницу человеку (browser_show) "
        "и попроси выбрать файл самому: {}",
        8, path));
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return std::unexpected(fmt::format("Не удалось прочитать {}: {}", path, std::strerror(errno)));
  }
  std::string name = file.filename().string();
  if (name.empty()) return std::unexpected(fmt::format("У пути нет имени файла: {}", path));
  json out = args;
  out.erase("path");
  // The name goes through a lossy dump so that a non-UTF-8 file name cannot break the call.
  json safe_name = json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace));
  out["files"] = json::array({json{{"name", safe_name},
                                   {"type", remote_files::content_type_for(name)},
                                   {"data", velora_base::base64::encode(bytes)}}});
  return out;
}

namespace {

const std::map<std::string, std::string, std::less<>>& refused_actions() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"drag", "Перетаскивания здесь нет: поищи на странице кнопку или поле, которые делают то же"},
      {"download",
       "Скачивания здесь нет: возьми прямую ссылку через browser_extract (mode=attribute, attribute=href) и открой её "
       "в браузере человека (open_url) — файл ляжет в его «Загрузки»"},
      {"new_tab", "Вкладка здесь одна: открой адрес через browser_open, к прежней странице вернёт browser_back"},
      {"list_tabs", "Вкладка здесь одна: где она сейчас — browser_get_page, другой адрес — browser_open"},
      {"switch_tab", "Вкладка здесь одна: где она сейчас — browser_get_page, другой адрес — browser_open"},
      {"close_tab", "Вкладка здесь одна: где она сейчас — browser_get_page, другой адрес — browser_open"},
      {"screenshot",
       "Снимка страницы здесь нет: текст и элементы — browser_get_page, разметка и стили — browser_extract с "
       "mode=html. Посмотреть глазами — browser_show и спросить человека"},
      {"get_network_summary",
       "Консоли и сетевых ошибок отсюда не видно: перечитай страницу browser_get_page — сообщение об ошибке обычно в "
       "её тексте"},
      {"get_cookies_metadata", "Сводки cookie здесь нет"},
  };
  return *m;
}

std::string refusal(const std::string& action) {
  auto it = refused_actions().find(action);
  std::string text = fmt::format("Встроенный браузер не поддерживает {}. {}", action,
                                 it == refused_actions().end() ? std::string() : it->second);
  text = trim_right(text);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::optional<std::int64_t> non_negative_integer(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

json pass_args(const json& args) { return args.is_object() ? args : json::object(); }

Result<json> read_page(WebviewBrowserState& state, const std::string& key, std::int64_t max) {
  return call_page(state, key, "pageRead", json{{"max_elements", max}});
}

// read_page, the answer kept as the page wrote it when that is the JSON library's own form and no
// refusal (`__error`, `__no_layer`) is in it; otherwise exactly what read_page answers.
Result<AgentAnswer> read_page_text(WebviewBrowserState& state, const std::string& key, std::int64_t max) {
  auto text = eval_text(state, key, page_call("pageRead", json{{"max_elements", max}}));
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string> keys;
  if (auto dumped = velora_tools::json_text::Dumped::adopt(std::move(*text), &keys)) {
    if (std::none_of(keys.begin(), keys.end(), [](const std::string& k) { return k == "__error" || k == "__no_layer"; }))
      return AgentAnswer(std::move(*dumped));
    *text = dumped->text();
  }
  auto value = no_layer_refused(page_value(*text));
  if (!value) return std::unexpected(std::move(value.error()));
  return AgentAnswer(std::move(*value));
}

// Whether the view's history has an entry in that direction (a reload always has its page).
bool history_leads(BrowserSession& session, std::string_view action) {
  std::lock_guard lock(session.url_mutex);
  if (action == "back") return session.has_back;
  if (action == "forward") return session.can_go_forward;
  return true;
}

// Back, forward or reload, then the page once it has loaded. A move with no entry that way starts
// no load: the page is read as it stands at once, rather than after the whole load limit.
Result<json> history_move(WebviewBrowserState& state, const std::string& key, BrowserSession& session,
                          std::string_view action, const std::string& expression) {
  if (!history_leads(session, action)) return read_page(state, key, 40);
  session.mark_loading();
  if (auto r = eval_json(state, key, expression); !r) return r;
  wait_ready(state, session);
  return read_page(state, key, 40);
}

Result<json> scroll(WebviewBrowserState& state, const std::string& key, const json& args) {
  std::int64_t times = 1;
  if (auto t = non_negative_integer(args, "times")) times = std::min<std::int64_t>(std::max<std::int64_t>(*t, 1), 30);
  auto first = call_page(state, key, "pageScroll", pass_args(args));
  if (!first || times == 1) return first;
  json last = *first;
  bool to_bottom = args.is_object() && args.value("to", json()) == json("bottom");
  std::this_thread::sleep_for(state.timing().scroll_pause);
  for (std::int64_t n = 2; n <= times; ++n) {
    auto next = call_page(state, key, "pageScroll", pass_args(args));
    if (!next) return next;
    auto height = [](const json& v) { return v.is_object() && v.contains("height_after") ? v["height_after"] : json(); };
    if (to_bottom && height(*next) == height(last)) {
      return json{{"stopped_growing_after", n}, {"state", *next}};
    }
    last = *next;
    if (n < times) std::this_thread::sleep_for(state.timing().scroll_pause);
  }
  return last;
}

Result<json> wait_for(WebviewBrowserState& state, const std::string& key, BrowserSession& session, const json& args) {
  std::int64_t timeout = 10000;
  if (args.is_object()) {
    auto it = args.find("timeout_ms");
    if (it != args.end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v)) timeout = std::min<std::int64_t>(static_cast<std::int64_t>(std::max(0.0, std::floor(v))), 45000);
    }
  }
  json check = pass_args(args);
  check["wait_id"] = WAIT_SEQ.fetch_add(1);
  bool condition = false;
  for (const char* k : {"selector", "text", "role", "name", "label", "placeholder", "test_id", "url_contains"}) {
    condition = condition || (args.is_object() && args.contains(k) && filled(args[k]));
  }
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(timeout);
  std::optional<json> last;
  for (;;) {
    if (session.loaded()) {
      auto r = call_page(state, key, "pageWaitCheck", check);
      if (!r) return r;
      if (r->is_object() && r->value("done", json()) == json(true)) {
        (*r)["waited_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        return r;
      }
      last = *r;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(state.timing().poll, deadline - now));
  }
  auto text_of = [&](const char* k) -> std::optional<std::string> {
    if (last && last->is_object() && last->contains(k) && (*last)[k].is_string()) return (*last)[k].get<std::string>();
    return std::nullopt;
  };
  if (!condition) {
    json url = last && last->is_object() && last->contains("url") ? (*last)["url"] : json(nullptr);
    return json{{"done", true},
                {"settled", false},
                {"waited_ms", timeout},
                {"url", url},
                {"note", text_of("hint").value_or("Страница всё ещё загружается.")}};
  }
  if (last) {
    return std::unexpected(trim_right(fmt::format("Условие не наступило за {} мс: {}. {}", timeout,
                                                  text_of("waiting_for").value_or("условие"),
                                                  text_of("hint").value_or(""))));
  }
  return std::unexpected(fmt::format(
      "Условие не наступило за {} мс: страница всё это время загружалась. Перечитай её browser_get_page или жди "
      "дольше (timeout_ms до 45000)",
      timeout));
}

}  // namespace

Result<json> run_action(WebviewBrowserState& state, const std::string& session_id, const std::string& action,
                        const json& args, bool agent) {
  const std::string& key = session_id;
  if (action == "status") {
    auto ps = panel_state(state, key);
    return json{{"open", ps["exists"].get<bool>()},
                {"shown_to_user", ps["open"].get<bool>()},
                {"last_url", ps["url"].is_null() ? json(nullptr) : json(ps["url"].get<std::string>())},
                {"engine", "WKWebView"}};
  }
  if (action == "open") {
    auto u = args.is_object() ? args.find("url") : json::const_iterator();
    if (!args.is_object() || u == args.end() || !u->is_string()) {
      return std::unexpected(std::string("Нужен аргумент url"));
    }
    std::string url = u->get<std::string>();
    if (auto r = ensure_view(state, key, url, false, agent); !r) return std::unexpected(r.error());
    auto session = state.session(key);
    if (agent) {
      agent_touch(state, key);
      if (args.value("show", json()) == json(true)) {
        mark_open(state, key, *session, true);
        bring_main_forward(state);
      }
    }
    wait_ready(state, *session);
    {
      std::lock_guard lock(session->url_mutex);
      session->url = url;
    }
    auto page = read_page(state, key, 40);
    if (!page) return page;
    if (page->is_object()) (*page)["shown_to_user"] = shown_to_user(*session);
    return page;
  }
  auto session = state.existing_session(key);
  if (session) {
    auto back = bring_back(state, key, *session);
    if (!back) return std::unexpected(back.error());
    if (*back) wait_ready(state, *session);
  }
  if (!session || !view_exists(key)) return std::unexpected(std::string(kNotOpen));
  note_use(state, *session);
  if (agent && action != "close") agent_touch(state, key);
  const json a = pass_args(args);
  if (action == "show") {
    mark_open(state, key, *session, true);
    bring_main_forward(state);
    auto url = session->current_url();
    return json{{"shown_to_user", true}, {"url", url ? json(*url) : json(nullptr)}};
  }
  if (action == "get_page") return read_page(state, key, non_negative_integer(args, "max_elements").value_or(60));
  if (action == "click") {
    auto signal = session->load_signal;
    std::uint64_t starts_before;
    {
      std::lock_guard lock(signal->mutex);
      starts_before = signal->starts;
    }
    auto watched = eval_json(state, key,
                             fmt::format("typeof window.__ra !== \"object\" ? {{ __no_layer: true }} : ({})({})",
                                         kWatchedClick, a.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!watched) return watched;
    if (watched->is_object() && watched->contains("__no_layer")) return std::unexpected(std::string(kNoLayer));
    json clicked = watched->is_object() && watched->contains("clicked") ? (*watched)["clicked"] : *watched;
    if (watched->is_object() && watched->value("navigates", json()) == json(true)) {
      // The load wait returns at once while the view has not begun the next page yet.
      std::unique_lock lock(signal->mutex);
      signal->changed.wait_for(lock, state.timing().load_start_limit,
                               [&] { return signal->starts != starts_before; });
    }
    wait_ready(state, *session);
    auto page = read_page(state, key, 40);
    if (!page) return page;
    return json{{"clicked", clicked}, {"page", *page}};
  }
  if (action == "type") {
    auto typed = call_page(state, key, "pageType", a);
    if (typed && a.value("press_enter", json()) == json(true)) wait_ready(state, *session);
    return typed;
  }
  if (action == "press_key") {
    auto pressed = call_page(state, key, "pagePressKey", a);
    if (pressed && a.value("key", json()) == json("Enter")) wait_ready(state, *session);
    return pressed;
  }
  if (action == "hover") return call_page(state, key, "pageHover", a);
  if (action == "select") return call_page(state, key, "pageSelect", a);
  if (action == "extract") return call_page(state, key, "pageExtract", a);
  if (action == "scroll") return scroll(state, key, args);
  if (action == "wait") return wait_for(state, key, *session, args);
  if (action == "back") return history_move(state, key, *session, action, "(history.back(), 'ok')");
  if (action == "forward") return history_move(state, key, *session, action, "(history.forward(), 'ok')");
  if (action == "reload") return history_move(state, key, *session, action, "(location.reload(), 'ok')");
  if (action == "upload") {
    auto payload = upload_payload(args);
    if (!payload) return std::unexpected(payload.error());
    return call_page(state, key, "pageUpload", *payload);
  }
  if (action == "close") {
    {
      std::lock_guard lock(session->stage_mutex);
      session->stage.agent_used_at.reset();
    }
    mark_open(state, key, *session, false);
    on_main(state, key);
    return json{{"closed", true}};
  }
  return std::unexpected(refusal(action));
}

Result<AgentAnswer> run_agent_action(WebviewBrowserState& state, const std::string& session_id,
                                     const std::string& action, const json& args) {
  if (action == "get_page") {
    auto session = state.existing_session(session_id);
    if (session && view_exists(session_id)) {
      agent_touch(state, session_id);
      return read_page_text(state, session_id, non_negative_integer(args, "max_elements").value_or(60));
    }
  }
  auto value = run_action(state, session_id, action, args, true);
  if (!value) return std::unexpected(std::move(value.error()));
  return AgentAnswer(std::move(*value));
}

// ---- the pane's commands ----

Result<void> browser_panel_create(WebviewBrowserState& state, const std::string& chat_id) {
  if (auto r = ensure_view(state, chat_id, "about:blank", true, false); !r) return r;
  mark_open(state, chat_id, *state.session(chat_id), true);
  return {};
}

Result<void> browser_panel_open(WebviewBrowserState& state, const std::string& chat_id, const std::string& url) {
  if (auto r = ensure_view(state, chat_id, url, false, false); !r) return r;
  mark_open(state, chat_id, *state.session(chat_id), true);
  return {};
}

Result<void> browser_panel_navigate(WebviewBrowserState& state, const std::string& chat_id,
                                    const std::string& action) {
  // On its first page the pane has nowhere to go back to but the empty page it began with, and on
  // its last nowhere to go forward to: the press changes nothing and ends at once.
  if (action == "back" || action == "forward") {
    auto session = state.existing_session(chat_id);
    if (session) {
      std::lock_guard lock(session->url_mutex);
      if (action == "back" ? !session->can_go_back : !session->can_go_forward) return {};
    }
  }
  auto r = run_action(state, chat_id, action, json::object(), false);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> browser_panel_show(WebviewBrowserState& state, const std::string& chat_id) {
  auto self = state.shared_from_this();
  return on_main_wait<Result<void>>(
      [self, chat_id]() -> Result<void> {
        WebviewBrowserState& state = *self;
        auto session = state.existing_session(chat_id);
        if (!session) return std::unexpected(std::string("Браузерная сессия чата ещё не создана"));
        if (!shell() || !shell()->has_child_view(view_label(chat_id))) {
          auto back = bring_back(state, chat_id, *session);
          if (!back) return std::unexpected(back.error());
          if (!*back) return std::unexpected(std::string("Окно браузера чата не найдено"));
        }
        note_use(state, *session);
        mark_open(state, chat_id, *session, true);
        return {};
      },
      Result<void>(std::unexpected(std::string(kNoMainWindow))));
}

Result<void> browser_panel_set_bounds(WebviewBrowserState& state, const std::string& chat_id,
                                      const PanelBounds& b) {
  auto self = state.shared_from_this();
  return on_main_wait<Result<void>>(
      [self, chat_id, b]() -> Result<void> {
        WebviewBrowserState& state = *self;
        auto session = state.existing_session(chat_id);
        const std::string label = view_label(chat_id);
        Shell* s = shell();
        if (!session || !s) return {};
        if (!s->has_child_view(label)) {
          // The pane is back for a chat whose view was closed to make room.
          if (b.width < 1 || b.height < 1 || !shown_to_user(*session)) return {};
          auto back = bring_back(state, chat_id, *session);
          if (!back) return std::unexpected(back.error());
          if (!*back) return {};
        }
        if (b.width < 1 || b.height < 1) return place_off_panel(state, chat_id, true);
        if (!shown_to_user(*session)) return {};
        state.set_panel_size(b.width, b.height);
        std::lock_guard lock(session->stage_mutex);
        session->stage.used = state.next_use();
        if (auto r = s->child_set_bounds(label, b.x, b.y, b.width, b.height); !r) return r;
        if (auto r = s->child_show(label); !r) return r;
        session->stage.placement = Placement::InPanel;
        return {};
      },
      Result<void>(std::unexpected(std::string(kNoMainWindow))));
}

Result<void> browser_panel_hide(WebviewBrowserState& state, const std::string& chat_id) {
  auto self = state.shared_from_this();
  return on_main_wait<Result<void>>([self, chat_id] { return place_off_panel(*self, chat_id, true); },
                                    Result<void>(std::unexpected(std::string(kNoMainWindow))));
}

Result<void> browser_panel_close(WebviewBrowserState& state, const std::string& chat_id) {
  auto self = state.shared_from_this();
  return on_main_wait<Result<void>>(
      [self, chat_id]() -> Result<void> {
        WebviewBrowserState& state = *self;
        auto session = state.existing_session(chat_id);
        if (!session) return {};
        if (auto r = place_off_panel(state, chat_id, true); !r) return r;
        mark_open(state, chat_id, *session, false);
        return {};
      },
      Result<void>(std::unexpected(std::string(kNoMainWindow))));
}

Result<void> browser_panel_destroy(WebviewBrowserState& state, const std::string& chat_id) {
  auto self = state.shared_from_this();
  return on_main_wait<Result<void>>(
      [self, chat_id]() -> Result<void> {
        WebviewBrowserState& state = *self;
        const std::string label = view_label(chat_id);
        Shell* s = shell();
        if (s && s->has_child_view(label)) {
          if (auto r = s->child_close(label); !r) return r;
        }
        state.remove_session(chat_id);
        emit_panel_state(state, chat_id);
        return {};
      },
      Result<void>(std::unexpected(std::string(kNoMainWindow))));
}

Result<PanelBounds> read_bounds(const json& bounds) {
  auto number = [](const json& v) { return v.is_number(); };
  if (bounds.is_array()) {
    if (bounds.size() != 4 || !std::all_of(bounds.begin(), bounds.end(), number)) {
      return std::unexpected(std::string("bounds: нужен массив из четырёх чисел [x, y, width, height]"));
    }
    return PanelBounds{bounds[0].get<double>(), bounds[1].get<double>(), bounds[2].get<double>(),
                       bounds[3].get<double>()};
  }
  if (!bounds.is_object()) return std::unexpected(std::string("bounds: нужен объект {x, y, width, height}"));
  PanelBounds out;
  for (auto [key, slot] : {std::pair{"x", &out.x}, {"y", &out.y}, {"width", &out.width}, {"height", &out.height}}) {
    auto it = bounds.find(key);
    if (it == bounds.end()) return std::unexpected(fmt::format("bounds: нет ключа {}", key));
    if (!it->is_number()) return std::unexpected(fmt::format("bounds: {} должно быть числом", key));
    *slot = it->get<double>();
  }
  return out;
}

}  // namespace velora_lib::webview_browser
