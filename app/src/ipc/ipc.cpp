#include "velora_lib/ipc.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velora_lib/acl.hpp"
#include "velora_lib/runtime.hpp"
#include "velora_platform/ipc_message.hpp"

namespace velora_lib::ipc {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec>* table = new std::vector<CommandSpec>{
      {"execute_tool", Kind::Async, {{"request", ArgType::Json, false}}, false},  // read as a ToolRequest
      {"save_task_log", Kind::Async, {{"task", ArgType::Json, false}}, false},
      {"select_directory", Kind::Async, {{"defaultPath", ArgType::Text, true}, {"title", ArgType::Text, true}}, false},
      {"select_save_file", Kind::Async, {{"defaultName", ArgType::Text, false}, {"extension", ArgType::Text, true}}, false},
      {"file_change_preview", Kind::Async, {{"path", ArgType::Text, false}, {"backupId", ArgType::Text, true}}, false},
      {"chat_store_index", Kind::Async, {{"ids", ArgType::TextList, false}}, false},
      {"chat_store_write", Kind::Async, {{"chatId", ArgType::Text, false}, {"content", ArgType::Text, false}}, false},
      {"chat_store_load", Kind::Async, {{"withSetAside", ArgType::Bool, true}, {"first", ArgType::U32, true}, {"ids", ArgType::TextList, true}}, false},
      {"page_storage_check", Kind::Async, {{"bytes", ArgType::U64, false}}, false},
      {"session_prune", Kind::Async, {{"keep", ArgType::TextList, false}}, false},
      {"session_delete", Kind::Async, {{"chatId", ArgType::Text, false}}, false},
      {"session_write", Kind::Async, {{"chatId", ArgType::Text, false}, {"content", ArgType::Text, false}}, false},
      {"session_append", Kind::Async, {{"chatId", ArgType::Text, false}, {"lines", ArgType::Text, false}}, false},
      {"session_load", Kind::Async, {{"chatId", ArgType::Text, false}}, false},
      {"save_pasted_attachment", Kind::Async, {{"name", ArgType::Text, false}, {"data", ArgType::Text, false}}, false},
      {"attachment_preview", Kind::Async, {{"path", ArgType::Text, false}}, false},
      {"describe_attachments", Kind::Async, {{"paths", ArgType::TextList, false}}, false},
      {"select_attachment_directory", Kind::Async, {{"defaultPath", ArgType::Text, true}}, false},
      {"select_attachment_files", Kind::Async, {{"defaultPath", ArgType::Text, true}, {"title", ArgType::Text, true}}, false},
      {"clipboard_file_paths", Kind::Async, {}, false},
      {"set_ui_locale", Kind::Sync, {{"locale", ArgType::Text, false}}, false},
      {"system_locale", Kind::Sync, {}, false},
      {"context_snapshot", Kind::Async, {{"trigger", ArgType::Text, false}}, false},
      {"context_current", Kind::Sync, {}, false},
      {"notifications_show", Kind::Async, {{"id", ArgType::Text, false}, {"title", ArgType::Text, false}, {"body", ArgType::Text, false}}, false},
      {"notifications_open_settings", Kind::Sync, {}, false},
      {"notifications_request", Kind::Async, {}, false},
      {"notifications_permission", Kind::Async, {}, false},
      {"setup_starter_workspace", Kind::Sync, {}, false},
      {"demo_script_read", Kind::Sync, {}, false},
      {"upload_trace", Kind::Async, {{"taskId", ArgType::Text, false}, {"traceJson", ArgType::Text, false}}, true},
      {"gateway_chat_completion", Kind::Async, {{"request", ArgType::Record, false}}, true},
      {"chat_completion", Kind::Async, {{"request", ArgType::Record, false}}, false},
      {"api_public_get", Kind::Async, {{"path", ArgType::Text, false}}, true},
      {"api_request", Kind::Async, {{"method", ArgType::Text, false}, {"path", ArgType::Text, false}, {"body", ArgType::Json, true}}, true},
      {"auth_restore", Kind::Async, {}, true},
      {"auth_logout", Kind::Async, {}, false},
      {"auth_reset_password", Kind::Async, {{"email", ArgType::Text, false}, {"code", ArgType::Text, false}, {"password", ArgType::Text, false}}, true},
      {"auth_code_login", Kind::Async, {{"email", ArgType::Text, false}, {"code", ArgType::Text, false}, {"expectGuestUpgrade", ArgType::Bool, false}}, true},
      {"auth_flash_call_login", Kind::Async, {{"phone", ArgType::Text, false}, {"code", ArgType::Text, false}, {"expectGuestUpgrade", ArgType::Bool, false}}, true},
      {"auth_request_flash_call", Kind::Async, {{"phone", ArgType::Text, false}}, true},
      {"auth_send_code", Kind::Async, {{"email", ArgType::Text, false}, {"purpose", ArgType::Text, false}}, true},
      {"auth_register", Kind::Async, {{"email", ArgType::Text, false}, {"password", ArgType::Text, false}, {"expectGuestUpgrade", ArgType::Bool, false}}, true},
      {"auth_guest", Kind::Async, {}, true},
      {"auth_login", Kind::Async, {{"email", ArgType::Text, false}, {"password", ArgType::Text, false}, {"expectGuestUpgrade", ArgType::Bool, false}}, true},
      {"backend_info", Kind::Async, {}, false},
      {"cancel_tool", Kind::Sync, {{"callId", ArgType::Text, false}}, false},
      {"show_path_in_folder", Kind::Sync, {{"path", ArgType::Text, false}}, false},
      {"open_path_with", Kind::Async, {{"path", ArgType::Text, false}}, false},
      {"open_path", Kind::Async, {{"path", ArgType::Text, false}}, false},
      {"user_browser_finish", Kind::Async, {{"chatId", ArgType::Text, false}, {"taskId", ArgType::Text, true}}, false},
      {"bridge_tabs", Kind::Async, {}, false},
      {"bridge_install", Kind::Async, {}, false},
      {"bridge_status", Kind::Async, {}, false},
      {"browser_panel_create", Kind::Async, {{"chatId", ArgType::Text, false}}, false},
      {"browser_panel_open", Kind::Async, {{"chatId", ArgType::Text, false}, {"url", ArgType::Text, false}}, false},
      {"browser_panel_navigate", Kind::Async, {{"chatId", ArgType::Text, false}, {"action", ArgType::Text, false}}, false},
      {"browser_panel_show", Kind::Sync, {{"chatId", ArgType::Text, false}}, false},
      {"browser_panel_hide", Kind::Sync, {{"chatId", ArgType::Text, false}}, false},
      {"browser_panel_set_bounds", Kind::Sync, {{"chatId", ArgType::Text, false}, {"bounds", ArgType::Json, false}}, false},  // an object or [x, y, width, height]
      {"browser_panel_close", Kind::Sync, {{"chatId", ArgType::Text, false}}, false},
      {"browser_panel_destroy", Kind::Sync, {{"chatId", ArgType::Text, false}}, false},
      {"browser_panel_status", Kind::Sync, {{"chatId", ArgType::Text, false}}, false},
      {"browser_status", Kind::Sync, {}, false},
      {"browser_set_settings", Kind::Sync, {{"settings", ArgType::Json, false}}, false},  // an object or [mode, cdp_url]
      {"connections_list", Kind::Async, {}, false},
      {"connection_set_default", Kind::Async, {{"id", ArgType::Text, false}}, false},
      {"connection_remove", Kind::Async, {{"id", ArgType::Text, false}}, false},
      {"imap_connect", Kind::Async, {{"provider", ArgType::Text, false}, {"address", ArgType::Text, false}, {"password", ArgType::Text, false}, {"imapHost", ArgType::Text, true}, {"imapPort", ArgType::U16, true}, {"smtpHost", ArgType::Text, true}, {"smtpPort", ArgType::U16, true}}, false},
      {"oauth_begin", Kind::Async, {{"provider", ArgType::Text, false}}, false},
      {"oauth_complete", Kind::Async, {{"code", ArgType::Text, false}, {"state", ArgType::Text, false}}, false},
      {"oauth_pending_callback", Kind::Sync, {}, false},
      {"panel_show", Kind::Async, {}, false},
      {"panel_hide", Kind::Async, {}, false},
      {"panel_show_boot", Kind::Async, {}, false},
      {"panel_boot_done", Kind::Async, {}, false},
      {"panel_launch_state", Kind::Async, {}, false},
      {"panel_show_main", Kind::Async, {}, false},
      {"panel_hide_main", Kind::Async, {}, false},
      {"panel_resize", Kind::Async, {{"width", ArgType::Float, false}, {"height", ArgType::Float, false}}, false},
      {"panel_drag_done", Kind::Async, {}, false},
      {"panel_get_prefs", Kind::Async, {}, false},
      {"panel_set_activatable", Kind::Async, {{"active", ArgType::Bool, false}}, false},
      {"panel_set_capture_visibility", Kind::Async, {{"visible", ArgType::Bool, false}}, false},
      {"panel_popover_side", Kind::Async, {}, false},
      {"panel_exit", Kind::Async, {}, false},
      {"panel_menu_open", Kind::Async, {{"state", ArgType::Json, false}}, false},
      {"panel_menu_close", Kind::Async, {}, false},
      {"panel_menu_pull", Kind::Async, {}, false},
      {"panel_menu_resize", Kind::Async, {{"width", ArgType::Float, false}, {"height", ArgType::Float, false}, {"generation", ArgType::U64, false}}, false},
      {"panel_menu_probe", Kind::Async, {}, false},
      {"panel_probe_rect", Kind::Async, {}, false},
      {"launch_probe", Kind::Async, {}, false},
      {"move_agent_cursor", Kind::Async, {{"x", ArgType::Float, false}, {"y", ArgType::Float, false}, {"kind", ArgType::Text, true}}, false},
      {"set_control_overlay", Kind::Async, {{"active", ArgType::Bool, false}}, false},
      {"trace_note", Kind::Async, {{"scope", ArgType::Text, false}, {"message", ArgType::Text, false}}, false},
      {"lifecycle_ui_ready", Kind::Async, {}, false},
      {"lifecycle_live_tasks", Kind::Async, {}, false},
      {"lifecycle_previous_exit", Kind::Async, {}, false},
      {"lifecycle_exit_intent", Kind::Async, {{"reason", ArgType::Text, false}, {"detail", ArgType::Text, true}}, false},
      {"lifecycle_task_started", Kind::Async, {{"taskId", ArgType::Text, false}}, false},
      {"lifecycle_task_progress", Kind::Async, {{"taskId", ArgType::Text, false}, {"calls", ArgType::U32, false}, {"stage", ArgType::Text, false}}, false},
      {"lifecycle_task_finished", Kind::Async, {{"taskId", ArgType::Text, false}, {"status", ArgType::Text, false}}, false},
      {"auto_update_prepare", Kind::Async, {{"onEvent", ArgType::Channel, false}}, false},
      {"auto_update_take_outcome", Kind::Async, {}, false},
      {"auto_update_set_exit_policy", Kind::Async, {{"allowed", ArgType::Bool, false}}, false},
      {"auto_update_install_now", Kind::Async, {{"reason", ArgType::Text, false}}, false},
      {"voice_start", Kind::Async, {{"session", ArgType::Text, true}}, false},
      {"voice_audio", Kind::Sync, {{"chunk", ArgType::Text, false}}, false},
      {"voice_stop", Kind::Sync, {}, false},
      {"voice_cancel", Kind::Sync, {}, false},
      {"remote_socket_start", Kind::Sync, {}, false},
      {"remote_socket_stop", Kind::Sync, {}, false},
      {"remote_keep_awake", Kind::Sync, {{"wanted", ArgType::Bool, true}}, false},
      {"remote_autostart", Kind::Sync, {{"enabled", ArgType::Bool, true}}, false},
      {"app_launched_by_autostart", Kind::Sync, {}, false},
      {"remote_device_name", Kind::Sync, {}, false},
      {"remote_open_link", Kind::Sync, {{"url", ArgType::Text, false}}, false},
      {"remote_qr_svg", Kind::Sync, {{"text", ArgType::Text, false}}, false},
      {"remote_upload_file", Kind::Async, {{"path", ArgType::Text, false}}, false},
      {"remote_download_file", Kind::Async, {{"url", ArgType::Text, false}, {"name", ArgType::Text, false}}, false},
      {"wake_word_get_status", Kind::Sync, {}, false},
      {"wake_word_get_settings", Kind::Sync, {}, false},
      {"wake_word_set_settings", Kind::Sync, {{"settings", ArgType::Record, false}}, false},
      {"wake_word_get_metadata", Kind::Sync, {}, false},
      {"wake_word_list_microphones", Kind::Sync, {}, false},
      {"wake_word_set_diagnostics", Kind::Sync, {{"enabled", ArgType::Bool, false}}, false},
  };
  return *table;
}

