#include "velora_lib/commands.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "velora_lib/app_process.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/browser.hpp"
#include "velora_lib/config.hpp"
#include "velora_lib/context.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/integrations/connections.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/keep_awake.hpp"
#include "velora_lib/model.hpp"
#include "velora_lib/os_notifications.hpp"
#include "velora_lib/panel.hpp"
#include "velora_lib/remote.hpp"
#include "velora_lib/remote_files.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/shell_open.hpp"
#include "velora_lib/user_browser.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_lib/voice.hpp"
#include "velora_lib/wake_word/service.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::commands {

namespace {

ipc::Result from_backend(backend::commands::IpcResult r) {
  if (r) return nlohmann::json(*r);
  return std::unexpected(nlohmann::json(r.error()));
}

void backend_command(ipc::Router& router, std::string_view name,
                     backend::commands::IpcResult (*fn)(backend::BackendState&, const nlohmann::json&)) {
  router.handle(
      name,
      [fn](const ipc::Call& call) -> ipc::Result {
        auto state = call.states.get<backend::BackendState>();
        return from_backend(fn(*state, call.args));
      },
      {ipc::needs<backend::BackendState>("state")});
}

}  // namespace

void register_all(ipc::Router& router) {
  namespace bc = backend::commands;
  backend_command(router, "auth_login", bc::auth_login);
  backend_command(router, "auth_register", bc::auth_register);
  backend_command(router, "auth_code_login", bc::auth_code_login);
  backend_command(router, "auth_flash_call_login", bc::auth_flash_call_login);
  backend_command(router, "auth_send_code", bc::auth_send_code);
  backend_command(router, "auth_request_flash_call", bc::auth_request_flash_call);
  backend_command(router, "auth_reset_password", bc::auth_reset_password);
  backend_command(router, "auth_guest", bc::auth_guest);
  backend_command(router, "auth_restore", bc::auth_restore);
  backend_command(router, "auth_logout", bc::auth_logout);
  backend_command(router, "api_request", bc::api_request);
  backend_command(router, "api_public_get", bc::api_public_get);
  backend_command(router, "upload_trace", bc::upload_trace);
  backend_command(router, "backend_info", bc::backend_info);

  router.handle(
      "gateway_chat_completion",
      [](const ipc::Call& call) -> ipc::Result {
        return from_backend(model::commands::gateway_chat_completion(
            call.states.get<backend::BackendState>(), *call.states.get<velora_tools::cancel::CancelState>(),
            call.args));
      },
      {ipc::needs<velora_tools::cancel::CancelState>("cancel"), ipc::needs<backend::BackendState>("state")});
  router.handle(
      "chat_completion",
      [](const ipc::Call& call) -> ipc::Result {
        return from_backend(
            model::commands::chat_completion(*call.states.get<velora_tools::cancel::CancelState>(), call.args));
      },
      {ipc::needs<velora_tools::cancel::CancelState>("cancel")});

  router.handle("set_ui_locale", [](const ipc::Call& call) -> ipc::Result {
    i18n::set_ui_locale(call.args["locale"].get<std::string>());
    return nullptr;
  });
  router.handle("system_locale", [](const ipc::Call&) -> ipc::Result {
    auto l = i18n::system_locale();
    return l ? nlohmann::json(*l) : nlohmann::json(nullptr);
  });

  // Answers from the router's completion or the call's cancel, never from a waiting thread.
  router.handle_deferred("execute_tool", execute_tool);

  router.handle(
      "cancel_tool",
      [](const ipc::Call& call) -> ipc::Result {
        call.states.get<velora_tools::cancel::CancelState>()->cancel(call.args["callId"].get<std::string>());
        return nullptr;
      },
      {ipc::needs<velora_tools::cancel::CancelState>("state")});

  register_store_commands(router);
  panel::register_commands(router);

  router.handle("app_launched_by_autostart", [](const ipc::Call&) -> ipc::Result { return launched_by_autostart(); });

  // The lifecycle records, trace_note and the update commands.
  lifecycle::register_commands(router);

  // open_path, open_path_with, show_path_in_folder
  shell_open::register_commands(router);

  // context_snapshot, context_current
  context::register_commands(router);

  // browser_panel_create, _open, _navigate, _show, _set_bounds, _hide, _close, _destroy, _status
  webview_browser::register_commands(router);
  // browser_status, browser_set_settings
  browser::register_commands(router);
  // bridge_status, bridge_install, bridge_tabs; user_browser_finish
  bridge::register_commands(router);
  user_browser::register_commands(router);

  // notifications_show, notifications_request, notifications_permission, notifications_open_settings
  os_notifications::register_commands(router, config::kIdentifier);

  // voice_start, voice_audio, voice_stop, voice_cancel
  voice::register_commands(router);
  // remote_socket_start/stop, remote_device_name, remote_qr_svg, remote_open_link, remote_autostart
  remote::register_commands(router);
  // remote_keep_awake
  keep_awake::register_commands(router);
  // remote_upload_file, remote_download_file
  remote_files::register_commands(router);
  // connections_list, connection_set_default, connection_remove, imap_connect; oauth_begin,
  // oauth_pending_callback, oauth_complete
  integrations::connections::register_commands(router);
  // wake_word_get_status, _get_settings, _set_settings, _get_metadata, _list_microphones, _set_diagnostics
  wake_word::service::register_commands(router);
}

}  // namespace velora_lib::commands
