#include "vision/vips_lazy.hpp"

#include <dlfcn.h>

#include <string>

#include "runtime/lazy_symbols.hpp"

namespace velora_tools::vision {

const VipsApi& vips_api() {
  static const VipsApi api = [] {
    // The library of the ABI these headers describe, as the program would have linked it.
    const std::string name = "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
    auto a = lazy::load_symbols<VipsApi>(name.c_str(), RTLD_NOW | RTLD_GLOBAL, [](auto& t, auto load) {
      load(t.vips_init, "vips_init");
      load(t.vips_version, "vips_version");
      load(t.vips_error_buffer, "vips_error_buffer");
      load(t.vips_error_clear, "vips_error_clear");
      load(t.g_object_ref, "g_object_ref");
      load(t.g_object_unref, "g_object_unref");
      load(t.g_free, "g_free");
      load(t.vips_image_new_from_memory_copy, "vips_image_new_from_memory_copy");
      load(t.vips_image_get_width, "vips_image_get_width");
      load(t.vips_image_get_height, "vips_image_get_height");
      load(t.vips_image_get_bands, "vips_image_get_bands");
      load(t.vips_image_write_to_memory, "vips_image_write_to_memory");
      load(t.vips_foreign_find_load_buffer, "vips_foreign_find_load_buffer");
      load(t.vips_image_new_from_buffer, "vips_image_new_from_buffer");
      load(t.vips_image_get_format, "vips_image_get_format");
      load(t.vips_image_copy_memory, "vips_image_copy_memory");
      load(t.vips_autorot, "vips_autorot");
      load(t.vips_image_guess_interpretation, "vips_image_guess_interpretation");
      load(t.vips_colourspace, "vips_colourspace");
      load(t.vips_cast_uchar, "vips_cast_uchar");
      load(t.vips_extract_band, "vips_extract_band");
      load(t.vips_resize, "vips_resize");
      load(t.vips_embed, "vips_embed");
      load(t.vips_pngsave_buffer, "vips_pngsave_buffer");
      load(t.vips_jpegsave_buffer, "vips_jpegsave_buffer");
      load(t.vips_rot, "vips_rot");
      load(t.vips_extract_area, "vips_extract_area");
    });
    if (!a) return VipsApi{};
    if (a->vips_version(3) - a->vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) return VipsApi{};
    if (a->vips_init("velora") != 0) return VipsApi{};
    a->loaded = true;
    return *a;
  }();
  return api;
}

}  // namespace velora_tools::vision