const CommandSpec* find_command(std::string_view name) {
  static const auto* index = [] {
    auto* m = new std::map<std::string_view, const CommandSpec*>();
    for (const auto& c : command_table()) m->emplace(c.name, &c);
    return m;
  }();
  // Every name is 9 to 28 bytes long.
  if (name.size() < 9 || name.size() > 28) return nullptr;
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}
std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}
std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

// ---- Responder ----

struct Responder::Shared {
  std::string command;
  Sink sink;
  TextSink text_sink;
  std::atomic<bool> done{false};
  ~Shared() {
    if (!done.exchange(true) && sink) {
      try {
        sink(false, fmt::format("command {} ended without an answer", command));
      } catch (...) {
      }
    }
  }
};

Responder::Responder(std::string command, Sink sink, TextSink text_sink) : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  shared_->sink = std::move(sink);
  shared_->text_sink = std::move(text_sink);
}

bool Responder::resolve(nlohmann::ordered_json value) const {
  if (shared_->done.exchange(true)) return false;
  if (shared_->sink) shared_->sink(true, std::move(value));
  return true;
}

bool Responder::resolve_text(std::string json_text) const {
  if (shared_->done.exchange(true)) return false;
  if (shared_->text_sink) shared_->text_sink(true, std::move(json_text));
  else if (shared_->sink) {
    auto value = nlohmann::ordered_json::parse(json_text, nullptr, false);
    shared_->sink(true, value.is_discarded() ? nlohmann::ordered_json(std::move(json_text)) : std::move(value));
  }
  return true;
}

