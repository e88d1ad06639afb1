#include "velora_lib/i18n.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::i18n {

std::atomic<std::uint8_t> CURRENT{0};

namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

bool is_en(std::string_view text) {
  return text.size() == 2 && (text[0] == 'e' || text[0] == 'E') && (text[1] == 'n' || text[1] == 'N');
}

struct Listener {
  std::mutex mutex;
  std::function<void(Language)> fn;
};
Listener& listener() {
  static Listener l;
  return l;
}

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Language current() { return CURRENT.load() == 1 ? Language::English : Language::Russian; }

const char* code(Language language) { return language == Language::English ? "en" : "ru"; }

void load_saved() {
  const auto path = velora_tools::app_data_file("ui-locale");
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return;
  const std::string text = trim(content.str());
  if (text.empty()) return;
  CURRENT.store(is_en(text) ? 1 : 0);
}

bool set_ui_locale(std::string_view locale) {
  const Language next = is_en(trim(locale)) ? Language::English : Language::Russian;
  const auto old = CURRENT.exchange(static_cast<std::uint8_t>(next));
  if (old == static_cast<std::uint8_t>(next)) return false;
  if (const auto path = velora_tools::app_data_file("ui-locale")) {
    if (auto written = velora_tools::write_file_atomic(*path, code(next)); !written) {
      velora_tools::trace::note("i18n", fmt::format("язык не сохранён: {}", written.error()));
    }
  }
  velora_tools::trace::note("i18n", fmt::format("язык интерфейса: {}", code(next)));
  std::function<void(Language)> fn;
  {
    std::lock_guard lock(listener().mutex);
    fn = listener().fn;
  }
  if (fn) fn(next);
  return true;
}

void set_change_listener(std::function<void(Language)> fn) {
  std::lock_guard lock(listener().mutex);
  listener().fn = std::move(fn);
}

std::optional<std::string> first_usable_locale(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string entry = trim(raw);
    if (const auto cut = entry.find_first_of(".@"); cut != std::string::npos) entry.resize(cut);
    for (auto& c : entry) {
      if (c == '_') c = '-';
    }
    const auto first = entry.find_first_not_of('-');
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of('-') - first + 1);
    if (ascii_equal_nocase(entry, "c") || ascii_equal_nocase(entry, "posix")) continue;
    bool usable = true;
    for (const char c : entry) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) {
        usable = false;
        break;
      }
    }
    if (usable) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> system_locale() {
  std::vector<std::string> entries;
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) entries.emplace_back(value);
  }
  return first_usable_locale(entries);
}

const char* text(Text id, Language language) {
  const bool en = language == Language::English;
  switch (id) {
    case Text::ProductName: return en ? "VELORA" : "ВЕЛОРА";
    case Text::OpenTasks: return en ? "Open tasks" : "Открыть задачи";
    case Text::Quit: return en ? "Quit VELORA" : "Выйти из ВЕЛОРЫ";
    case Text::ChooseFiles: return en ? "Choose files or photos" : "Выберите файлы или фото";
    case Text::ChooseFolder: return en ? "Choose a folder" : "Выберите папку";
    case Text::ChooseWorkFolder: return en ? "Choose a working folder" : "Выберите рабочую папку";
    case Text::WhereToSave: return en ? "Where to save the file" : "Куда сохранить файл";
    case Text::OpenWith: return en ? "Choose an app to open the file" : "Чем открыть файл";
    case Text::Applications: return en ? "Applications" : "Программы";
    case Text::Microphone: return en ? "Microphone" : "Микрофон";
  }
  return "";
}

const char* text(Text id) { return text(id, current()); }

}  // namespace velora_lib::i18n
