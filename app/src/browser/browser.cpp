#include "velora_lib/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velora_lib/state.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/trace.hpp"

extern char** environ;

namespace velora_lib::browser {

namespace {

// The text with invalid UTF-8 replaced.
std::string lossy(const std::string& s) {
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

std::string_view mode_name(BrowserMode mode) {
  switch (mode) {
    case BrowserMode::isolated: return "isolated";
    case BrowserMode::persistent: return "persistent";
    case BrowserMode::builtin: return "builtin";
  }
  return "builtin";
}

namespace {

std::expected<BrowserMode, std::string> read_mode(const json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a browser mode", v.type_name()));
  auto s = v.get<std::string>();
  if (s == "isolated") return BrowserMode::isolated;
  if (s == "persistent") return BrowserMode::persistent;
  if (s == "builtin") return BrowserMode::builtin;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `isolated`, `persistent`, `builtin`", s));
}

std::expected<std::optional<std::string>, std::string> read_cdp(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", v.type_name()));
  return v.get<std::string>();
}

}  // namespace

std::expected<BrowserSettings, std::string> read_settings(const json& value) {
  BrowserSettings out;
  json mode = nullptr, cdp = nullptr;
  if (value.is_object()) {
    if (value.contains("mode")) mode = value["mode"];
    if (value.contains("cdp_url")) cdp = value["cdp_url"];
    if (value.contains("mode") && mode.is_null()) return std::unexpected(std::string("invalid type: null, expected a browser mode"));
  } else if (value.is_array()) {
    if (value.size() > 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", value.size()));
    if (value.size() > 0) mode = value[0];
    if (value.size() > 1) cdp = value[1];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct BrowserSettings", value.type_name()));
  }
  if (!mode.is_null()) {
    auto m = read_mode(mode);
    if (!m) return std::unexpected(m.error());
    out.mode = *m;
  }
  auto c = read_cdp(cdp);
  if (!c) return std::unexpected(c.error());
  out.cdp_url = *c;
  return out;
}

// ---- the worker process ----

struct BrowserWorker::Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::expected<Item, std::string>> items;
};

namespace {

bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void reader(int fd, std::shared_ptr<BrowserWorker::Lines> lines) {
  std::string pending;
  char buf[8192];
  auto push = [&](std::expected<BrowserWorker::Item, std::string> item) {
    {
      std::lock_guard lock(lines->mutex);
      lines->items.push_back(std::move(item));
    }
    lines->changed.notify_all();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      push(std::unexpected(std::string(std::strerror(errno))));
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      push(BrowserWorker::Item(std::move(line)));
    }
  }
  if (!pending.empty()) push(BrowserWorker::Item(std::move(pending)));
  ::close(fd);
  push(BrowserWorker::Item(BrowserWorker::Closed{}));
}

using velora_tools::child_process::fork_from_lasting_thread;

}  // namespace

std::expected<std::unique_ptr<BrowserWorker>, std::string> BrowserWorker::start(const Options& o) {
  // The environment: ours, with the worker's settings in place.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["VELORA_BROWSER_MODE"] = std::string(mode_name(o.mode));
  if (o.profile_dir) env["VELORA_BROWSER_PROFILE"] = o.profile_dir->string();
  if (o.shots_dir) env["VELORA_BROWSER_SHOTS"] = o.shots_dir->string();
  std::string cdp = o.cdp_url ? trim(*o.cdp_url) : std::string();
  if (!cdp.empty()) env["VELORA_BROWSER_CDP"] = cdp;
  else env.erase("VELORA_BROWSER_CDP");
  std::string node_dir = o.node.parent_path().string();
  if (!node_dir.empty()) {
    auto it = env.find("PATH");
    env["PATH"] = it == env.end() || it->second.empty() ? node_dir : node_dir + ":" + it->second;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string node = o.node.string(), script = o.script.string();
  std::filesystem::path cwd = o.script.parent_path().parent_path();
  std::string cwd_text = cwd.empty() ? "." : cwd.string();

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Standard input is a socket pair, so that a write to a worker that has gone fails with an
  // error (MSG_NOSIGNAL) instead of a SIGPIPE that would end the program.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) {
    return std::unexpected(std::string("Нет stdin у Playwright worker"));
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(std::string("Нет stdout у Playwright worker"));
  }
  // The exec failure travels back through a close-on-exec pipe.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) err_pipe[0] = err_pipe[1] = -1;
  pid_t parent = getpid();
  pid_t pid = fork_from_lasting_thread([&]() -> pid_t {
    pid_t child = fork();
    if (child == 0) {
      // Node (and the browser it drives, through its pipe) never outlives the program.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      if (chdir(cwd_text.c_str()) != 0) {
        // Keep the program's folder.
      }
      std::vector<char*> argv{node.data(), script.data(), nullptr};
      if (node.find('/') == std::string::npos) {
        // A bare name is looked up on the worker's PATH.
        for (char** e = envp.data(); *e; ++e) {
          if (std::strncmp(*e, "PATH=", 5) == 0) setenv("PATH", *e + 5, 1);
        }
        execvpe(node.c_str(), argv.data(), envp.data());
      } else {
        execve(node.c_str(), argv.data(), envp.data());
      }
      int e = errno;
      if (err_pipe[1] >= 0) (void)!::write(err_pipe[1], &e, sizeof e);
      _exit(127);
    }
    // errno belongs to the forking thread: a failure travels back as its negative.
    return child < 0 ? -errno : child;
  });
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (pid < 0) {
    int e = -pid;
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return std::unexpected(fmt::format("Не удалось запустить Node.js для Playwright ({}): {}", node, std::strerror(e)));
  }
  int exec_error = 0;
  if (err_pipe[0] >= 0) {
    ssize_t n;
    do {
      n = ::read(err_pipe[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
    ::close(err_pipe[0]);
  }
  if (exec_error != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    waitpid(pid, nullptr, 0);
    return std::unexpected(
        fmt::format("Не удалось запустить Node.js для Playwright ({}): {}", node, std::strerror(exec_error)));
  }
  std::unique_ptr<BrowserWorker> w(new BrowserWorker());
  w->pid_ = pid;
  w->input_ = in_pipe[1];
  w->lines_ = std::make_shared<Lines>();
  std::thread(reader, out_pipe[0], w->lines_).detach();
  return w;
}

std::expected<void, std::string> BrowserWorker::write_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(input_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::expected<BrowserWorker::Item, std::string>> BrowserWorker::next_line(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(lines_->mutex);
  if (!lines_->changed.wait_for(lock, limit, [&] { return !lines_->items.empty(); })) return std::nullopt;
  auto item = std::move(lines_->items.front());
  // The end of the output stays for every later reader.
  if (!(item && std::holds_alternative<Closed>(*item))) lines_->items.pop_front();
  return item;
}

BrowserWorker::~BrowserWorker() {
  bool wrote = input_ >= 0 && write_line("{\"action\":\"close\",\"args\":null}\n").has_value();
  if (input_ >= 0) ::close(input_);
  if (pid_ <= 0) return;
  if (wrote) {
    for (int i = 0; i < 60; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// ---- Node.js ----

namespace macos_node {

std::optional<std::filesystem::path> on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / "node";
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> in_usual_prefixes() {
  std::vector<std::filesystem::path> candidates{"/opt/homebrew/bin/node", "/usr/local/bin/node", "/opt/local/bin/node",
                                                "/usr/bin/node"};
  if (const char* home = std::getenv("HOME")) candidates.push_back(std::filesystem::path(home) / ".volta/bin/node");
  for (const auto& c : candidates) {
    if (executable_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> from_login_shell() {
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env && *shell_env ? shell_env : "/bin/zsh";
  // A login shell that hangs (a prompt waiting for input) is given 5 s. The runner waits for the
  // shell to end after its output closes, so a shell still exiting is not taken for a failure.
  namespace cp = velora_tools::child_process;
  auto ran = cp::run(cp::Command{.program = shell, .args = {"-lic", "command -v node"}, .err = {.enabled = false}},
                     cp::Watch{.limit = std::chrono::seconds(5)});
  if (!ran || ran->end != cp::End::Exited || ran->code() != 0) return std::nullopt;
  // The last line: an interactive shell may print a greeting first.
  std::string text = trim(ran->out);
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = trim(text.substr(nl + 1));
  if (text.empty() || !executable_file(text)) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace macos_node

// ---- state and commands ----

BrowserMode current_mode(BrowserState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings.mode;
}

nlohmann::ordered_json browser_status(BrowserState& state) {
  BrowserSettings settings;
  {
    std::lock_guard lock(state.settings_mutex);
    settings = state.settings;
  }
  bool running;
  {
    std::lock_guard lock(state.worker_mutex);
    running = state.worker != nullptr;
  }
  if (!running) {
    std::unique_lock call(state.call_mutex, std::try_to_lock);
    running = !call.owns_lock();
  }
  auto profile = velora_tools::app_subdir("browser-profile");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = mode_name(settings.mode);
  out["cdp_url"] = settings.cdp_url ? nlohmann::ordered_json(*settings.cdp_url) : nlohmann::ordered_json(nullptr);
  out["running"] = running;
  out["profile_dir"] = profile ? nlohmann::ordered_json(lossy(profile->string())) : nlohmann::ordered_json(nullptr);
  return out;
}

void browser_set_settings(BrowserState& state, BrowserSettings settings) {
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings = std::move(settings);
  }
  state.generation.fetch_add(1);
  std::unique_ptr<BrowserWorker> old;
  {
    std::lock_guard lock(state.worker_mutex);
    old = std::move(state.worker);
  }
  if (old) {
    // The close handshake may take 3 s; the command does not wait for it.
    std::thread([w = std::move(old)]() mutable { w.reset(); }).detach();
  }
}

std::filesystem::path worker_script(const BrowserState& state) {
  if (state.script_override) return *state.script_override;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto resources = exe.parent_path() / "resources";
  auto first = resources / "scripts" / "browser-worker.mjs";
#ifdef VELORA_DEV_SOURCE_DIR
  if (!std::filesystem::exists(first, ec)) {
    return std::filesystem::path(VELORA_DEV_SOURCE_DIR) / "scripts" / "browser-worker.mjs";
  }
#endif
  return first;
}

namespace {

std::expected<std::unique_ptr<BrowserWorker>, std::string> start_worker(BrowserState& state,
                                                                         const BrowserSettings& settings) {
  auto script = worker_script(state);
  std::error_code ec;
  if (!std::filesystem::exists(script, ec)) {
    return std::unexpected(fmt::format("Playwright worker не найден: {}", script.string()));
  }
  BrowserWorker::Options o;
  o.script = script;
  if (state.node_override) {
    o.node = *state.node_override;
  } else if (auto n = macos_node::on_path()) {
    o.node = *n;
  } else if (auto n2 = macos_node::in_usual_prefixes()) {
    o.node = *n2;
  } else if (auto n3 = macos_node::from_login_shell()) {
    o.node = *n3;
  } else {
    o.node = "node";
  }
  o.mode = settings.mode;
  o.cdp_url = settings.cdp_url;
  o.profile_dir = velora_tools::app_subdir("browser-profile");
  o.shots_dir = velora_tools::app_subdir("screenshots");
  return BrowserWorker::start(o);
}

}  // namespace

std::expected<json, std::string> execute(BrowserState& state, const std::string& tool, const json& args) {
  std::lock_guard call(state.call_mutex);
  BrowserSettings settings;
  {
    std::lock_guard lock(state.settings_mutex);
    settings = state.settings;
  }
  auto generation = state.generation.load();
  std::unique_ptr<BrowserWorker> worker;
  {
    std::lock_guard lock(state.worker_mutex);
    worker = std::move(state.worker);
  }
  if (!worker || worker->broken) {
    worker.reset();
    auto started = start_worker(state, settings);
    if (!started) return std::unexpected(started.error());
    worker = std::move(*started);
  }
  auto answer = [&]() -> std::expected<json, std::string> {
    // {"action", "args"} in this order: the keys are written by hand.
    std::string line = "{\"action\":" + json(tool).dump(-1, ' ', false, json::error_handler_t::replace) +
                       ",\"args\":" + args.dump(-1, ' ', false, json::error_handler_t::replace) + "}\n";
    if (auto w = worker->write_line(line); !w) {
      worker->broken = true;
      return std::unexpected(fmt::format("Playwright worker недоступен: {}", w.error()));
    }
    auto item = worker->next_line(state.timing.reply_limit);
    if (!item) {
      worker->broken = true;
      return std::unexpected(fmt::format(
          "Браузер не ответил за {} с на {}. Браузер будет перезапущен — повтори действие или используй другой подход.",
          state.timing.reply_limit.count() / 1000, tool));
    }
    if (!*item) {
      worker->broken = true;
      return std::unexpected(fmt::format("Ошибка чтения из Playwright worker: {}", item->error()));
    }
    if (std::holds_alternative<BrowserWorker::Closed>(**item)) {
      worker->broken = true;
      return std::unexpected(std::string("Playwright worker завершился без ответа"));
    }
    const std::string& text = std::get<std::string>(**item);
    if (trim(text).empty()) {
      worker->broken = true;
      return std::unexpected(std::string("Playwright worker вернул пустой ответ"));
    }
    json reply;
    try {
      reply = json::parse(text);
    } catch (const json::exception& e) {
      return std::unexpected(fmt::format("Некорректный ответ Playwright worker: {}", e.what()));
    }
    if (reply.is_object() && reply.value("ok", json()) == json(true)) {
      return reply.contains("data") ? reply["data"] : json(nullptr);
    }
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      return std::unexpected(reply["error"].get<std::string>());
    }
    return std::unexpected(std::string("Ошибка Playwright"));
  }();
  if (state.generation.load() == generation && !worker->broken) {
    std::unique_ptr<BrowserWorker> displaced;
    {
      std::lock_guard lock(state.worker_mutex);
      displaced = std::move(state.worker);
      state.worker = std::move(worker);
    }
  } else {
    worker.reset();
  }
  return answer;
}

void register_commands(ipc::Router& router) {
  router.handle(
      "browser_status",
      [](const ipc::Call& call) -> ipc::Result { return browser_status(*call.states.get<BrowserState>()); },
      {ipc::needs<BrowserState>("state")});
  router.handle(
      "browser_set_settings",
      [](const ipc::Call& call) -> ipc::Result {
        auto settings = read_settings(call.args["settings"]);
        if (!settings) return std::unexpected(json(settings.error()));
        browser_set_settings(*call.states.get<BrowserState>(), std::move(*settings));
        return nullptr;
      },
      {ipc::needs<BrowserState>("state")});
}

}  // namespace velora_lib::browser
