// Page messages are parsed without trusting them, and answers/events are safe script text.

#include <gtest/gtest.h>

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
