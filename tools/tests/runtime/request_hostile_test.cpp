// Requests built to hurt the reader: nesting far past any real tool's arguments, and arrays of many
// small objects, on a stack the size of a tool thread's.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"

using velora_tools::dispatch::ToolRequest;

namespace {

// Runs `body` on a thread with a 256 KiB stack, smaller than any thread the program gives a tool.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto copy = body;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &copy),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

std::string nested(const std::string& tool, std::size_t levels) {
  std::string text = "{\"name\":\"" + tool + "\",\"args\":";
  for (std::size_t i = 0; i < levels; ++i) text += (i % 2) ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = levels; i-- > 0;) text += (i % 2) ? "}" : "]";
  return text + "}";
}

}  // namespace

TEST(HostileRequest, DeepNestingIsRefusedAndOrdinaryDepthStillRuns) {
  velora_testing::TempHome home;
  on_small_stack([] {
    for (const char* tool : {"calc", "no_such_tool"}) {
      auto deep = ToolRequest::parse(nested(tool, 100000));
      ASSERT_FALSE(deep.has_value());
      EXPECT_EQ(deep.error(), "recursion limit exceeded: the request nests deeper than 256 levels");
    }
    auto fine = ToolRequest::parse(nested("no_such_tool", 200));
    ASSERT_TRUE(fine.has_value()) << fine.error();
    EXPECT_EQ(fine->name, "no_such_tool");
    EXPECT_FALSE(velora_tools::dispatch::dispatch(fine->name, fine->args, nullptr).has_value());
  });
}

TEST(HostileRequest, DuplicateKeysAreStillSeenAtTheTopOnly) {
  auto dup = ToolRequest::parse(R"({"name":"calc","args":{},"name":"calc"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "duplicate field `name`");
  auto inner = ToolRequest::parse(R"({"name":"calc","args":{"x":1,"x":2}})");
  ASSERT_TRUE(inner.has_value()) << inner.error();
  auto positional = ToolRequest::parse(R"(["calc",{"expression":"1+1"}])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->args["expression"], "1+1");
}

TEST(HostileRequest, ManySmallObjectsParse) {
  std::string text = "{\"name\":\"calc\",\"args\":{\"rows\":[";
  for (int i = 0; i < 300000; ++i) text += i ? ",{\"a\":1}" : "{\"a\":1}";
  text += "]}}";
  auto parsed = ToolRequest::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->args["rows"].size(), 300000u);
}

TEST(HostileRequest, EchoedValuesAreCutAt200Characters) {
  const auto error_of = [](const std::string& expression) {
    auto r = velora_tools::dispatch::dispatch("calc", {{"expression", expression}}, nullptr);
    EXPECT_TRUE(r.has_value());
    if (!*r) return r->error();
    return (*r)->error.value_or("");
  };
  // Normal input: the text as it was.
  const std::string small = error_of("1 )");
  EXPECT_EQ(small.find("\u2026"), std::string::npos) << small;
  EXPECT_NE(small.find("\u00AB"), std::string::npos) << small;
  // 10 MB of input: the echo is 200 characters and "…", the rest of the text as it was.
  for (const std::string& huge : {"1 " + std::string(10'000'000, ')'), "1 " + std::string(5'000'000, '9'),
                                  "1 " + std::string(201, ')')}) {
    const std::string text = error_of(huge);
    EXPECT_LT(text.size(), 1000u);
    const auto open = text.find("\u00AB"), close = text.find("\u00BB");
    ASSERT_NE(open, std::string::npos) << text.substr(0, 300);
    ASSERT_NE(close, std::string::npos) << text.substr(0, 300);
    EXPECT_EQ(text.substr(close - 3, 3), "\u2026");
  }
}
