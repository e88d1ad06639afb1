// The picture functions in a program of the tools library alone, where libvips is loaded at the
// first picture rather than linked: a round trip through PNG and JPEG keeps the size,
// and a file that is no picture is refused in words.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <filesystem>
#include <string>

#include "velora_testing/files.hpp"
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
