#include "velora_lib/secure_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "velora_base/disk_full.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/flavor.hpp"

namespace velora_lib::secure_store {
namespace {

// Items are found by these two attributes, so a key maps to exactly one item whatever its label.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "app.velora.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct Binding {
  std::mutex mutex;
  bool set = false;
  std::string key;
  std::filesystem::path path;
};

Binding& binding() {
  static Binding b;
  return b;
}

// The bound pair when a binding exists.
std::optional<std::pair<std::string, std::filesystem::path>> bound() {
  auto& b = binding();
  std::lock_guard lock(b.mutex);
  if (!b.set) return std::nullopt;
  return std::make_pair(b.key, b.path);
}

std::string gerror_text(GError* error) {
  if (!error) return "неизвестная ошибка Secret Service";
  std::string text = error->message ? error->message : "неизвестная ошибка Secret Service";
  g_error_free(error);
  return text;
}

bool valid_utf8(std::string_view bytes) {
  return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::string utf8_error(std::string_view bytes) {
  const gchar* end = nullptr;
  g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), &end);
  const auto at = end ? static_cast<std::size_t>(end - bytes.data()) : 0;
  return fmt::format("invalid utf-8 sequence starting at byte {}", at);
}

}  // namespace

std::string key_for(std::string_view name) {
  std::string suffix;
  if (std::getenv("VELORA_E2E") != nullptr) {
    suffix = "-e2e";
  } else {
    switch (velora_tools::flavor::current()) {
      case velora_tools::flavor::kStand: suffix = "-stand"; break;
      case velora_tools::flavor::kEndToEnd: suffix = "-e2e"; break;
      default: break;
    }
  }
  return fmt::format("VELORA{}/{}", suffix, name);
}

std::pair<std::string, std::string> split_key(std::string_view key) {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size()) {
    return {std::string(key), "default"};
  }
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

void bind_file(std::string key, std::filesystem::path path) {
  auto& b = binding();
  std::lock_guard lock(b.mutex);
  if (b.set) return;
  b.set = true;
  b.key = std::move(key);
  b.path = std::move(path);
}

std::expected<std::optional<std::string>, std::string> read(std::string_view key) {
  if (auto b = bound()) {
    if (key != b->first) return std::unexpected(std::string(kCloudRefusal));
    return file::read(b->second);
  }
  const auto [service, account] = split_key(key);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return std::unexpected(fmt::format("Не удалось прочитать учётные данные: {}", gerror_text(error)));
  }
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data ? data : "", data ? length : 0);
  secret_value_unref(value);
  if (!valid_utf8(secret)) {
    return std::unexpected(fmt::format("Учётные данные в Keychain повреждены: {}", utf8_error(secret)));
  }
  return std::optional<std::string>(std::move(secret));
}

std::expected<void, std::string> write(std::string_view key, std::string_view secret) {
  if (auto b = bound()) {
    if (key != b->first) return std::unexpected(std::string(kCloudRefusal));
    return file::write(b->second, secret);
  }
  const auto [service, account] = split_key(key);
  const std::string label = fmt::format("{} ({})", account, service);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok || error) {
    return std::unexpected(fmt::format("Не удалось сохранить учётные данные в Keychain: {}", gerror_text(error)));
  }
  return {};
}

std::expected<void, std::string> remove(std::string_view key) {
  if (auto b = bound()) {
    if (key != b->first) return std::unexpected(std::string(kCloudRefusal));
    return file::remove(b->second);
  }
  const auto [service, account] = split_key(key);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return std::unexpected(fmt::format("Не удалось удалить учётные данные: {}", gerror_text(error)));
  return {};  // "nothing removed" is success too
}

namespace file {

std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !std::filesystem::exists(path)) return std::optional<std::string>{};
    return std::unexpected(fmt::format("Не удалось прочитать {}: {}", path.string(), std::strerror(errno)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("Не удалось прочитать {}: ошибка чтения", path.string()));
  std::string text = buffer.str();
  if (!valid_utf8(text)) {
    return std::unexpected(fmt::format("Не удалось прочитать {}: {}", path.string(), utf8_error(text)));
  }
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::optional<std::string>{};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::optional<std::string>(text.substr(first, last - first + 1));
}

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view secret) {
  // The secret file must never be readable by others, not even for a moment: create it owner-only
  // first, and the atomic writer keeps the permission bits of an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    if (velora_base::is_disk_full(errno)) return std::unexpected(velora_base::disk_full_text(path.string()));
    return std::unexpected(fmt::format("Не удалось сохранить {}: {}", path.string(), std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (auto written = velora_tools::write_file_atomic(path, secret); !written) {
    if (velora_base::is_disk_full(std::string_view(written.error()))) return std::unexpected(written.error());
    return std::unexpected(fmt::format("Не удалось сохранить {}: {}", path.string(), written.error()));
  }
  return {};
}

std::expected<void, std::string> remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("Не удалось удалить {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace file
}  // namespace velora_lib::secure_store
