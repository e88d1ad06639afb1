#pragma once
// The pages' reminders as the desktop's own notifications, the permission state the pages ask
// for before each one, and the desktop's notification settings.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/ipc.hpp"

namespace velora_lib::os_notifications {

// A freedesktop service has no per-application consent: a server that answers is "granted", no
// server is "unsupported".
enum class Permission { Granted, Denied, NotDetermined, Unsupported };

std::string_view json_value(Permission p);  // "granted", "denied", "not_determined", "unsupported"
std::string_view trace_name(Permission p);  // "Granted", "Denied", "NotDetermined", "Unsupported"

inline constexpr const char* kNoServiceText = "Уведомления недоступны: в сеансе нет службы уведомлений.";
inline constexpr const char* kNoAnswerText = "Система не ответила на показ уведомления.";
inline constexpr const char* kSettingsFailedText = "Не удалось открыть настройки уведомлений: {}";

// Page text shown as plain text: "&" and "<" escaped so a server that reads markup shows it as
// written.
std::string plain_body(std::string_view text);

namespace platform {
bool available();
std::expected<void, std::string> show(const std::string& id, const std::string& title, const std::string& body);
Permission status();
Permission request();
// The first notification-settings program found on PATH, started and not waited for.
std::expected<void, std::string> open_settings(const std::string& app_id);
// The settings programs tried, in order.
const std::vector<std::vector<std::string>>& settings_programs();
}  // namespace platform

// notifications_show, notifications_request, notifications_permission, notifications_open_settings.
void register_commands(ipc::Router& router, std::string app_id);

}  // namespace velora_lib::os_notifications
