// The picture functions in a program of the tools library alone, where libvips is loaded at the
// first picture rather than linked: a round trip through PNG and JPEG keeps the size,
// and a file that is no picture is refused in words.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "velora_tools/vision.hpp"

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
