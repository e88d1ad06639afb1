// A long chat keeps its history in the real program under Xvfb: one chat of 50,000 short messages
// (some 9 million characters of JSON), stored from before accounts were told apart, is written back
// whole when the start gives it to the account that signs in, and again whole after a task typed
// into it, its oldest message first as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "velora_testing/app_test.hpp"
#include "velora_testing/chat_fixtures.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kMessages = 50'000;
constexpr const char* kChat = "long-history-50k";

class LongHistoryE2E : public velora_testing::AppTest<> {
 protected:
  LongHistoryE2E() : AppTest(AppOptions{.suite = "long-history", .language = "ru"}) {}

  std::filesystem::path file() const { return app.data_root() / "chats" / (std::string(kChat) + ".json"); }
  // The chat as the store holds it now (null while it is being replaced or unreadable).
  json stored() const {
    std::ifstream in(file(), std::ios::binary);
    return json::parse(std::string((std::istreambuf_iterator<char>(in)), {}), nullptr, false);
  }
};

TEST_F(LongHistoryE2E, AChatOfFiftyThousandMessagesKeepsThemAllAfterAStartAndATask) {
  namespace fixtures = velora_testing::chat_fixtures;
  json messages = json::array();
  for (int i = 0; i < kMessages; ++i) {
    messages.push_back({{"id", fmt::format("m{}", i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"content", i % 2 ? fmt::format("Готово, пункт {} записан в список покупок на неделю, он стоит последним.", i / 2)
                                          : fmt::format("Запиши пункт {} в список покупок на неделю: молоко, хлеб, яйца, сыр, масло и зелень", i / 2)},
                        {"createdAt", fixtures::stamp(1'000'000 + i)}});
  }
  // No owner: the start gives the chat to the account that signs in, and so writes it.
  const json chat = {{"id", kChat}, {"title", "Длинный список"}, {"titleSource", "user"}, {"createdAt", fixtures::stamp(999'000)},
                     {"updatedAt", fixtures::stamp(1'000'000 + kMessages)}, {"messages", messages}};
  // Over 8,000,000 characters as the page counts them (UTF-16 units: here every character is one).
  const auto text = chat.dump();
  ASSERT_GT(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }), 8'000'000);
  fixtures::write_store(app.data_root(), {chat});

  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(wait_for([&] {
    const auto now = stored();
    return now.is_object() && now.contains("owner");
  }, 60s)) << "the start did not write the chat";
  {
    const auto now = stored();
    ASSERT_EQ(now["messages"].size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(now["messages"][0]["id"], "m0");
    EXPECT_EQ(now["messages"][kMessages - 1]["id"], fmt::format("m{}", kMessages - 1));
  }
  // Nothing else was put beside it: the chat is whole in its own file.
  EXPECT_EQ(js("return window.__VELORA_E2E__.chats().chats.filter((c) => !c.section).length"), 1);

  // One more task, typed into the chat that opened (the newest one).
  ASSERT_TRUE(wait_js("window.__VELORA_E2E__.chats().activeChatId === " + json(kChat).dump(), 30s));
  app.backend().push_chat_text("Записала пункт 25000.", "-1");
  ASSERT_TRUE(wait_js("!document.querySelector('.composer-input').disabled", 30s));
  ASSERT_TRUE(app.type(".composer-input", std::string("Запиши пункт 25000 в список") + AppSession::kEnter));
  ASSERT_TRUE(wait_js("document.body.innerText.includes('Записала пункт 25000.')", 60s)) << text_of(".chat-column").substr(0, 600);
  ASSERT_TRUE(wait_for([&] {
    const auto now = stored();
    return now.is_object() && now["messages"].size() == static_cast<std::size_t>(kMessages + 2) &&
           now["messages"].back().contains("task") && now["messages"].back()["task"].value("status", "") == "completed";
  }, 60s)) << "the task's end did not reach the store";
  const auto after = stored();
  EXPECT_EQ(after["messages"][0]["id"], "m0");
  EXPECT_EQ(after["messages"][kMessages - 1]["id"], fmt::format("m{}", kMessages - 1));
  shot("1-long-chat-after-a-task");
}

}  // namespace
