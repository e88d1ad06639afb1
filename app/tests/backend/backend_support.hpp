#pragma once
// Shared pieces of the backend suites: a credential store in memory that can be told to fail, and a
// client wired to a fake backend on loopback.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake_backend/fake_backend.hpp"
#include "velora_lib/backend.hpp"
#include "velora_testing/temp_home.hpp"

namespace velora_test {

class MemoryCredentials {
 public:
  velora_lib::backend::CredentialStore store() {
    velora_lib::backend::CredentialStore s;
    s.read = [this](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      ++reads;
      if (fail_read) return std::unexpected(std::string("Не удалось прочитать учётные данные: test"));
      auto it = items_.find(key);
      if (it == items_.end()) return std::optional<std::string>{};
      return std::optional<std::string>(it->second);
    };
    s.write = [this](const std::string& key, const std::string& secret) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      ++writes;
      if (write_delay_ms > 0) {
        mutex_.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms.load()));
        mutex_.lock();
      }
      if (fail_write) return std::unexpected(std::string("Не удалось сохранить учётные данные в Keychain: test"));
      items_[key] = secret;
      return {};
    };
    s.remove = [this](const std::string& key) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      ++removes;
      items_.erase(key);
      return {};
    };
    return s;
  }
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    items_[key] = value;
  }

  std::atomic<bool> fail_read{false};
  std::atomic<bool> fail_write{false};
  std::atomic<int> write_delay_ms{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> removes{0};

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

inline const std::string kKey = "VELORA-test/refresh-token";

struct BackendHarness {
  velora_testing::TempHome home;
  velora_testing::FakeBackend fake;
  MemoryCredentials keychain;
  std::shared_ptr<velora_lib::backend::BackendState> state;

  explicit BackendHarness(std::string device_id = "dev-1") {
    state = velora_lib::backend::BackendState::with_settings(std::move(device_id), "1.6.7", fake.base_url(), kKey,
                                                             keychain.store());
  }
  // A session with a valid refresh token for `email` stored in the keychain, no access token yet.
  std::string seed_refresh_token(const std::string& email = "user@example.org") {
    auto token = fake.issue_refresh_token(email);
    keychain.set(kKey, token);
    return token;
  }
};

}  // namespace velora_test
