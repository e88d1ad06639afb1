// The whole home on a small volume that fills up, or turning read-only: tasks finished then are said not
// saved above the chat, in the store's own sentence naming the chat's file, in Russian and, once
// English is chosen, in English; «Скрыть» puts the sentence away until the next refused save; the
// file on disk stays as it was; once space comes back every finished task reaches the file without
// a restart and the sentence goes.

#include <gtest/gtest.h>

#include <fstream>

#include "velora_testing/app_test.hpp"
#include "velora_testing/read_only_mount.hpp"
#include "velora_testing/small_volume.hpp"

namespace {

using velora_testing::AppOptions;
using json = nlohmann::json;
using namespace std::chrono_literals;

class FullDiskChatsE2E : public velora_testing::AppTest<> {
 protected:
  FullDiskChatsE2E() : AppTest(AppOptions{.suite = "full-disk-chats", .language = "ru"}) {}

  std::string active_chat() const {
    auto v = js("return window.__VELORA_E2E__.chats().activeChatId");
    return v.is_string() ? v.get<std::string>() : "";
  }
  void submit(const std::string& text) const {
    js("window.__VELORA_E2E__.submit(" + json({{"text", text}, {"signedIn", true}}).dump() + "); return 1;");
  }
  // Finished tasks of the chat as the page holds them, and as its file on disk does.
  std::size_t finished_in_page(const std::string& chat) const {
    auto v = js("const c = window.__VELORA_E2E__.chats().chats.find((x) => x.id === " + json(chat).dump() +
                "); return c ? c.messages.filter((m) => m.task && m.task.status === 'completed').length : 0;");
    return v.is_number() ? v.get<std::size_t>() : 0;
  }
  std::size_t finished_on_disk(const std::string& chat) const {
    std::ifstream in(app.data_root() / "chats" / (chat + ".json"), std::ios::binary);
    auto stored = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    std::size_t n = 0;
    if (stored.is_object() && stored["messages"].is_array())
      for (const auto& m : stored["messages"])
        if (m.contains("task") && m["task"].value("status", "") == "completed") ++n;
    return n;
  }
  static constexpr const char* kBanner = ".status-banner[data-kind=history_not_saved]";
  std::string banner_text() const { return text_of(std::string(kBanner) + " .status-banner-text"); }
};

TEST_F(FullDiskChatsE2E, TasksFinishedOnAFullDiskAreSaidNotSavedAndReachTheDiskOnceSpaceIsBack) {
  velora_testing::SharedSmallVolume disk{64u << 20, app.home()};
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("typeof (window.__VELORA_E2E__ || {}).submit === 'function'"));

  // A chat whose file cannot fit in what the full disk leaves: its request alone is 24 KB.
  std::string notes;
  while (notes.size() < 24 * 1024) notes += "строка заметок о поставках ";
  const auto chat = active_chat();
  submit("Запомни заметки: " + notes);
  ASSERT_TRUE(wait_for([&] { return finished_on_disk(chat) == 1; }, 40s)) << app.text();
  ASSERT_TRUE(disk.fill());

  submit("Сверь остатки на складе");
  ASSERT_TRUE(wait_for([&] { return finished_in_page(chat) == 2; }, 40s)) << app.text();
  ASSERT_TRUE(wait_js(std::string("document.querySelector('") + kBanner + "')", 20s)) << app.text();
  const auto file = (app.data_root() / "chats" / (chat + ".json")).string();
  EXPECT_EQ(banner_text(), "На диске не хватает места: " + file + " не записан. Освободите место и повторите.");
  EXPECT_EQ(finished_on_disk(chat), 1u);
  shot("1-not-saved-ru");
  ASSERT_TRUE(app.click(std::string(kBanner) + " button"));
  ASSERT_TRUE(wait_js(std::string("!document.querySelector('") + kBanner + "')", 5s));

  // The next refused save says it again, in the language chosen meanwhile.
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  submit("Check the stock again");
  ASSERT_TRUE(wait_for([&] { return finished_in_page(chat) == 3; }, 40s)) << app.text();
  ASSERT_TRUE(wait_js(std::string("document.querySelector('") + kBanner + "')", 20s)) << app.text();
  EXPECT_EQ(banner_text(), "Not enough disk space: " + file + " was not written. Free some space and try again.");
  EXPECT_EQ(finished_on_disk(chat), 1u);
  shot("2-not-saved-en");

  // Space comes back: nothing else changes, yet the store takes every finished task.
  disk.free_all();
  EXPECT_TRUE(wait_for([&] { return finished_on_disk(chat) == 3; }, 30s)) << finished_on_disk(chat);
  EXPECT_TRUE(wait_js(std::string("!document.querySelector('") + kBanner + "')", 10s)) << banner_text();
  shot("3-saved-en");
}