bool Responder::reject(nlohmann::ordered_json value) const {
  if (shared_->done.exchange(true)) return false;
  if (shared_->sink) shared_->sink(false, std::move(value));
  return true;
}

bool Responder::answered() const { return shared_->done.load(); }

// ---- argument reading ----

namespace {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Empty string: the value fits.
std::string check_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    return {};
  }
  return invalid_type(v, name);
}

std::string check(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::Text: return v.is_string() ? "" : invalid_type(v, "a string");
    case ArgType::Bool: return v.is_boolean() ? "" : invalid_type(v, "a boolean");
    case ArgType::Float: return v.is_number() ? "" : invalid_type(v, "f64");
    case ArgType::U16: return check_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgType::U32: return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::U64: return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::Json: return "";
    case ArgType::TextList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& e : v) {
        if (!e.is_string()) return invalid_type(e, "a string");
      }
      return "";
    case ArgType::Record: return v.is_object() ? "" : invalid_type(v, "a map");
    case ArgType::Channel:
      if (v.is_number() && std::isfinite(v.get<double>())) return "";
      return invalid_type(v, "a channel id");
  }
  return "";
}

}  // namespace

std::expected<nlohmann::json, std::string> read_args(const CommandSpec& spec, const nlohmann::json& payload) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& a : spec.args) {
    std::string key(a.key);
    const nlohmann::json* v = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(key);
      if (it != payload.end()) v = &*it;
    }
    if (a.optional && (!v || v->is_null())) {
      out[key] = nullptr;
      continue;
    }
    // A required value of any JSON accepts null; every other required argument needs its key.
    if (!v) return std::unexpected(missing_key_text(spec.name, key));
    if (auto err = check(*v, a.type); !err.empty()) return std::unexpected(invalid_args_text(key, spec.name, err));
    out[key] = *v;
  }
  return out;
}

