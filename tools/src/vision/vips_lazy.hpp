#pragma once
// libvips, loaded on first use. Only the picture tools need it, and it brings about a hundred
// shared libraries of its own: linked directly, every program of the tools library (velora-tool
// answering calc included) would map them all at start. Every call goes through `vips_api()`,
// whose `loaded` the users check first (an image exists only once it answered true).

#include <vips/vips.h>

namespace velora_tools::vision {

struct VipsApi {
  bool loaded = false;
  decltype(&::vips_init) vips_init = nullptr;
  decltype(&::vips_version) vips_version = nullptr;
  decltype(&::vips_error_buffer) vips_error_buffer = nullptr;
  decltype(&::vips_error_clear) vips_error_clear = nullptr;
  decltype(&::g_object_ref) g_object_ref = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_free) g_free = nullptr;
  decltype(&::vips_image_new_from_memory_copy) vips_image_new_from_memory_copy = nullptr;
  decltype(&::vips_image_get_width) vips_image_get_width = nullptr;
  decltype(&::vips_image_get_height) vips_image_get_height = nullptr;
  decltype(&::vips_image_get_bands) vips_image_get_bands = nullptr;
  decltype(&::vips_image_write_to_memory) vips_image_write_to_memory = nullptr;
  decltype(&::vips_foreign_find_load_buffer) vips_foreign_find_load_buffer = nullptr;
  decltype(&::vips_image_new_from_buffer) vips_image_new_from_buffer = nullptr;
  decltype(&::vips_image_get_format) vips_image_get_format = nullptr;
  decltype(&::vips_image_copy_memory) vips_image_copy_memory = nullptr;
  decltype(&::vips_autorot) vips_autorot = nullptr;
  decltype(&::vips_image_guess_interpretation) vips_image_guess_interpretation = nullptr;
  decltype(&::vips_colourspace) vips_colourspace = nullptr;
  decltype(&::vips_cast_uchar) vips_cast_uchar = nullptr;
  decltype(&::vips_extract_band) vips_extract_band = nullptr;
  decltype(&::vips_resize) vips_resize = nullptr;
  decltype(&::vips_embed) vips_embed = nullptr;
  decltype(&::vips_pngsave_buffer) vips_pngsave_buffer = nullptr;
  decltype(&::vips_jpegsave_buffer) vips_jpegsave_buffer = nullptr;
  decltype(&::vips_rot) vips_rot = nullptr;
  decltype(&::vips_extract_area) vips_extract_area = nullptr;
};

// The library's entry points, loaded once; `loaded` false when it is missing, of another ABI or
// its start failed (then no entry point may be called).
const VipsApi& vips_api();
inline bool vips_loaded() { return vips_api().loaded; }

}  // namespace velora_tools::vision