// The home turns read-only while the program runs (a failing disk remounted so): the finished task
// is said not saved in the store's sentence naming the chat's file, with none of the system's own
// words, in Russian and in English; once the disk is writable every finished task reaches the file
// without a restart and the sentence goes.
TEST_F(FullDiskChatsE2E, TasksFinishedOnAReadOnlyDiskAreSaidNotSavedInWords) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("typeof (window.__VELORA_E2E__ || {}).submit === 'function'"));
  const auto chat = active_chat();
  submit("Сверь остатки на складе");
  ASSERT_TRUE(wait_for([&] { return finished_on_disk(chat) == 1; }, 40s)) << app.text();

  velora_testing::ReadOnlyMount disk(app.home());
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const auto file = (app.data_root() / "chats" / (chat + ".json")).string();
  submit("Сверь остатки ещё раз");
  ASSERT_TRUE(wait_for([&] { return finished_in_page(chat) == 2; }, 40s)) << app.text();
  ASSERT_TRUE(wait_js(std::string("document.querySelector('") + kBanner + "')", 20s)) << app.text();
  EXPECT_EQ(banner_text(), "Диск только для чтения: " + file + " не записан. Запись повторится сама.");
  EXPECT_EQ(finished_on_disk(chat), 1u);
  shot("6-read-only-ru");
  ASSERT_TRUE(app.click(std::string(kBanner) + " button"));
  ASSERT_TRUE(wait_js(std::string("!document.querySelector('") + kBanner + "')", 5s));

  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  submit("Check the stock once more");
  ASSERT_TRUE(wait_for([&] { return finished_in_page(chat) == 3; }, 40s)) << app.text();
  ASSERT_TRUE(wait_js(std::string("document.querySelector('") + kBanner + "')", 20s)) << app.text();
  EXPECT_EQ(banner_text(), "The disk is read-only: " + file + " was not written. It will be tried again.");
  shot("7-read-only-en");

  disk.writable();
  EXPECT_TRUE(wait_for([&] { return finished_on_disk(chat) == 3; }, 30s)) << finished_on_disk(chat);
  EXPECT_TRUE(wait_js(std::string("!document.querySelector('") + kBanner + "')", 10s)) << banner_text();
  shot("8-writable-again-en");
}

// A fact written to the memory while the disk is full: the page's storage would take it and lose it
// at the next kill, so the write is refused with the disk's sentence naming the page storage (what
// the model is answered), the task counts the action as failed and shows no "Память обновлена".
TEST_F(FullDiskChatsE2E, AMemoryWriteOnAFullDiskIsSaidNotSaved) {
  velora_testing::SharedSmallVolume disk{64u << 20, app.home()};
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"memory", true}}}}));
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("typeof (window.__VELORA_E2E__ || {}).submit === 'function'"));
  ASSERT_TRUE(disk.fill());

  app.backend().push_chat_tool_call("memory", {{"command", "add"}, {"kind", "about"}, {"text", "Бухгалтер в агентстве"}}, "call_memory", "-1");
  app.backend().push_chat_text("Записать не вышло.", "-2");
  const auto chat = active_chat();
  submit("Запомни: я бухгалтер в агентстве");
  ASSERT_TRUE(wait_js("document.querySelector('.rating-bar')", 40s)) << app.text();
  const auto page_storage = (app.home() / ".local" / "share" / "velora" / "webview" / "localstorage").string();
  const auto call = js("const c = window.__VELORA_E2E__.chats().chats.find((x) => x.id === " + json(chat).dump() +
                       "); const t = [...c.messages].reverse().find((m) => m.task).task;"
                       " return (t.toolCalls || []).find((x) => x.call && x.call.name === 'memory') ?? null;");
  ASSERT_TRUE(call.is_object()) << call.dump();
  EXPECT_EQ(call["result"]["ok"], false) << call.dump();
  EXPECT_EQ(call["result"]["error"], "На диске не хватает места: " + page_storage + " не записан. Освободите место и повторите.");
  EXPECT_FALSE(js("return !!document.querySelector('.memory-mark')").get<bool>());
  EXPECT_NE(text_of(".task-view .disclosure-row .headline").find("1 с ошибкой"), std::string::npos) << text_of(".task-view");
  shot("4-memory-not-saved-ru");
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  EXPECT_TRUE(wait_for([&] { return text_of(".task-view .disclosure-row .headline").find("1 failed") != std::string::npos; }, 5s))
      << text_of(".task-view");
  EXPECT_FALSE(js("return !!document.querySelector('.memory-mark')").get<bool>());
  shot("5-memory-not-saved-en");
}

}  // namespace
