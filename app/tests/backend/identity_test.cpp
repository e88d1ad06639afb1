// Device id, hardware id, credential keys and the interface language, on real files under a
// temporary HOME.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "velora_lib/device.hpp"
#include "velora_lib/hardware.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/secure_store.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/files.hpp"

namespace fs = std::filesystem;

namespace {

using velora_testing::slurp;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST(DeviceId, KeptTrimmedAndRenewedWhenBlank) {
  velora_testing::TempHome home;
  const auto file = home.data_root() / "device-id";

  const std::string first = velora_lib::device::device_id();
  EXPECT_TRUE(std::regex_match(first, kUuid)) << first;
  EXPECT_EQ(slurp(file), first);  // no line end
  EXPECT_EQ(velora_lib::device::device_id(), first);

  put(file, "  not-a-uuid\n");
  EXPECT_EQ(velora_lib::device::device_id(), "not-a-uuid");
  EXPECT_EQ(slurp(file), "  not-a-uuid\n");  // left as it is

  put(file, " \n\t ");
  const std::string renewed = velora_lib::device::device_id();
  EXPECT_TRUE(std::regex_match(renewed, kUuid));
  EXPECT_EQ(slurp(file), renewed);
}

TEST(DeviceId, WithoutDataRootEveryCallIsNew) {
  velora_testing::TempHome home;
  // A file where the data root folder should be: the root cannot be created.
  put(home.path() / ".velora", "x");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(velora_lib::device::device_id());
  EXPECT_EQ(ids.size(), 3u);
}

TEST(HardwareId, MachineIdThenKeptFallback) {
  velora_testing::TempHome home;
  const auto machine = home.path() / "machine-id";
  const auto fallback = home.data_root() / "hardware-id";
  put(machine, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");

  const std::string from_machine = velora_lib::hardware::hardware_id_from(machine, fallback);
  EXPECT_TRUE(std::regex_match(from_machine, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(from_machine, velora_lib::hardware::fingerprint("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_FALSE(fs::exists(fallback));

  // No machine id (missing or blank): a UUID kept in hardware-id, the same on every call.
  put(machine, "  \n");
  const std::string kept = velora_lib::hardware::hardware_id_from(machine, fallback);
  EXPECT_NE(kept, from_machine);
  EXPECT_TRUE(std::regex_match(slurp(fallback), kUuid));
  EXPECT_EQ(kept, velora_lib::hardware::fingerprint(slurp(fallback)));
  EXPECT_EQ(velora_lib::hardware::hardware_id_from(std::nullopt, fallback), kept);

  // Neither: a different id every call.
  EXPECT_NE(velora_lib::hardware::hardware_id_from(std::nullopt, std::nullopt),
            velora_lib::hardware::hardware_id_from(std::nullopt, std::nullopt));
  // The production call is stable.
  EXPECT_EQ(velora_lib::hardware::hardware_id(), velora_lib::hardware::hardware_id());
}

TEST(CredentialKeys, PrefixSuffixAndSplit) {
  ::unsetenv("VELORA_E2E");
  EXPECT_EQ(velora_lib::secure_store::key_for("refresh-token"), "VELORA/refresh-token");
  ::setenv("VELORA_E2E", "", 1);
  EXPECT_EQ(velora_lib::secure_store::key_for("refresh-token"), "VELORA-e2e/refresh-token");
  ::unsetenv("VELORA_E2E");

  using velora_lib::secure_store::split_key;
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_key("VELORA/refresh-token"), Pair("VELORA", "refresh-token"));
  EXPECT_EQ(split_key("VELORA/connection/7/password"), Pair("VELORA", "connection/7/password"));
  EXPECT_EQ(split_key("plain"), Pair("plain", "default"));
  EXPECT_EQ(split_key("/lead"), Pair("/lead", "default"));
  EXPECT_EQ(split_key("trail/"), Pair("trail/", "default"));
}

TEST(CredentialFile, OwnerOnlyTrimmedAndDeleteIsIdempotent) {
  velora_testing::TempHome home;
  namespace file = velora_lib::secure_store::file;
  const auto path = home.path() / "token.txt";
  EXPECT_FALSE(*file::read(path));
  ASSERT_TRUE(file::write(path, "secret-1"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(file::write(path, "  secret-2\n"));
  EXPECT_EQ(*file::read(path), "secret-2");
  put(path, " \n");
  EXPECT_FALSE(*file::read(path));
  EXPECT_TRUE(file::remove(path));
  EXPECT_TRUE(file::remove(path));
  put(path, "\xFF\xFE");
  auto bad = file::read(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Не удалось прочитать " + path.string() + ": "));
}

TEST(InterfaceLanguage, SetSaveLoadAndListener) {
  velora_testing::TempHome home;
  using velora_lib::i18n::Language;
  const auto file = home.data_root() / "ui-locale";
  velora_lib::i18n::CURRENT.store(0);
  int calls = 0;
  velora_lib::i18n::set_change_listener([&](Language) { ++calls; });

  EXPECT_FALSE(velora_lib::i18n::set_ui_locale("RU"));  // already Russian: nothing written
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(velora_lib::i18n::set_ui_locale("  EN \n"));
  EXPECT_EQ(velora_lib::i18n::current(), Language::English);
  EXPECT_EQ(slurp(file), "en");
  EXPECT_STREQ(velora_lib::i18n::text(velora_lib::i18n::Text::Quit), "Quit VELORA");
  EXPECT_FALSE(velora_lib::i18n::set_ui_locale("en"));
  EXPECT_TRUE(velora_lib::i18n::set_ui_locale(""));
  EXPECT_EQ(slurp(file), "ru");
  EXPECT_STREQ(velora_lib::i18n::text(velora_lib::i18n::Text::Quit), "Выйти из ВЕЛОРЫ");
  EXPECT_EQ(calls, 2);
  velora_lib::i18n::set_change_listener(nullptr);

  struct Case {
    const char* content;
    Language start;
    Language expected;
  };
  for (const Case& c : {Case{"En\n", Language::Russian, Language::English}, Case{"fr", Language::English, Language::Russian},
                        Case{"", Language::English, Language::English}, Case{" \n", Language::Russian, Language::Russian}}) {
    put(file, c.content);
    velora_lib::i18n::CURRENT.store(static_cast<std::uint8_t>(c.start));
    velora_lib::i18n::load_saved();
    EXPECT_EQ(velora_lib::i18n::current(), c.expected) << '"' << c.content << '"';
  }
  fs::remove(file);
  velora_lib::i18n::CURRENT.store(1);
  velora_lib::i18n::load_saved();  // missing file: unchanged
  EXPECT_EQ(velora_lib::i18n::current(), Language::English);
  velora_lib::i18n::CURRENT.store(0);
}

TEST(InterfaceLanguage, SystemLocaleFromTheEnvironment) {
  using velora_lib::i18n::first_usable_locale;
  EXPECT_EQ(first_usable_locale({"ru-RU"}), "ru-RU");
  EXPECT_EQ(first_usable_locale({"en_US.UTF-8"}), "en-US");
  EXPECT_EQ(first_usable_locale({"zh-Hans-CN"}), "zh-Hans-CN");
  EXPECT_EQ(first_usable_locale({"C", "POSIX", "c.UTF-8", " de_DE@euro "}), "de-DE");
  EXPECT_EQ(first_usable_locale({"C", "POSIX"}), std::nullopt);
  EXPECT_EQ(first_usable_locale({"_-_", "sr_RS@latin", "x"}), "sr-RS");
  EXPECT_EQ(first_usable_locale({"ru RU", "fr"}), "fr");

  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
  ::setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(velora_lib::i18n::system_locale(), std::nullopt);
  ::setenv("LANGUAGE", "uk:ru", 1);
  EXPECT_EQ(velora_lib::i18n::system_locale(), "uk");
  ::unsetenv("LANGUAGE");
  ::setenv("LC_MESSAGES", "en_GB.UTF-8", 1);
  EXPECT_EQ(velora_lib::i18n::system_locale(), "en-GB");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}
