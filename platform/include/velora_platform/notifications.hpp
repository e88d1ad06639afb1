#pragma once
// Desktop notifications through the freedesktop notification service on the session bus
// (libnotify). Every call blocks its thread at most for the limit it is given.

#include <chrono>
#include <expected>
#include <string>

namespace velora_platform::notifications {

inline constexpr std::chrono::milliseconds kLimit{5000};

// True when a notification server answers GetServerInformation within the limit.
bool server_answers(std::chrono::milliseconds limit = kLimit);

enum class ShowError { NoAnswer, Failed };
struct ShowFailure {
  ShowError kind;
  std::string text;  // the service's own description for Failed
};
// Shows one notification at once with the desktop's default message sound. `body` is sent as it
// is given: callers escape it when it must not be read as markup.
std::expected<void, ShowFailure> show(const std::string& summary, const std::string& body,
                                      std::chrono::milliseconds limit = kLimit);

}  // namespace velora_platform::notifications
