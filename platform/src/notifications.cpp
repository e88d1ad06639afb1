#include "velora_platform/notifications.hpp"

#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <libnotify/notify.h>

namespace velora_platform::notifications {

namespace {

// Runs `work` on a thread of its own and waits at most `limit`; a call the service never answers
// is left to finish on its own.
template <typename T>
std::optional<T> within(std::chrono::milliseconds limit, std::function<T()> work) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

bool server_answers(std::chrono::milliseconds limit) {
  // A connection of its own: the shared session connection ends the process when the bus goes.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(limit.count()), nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::expected<void, ShowFailure> show(const std::string& summary, const std::string& body,
                                      std::chrono::milliseconds limit) {
  static std::once_flag init;
  std::call_once(init, [] { notify_init("VELORA"); });
  // libnotify talks over the shared session connection; a bus that goes away must not end the
  // program with it.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  auto done = within<std::optional<std::string>>(limit, [summary, body]() -> std::optional<std::string> {
    NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
    notify_notification_set_hint_string(n, "sound-name", "message-new-instant");
    notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
    GError* error = nullptr;
    bool ok = notify_notification_show(n, &error);
    g_object_unref(n);
    if (ok) return std::nullopt;
    std::string text = error && error->message ? error->message : "notification not shown";
    g_clear_error(&error);
    return text;
  });
  if (!done) return std::unexpected(ShowFailure{ShowError::NoAnswer, {}});
  if (*done) return std::unexpected(ShowFailure{ShowError::Failed, **done});
  return {};
}

}  // namespace velora_platform::notifications
