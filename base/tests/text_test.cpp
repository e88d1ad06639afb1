// The one repair rule and the white space and case rules every library relies on.

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velora_base/text.hpp"

namespace text = velora_base::text;

namespace {

const std::string R(text::kReplacement);

struct RepairCase {
  std::string in, out;
};

TEST(Text, RepairReplacesEachMaximalInvalidSubpartOnce) {
  const std::vector<RepairCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"Привет, мир", "Привет, мир"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},              // €
      {"\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},      // U+1D11E
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},      // U+10FFFF, the last one
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},              // a real U+FFFD stays one
      {"\xFF", R},                                   // starts nothing
      {"\xFF\xFE", R + R},
      {"a\x80" "b", "a" + R + "b"},                  // a lone continuation byte
      {"\xC0\xAF", R + R},                           // overlong lead: each byte on its own
      {"\xE0\x80\x80", R + R + R},                   // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                   // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},           // past U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE2\x82", R},                               // cut short: one subpart
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC3", R},
      {"x\xC3", "x" + R},
      {"\xC3\xA9\xC3", "\xC3\xA9" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::repair_utf8(c.in), c.out);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(text::is_valid_utf8(text::repair_utf8(c.in)));
    // Among letters and ASCII, which the check passes a word of sixteen (or eight) bytes at a time,
    // at every offset in such a word.
    for (std::size_t pad = 0; pad < 18; ++pad) {
      std::string around(pad % 2, 'a');
      for (std::size_t k = 0; k < pad / 2; ++k) around += "я";
      const std::string in = around + c.in + "ябвгдеёжз; abcdefgh";
      EXPECT_EQ(text::is_valid_utf8(in), c.in == c.out) << pad;
    }
  }
}

TEST(Text, AStreamsPieceIsWholeUpToACharacterItsEndCuts) {
  struct Case {
    std::string bytes;
    std::size_t whole;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"я", 2},
      {"\xD1", 0},                  // the first byte of «я»
      {"ab\xE2\x82", 2},            // two bytes of «€»
      {"ab\xE2\x82\xAC", 5},        // «€» whole
      {"\xF0\x9F\x98", 0},          // three bytes of a four-byte character
      {"\xF0\x9F\x98\x80", 4},      // the whole of it
      {"a\x80", 2},                 // a stray continuation byte: no cut, the check refuses it
      {"a\x80\x80\x80\x80", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(text::complete_utf8_prefix(c.bytes), c.whole) << c.bytes;
}

TEST(Text, DecodesAndEncodesCodePoints) {
  const std::vector<char32_t> points = {0, 0x41, 0x7F, 0x80, 0x416, 0x7FF, 0x800, 0x20AC, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : points) {
    std::string s;
    text::append_utf8(s, cp);
    char32_t back = 0xBAD;
    EXPECT_EQ(text::decode_utf8(s, 0, back), s.size()) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(cp));
  }
  char32_t untouched = 7;
  EXPECT_EQ(text::decode_utf8("\xED\xA0\x80", 0, untouched), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(untouched), 7u);
  EXPECT_EQ(text::decode_utf8("a", 1, untouched), 0u);
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(text::is_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << std::hex << c;
}

struct TrimCase {
  std::string in, trimmed, start, end;
};

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<TrimCase> cases = {
      {"", "", "", ""},
      {"  a b \t\n", "a b", "a b \t\n", "  a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x83", "x", "x\xE2\x80\x83", "\xC2\xA0\xE3\x80\x80x"},  // NBSP, ideographic, em space
      {" \xE2\x80\x8B ", "\xE2\x80\x8B", "\xE2\x80\x8B ", " \xE2\x80\x8B"},  // zero width space is not white space
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},                                  // nor is a broken byte
      {" \t ", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::trim(c.in), c.trimmed);
    EXPECT_EQ(text::trim_start(c.in), c.start);
    EXPECT_EQ(text::trim_end(c.in), c.end);
  }
}

TEST(Text, LowerCasesByTheFullUnicodeMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ABC xyz 123", "abc xyz 123"},
      {"ПРИВЕТ, ЁЖ Ђ", "привет, ёж ђ"},
      {"ÀÉÎ ẞ", "àéî ß"},
      {"\xC4\xB0", "i\xCC\x87"},              // İ becomes two code points
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},                // final sigma
      {"A\xFF" "B", "a" + R + "b"},           // repaired first
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::lower(in), out) << in;
  EXPECT_EQ(text::ascii_lower("ÀBC"), "Àbc");
}

