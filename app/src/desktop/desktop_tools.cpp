// The clipboard, installed applications, the default-application note, printing, and the
// LibreOffice program path.

#include "velora_lib/desktop_tools.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/process.hpp"
#include "velora_base/base64.hpp"
#include "velora_lib/attachments.hpp"
#include "velora_platform/file_drops.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::desktop_tools {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// How long a written text may take to become the clipboard's.
constexpr std::chrono::seconds kClipboardTakeover{10};

std::string valid_utf8(const std::string& s) {
  json j = s;
  return json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Byte offset after the first `limit` characters, or npos when the text is not longer.
std::size_t cut_after(const std::string& s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) return i;
      ++chars;
    }
  }
  return std::string::npos;
}

std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n\v\f"));
  s.erase(s.find_last_not_of(" \t\r\n\v\f") + 1);
  return s;
}

std::string lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The XDG data folders in precedence order.
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home && fs::path(data_home).is_absolute()) out.emplace_back(data_home);
  else if (home && *home) out.push_back(fs::path(home) / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::istringstream in(list);
  std::string d;
  while (std::getline(in, d, ':'))
    if (!d.empty() && fs::path(d).is_absolute()) out.emplace_back(d);
  return out;
}

struct Entry {
  std::string name;
  fs::path path;
  std::string id;       // the desktop-file id: "libreoffice-calc.desktop"
  std::string program;  // the file name of the program its Exec starts: "libreoffice"
};

// The program an Exec line starts: its first word (a quoted one unquoted), past an `env` and the
// variables it sets, without its folder.
std::string exec_program(const std::string& exec) {
  std::istringstream words(exec);
  std::string word;
  while (words >> word) {
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    const std::string base = fs::path(word).filename().string();
    if (base == "env" || (word.find('=') != std::string::npos && word.front() != '/')) continue;
    return base;
  }
  return {};
}

// Application entries by desktop-file id; an id found in an earlier folder hides later ones.
std::vector<Entry> desktop_entries() {
  std::map<std::string, std::optional<Entry>> by_id;
  for (const auto& dir : data_dirs()) {
    fs::path apps = dir / "applications";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      std::string id = fs::relative(it->path(), apps, ec).string();
      for (char& c : id)
        if (c == '/') c = '-';
      if (by_id.contains(id)) continue;
      std::ifstream in(it->path());
      std::string line, name, type, exec;
      bool section = false, hidden = false;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
          section = line == "[Desktop Entry]";
          continue;
        }
        if (!section) continue;
        if (line.starts_with("Name=") && name.empty()) name = line.substr(5);
        else if (line.starts_with("Type=")) type = trim(line.substr(5));
        else if (line.starts_with("Exec=") && exec.empty()) exec = line.substr(5);
        else if (line == "Hidden=true" || line == "NoDisplay=true") hidden = true;
      }
      if (type != "Application" || hidden || trim(name).empty()) {
        by_id.emplace(id, std::nullopt);
        continue;
      }
      by_id.emplace(id, Entry{valid_utf8(name), it->path(), id, exec_program(exec)});
    }
  }
  std::vector<Entry> out;
  for (auto& [id, e] : by_id)
    if (e) out.push_back(std::move(*e));
  return out;
}

// LibreOffice has no entry of its own name on most systems: Debian ships one per program
// ("LibreOffice Calc", "LibreOffice Writer", a start centre), all starting `libreoffice`. An entry
// named exactly so comes first; then the start centre; then any entry of the family.
json libreoffice_path(const std::vector<Entry>& entries) {
  auto family = [](const Entry& e) {
    const std::string& p = e.program;
    const bool program = p == "soffice" || (p.starts_with("libreoffice") &&
                                            p.find_first_not_of("0123456789.", std::strlen("libreoffice")) == std::string::npos);
    return program || e.id.starts_with("libreoffice-") || e.name.starts_with("LibreOffice ");
  };
  const Entry* found = nullptr;
  for (const auto& e : entries) {
    if (e.name == "LibreOffice") return e.path.string();
    if (!family(e)) continue;
    if (!found || (e.id.find("startcenter") != std::string::npos && found->id.find("startcenter") == std::string::npos)) found = &e;
  }
  return found ? json(found->path.string()) : json(nullptr);
}

}  // namespace

std::expected<json, std::string> clipboard_read(const json&) {
  auto r = desktop_process::run({"xclip", "-selection", "clipboard", "-o"});
  if (!r) return std::unexpected(fmt::format("xclip недоступен (буфер обмена X11 читается через него, пакет xclip): {}", r.error()));
  std::optional<std::string> text;
  if (r->exit_code == 0 && !r->out.empty()) text = valid_utf8(r->out);
  bool truncated = false;
  if (text) {
    if (auto cut = cut_after(*text, kClipboardLimit); cut != std::string::npos) {
      text->resize(cut);
      truncated = true;
    }
  }
  return json{{"files", json::array()},
              {"has_files", false},
              {"has_text", text.has_value()},
              {"text", text ? json(*text) : json(nullptr)},
              {"truncated", truncated}};
}

ClipboardSource x_clipboard() {
  // A clipboard owner that never answers must not hold the paste: xclip gets three seconds.
  auto read = [](const std::string& target) -> std::optional<std::string> {
    auto r = desktop_process::run({"timeout", "3", "xclip", "-selection", "clipboard", "-t", target, "-o"});
    if (!r || r->exit_code != 0) return std::nullopt;
    return std::move(r->out);
  };
  return {[read]() -> std::optional<std::vector<std::string>> {
            auto text = read("TARGETS");
            if (!text) return std::nullopt;
            std::vector<std::string> out;
            std::istringstream lines(*text);
            for (std::string line; std::getline(lines, line);) {
              while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
              if (!line.empty()) out.push_back(line);
            }
            return out;
          },
          read};
}

