// The program installer: a catalogue program from the system's packages through apt. As root apt
// runs directly; otherwise through pkexec, which asks for the administrator's password in a window
// of its own. Success is judged by finding the program afterwards, not by apt's exit code.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::programs {

namespace {

constexpr double kInstallLimit = 1200;

// $1 is apt-get, the rest are the packages. Refreshes the package lists only when the install
// cannot find a package.
constexpr const char* kInstallScript =
    "apt=$1; shift\n"
    "out=$(\"$apt\" install -y --no-install-recommends \"$@\" 2>&1); code=$?\n"
    "printf '%s\\n' \"$out\"\n"
    "case $out in *'Unable to locate package'*|*'has no installation candidate'*)\n"
    "  \"$apt\" update && \"$apt\" install -y --no-install-recommends \"$@\"; exit $?;;\n"
    "esac\n"
    "exit $code\n";

std::mutex& root_mutex();

struct Waiting {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<Finished, std::string>> result;
};

std::optional<double>& limit_override() {
  static std::optional<double> value;
  return value;
}

double install_limit() {
  std::lock_guard lock(root_mutex());
  return limit_override().value_or(kInstallLimit);
}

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
              {"path", velora_tools::args::shown_path(path)},
              {"title", std::string(entry.title)}};
}

}  // namespace

namespace testing {
void set_root(std::optional<bool> root) {
  std::lock_guard lock(root_mutex());
  root_override() = root;
}
void set_install_limit(std::optional<double> seconds) {
  std::lock_guard lock(root_mutex());
  limit_override() = seconds;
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
  // One script for both ways in, so pkexec asks for the password once: install; when the package
  // lists do not know the package yet (a fresh machine), refresh them once and install again.
  std::vector<std::string> script_args = {"/bin/sh", "-c", kInstallScript, "velora-install"};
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
    program_path = "/bin/sh";
    run_args.assign(script_args.begin() + 1, script_args.end());
    run_args.push_back(*apt);
    env.emplace_back("DEBIAN_FRONTEND", "noninteractive");
  } else if (auto pkexec = locate("pkexec")) {
    // pkexec clears the environment, so the setting travels through env; apt-get is named by its
    // system path, never looked up on the user's PATH, since it runs as root.
    program_path = *pkexec;
    run_args = {"env", "DEBIAN_FRONTEND=noninteractive"};
    run_args.insert(run_args.end(), script_args.begin(), script_args.end());
    run_args.emplace_back("/usr/bin/apt-get");
    elevated = true;
  } else {
    return std::unexpected(fmt::format(
        "Поставить {} нечем: нужны права администратора, а pkexec на этом компьютере нет. Попроси человека выполнить "
        "в терминале: sudo apt-get install {} — и потом повтори задачу. Страница загрузки: {}",
        entry->title, joined_packages(*entry), entry->page));
  }
  for (auto p : entry->packages) run_args.emplace_back(p);

  // apt and dpkg are never killed mid-install: that can leave the system's packages half
  // configured. A stop or the time limit ends the wait; the install runs to its end on its own,
  // and the program is found by the next lookup.
  auto waiting = std::make_shared<Waiting>();
  std::thread([waiting, program_path, run_args, env, binary = std::string(entry->binary)] {
    auto r = run_with_env(program_path, run_args, env, std::chrono::hours(6), nullptr, [] { return true; });
    forget(binary);
    std::lock_guard lock(waiting->mutex);
    waiting->result = std::move(r);
    waiting->cv.notify_all();
  }).detach();
  std::optional<std::expected<Finished, std::string>> ended;
  {
    std::unique_lock lock(waiting->mutex);
    while (!waiting->result) {
      if (guard && guard->is_cancelled()) break;
      if (std::chrono::steady_clock::now() - started > std::chrono::duration<double>(install_limit())) break;
      waiting->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    ended = waiting->result;
  }
  if (!ended) {
    if (guard && guard->is_cancelled()) {
      return std::unexpected(fmt::format(
          "Выполнение остановлено пользователем. Установка {} уже идёт и закончится сама: прерывать apt посреди "
          "установки нельзя — это может испортить пакеты системы",
          entry->title));
    }
    return std::unexpected(fmt::format(
        "{} ставится дольше {} с. Установка идёт дальше сама; позже вызови install_program ещё раз — он скажет, "
        "встала ли программа",
        entry->title, static_cast<long long>(install_limit())));
  }
  if (!*ended) return std::unexpected(ended->error());
  auto done = std::move(*ended);
  if (elevated && done->code && (*done->code == 126 || *done->code == 127)) {
    forget(entry->binary);
    if (!locate(entry->binary)) {
      if (*done->code == 126) {
        return std::unexpected(fmt::format(
            "{} не поставилась: окно с паролем администратора закрыли без ввода. Спроси человека, ставить ли "
            "программу, и если да — повтори install_program и попроси ввести пароль",
            entry->title));
      }
      return std::unexpected(fmt::format(
          "{} не поставилась: система не дала прав администратора (пароль не принят или нет агента, который спросит "
          "пароль). Попроси человека выполнить в терминале: sudo apt-get install {} — и потом повтори задачу",
          entry->title, joined_packages(*entry)));
    }
  }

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