// ---- Router ----

Router::Router(state::Registry& states, Spawner async_spawn) : states_(states), spawn_(std::move(async_spawn)) {}

bool Router::handle(std::string_view name, Handler fn, std::vector<StateNeed> states) {
  if (!find_command(name)) return refuse(name);
  auto entry = std::make_shared<const Entry>(Entry{std::move(fn), std::move(states), nullptr});
  std::unique_lock lock(mutex_);
  handlers_.insert_or_assign(std::string(name), std::move(entry));
  return true;
}

bool Router::handle_deferred(std::string_view name, DeferredHandler fn, std::vector<StateNeed> states) {
  if (!find_command(name)) return refuse(name);
  auto entry = std::make_shared<const Entry>(Entry{nullptr, std::move(states), std::move(fn)});
  std::unique_lock lock(mutex_);
  handlers_.insert_or_assign(std::string(name), std::move(entry));
  return true;
}

bool Router::refuse(std::string_view name) {
  std::unique_lock lock(mutex_);
  refused_.emplace_back(name);
  return false;
}

std::vector<std::string> Router::refused() const {
  std::shared_lock lock(mutex_);
  return refused_;
}

bool Router::has_handler(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return handlers_.find(name) != handlers_.end();
}

void Router::run(const CommandSpec& spec, const std::shared_ptr<const Entry>& entry, const Invocation& inv) const {
  try {
    if (!entry) {
      inv.responder.reject(unavailable_text(spec.name));
      return;
    }
    for (const auto& need : entry->states) {
      if (!states_.has(need.type)) {
        inv.responder.reject(state_not_managed_text(need.field, spec.name));
        return;
      }
    }
    auto args = read_args(spec, inv.payload);
    if (!args) {
      inv.responder.reject(args.error());
      return;
    }
    static const ChannelSink kNoChannel;
    Call call{spec, *args, inv.window_label, states_, inv.channel ? inv.channel : kNoChannel};
    if (entry->deferred) {
      entry->deferred(call, inv.responder);
      return;
    }
    Result r = entry->fn(call);
    if (r) inv.responder.resolve(std::move(*r));
    else inv.responder.reject(std::move(r.error()));
  } catch (const std::exception& e) {
    inv.responder.reject(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    inv.responder.reject(fmt::format("command {} failed", spec.name));
  }
}

bool Router::invoke(Invocation inv) const {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = handlers_.find(spec->name);
    if (it != handlers_.end()) entry = it->second;
  }
  if (spec->kind == Kind::Sync || !spawn_) {
    run(*spec, entry, inv);
  } else {
    spawn_([this, spec, entry, inv = std::move(inv)] { run(*spec, entry, inv); });
  }
  return true;
}

