// The commands of the local stores, the task log, the native dialogs and the change preview.

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "stores/store_text.hpp"
#include "stores/task_logs.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/attachments.hpp"
#include "velora_lib/chat_store.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/demo_script.hpp"
#include "velora_lib/desktop_tools.hpp"
#include "velora_lib/dialogs.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/onboarding.hpp"
#include "velora_lib/page_storage.hpp"
#include "velora_lib/sessions.hpp"
#include "velora_tools/change_preview.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/system.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::commands {

namespace {

std::optional<std::string> opt_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

template <typename T>
ipc::Result answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(nlohmann::json(r.error()));
  return nlohmann::json(std::move(*r));
}

ipc::Result answer(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(nlohmann::json(r.error()));
  return nlohmann::json(nullptr);
}

template <typename T>
nlohmann::json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// An id is used in the file name only when it cannot leave the folder or name another one.
bool safe_component(const std::string& id) {
  return id != "." && id != ".." && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

}  // namespace

std::expected<std::string, std::string> save_task_log(const nlohmann::json& task) {
  auto folder = velora_tools::app_subdir("logs");
  if (!folder) return std::unexpected("Не удалось определить каталог приложения");
  std::string id = "task";
  if (auto it = task.is_object() ? task.find("id") : task.end(); task.is_object() && it != task.end() && it->is_string()) {
    if (safe_component(it->get_ref<const std::string&>())) id = it->get<std::string>();
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string name = fmt::format("{}-{}.json", stamp, id);
  std::string text;
  try {
    text = task.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto path = task_logs::save(*folder, name, text);
  if (!path) return std::unexpected(path.error());
  return store_text::path_text(*path);
}

std::expected<std::optional<std::string>, std::string> select_save_file(const std::string& default_name,
                                                                      const std::optional<std::string>& extension) {
  dialogs::Request request;
  request.kind = dialogs::Kind::Save;
  request.title = i18n::text(i18n::Text::WhereToSave);
  request.suggested_name = default_name;
  // Without a folder the panel would open in the program's working folder.
  if (auto start = velora_tools::system::documents_or_home()) request.start_folder = store_text::path_text(*start);
  if (extension && !extension->empty()) {
    request.filter = velora_platform::FileFilter{store_text::upper(*extension), {*extension}};
  }
  auto chosen = dialogs::run(request);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(chosen->front());
}

std::optional<std::string> page_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const auto text = store_text::lossy(store_text::trim(*title));
  if (text.empty()) return std::nullopt;
  std::size_t end = 0;
  for (int chars = 0; chars < 120 && end < text.size(); ++chars) {
    char32_t cp = 0;
    const auto length = velora_base::text::decode_utf8(text, end, cp);
    if (length == 0) break;
    end += length;
  }
  return text.substr(0, end);
}

std::expected<std::optional<std::string>, std::string> select_directory(const std::optional<std::string>& default_path,
                                                                       const std::optional<std::string>& title) {
  dialogs::Request request;
  request.kind = dialogs::Kind::Folder;
  request.title = page_title(title).value_or(i18n::text(i18n::Text::ChooseWorkFolder));
  request.start_folder = dialogs::existing_folder(default_path);
  auto chosen = dialogs::run(request);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(chosen->front());
}

std::expected<nlohmann::json, std::string> file_change_preview(const std::string& path,
                                                              const std::optional<std::string>& backup_id) {
  nlohmann::json args = {{"path", path}};
  if (backup_id) args["backup_id"] = *backup_id;
  return velora_tools::backup::change_preview(args);
}

void register_store_commands(ipc::Router& router) {
  router.handle("save_task_log", [](const ipc::Call& c) { return answer(save_task_log(c.args["task"])); });
  router.handle("select_save_file", [](const ipc::Call& c) -> ipc::Result {
    auto r = select_save_file(c.args["defaultName"].get<std::string>(), opt_text(c.args["extension"]));
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return optional_json(*r);
  });
  router.handle("select_directory", [](const ipc::Call& c) -> ipc::Result {
    auto r = select_directory(opt_text(c.args["defaultPath"]), opt_text(c.args["title"]));
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return optional_json(*r);
  });
  router.handle("file_change_preview", [](const ipc::Call& c) {
    return answer(file_change_preview(c.args["path"].get<std::string>(), opt_text(c.args["backupId"])));
  });

  router.handle("chat_store_load", [](const ipc::Call& c) -> ipc::Result {
    // Asked with "ids", the chats of those ids; with "first", only that many of the load's order
    // and the ids of the rest, which the window reads later by id. Both answer as "withSetAside"
    // does, naming the chats the read had to set aside.
    if (c.args["ids"].is_array()) {
      auto r = chat_store::chat_store_read(c.args["ids"].get<std::vector<std::string>>());
      if (!r) return std::unexpected(nlohmann::json(r.error()));
      return nlohmann::json{{"chats", r->chats}, {"setAside", r->set_aside}};
    }
    if (c.args["first"].is_number()) {
      auto r = chat_store::chat_store_load_first(std::max<std::size_t>(1, c.args["first"].get<std::uint32_t>()));
      if (!r) return std::unexpected(nlohmann::json(r.error()));
      return nlohmann::json{{"chats", r->chats.empty() ? nlohmann::json(nullptr) : nlohmann::json(r->chats)},
                            {"rest", r->rest},
                            {"setAside", r->set_aside}};
    }
    auto r = chat_store::chat_store_load();
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    // Asked with "withSetAside", the answer also names the chats this load had to set aside, so
    // the window can say so; without it, the list alone as always.
    if (c.args["withSetAside"].is_boolean() && c.args["withSetAside"].get<bool>()) {
      return nlohmann::json{{"chats", optional_json(*r)}, {"setAside", chat_store::chat_store_set_aside()}};
    }
    return optional_json(*r);
  });
  router.handle("chat_store_write", [](const ipc::Call& c) {
    return answer(chat_store::chat_store_write(c.args["chatId"].get<std::string>(), c.args["content"].get<std::string>()));
  });
  router.handle("chat_store_index", [](const ipc::Call& c) {
    return answer(chat_store::chat_store_index(c.args["ids"].get<std::vector<std::string>>()));
  });
  router.handle("page_storage_check",
                [](const ipc::Call& c) { return answer(page_storage::check_room(c.args["bytes"].get<std::uint64_t>())); });

  router.handle("session_load", [](const ipc::Call& c) -> ipc::Result {
    auto r = sessions::session_load(c.args["chatId"].get<std::string>());
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return optional_json(*r);
  });
  router.handle("session_write", [](const ipc::Call& c) {
    return answer(sessions::session_write(c.args["chatId"].get<std::string>(), c.args["content"].get<std::string>()));
  });
  router.handle("session_append", [](const ipc::Call& c) {
    return answer(sessions::session_append(c.args["chatId"].get<std::string>(), c.args["lines"].get<std::string>()));
  });
  router.handle("session_delete",
                [](const ipc::Call& c) { return answer(sessions::session_delete(c.args["chatId"].get<std::string>())); });
  router.handle("session_prune", [](const ipc::Call& c) {
    return answer(sessions::session_prune(c.args["keep"].get<std::vector<std::string>>()));
  });

  router.handle("save_pasted_attachment", [](const ipc::Call& c) -> ipc::Result {
    auto r = attachments::save_pasted(c.args["name"].get<std::string>(), c.args["data"].get<std::string>());
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return attachments::to_json(*r);
  });
  router.handle("attachment_preview", [](const ipc::Call& c) -> ipc::Result {
    return optional_json(attachments::preview_data_url(velora_tools::args::unescape_path(c.args["path"].get<std::string>())));
  });
  router.handle("describe_attachments", [](const ipc::Call& c) -> ipc::Result {
    auto list = nlohmann::ordered_json::array();
    for (const auto& info : attachments::describe_attachments(c.args["paths"].get<std::vector<std::string>>())) {
      list.push_back(attachments::to_json(info));
    }
    return list;
  });
  router.handle("select_attachment_files", [](const ipc::Call& c) {
    return answer(attachments::select_attachment_files(opt_text(c.args["defaultPath"]), opt_text(c.args["title"])));
  });
  router.handle("select_attachment_directory", [](const ipc::Call& c) -> ipc::Result {
    auto r = attachments::select_attachment_directory(opt_text(c.args["defaultPath"]));
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return optional_json(*r);
  });
  router.handle("clipboard_file_paths", [](const ipc::Call&) -> ipc::Result {
    auto r = desktop_tools::clipboard_file_paths();
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return *r;
  });

  router.handle("setup_starter_workspace", [](const ipc::Call&) -> ipc::Result {
    auto r = onboarding::setup_starter_workspace();
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return onboarding::to_json(*r);
  });
  router.handle("demo_script_read", [](const ipc::Call&) -> ipc::Result {
    auto r = demo_script::demo_script_read();
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    if (!*r) return nlohmann::json(nullptr);
    return demo_script::to_json(**r);
  });
}

}  // namespace velora_lib::commands
