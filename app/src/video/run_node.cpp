// Running the runtime's own `node`: npm's "ci" and the render script, each as a supervised child
// with a time limit and the call's cancellation, answering the script's last event line.

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "video_internal.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::video {
namespace {

namespace cp = velora_tools::child_process;

// The script's final line is what matters, so only the newest lines are kept.
constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kStdoutBytes = 8u * 1024 * 1024;

std::vector<std::string> newest_lines(std::string_view out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? out.size() : end;
    std::string_view line = out.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.begin() + 1000);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    char32_t cp = 0;
    std::size_t len = velora_base::text::decode_utf8(text, pos, cp);
    pos += len ? len : 1;
  }
  return std::string(text.substr(0, pos));
}

std::string stderr_tail(std::string_view err) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < err.size()) lines.push_back(err.substr(start));
      break;
    }
    lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    joined += lines[i];
  }
  return first_chars(velora_base::text::trim(joined), 3000);
}

}  // namespace

std::expected<void, std::string> write_if_changed(const fs::path& path, std::string_view text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && velora_base::text::is_valid_utf8(old) && old == text) return {};
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  auto failed = [&](int err) {
    return std::unexpected(
        fmt::format("Не записать {}: {}", velora_tools::args::shown_path(path.native()), velora_base::os_error_text(err)));
  };
  if (!f) return failed(errno);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0) return failed(errno);
  if (!ok) return failed(err);
  return {};
}

std::expected<std::vector<std::string>, std::string> run_node(const fs::path& root, const std::vector<std::string>& args,
                                                              const fs::path& cwd, std::uint32_t limit_seconds,
                                                              const CancelGuardPtr& guard, const EnvList& env) {
  const fs::path node = node_exe(root);
  std::error_code ec;
  if (!fs::is_regular_file(node, ec)) return std::unexpected(std::string("Node.js для видео не установлен"));

  cp::Command command;
  command.program = node.native();
  command.args = args;
  command.cwd = cwd.native();
  std::string path_env = (root / "node" / "bin").native();
  const char* inherited = std::getenv("PATH");
  if (path_env.find(':') == std::string::npos) {
    command.env.emplace_back("PATH", inherited && *inherited ? path_env + ":" + inherited : path_env);
  }
  command.env.emplace_back("npm_config_update_notifier", "false");
  command.env.emplace_back("NODE_NO_WARNINGS", "1");
  if (auto browser = browser_path()) command.env.emplace_back("VELORA_VIDEO_BROWSER", browser->native());
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.out = cp::Capture{true, kStdoutBytes, cp::Keep::Tail};
  command.err = cp::Capture{true, 256u * 1024, cp::Keep::Tail};

  // Everything the run leaves in the temporary folder (the bundle, the browser's profile, frames)
  // goes into a folder of its own that is removed however the run ends: a stopped render cannot
  // clean up after itself.
  std::optional<fs::path> scratch;
  {
    std::error_code made;
    fs::create_directories(root / "tmp", made);
    std::string pattern = (root / "tmp" / "run-XXXXXX").native();
    if (!made && ::mkdtemp(pattern.data())) scratch = fs::path(pattern);
  }
  struct Sweep {
    const std::optional<fs::path>& dir;
    ~Sweep() {
      std::error_code ignored;
      if (dir) fs::remove_all(*dir, ignored);
    }
  } sweep{scratch};
  if (scratch) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.emplace_back(name, scratch->native());
  }

  cp::Watch watch;
  watch.limit = std::chrono::seconds(limit_seconds);
  watch.guard = guard;
  watch.poll = std::chrono::milliseconds(200);
  auto run = cp::run(command, watch);
  if (!run) return std::unexpected(fmt::format("Node.js не запустился: {}", run.error()));
  switch (run->end) {
    case cp::End::Cancelled:
    case cp::End::Abandoned: return std::unexpected(std::string(kStoppedText));
    case cp::End::TimedOut: return std::unexpected(fmt::format("Не уложилось в {} мин и остановлено", limit_seconds / 60));
    case cp::End::WaitFailed: return std::unexpected(run->error);
    case cp::End::Exited: break;
  }

  std::vector<std::string> lines = newest_lines(run->out);
  for (const auto& line : lines) {
    if (line.find(R"("event":"done")") != std::string::npos || line.find(R"("event":"error")") != std::string::npos) {
      return lines;
    }
  }
  if (run->code() == 0) return lines;
  std::string tail = stderr_tail(run->err);
  if (!tail.empty()) return std::unexpected(std::move(tail));
  if (auto code = run->code()) return std::unexpected(fmt::format("процесс завершился с кодом {}", *code));
  return std::unexpected(fmt::format("процесс завершился с кодом сигнал {}", run->signal().value_or(0)));
}

std::expected<json, std::string> runner(const fs::path& root, const std::vector<std::string>& command_and_args,
                                        const fs::path& cwd, std::uint32_t limit_seconds, const CancelGuardPtr& guard,
                                        const EnvList& env) {
  const fs::path script = root / "workspace" / "render.mjs";
  if (auto w = write_if_changed(script, render_script_text()); !w) return std::unexpected(w.error());
  std::vector<std::string> args{script.native()};
  args.insert(args.end(), command_and_args.begin(), command_and_args.end());
  auto lines = run_node(root, args, cwd, limit_seconds, guard, env);
  if (!lines) return std::unexpected(lines.error());
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    json value = json::parse(velora_base::text::trim(*it), nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("event")) continue;
    const json& event = value["event"];
    if (event.is_string() && event.get_ref<const std::string&>() == "done") {
      value.erase("event");
      return value;
    }
    auto message = value.find("message");
    if (message != value.end() && message->is_string()) return std::unexpected(message->get<std::string>());
    return std::unexpected(std::string("Рендер упал без описания"));
  }
  return std::unexpected(std::string("Раннер видео не ответил"));
}

}  // namespace velora_lib::video
