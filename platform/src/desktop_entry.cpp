#include "velora_platform/desktop_entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "velora_base/fd_io.hpp"

namespace velora_platform::desktop {

namespace fs = std::filesystem;

namespace {

fs::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path();
}

fs::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return v;
  auto h = home();
  return h.empty() ? fs::path() : h / fallback;
}

// The file's bytes; empty when it cannot be read.
std::string read_all(const fs::path& p) { return velora_base::read_file(p).value_or(std::string()); }

// Small files of the desktop integration: temporary sibling, then rename.
std::expected<void, std::string> write_text(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + p.parent_path().string() + ": " + ec.message());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected("cannot replace " + p.string());
  }
  return {};
}

std::string exec_line(const fs::path& exe, const std::vector<std::string>& args, bool url_field) {
  std::string line = exec_quote(exe.string());
  for (const auto& a : args) line += " " + exec_quote(a);
  if (url_field) line += " %u";
  return line;
}

}  // namespace

fs::path config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::expected<fs::path, std::string> app_config_dir() {
  auto base = config_home();
  if (base.empty()) return std::unexpected(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
  return base / "app.velora.desktop";
}

std::expected<fs::path, std::string> resource_dir() {
  auto exe = current_executable();
  if (exe.empty()) return std::unexpected(std::string("the running executable cannot be found"));
  return exe.parent_path() / "resources";
}
fs::path data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::string exec_quote(const std::string& arg) {
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '+' || c == ',' || c == ':' || c == '=';
  });
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

fs::path current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path autostart_path(const Autostart& a) {
  auto base = config_home();
  return base.empty() ? fs::path() : base / "autostart" / a.file_name;
}

std::expected<void, std::string> enable_autostart(const Autostart& a) {
  auto p = autostart_path(a);
  if (p.empty()) return std::unexpected("home folder is unknown");
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + a.name +
                     "\nExec=" + exec_line(a.executable, a.args, false) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_text(p, text);
}

std::expected<void, std::string> disable_autostart(const Autostart& a) {
  auto p = autostart_path(a);
  if (p.empty()) return std::unexpected("home folder is unknown");
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return std::unexpected("cannot remove " + p.string() + ": " + ec.message());
  return {};
}

bool autostart_enabled(const Autostart& a) {
  auto p = autostart_path(a);
  if (p.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  // A session manager honours Hidden=true as "switched off".
  return read_all(p).find("\nHidden=true") == std::string::npos;
}

std::expected<void, std::string> register_scheme_handler(const SchemeHandler& h) {
  auto data = data_home();
  auto config = config_home();
  if (data.empty() || config.empty()) return std::unexpected("home folder is unknown");
  std::string mimes;
  for (const auto& s : h.schemes) mimes += "x-scheme-handler/" + s + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + h.name +
                      "\nExec=" + exec_line(h.executable, {}, true) +
                      "\nTerminal=false\nNoDisplay=true\nMimeType=" + mimes + "\n";
  auto entry_path = data / "applications" / h.file_name;
  std::error_code ec;
  if (!fs::exists(entry_path, ec) || read_all(entry_path) != entry) {
    if (auto r = write_text(entry_path, entry); !r) return r;
  }

  // mimeapps.list: set "x-scheme-handler/<s>=<file>" under [Default Applications], keep the rest.
  auto list_path = config / "mimeapps.list";
  std::string old = fs::exists(list_path, ec) ? read_all(list_path) : std::string();
  std::vector<std::string> lines;
  {
    std::istringstream in(old);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
  }
  bool changed = false;
  for (const auto& s : h.schemes) {
    std::string key = "x-scheme-handler/" + s + "=";
    std::string want = key + h.file_name;
    size_t section = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "[Default Applications]") section = i;
    }
    if (section == lines.size()) {
      lines.push_back("[Default Applications]");
      section = lines.size() - 1;
    }
    size_t end = section + 1;
    while (end < lines.size() && !(lines[end].size() > 0 && lines[end][0] == '[')) ++end;
    bool found = false;
    for (size_t i = section + 1; i < end; ++i) {
      if (lines[i].rfind(key, 0) == 0) {
        found = true;
        if (lines[i] != want) {
          lines[i] = want;
          changed = true;
        }
      }
    }
    if (!found) {
      lines.insert(lines.begin() + static_cast<long>(end), want);
      changed = true;
    }
  }
  if (!changed) return {};
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return write_text(list_path, text);
}

bool is_deep_link(const std::string& arg, const std::vector<std::string>& schemes) {
  auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = arg.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

}  // namespace velora_platform::desktop
