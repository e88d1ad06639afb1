// The program installer: a catalogue program from the system's packages through apt. As root apt
// runs directly; otherwise through pkexec, which asks for the administrator's password in a window
// of its own. Success is judged by finding the program afterwards, not by apt's exit code.

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::programs {

namespace {

constexpr double kInstallLimit = 1200;

std::mutex& root_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::optional<bool>& root_override() {
  static std::optional<bool> value;
  return value;
}

bool running_as_root() {
  std::lock_guard lock(root_mutex());
  if (root_override()) return *root_override();
  return ::geteuid() == 0;
}

std::string joined_packages(const Program& entry) {
  std::string out;
  for (auto p : entry.packages) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

json found_answer(const Program& entry, const std::string& path) {
  return json{{"admin", entry.admin},
              {"id", std::string(entry.id)},
              {"installed", true},
              {"path", velora_base::text::repair_utf8(path)},
              {"title", std::string(entry.title)}};
}

}  // namespace

namespace testing {
void set_root(std::optional<bool> root) {
  std::lock_guard lock(root_mutex());
  root_override() = root;
}
}  // namespace testing

std::expected<json, std::string> install_program(const json& args, const CancelGuardPtr& guard) {
  auto id = velora_tools::args::string_arg(args, "id");
  if (!id) return std::unexpected(id.error());
  const Program* entry = program(*id);
  if (!entry) {
    std::string ids;
    for (const auto& e : catalogue()) {
      if (!ids.empty()) ids += ", ";
      ids += e.id;
    }
    return std::unexpected(fmt::format("Нет такой программы в каталоге: {}. Есть: {}", *id, ids));
  }
  if (auto path = locate(entry->binary)) {
    json answer = found_answer(*entry, *path);
    answer["already_installed"] = true;
    answer["note"] = fmt::format("{} уже стоит — ставить не нужно; convert_file найдёт её сам.", entry->title);
    return answer;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> apt_args = {"install", "-y", "--no-install-recommends"};
  for (auto p : entry->packages) apt_args.emplace_back(p);

  std::string program_path;
  std::vector<std::string> run_args;
  std::vector<std::pair<std::string, std::string>> env;
  bool elevated = false;
  if (running_as_root()) {
    auto apt = locate("apt-get");
    if (!apt) {
      return std::unexpected(fmt::format("apt-get на этом компьютере нет — поставить {} нечем. Страница загрузки: {}",
                                         entry->title, entry->page));
    }
    program_path = *apt;
    run_args = apt_args;
    env.emplace_back("DEBIAN_FRONTEND", "noninteractive");
  } else if (auto pkexec = locate("pkexec")) {
    // pkexec clears the environment, so the setting travels through env; apt-get is named by its
    // system path, never looked up on the user's PATH, since it runs as root.
    program_path = *pkexec;
    run_args = {"env", "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get"};
    run_args.insert(run_args.end(), apt_args.begin(), apt_args.end());
    elevated = true;
  } else {
    return std::unexpected(fmt::format(
        "Поставить {} нечем: нужны права администратора, а pkexec на этом компьютере нет. Попроси человека выполнить "
        "в терминале: sudo apt-get install {} — и потом повтори задачу. Страница загрузки: {}",
        entry->title, joined_packages(*entry), entry->page));
  }

  auto done = run_with_env(program_path, run_args, env, std::chrono::duration<double>(kInstallLimit), guard,
                           [] { return true; });
  if (!done) return std::unexpected(done.error());

  forget(entry->binary);
  if (auto path = locate(entry->binary)) {
    json answer = found_answer(*entry, *path);
    answer["already_installed"] = false;
    answer["uac_asked"] = elevated;
    answer["seconds"] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    return answer;
  }
  std::string tail = done->tail(400);
  return std::unexpected(fmt::format("{} не поставилась (код {}).{} Страница загрузки: {}", entry->title,
                                     done->code ? std::to_string(*done->code) : std::string("—"),
                                     tail.empty() ? std::string() : fmt::format(" Вывод apt-get: {}", tail),
                                     entry->page));
}

}  // namespace velora_lib::programs
