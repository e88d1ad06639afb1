// Page messages are parsed without trusting them, and answers/events are safe script text.

#include <gtest/gtest.h>

#include <algorithm>

#include "velora_platform/ipc_message.hpp"

using namespace velora_platform::ipc;
using nlohmann::json;

TEST(PageMessage, ParsesAndRefuses) {
  auto ok = parse_page_message(R"({"id": 4, "cmd": "system_locale", "args": {"a": 1}})", "main");
  ASSERT_TRUE(ok && ok->call);
  EXPECT_EQ(ok->call->id, 4);
  EXPECT_EQ(ok->call->args, json({{"a", 1}}));
  auto emit = parse_page_message(R"({"emit": "panel://ready", "target": null, "payload": [1]})", "floating-panel");
  ASSERT_TRUE(emit && emit->emit);
  EXPECT_FALSE(emit->emit->target.has_value());
  EXPECT_FALSE(emit->emit->id.has_value());

  struct Case {
    const char* body;
    bool has_id;
  } bad[] = {
      {"nope", false},
      {"42", false},
      {R"("{\"id\": 1")", false},
      {R"({"cmd": "x"})", false},
      {R"({"id": 1})", true},
      {R"({"id": 1, "cmd": ""})", true},
      {R"({"id": 1, "cmd": 7})", true},
      {R"({"id": 1, "cmd": "x", "label": "floating-panel"})", true},
      {R"({"id": 1, "cmd": "x", "label": 3})", true},
      {R"({"id": 1, "cmd": "x", "args": "a"})", true},
      {R"({"id": 1, "emit": 5})", true},
      {R"({"id": 1, "emit": "e", "target": 5})", true},
  };
  for (const auto& c : bad) {
    auto r = parse_page_message(c.body, "main");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().id.has_value(), c.has_id) << c.body;
  }
}

TEST(PageMessage, ScriptsCarryJsonSafely) {
  EXPECT_EQ(resolve_script(7, true, nullptr), "window.__VELORA_IPC__ && window.__VELORA_IPC__.resolve(7, true, null);");
  std::string s = resolve_script(1, false, json("a\u2028b</script>\"'"));
  EXPECT_EQ(s.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(s.find("\\u2028"), std::string::npos);
  EXPECT_NE(s.find("\\\""), std::string::npos);
  // Invalid UTF-8 in a value never throws.
  EXPECT_NO_THROW(event_script("x", json(std::string("\xFF\xFE"))));
  EXPECT_EQ(event_script("panel://attention", json(nullptr)),
            "window.__VELORA_IPC__ && window.__VELORA_IPC__.event(\"panel://attention\", null);");
}

// An answer's text written in ASCII must parse to exactly the value it was; text with too little
// ASCII for that to pay, or that is not UTF-8, is left to go as it is.
TEST(PageMessage, AsciiJsonTextIsTheSameValue) {
  const std::string page =
      R"({"elements":[{"text":"ссылка 1","x":"\"\\\u0001"},{"text":"e\u0301 😀 )" "\xE2\x80\xA8\xE2\x80\xA9" R"( </script>"}],)"
      R"("url":"http://127.0.0.1/ä"})";
  auto ascii = ascii_json_text(page);
  ASSERT_TRUE(ascii);
  EXPECT_TRUE(std::all_of(ascii->begin(), ascii->end(), [](unsigned char c) { return c < 0x80; }));
  EXPECT_EQ(json::parse(*ascii), json::parse(page));
  EXPECT_NE(ascii->find(R"(\ud83d\ude00)"), std::string::npos);  // an emoji as its surrogate pair
  EXPECT_NE(ascii->find(R"(\u0441\u0441\u044b\u043b\u043a\u0430 1)"), std::string::npos);
  // Escapes already there stay as they were, lone surrogates (which a page's JSON.stringify writes) included.
  EXPECT_EQ(ascii_json_text(R"({"lone":"\ud800 \udfff","a":"ä"})"), R"({"lone":"\ud800 \udfff","a":"\u00e4"})");

  const std::string left_as_is[] = {
      R"({"a":"plain ascii"})",
      R"({"a":"почти всё по-русски"})",
      R"({"label":"кнопка 1","tag":"b"})",
      std::string(R"({"a":"ab)") + "\xFF" + R"(cdefghijklmnopqrstuvwxyz"})",
      std::string(R"({"a":"abcdefghijklmnopqrstuvwxyz)") + "\xD1",
      std::string(R"({"a":"abcdefghijklmnopqrstuvwxyz)") + "\xD1" + "A\"}",
  };
  for (const auto& text : left_as_is) EXPECT_FALSE(ascii_json_text(text)) << text;
}
