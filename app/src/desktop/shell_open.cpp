// Opening files, folders and links through GIO, revealing files, the application picker, and the
// agent tools built on them. Nothing here goes through a shell or the xdg-open script: a path
// reaches GIO as one file URI, whatever quotes, dashes or shell characters it holds.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <fmt/format.h>

#include "desktop/process.hpp"
#include "velora_lib/app_lookup.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/shell_open.hpp"
#include "velora_lib/system.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "неизвестная ошибка";
  if (error) g_error_free(error);
  return text;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text before the first ":" when it is a URI scheme (letter, then letters, digits, "+-.";
// at least 2 characters, so a drive letter is none).
std::optional<std::string> scheme_of(const std::string& target) {
  auto colon = target.find(':');
  if (colon == std::string::npos || colon < 2) return std::nullopt;
  std::string s = target.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return s;
}

// A path as a file URI; anything else (a link) as it is.
std::string uri_for(const std::string& target) {
  if (!exists(target)) return target;
  GFile* file = g_file_new_for_path(target.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : target;
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace

namespace shell_open {

Done launch_raw(const std::string& target) {
  std::string uri = uri_for(target);
  GError* error = nullptr;
  // Files open with their content type's handler: a desktop entry or an executable is shown by
  // the program registered for its type, never run.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
  return {};
}

Done launch(const std::string& target) {
  if (auto r = launch_raw(target); !r)
    return std::unexpected(fmt::format("Не удалось открыть {}: {}", velora_tools::args::shown_path(target), r.error()));
  return {};
}

// A path from the page or from a tool comes in the listing's shown form, as every tool takes it.
Done open_target(const std::string& target) {
  if (const std::string path = velora_tools::args::unescape_path(target); exists(path)) return launch(path);
  auto scheme = scheme_of(target);
  if (!scheme) return std::unexpected(fmt::format("Файл не найден: {}", target));
  static const std::set<std::string> allowed = {"http", "https", "mailto", "tel", "ms-settings",
                                                "x-apple.systempreferences"};
  if (!allowed.contains(lower_ascii(*scheme)))
    return std::unexpected(fmt::format(
        "Ссылки вида {}: здесь не открываются — только http(s), mailto, tel и системные настройки. Файл открывается по "
        "пути на диске, сайт — по ссылке http(s).",
        *scheme));
  return launch(target);
}

Done existing(const std::string& path) {
  if (!exists(velora_tools::args::unescape_path(path))) return std::unexpected("Файл не найден");
  return {};
}

Done show_path_in_folder(const std::string& shown) {
  if (auto e = existing(shown); !e) return e;
  const std::string path = velora_tools::args::unescape_path(shown);
  std::string uri = uri_for(path);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error) g_error_free(error);
  // No file manager on the bus: open the folder that holds the item.
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  if (auto r = launch_raw(parent.string()); !r)
    return std::unexpected(fmt::format("Не удалось открыть Finder: {}", r.error()));
  return {};
}

namespace {

struct Pick {
  std::string path;
  std::promise<std::expected<bool, std::string>> result;
};

gboolean run_picker(gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  bool english = i18n::current() == i18n::Language::English;
  GFile* file = g_file_new_for_path(pick->path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_MODAL, file);
  gtk_window_set_title(GTK_WINDOW(dialog), english ? "Choose an app to open the file" : "Чем открыть файл");
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::expected<bool, std::string> result = false;
  if (response == GTK_RESPONSE_OK) {
    GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
    if (app) {
      GList* files = g_list_append(nullptr, file);
      GError* error = nullptr;
      if (g_app_info_launch(app, files, nullptr, &error)) {
        result = true;
      } else {
        result = std::unexpected(fmt::format("Не удалось открыть файл выбранной программой: {}", take_error(error)));
      }
      g_list_free(files);
      g_object_unref(app);
    }
  }
  gtk_widget_destroy(dialog);
  g_object_unref(file);
  pick->result.set_value(std::move(result));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<bool, std::string> open_with(const std::string& path) {
  if (auto e = existing(path); !e) return std::unexpected(e.error());
  Pick pick{velora_tools::args::unescape_path(path), {}};
  auto future = pick.result.get_future();
  // GTK belongs to the main thread: the dialog runs there while this thread waits for the user.
  if (g_main_context_is_owner(g_main_context_default())) {
    run_picker(&pick);
  } else {
    g_main_context_invoke(nullptr, run_picker, &pick);
  }
  return future.get();
}

std::expected<json, std::string> open_path(const std::string& path) {
  if (auto r = open_target(path); !r) return std::unexpected(r.error());
  return json(nullptr);
}

std::expected<json, std::string> open_path_with(const std::string& path) {
  auto r = open_with(path);
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

void register_commands(ipc::Router& router) {
  auto body = [](std::expected<json, std::string> (*fn)(const std::string&)) {
    return [fn](const ipc::Call& call) -> ipc::Result {
      auto r = fn(call.args["path"].get<std::string>());
      if (!r) return std::unexpected(json(r.error()));
      return *r;
    };
  };
  router.handle("open_path", body(open_path));
  router.handle("open_path_with", [](const ipc::Call& call) -> ipc::Result {
    // The existence check comes before the picker is even scheduled.
    const auto path = call.args["path"].get<std::string>();
    if (auto e = existing(path); !e) return std::unexpected(json(e.error()));
    auto r = open_path_with(path);
    if (!r) return std::unexpected(json(r.error()));
    return *r;
  });
  router.handle("show_path_in_folder", [](const ipc::Call& call) -> ipc::Result {
    if (auto r = show_path_in_folder(call.args["path"].get<std::string>()); !r) return std::unexpected(json(r.error()));
    return json(nullptr);
  });
}

}  // namespace shell_open

namespace system {

namespace {

std::string casefold(const char* s) {
  if (!s) return {};
  char* f = g_utf8_casefold(s, -1);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// The desktop entry whose id (with or without ".desktop") or Name equals the text, ignoring case.
GAppInfo* desktop_entry(const std::string& name) {
  std::string want = casefold(name.c_str());
  GList* all = g_app_info_get_all();
  GAppInfo* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    std::string id = casefold(g_app_info_get_id(info));
    std::string short_id = id.ends_with(".desktop") ? id.substr(0, id.size() - 8) : id;
    if (id == want || short_id == want || casefold(g_app_info_get_name(info)) == want) {
      found = G_APP_INFO(g_object_ref(info));
      break;
    }
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

}  // namespace

std::expected<json, std::string> open_path_arg(const json& args) {
  auto path = velora_tools::args::string_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto r = shell_open::open_target(*path); !r) return std::unexpected(r.error());
  return json{{"opened", *path}};
}

std::expected<json, std::string> open_url(const json& args) {
  auto raw = velora_tools::args::string_arg(args, "url");
  if (!raw) return std::unexpected(raw.error());
  std::string url = *raw;
  url.erase(0, url.find_first_not_of(" \t\r\n\v\f"));
  url.erase(url.find_last_not_of(" \t\r\n\v\f") + 1);
  std::string low = lower_ascii(url);
  if (low.size() >= 5 && low.starts_with("file:"))
    return std::unexpected(
        "open_url открывает только сайты http(s). Локальную страницу покажи человеку так: open_file с путём к .html — "
        "откроется в его браузере по умолчанию; или browser_open с этим file:// и show: true");
  if (!low.starts_with("http://") && !low.starts_with("https://"))
    return std::unexpected("open_url принимает только ссылки http(s)");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
  return json{{"opened", url}};
}

std::expected<json, std::string> open_application(const json& args) {
  auto app = velora_tools::args::string_arg(args, "application");
  if (!app) return std::unexpected(app.error());
  std::string entry_error;
  if (GAppInfo* info = desktop_entry(*app)) {
    GError* error = nullptr;
    bool ok = g_app_info_launch(info, nullptr, nullptr, &error);
    g_object_unref(info);
    if (ok) return json{{"started", *app}};
    entry_error = take_error(error);
  }
  auto started = desktop_process::start({*app});
  if (started) return json{{"started", *app}};
  std::string reason = entry_error.empty() ? started.error() : entry_error;
  std::string failed = fmt::format("Не удалось запустить {}: {}", *app, reason);
  auto game = app_lookup::find(*app);
  if (!game)
    return std::unexpected(fmt::format(
        "{}. Программы с таким именем нет ни в PATH, ни среди ярлыков меню «Пуск» и рабочего стола, ни в библиотеке "
        "Steam. Проверь название (как подписано в «Пуске») или найди ярлык find_files; не повторяй тот же вызов.",
        failed));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(game->target.c_str(), nullptr, &error))
    return std::unexpected(fmt::format("Не удалось запустить «{}»: {}", game->name, take_error(error)));
  return json{{"started", game->name}, {"requested", *app}, {"via", game->via}};
}

std::expected<json, std::string> get_running_apps(const json&) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "comm");
    if (!in) continue;
    std::string name;
    std::getline(in, name);
    json checked = name;  // invalid UTF-8 is replaced, as everywhere a name is shown
    names.insert(json::parse(checked.dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>());
  }
  return json{{"applications", names}, {"count", names.size()}};
}

}  // namespace system

}  // namespace velora_lib
