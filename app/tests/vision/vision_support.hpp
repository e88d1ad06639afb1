#pragma once
// Shared pieces of the vision suites: the backend client signed in to the in-process fake backend
// and registered as managed state, fixture pictures made with libvips, and the pictures the fake
// received decoded back.

#include <vips/vips.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_support.hpp"
#include "velora_base/base64.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/trace.hpp"

namespace velora_test {

using Json = nlohmann::json;

struct VisionHarness {
  BackendHarness h;
  velora_lib::state::Registry app;
  velora_tools::cancel::CancelState cancel;

  VisionHarness() {
    static const bool vips_ok = VIPS_INIT("velora-test") == 0;
    EXPECT_TRUE(vips_ok);
    h.seed_refresh_token();
    app.manage(h.state);
    // The trace log follows this test's HOME.
    velora_tools::trace::test_hooks::reset();
  }

  std::vector<Json> vision_bodies() const {
    std::vector<Json> out;
    for (const auto& r : h.fake.requests("/v1/vision")) out.push_back(r.json());
    return out;
  }

  std::string trace_log() const {
    std::ifstream in(h.home.data_root() / "logs" / "native-trace.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// A picture of w × h with `bands` bands, every pixel from `pixel(x, y, band)`.
template <typename F>
VipsImage* make_image(int w, int h, int bands, F pixel) {
  std::vector<unsigned char> data(std::size_t(w) * h * bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) data[(std::size_t(y) * w + x) * bands + b] = pixel(x, y, b);
  VipsImage* img = vips_image_new_from_memory_copy(data.data(), data.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  img->Type = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return img;
}

inline VipsImage* noise_image(int w, int h, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> data(std::size_t(w) * h * 3);
  for (auto& v : data) v = static_cast<unsigned char>(rng());
  VipsImage* img = vips_image_new_from_memory_copy(data.data(), data.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  img->Type = VIPS_INTERPRETATION_sRGB;
  return img;
}

// Saves with the saver named by the file's suffix (".png", ".jpg[Q=90]", ".webp", ".gif", ".bmp"
// through ImageMagick) and drops the image.
inline void save(VipsImage* img, const std::string& path) {
  ASSERT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
}

struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<unsigned char> pixels;
  std::size_t bytes = 0;
};

// The picture of one /v1/vision body, decoded.
inline Decoded decode_sent(const Json& body) {
  Decoded out;
  auto bytes = velora_base::base64::decode(body.value("image_base64", std::string()));
  if (!bytes) return out;
  out.bytes = bytes->size();
  VipsImage* img = vips_image_new_from_buffer(bytes->data(), bytes->size(), "", nullptr);
  if (!img) return out;
  out.width = vips_image_get_width(img);
  out.height = vips_image_get_height(img);
  out.bands = vips_image_get_bands(img);
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(img, &size);
  out.pixels.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
  g_free(mem);
  g_object_unref(img);
  return out;
}

}  // namespace velora_test
