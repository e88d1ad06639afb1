#include "vision/vips_lazy.hpp"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace velora_tools::vision {

const VipsApi& vips_api() {
  static const VipsApi api = [] {
    VipsApi a;
    // The library of the ABI these headers describe, as the program would have linked it.
    const std::string name = "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
    void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib) return a;
    bool complete = true;
    const auto load = [&](auto& entry, const char* symbol) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(lib, symbol));
      if (!entry) complete = false;
    };
    load(a.vips_init, "vips_init");
    load(a.vips_version, "vips_version");
    load(a.vips_error_buffer, "vips_error_buffer");
    load(a.vips_error_clear, "vips_error_clear");
    load(a.g_object_ref, "g_object_ref");
    load(a.g_object_unref, "g_object_unref");
    load(a.g_free, "g_free");
    load(a.vips_image_new_from_memory_copy, "vips_image_new_from_memory_copy");
    load(a.vips_image_get_width, "vips_image_get_width");
    load(a.vips_image_get_height, "vips_image_get_height");
    load(a.vips_image_get_bands, "vips_image_get_bands");
    load(a.vips_image_write_to_memory, "vips_image_write_to_memory");
    load(a.vips_foreign_find_load_buffer, "vips_foreign_find_load_buffer");
    load(a.vips_image_new_from_buffer, "vips_image_new_from_buffer");
    load(a.vips_image_get_format, "vips_image_get_format");
    load(a.vips_image_copy_memory, "vips_image_copy_memory");
    load(a.vips_autorot, "vips_autorot");
    load(a.vips_image_guess_interpretation, "vips_image_guess_interpretation");
    load(a.vips_colourspace, "vips_colourspace");
    load(a.vips_cast_uchar, "vips_cast_uchar");
    load(a.vips_extract_band, "vips_extract_band");
    load(a.vips_resize, "vips_resize");
    load(a.vips_embed, "vips_embed");
    load(a.vips_pngsave_buffer, "vips_pngsave_buffer");
    load(a.vips_jpegsave_buffer, "vips_jpegsave_buffer");
    load(a.vips_rot, "vips_rot");
    load(a.vips_extract_area, "vips_extract_area");
    if (!complete) return VipsApi{};
    if (a.vips_version(3) - a.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) return VipsApi{};
    if (a.vips_init("velora") != 0) return VipsApi{};
    a.loaded = true;
    return a;
  }();
  return api;
}

}  // namespace velora_tools::vision