Router& router() {
  static Router* r = new Router(state::app(), [](std::function<void()> fn) { runtime::spawn_blocking(std::move(fn)); });
  return *r;
}

// ---- FrontDoor ----

FrontDoor::FrontDoor(const Router& router, const acl::AccessList& acl, std::map<std::string, PluginHandler> plugins,
                     FrontDoorHooks hooks)
    : router_(router), acl_(acl), hooks_(std::move(hooks)) {
  for (auto& [k, v] : plugins) plugins_.emplace(k, std::move(v));
}

void FrontDoor::refuse(const Caller& caller, std::optional<double> id, const std::string& text,
                       const std::string& reason) const {
  if (hooks_.trace) hooks_.trace(fmt::format("ipc refused from {}: {}", caller.window_label, reason));
  if (id && hooks_.answer) hooks_.answer(caller.webview_label, *id, false, text);
}

void FrontDoor::on_message(const Caller& caller, std::string_view body) const {
  try {
    auto parsed = velora_platform::ipc::parse_page_message(body, caller.window_label);
    if (!parsed) {
      refuse(caller, parsed.error().id, "invalid IPC message: " + parsed.error().reason, parsed.error().reason);
      return;
    }
    if (parsed->emit) {
      const auto& e = *parsed->emit;
      std::string key = e.target ? "plugin:event|emit_to" : "plugin:event|emit";
      if (!acl_.allowed(key, caller.window_label, caller.webview_label, caller.local_origin)) {
        refuse(caller, e.id, not_allowed_text(key), not_allowed_text(key));
        return;
      }
      if (hooks_.emit) hooks_.emit(e.target, e.event, e.payload);
      if (e.id && hooks_.answer) hooks_.answer(caller.webview_label, *e.id, true, nullptr);
      return;
    }
    const auto& c = *parsed->call;
    const CommandSpec* spec = find_command(c.cmd);
    auto plugin = plugins_.find(c.cmd);
    bool known_to_acl = acl_.knows(c.cmd);
    if (!spec && !known_to_acl) {
      refuse(caller, c.id, not_found_text(c.cmd), not_found_text(c.cmd));
      return;
    }
    if (!acl_.allowed(c.cmd, caller.window_label, caller.webview_label, caller.local_origin)) {
      refuse(caller, c.id, not_allowed_text(c.cmd), not_allowed_text(c.cmd));
      return;
    }
    if (!spec) {
      if (plugin == plugins_.end()) {
        refuse(caller, c.id, not_found_text(c.cmd), not_found_text(c.cmd));
        return;
      }
      Result r;
      try {
        r = plugin->second(caller, c.args);
      } catch (const std::exception& ex) {
        r = std::unexpected(nlohmann::json(std::string(ex.what())));
      }
      if (hooks_.answer) hooks_.answer(caller.webview_label, c.id, r.has_value(), r ? *r : r.error());
      return;
    }
    auto answer = hooks_.answer;
    std::string webview = caller.webview_label;
    double id = c.id;
    Invocation inv{c.cmd, c.args, caller.window_label, caller.webview_label,
                   Responder(c.cmd,
                             [answer, webview, id](bool ok, nlohmann::ordered_json v) {
                               if (answer) answer(webview, id, ok, v);
                             },
                             hooks_.answer_text ? Responder::TextSink([text = hooks_.answer_text, webview, id](
                                                                           bool ok, std::string json_text) {
                               text(webview, id, ok, std::move(json_text));
                             })
                                                : Responder::TextSink()),
                   {}};
    if (hooks_.channel) {
      auto channel = hooks_.channel;
      inv.channel = [channel, webview](double ch, nlohmann::json m) { channel(webview, ch, m); };
    }
    router_.invoke(std::move(inv));
  } catch (const std::exception& ex) {
    if (hooks_.trace) hooks_.trace(fmt::format("ipc message from {} failed: {}", caller.window_label, ex.what()));
  } catch (...) {
    if (hooks_.trace) hooks_.trace(fmt::format("ipc message from {} failed", caller.window_label));
  }
}

}  // namespace velora_lib::ipc
