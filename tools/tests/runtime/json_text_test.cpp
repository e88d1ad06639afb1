#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "velora_tools/json_text.hpp"

using velora_tools::json_text::Dumped;
using velora_tools::json_text::is_dump_form;
using nlohmann::json;

namespace {

// What the check must say: whether the library, reading the text, writes it back unchanged.
bool written_back_unchanged(const std::string& text) {
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return false;
  return v.dump(-1, ' ', false, json::error_handler_t::strict) == text;
}

TEST(JsonDumpForm, AgreesWithTheLibraryOnTheTextsAPageCanWrite) {
  const std::vector<std::string> texts = {
      // what a page read looks like, keys in order, and the same out of order or with a space
      R"({"elements":[{"index":0,"label":"ссылка 0","selector":"body > a","tag":"a"}],"iframes":0,"text":"a\nb","title":"T","url":"http://x/"})",
      R"({"url":"http://x/","title":"T"})", R"({"a":1, "b":2})", R"( {"a":1})", R"({"a":1} )",
      // keys twice, keys compared as bytes (Cyrillic after Latin, upper case before "_" before lower case)
      R"({"a":1,"a":2})", R"({"z":1,"я":2})", R"({"я":1,"z":2})", R"({"B":1,"__error":2,"a":3})",
      R"({"__error":1,"B":2})", R"({"":1,"a":2})", R"({"a":1,"":2})",
      // keys with escapes are ordered by their characters
      R"({"\n":1,"\"":2,"\\":3})", R"({"\"":1,"\n":2})", R"({"\u001f":1,"\"":2})",
      // escapes: the library's own, and the ones it never writes
      R"(["\"\\\b\f\n\r\t"])", R"(["\u0000\u001f\u0007"])", R"(["\u001F"])", R"(["\u000a"])",
      R"(["\/"])", R"(["\u0041"])", R"(["\u00e9"])", R"(["\u2028"])", R"(["\ud83d\ude00"])", R"(["\ud800"])",
      R"(["\x41"])", R"(["\"])", "[\"\xe2\x80\xa8\xe2\x80\xa9</script>\"]", "[\"\xf0\x9f\x98\x80\"]",
      // raw control characters and bad UTF-8: overlong, surrogate, past U+10FFFF, cut short
      "[\"a\tb\"]", "[\"\x7f\"]", "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xe2\x80\"]",
      "[\"\xff\"]",
      // numbers
      "0", "-0", "5", "-5", "05", "1.5", "1.0", "1e21", "1e+21", "1E21", "0.1", "-0.0", "123456789012345678",
      "1234567890123456789", "12345678901234567890", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.7976931348623157e+308", "1e400", "2.5e-05", "0.000025",
      "-", "+1", "1.", ".5",
      // the rest of the grammar
      "true", "false", "null", "nul", "truex", "[]", "{}", "[1,]", "[,1]", "{\"a\":}", "{\"a\"1}", "[1][2]", "",
      R"([[],{},[{}],{"a":[]}])", R"({"a":{"c":1,"b":2}})", R"("just text")",
  };
  for (const auto& t : texts) EXPECT_EQ(is_dump_form(t), written_back_unchanged(t)) << t;
}

// Values of every kind, written by the library, then damaged a byte at a time: the check and the
// library agree on every text.
TEST(JsonDumpForm, AgreesWithTheLibraryOnDamagedTexts) {
  std::mt19937 random(81);
  const std::vector<std::string> pieces = {"a", "я", "\"", "\\", "\n", "\x01", "\xe2\x80\xa8", "😀", "</script>", "_"};
  auto text_of = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pieces[random() % pieces.size()];
    return s;
  };
  std::function<json(int)> make = [&](int depth) -> json {
    switch (random() % (depth > 3 ? 4 : 6)) {
      case 0: return json(static_cast<std::int64_t>(random()) - 1'000'000'000);
      case 1: return json(static_cast<double>(random() % 100000) / 64.0);
      case 2: return json(text_of(random() % 5));
      case 3: return random() % 2 ? json(true) : json(nullptr);
      case 4: {
        json a = json::array();
        for (int i = random() % 4; i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        for (int i = random() % 4; i > 0; --i) o[text_of(1 + random() % 3)] = make(depth + 1);
        return o;
      }
    }
  };
  const std::string bytes = "{}[]\",:\\0123456789-.eE+ntfu\x80\xc3\xe2\xa8\n ";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string written = make(0).dump(-1, ' ', false, json::error_handler_t::strict);
    ASSERT_TRUE(is_dump_form(written)) << written;
    for (int k = 0; k < 6; ++k) {
      std::string t = written;
      const std::size_t at = random() % t.size();
      switch (random() % 3) {
        case 0: t[at] = bytes[random() % bytes.size()]; break;
        case 1: t.insert(at, 1, bytes[random() % bytes.size()]); break;
        default: t.erase(at, 1); break;
      }
      const bool ours = is_dump_form(t);
      ASSERT_EQ(ours, written_back_unchanged(t)) << t;
      accepted += ours;
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(JsonDumpForm, GivesTheTopKeysAndStopsAtItsDepth) {
  std::vector<std::string> keys;
  ASSERT_TRUE(is_dump_form(R"({"__error":"x","a":{"b":1},"\n":2})", &keys) == false);
  ASSERT_TRUE(is_dump_form(R"({"\n":2,"__error":"x","a":{"b":1}})", &keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"\n", "__error", "a"}));
  std::string deep = std::string(velora_tools::json_text::kMaxDepth, '[') + std::string(velora_tools::json_text::kMaxDepth, ']');
  EXPECT_TRUE(is_dump_form(deep));
  EXPECT_FALSE(is_dump_form("[" + deep + "]"));
  EXPECT_FALSE(is_dump_form(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(Dumped::adopt(R"({"b":1,"a":2})"));
  ASSERT_TRUE(Dumped::adopt(R"({"a":2,"b":1})"));
  EXPECT_EQ(Dumped::adopt(R"({"a":2,"b":1})")->text(), R"({"a":2,"b":1})");
}

}  // namespace