// lower_contains answers what the whole lowering's find answers, whatever the text holds: letters
// that lower to more or fewer bytes, the sigma whose lowering depends on its neighbours, bytes that
// are not UTF-8, and an occurrence at every place around the end of a block.
TEST(Text, LowerContainsFindsWhatTheWholeLoweringHolds) {
  struct Case {
    std::string text, needle;
    bool holds;
  };
  const std::string kelvin = "\xE2\x84\xAA";  // K, lowers to an ASCII k
  const std::vector<Case> cases = {
      {"", "a", false},
      {"abc", "", true},
      {"Договор ПОСТАВКИ № 17", "договор поставки", true},
      {"ДоГоВоР", "договор", true},
      {"ЁЛКА и Ёж", "ёлка и ёж", true},
      {"ЁЛКА", "елка", false},                     // Ё is no Е
      {"ЀЂЃЄЅІЇЈЉЊЋЌЍЎЏ", "ѐђѓєѕіїјљњћќѝўџ", true},
      {"Ѣ ѢЛО", "ѣ ѣло", true},                    // the historic letters by ICU's tables
      {"Zanzibar, Занзибар", "zanzibar, занзибар", true},
      {"Zanzibar", "занзибар", false},
      {"ÀÉÎ Ünïcödé", "àéî ünïcödé", true},
      {"İstanbul", "i\xCC\x87stanbul", true},       // İ lowers to two characters
      {"İstanbul", "istanbul", false},
      {"İSTANBUL", "i", true},                     // an ASCII needle met by İ's lowering
      {"ISTANBUL", "i\xCC\x87", false},
      {"300 " + kelvin, "300 k", true},             // an ASCII needle met by the Kelvin sign's
      {"\xE2\x84\xA6 = 1", "\xCF\x89 = 1", true},  // the ohm sign lowers to ω, three bytes to two
      {"STRAẞE", "straße", true},                  // three bytes to two
      {"ȺȾ", "\xE2\xB1\xA5\xE2\xB1\xA6", true},   // two bytes to three
      {"ΟΔΟΣ ΣΑΣ", "οδος σας", true},              // the final sigma
      {"ΟΔΟΣ ΣΑΣ", "οδοσ", false},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // outside the BMP
      {"Сч\xFFёт", "сч" + R + "ёт", true},          // repaired as lower() repairs
      {"Сч\xE2\x82ёт", "сч" + R + "ёт", true},
      {"Сч\xE2\x82ёт", "сч" + R + R + "ёт", false},
      {"\xD0", R, true},                           // a lead cut short at the end
      {"\xC0\xAF", R + R, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " / " + testing::PrintToString(c.needle));
    EXPECT_EQ(text::lower(c.text).find(c.needle) != std::string::npos, c.holds);
    EXPECT_EQ(text::lower_contains(c.text, c.needle), c.holds);
  }

  // Across the end of a block, at every split of the needle, after fillers that lower to as many
  // bytes, to fewer (the Kelvin sign) and to more (Ⱥ).
  const std::vector<std::pair<std::string, std::string>> needles = {
      {"ДОГОВОР ёлка", "договор ёлка"}, {"Zanzibar", "zanzibar"}, {"İz", "i\xCC\x87z"}};
  const std::vector<std::string> fillers = {"я", "x", kelvin, "Ⱥ"};
  for (const auto& [written, needle] : needles) {
    for (const auto& filler : fillers) {
      // Letters up to near the end of the block, then a run of the filler.
      const std::size_t run = 30 * text::lower(filler).size();
      std::string lead;
      for (std::size_t n = 0; n < (text::kLowerBlock - 24 - run) / 2; ++n) lead += "я";
      for (int n = 0; n < 30; ++n) lead += filler;
      for (std::size_t more = 0; more < 28; ++more) {
        const std::string body = lead + std::string(more, '.') + written + " tail";
        SCOPED_TRACE(testing::PrintToString(needle) + " after " + filler + ", " + std::to_string(more));
        ASSERT_TRUE(text::lower_contains(body, needle));
        EXPECT_FALSE(text::lower_contains(body, needle + "!"));
      }
    }
  }
}

}  // namespace
