// The picture functions in a program of the tools library alone, where libvips is loaded at the
// first picture rather than linked: a round trip through PNG and JPEG keeps the size,
// a file that is no picture is refused in words, and a picture whose decoding would hold more than
// the decode limit (counted in bytes, bands and their depth included) is refused from its header.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velora_testing/files.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/png.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/gateway.hpp"
#include "velora_tools/vision.hpp"
#include "velora_tools/workspace.hpp"

namespace {

namespace vision = velora_tools::vision;

TEST(Pictures, RoundTripThroughTheLibraryLoadedOnFirstUse) {
  // A 4x3 grey ramp.
  std::vector<std::uint8_t> pixels(12);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 20);
  auto image = vision::Image::from_pixels(pixels.data(), 4, 3, 1);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width(), 4u);
  EXPECT_EQ(image->height(), 3u);

  auto png = vision::encode_png(*image);
  ASSERT_TRUE(png) << png.error();
  auto back = vision::decode(*png);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->image.width(), 4u);
  EXPECT_EQ(back->image.height(), 3u);

  auto bigger = vision::resample(*image, 8, 6);
  ASSERT_TRUE(bigger) << bigger.error();
  auto jpeg = vision::encode_jpeg(*bigger, 90);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto decoded = vision::decode(*jpeg);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->image.width(), 8u);
  EXPECT_EQ(decoded->image.height(), 6u);

  EXPECT_FALSE(vision::decode("not a picture at all"));
}

// A PNG of RGBA pixels with 16 bits a band, every pixel `pixel(x, y)` (eight bytes), written row by
// row so that a large one is never held whole.
template <typename Pixel>
std::string rgba16_png(std::uint32_t width, std::uint32_t height, Pixel pixel) {
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);  // 16 bits, RGBA
  velora_testing::Deflater flate;
  std::string row(1 + std::size_t(width) * 8, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) row.replace(1 + std::size_t(x) * 8, 8, pixel(x, y));
    flate.write(row);
  }
  const std::string idat = "IDAT" + flate.finish();
  using velora_testing::png_chunk;
  return std::string("\x89PNG\r\n\x1a\n") + png_chunk(ihdr) + png_chunk(idat) + png_chunk("IEND");
}

TEST(Pictures, ADeepPictureIsCountedInBytesAndRefusedFromItsHeader) {
  // 8192 x 8191 pixels of four 16-bit bands: half a gigabyte decoded, a gigabyte while flattened,
  // in a file of half a megabyte.
  const std::string zero(8, '\0');
  const std::string deep = rgba16_png(8192, 8191, [&](std::uint32_t, std::uint32_t) { return zero; });
  ASSERT_LT(deep.size(), 1024u * 1024);
  velora_testing::PeakFromNow peak;
  auto refused = vision::decode(deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().limits) << refused.error().text;
  EXPECT_EQ(vision::describe_image_error(refused.error()), vision::kLimitsText);
  EXPECT_LT(peak.rise_kib() / 1024, 256);

  // A small one of the same kind is decoded and flattened to 8-bit colour without alpha.
  const std::string small = rgba16_png(64, 48, [](std::uint32_t x, std::uint32_t y) {
    const auto v = static_cast<char>(x * 4), a = static_cast<char>(y * 5);
    return std::string{v, v, 0, 0, v, v, a, a};
  });
  auto decoded = vision::decode(small);
  ASSERT_TRUE(decoded) << decoded.error().text;
  auto flat = vision::flatten_alpha(decoded->image);
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->width(), 64u);
  EXPECT_EQ(flat->bands(), 3);

  // What decoding and flattening hold, by bands and their depth.
  struct Case {
    std::uint64_t w, h;
    int bands;
    std::uint64_t depth, bytes;
  } cases[] = {
      {8192, 8191, 4, 2, 8192ull * 8191 * (8 + 4 + 3)},  // alpha: an 8-bit copy and the flat result beside
      {8192, 8191, 3, 1, 8192ull * 8191 * 3},            // no alpha: the decoded pixels alone
      {100, 100, 2, 1, 100ull * 100 * (2 + 2 + 1)},      // grey with alpha
      {100, 100, 1, 2, 100ull * 100 * 2},
  };
  for (const auto& c : cases) EXPECT_EQ(vision::decode_memory(c.w, c.h, c.bands, c.depth), c.bytes) << c.w << " " << c.bands;
  EXPECT_GT(vision::decode_memory(8192, 8191, 4, 2), vision::kDecodeMemoryLimit);
  EXPECT_LT(vision::decode_memory(4000, 3000, 4, 1), vision::kDecodeMemoryLimit);
}

}  // namespace

namespace look_race_test {

namespace vision = velora_tools::vision;

namespace fs = std::filesystem;
namespace gateway = velora_tools::gateway;
namespace workspace = velora_tools::workspace;

// Takes the picture the tool sends and answers in words.
class Recorder final : public gateway::Gateway {
 public:
  std::uint32_t width = 0;
  std::expected<nlohmann::json, gateway::GatewayError> vision(gateway::VisionRequest request, const velora_tools::cancel::CancelGuard*) override {
    width = request.image_width;
    return nlohmann::json{{"answer", "картинка"}};
  }
  std::expected<nlohmann::json, gateway::GatewayError> search(gateway::SearchRequest, const velora_tools::cancel::CancelGuard*) override {
    return std::unexpected(gateway::GatewayError{"none", "none", std::nullopt, 0});
  }
};

std::string png_of_width(std::uint32_t width) {
  std::vector<std::uint8_t> pixels(width * 2, 128);
  auto image = vision::Image::from_pixels(pixels.data(), width, 2, 1);
  if (!image) return {};
  auto png = vision::encode_png(*image);
  return png ? *png : std::string();
}

// Checked while the folder was a folder, looked at after it became a link to a folder outside:
// nothing of the outside picture is sent; unswapped, the picture inside is.
TEST(LookAtImage, SendsNothingThroughAFolderSwappedForALink) {
  velora_testing::TempHome home;
  const fs::path root = fs::canonical(home.path()), work = root / "work", sub = work / "sub", outside = root / "outside";
  fs::create_directories(sub);
  fs::create_directories(outside);
  velora_testing::spit(sub / "p.png", png_of_width(3));
  velora_testing::spit(outside / "p.png", png_of_width(7));
  const nlohmann::json args{{"path", (sub / "p.png").string()}};
  auto held = workspace::confine_and_hold(args, work.string());
  ASSERT_TRUE(held) << held.error();
  workspace::ConfinedScope confined(*held);
  Recorder recorder;
  fs::rename(sub, work / "aside");
  fs::create_directory_symlink(outside, sub);
  auto swapped = vision::look_at_image(recorder, args, "что там?", nullptr, "t", "c");
  fs::remove(sub);
  fs::rename(work / "aside", sub);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(workspace::is_refusal(swapped.error())) << swapped.error();
  EXPECT_EQ(recorder.width, 0u);
  auto still = vision::look_at_image(recorder, args, "что там?", nullptr, "t", "c");
  EXPECT_TRUE(still) << still.error();
  EXPECT_EQ(recorder.width, 3u);
}

}  // namespace look_race_test
