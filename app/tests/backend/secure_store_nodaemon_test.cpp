// The credential store when no Secret Service can be reached: every operation answers its text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "velora_lib/secure_store.hpp"

namespace {

// Points this process at a session bus that does not exist, before anything talks to D-Bus.
class NoBus : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-test-bus", 1);
    ::unsetenv("DISPLAY");
  }
};
const auto* const kNoBus = ::testing::AddGlobalTestEnvironment(new NoBus);

}  // namespace

TEST(SecureStoreWithoutSecretService, EveryOperationFailsWithItsText) {
  namespace store = velora_lib::secure_store;
  const std::string key = store::key_for("refresh-token");
  auto read = store::read(key);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Не удалось прочитать учётные данные: ")) << read.error();
  EXPECT_GT(read.error().size(), std::string("Не удалось прочитать учётные данные: ").size());

  auto write = store::write(key, "secret");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("Не удалось сохранить учётные данные в Keychain: ")) << write.error();

  auto removed = store::remove(key);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Не удалось удалить учётные данные: ")) << removed.error();
}
