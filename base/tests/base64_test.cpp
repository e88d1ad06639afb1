// The base64 codec: RFC 4648 vectors both ways, every byte value through a round trip, and the
// strict decoder's refusals with where the fault is.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>

#include "velora_base/base64.hpp"

namespace {

using velora_base::base64::decode;
using velora_base::base64::encode;

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(encode(raw), text);
    auto back = decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, raw);
  }
}

TEST(Base64, RoundTripAgreesWithOpenSsl) {
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 3u, 4u, 255u, 256u, 257u, 4099u}) {
    std::string raw(n, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                              reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n));
    expected.resize(static_cast<std::size_t>(len));
    EXPECT_EQ(encode(raw), expected);
    EXPECT_EQ(decode(expected).value(), raw);
  }
}

TEST(Base64, StrictDecoderRefusesWithWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg=", "длина 3"},                        // completion cut short
      {"Zg", "длина 2"},                         // no completion at all
      {"Zh==", "неканоническое"},                // unused bits set
      {"Zm9=", "неканоническое"},
      {"Zm9v\nYmFy", "0x0A в позиции 4"},        // a line break
      {"Zm9v YmFy", "позиции 4"},
      {"data:image/png;base64,iVBORw0K", "«:» в позиции 4"},
      {"Zg==Zm9v", "«=» внутри данных"},
      {"Z===", "лишний символ «=»"},
      {"Zm-v", "«-» в позиции 2"},               // the URL-safe alphabet is not ours
      {"Zm9v\xD0\x96Zg", "0xD0 в позиции 4"},
  };
  for (const auto& [text, fragment] : cases) {
    auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(fragment), std::string::npos) << text << " -> " << r.error();
  }
}

}  // namespace