std::expected<json, std::string> clipboard_file_paths(const ClipboardSource& source) {
  auto targets = source.targets ? source.targets() : std::nullopt;
  if (!targets) return json::array();
  auto has = [&](const std::string& t) { return std::find(targets->begin(), targets->end(), t) != targets->end(); };
  for (const char* list : {"x-special/gnome-copied-files", "text/uri-list"}) {
    if (!has(list)) continue;
    auto text = source.read(list);
    if (!text) continue;
    auto paths = velora_platform::file_paths_from_uri_list(*text);
    // As the listing names them, so a copied file named in an old code page is reached as attached.
    for (auto& path : paths) path = velora_tools::args::shown_path(path);
    if (!paths.empty()) return json(paths);
  }
  static const std::pair<const char*, const char*> kImages[] = {
      {"image/png", "vstavka.png"}, {"image/jpeg", "vstavka.jpg"}, {"image/gif", "vstavka.gif"},
      {"image/webp", "vstavka.webp"}, {"image/bmp", "vstavka.bmp"}};
  for (const auto& [type, name] : kImages) {
    if (!has(type)) continue;
    auto bytes = source.read(type);
    if (!bytes) continue;
    auto saved = attachments::save_pasted(name, velora_base::base64::encode(*bytes));
    if (!saved) return std::unexpected(saved.error());
    return json::array({saved->path});
  }
  return json::array();
}

std::expected<json, std::string> clipboard_write(const json& args) {
  auto text = velora_tools::args::string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  // xclip forks a child that stays to serve the selection: its outputs go to /dev/null and only
  // the parent is waited for.
  auto r = desktop_process::run({"xclip", "-selection", "clipboard", "-i"}, *text, true);
  if (!r) return std::unexpected(fmt::format("xclip недоступен (буфер обмена X11 пишется через него, пакет xclip): {}", r.error()));
  if (!r->input_error.empty()) return std::unexpected(r->input_error);
  if (r->exit_code != 0) return std::unexpected("xclip завершился с ошибкой");
  // The parent xclip exits once its child has asked for the selection, before the X server has
  // seen the request (it goes out when the child first runs): a paste or a read made then still
  // gets the previous owner's text. The call answers once the clipboard gives back this one.
  const auto until = std::chrono::steady_clock::now() + kClipboardTakeover;
  for (;;) {
    auto back = desktop_process::run({"timeout", "3", "xclip", "-selection", "clipboard", "-o"});
    if (back && back->exit_code == 0 && back->out == *text) break;
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(fmt::format("Текст не оказался в буфере обмена за {} с: xclip не стал его владельцем",
                                         kClipboardTakeover.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return json{{"written_chars", char_count(*text)}};
}

json installed_apps(const json&) {
  auto entries = desktop_entries();
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  auto path_of = [&](const char* name) -> json {
    for (const auto& e : entries)
      if (e.name == name) return e.path.string();
    return nullptr;
  };
  json programs = json::array();
  for (const auto& n : names) {
    if (programs.size() == kProgramsLimit) break;
    programs.push_back(n);
  }
  bool my_office = false, r7 = false;
  for (const auto& n : names) {
    std::string l = lower(n);
    my_office = my_office || l.find("мойофис") != std::string::npos || l.find("myoffice") != std::string::npos;
    r7 = r7 || l.find("r7") != std::string::npos;
  }
  return json{{"platform", "linux"},
              {"office",
               {{"excel", path_of("Microsoft Excel")},
                {"outlook", path_of("Microsoft Outlook")},
                {"powerpoint", path_of("Microsoft PowerPoint")},
                {"word", path_of("Microsoft Word")}}},
              {"libreoffice", libreoffice_path(entries)},
              {"telegram", path_of("Telegram")},
              {"onec", json::array()},
              {"my_office", my_office},
              {"r7_office", r7},
              {"programs", programs},
              {"programs_total", names.size()}};
}

std::expected<json, std::string> default_app_for(const json& args) {
  auto raw = velora_tools::args::string_arg(args, "extension");
  if (!raw) return std::unexpected(raw.error());
  std::string ext = trim(*raw);
  ext = lower(ext);
  if (!ext.starts_with(".")) ext.insert(0, ".");
  if (ext.size() < 2 || ext.find_first_of(" /\\") != std::string::npos)
    return std::unexpected("Нужно расширение вида .xlsx");
  return json{{"available", false},
              {"extension", ext},
              {"note", "На этой платформе программа по умолчанию не определяется; откройте файл через open_file"}};
}

std::expected<json, std::string> print_file(const json& args) {
  auto raw = velora_tools::args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = velora_tools::args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::unexpected(fmt::format("Файл не найден: {}", path->string()));
  auto r = desktop_process::run({"lp", path->string()});
  if (!r) return std::unexpected(fmt::format("Команда печати lp недоступна: {}", r.error()));
  if (r->exit_code != 0) return std::unexpected(fmt::format("Печать не удалась: {}", trim(valid_utf8(r->err))));
  return json{{"note", "Файл отправлен программе, которая его печатает; сам принтер и число копий выбирает система"},
              {"printed", velora_tools::args::shown_path(path->native())}};
}

}  // namespace velora_lib::desktop_tools
