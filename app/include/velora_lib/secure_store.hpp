#pragma once
// The credential store: secrets kept as items of the desktop's Secret Service (libsecret), one item
// per key. A key is "{service}/{account}"; the service is the part before the first "/", the account
// the rest ("default" when there is no usable "/"). In the cloud run profile one key may instead be
// bound to a plain file; every other key is then refused.
//
// Every call blocks the calling thread (D-Bus round trips); nothing is cached.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velora_lib::secure_store {

inline constexpr const char* kCloudRefusal =
    "В облачном профиле системного хранилища нет: доступен только refresh token из файла профиля.";

// "VELORA{suffix}/{name}": the suffix is "-e2e" whenever VELORA_E2E is present (even empty),
// otherwise "", "-stand" or "-e2e" by the build flavour.
std::string key_for(std::string_view name);

// The (service, account) pair a key is stored under.
std::pair<std::string, std::string> split_key(std::string_view key);

// The stored secret, nothing when no item exists, or an error text.
std::expected<std::optional<std::string>, std::string> read(std::string_view key);
// Creates or replaces the item.
std::expected<void, std::string> write(std::string_view key, std::string_view secret);
// Removes the item; a missing item counts as removed.
std::expected<void, std::string> remove(std::string_view key);

// Binds one key to a plain file for the whole process; only the first binding counts.
void bind_file(std::string key, std::filesystem::path path);

// The file side of a binding, usable on its own.
namespace file {
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path);
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view secret);
std::expected<void, std::string> remove(const std::filesystem::path& path);
}  // namespace file

}  // namespace velora_lib::secure_store
