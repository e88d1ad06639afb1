// The credential store against a real gnome-keyring-daemon (started by run-with-keyring.sh).
#include <gtest/gtest.h>

#include "backend/backend_support.hpp"
#include "velora_lib/secure_store.hpp"

namespace store = velora_lib::secure_store;

TEST(SecureStoreKeyring, WriteReadReplaceRemove) {
  const std::string key = "VELORA-test/refresh-token";
  ASSERT_TRUE(store::remove(key));  // nothing there yet: still success
  auto none = store::read(key);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store::write(key, "первый токен"));
  EXPECT_EQ(*store::read(key), "первый токен");
  ASSERT_TRUE(store::write(key, "second"));
  EXPECT_EQ(*store::read(key), "second");

  // Items are told apart by service and account.
  ASSERT_TRUE(store::write("VELORA-test/connection/1/password", "mail"));
  ASSERT_TRUE(store::write("OTHER/refresh-token", "other"));
  EXPECT_EQ(*store::read(key), "second");
  EXPECT_EQ(*store::read("VELORA-test/connection/1/password"), "mail");

  // A key without a usable "/" is the account "default" of the whole key.
  ASSERT_TRUE(store::write("plainkey", "p"));
  EXPECT_EQ(*store::read("plainkey/default"), "p");

  // An empty secret is a secret.
  ASSERT_TRUE(store::write("VELORA-test/empty", ""));
  auto empty = store::read("VELORA-test/empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(store::remove(key));
  EXPECT_FALSE(*store::read(key));
  EXPECT_TRUE(store::remove(key));
  EXPECT_EQ(*store::read("OTHER/refresh-token"), "other");
}

TEST(SecureStoreKeyring, BytesThatAreNotUtf8ReadAsDamaged) {
  ASSERT_TRUE(store::write("VELORA-test/binary", std::string("\xFF\xFEok", 4)));
  auto read = store::read("VELORA-test/binary");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Учётные данные в Keychain повреждены: ")) << read.error();
}

// The backend client keeps its refresh token in the real keyring across a "restart".
TEST(SecureStoreKeyring, SignInSurvivesARestartOfTheClient) {
  velora_testing::TempHome home;
  velora_testing::FakeBackend fake;
  fake.add_account("k@example.org", "pw");
  const std::string key = store::key_for("refresh-token");
  {
    auto state = velora_lib::backend::BackendState::with_settings("dev", "1.6.7", fake.base_url(), key);
    ASSERT_TRUE(state->password_login("k@example.org", "pw", false));
  }
  auto stored = store::read(key);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(fake.refresh_token_valid(**stored));

  auto state = velora_lib::backend::BackendState::with_settings("dev", "1.6.7", fake.base_url(), key);
  auto restored = state->restore();
  ASSERT_TRUE(restored) << restored.error().to_json().dump();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->user["email"], "k@example.org");
  EXPECT_NE(*store::read(key), stored);  // the rotated token replaced the old one
  state->sign_out();
  EXPECT_FALSE(*store::read(key));
}
