// The conversion runner's side of its module (module_abi.hpp): the PDF step goes to
// velora-convert.so, loaded at its first call, and the functions of libav (the media probe) and
// of libvips (a picture's size) that the conversion calls in the process are taken from those
// libraries at their first call. Linked into the runner only, in place of those libraries; a
// runner where they cannot be loaded answers as a program without them would.

#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
}

#include <cerrno>
#include <cstdarg>
#include <string>

#include <fmt/format.h>

#include "module_abi.hpp"
#include "runtime/lazy_symbols.hpp"
#include "runtime/modules.hpp"

namespace velora_lib::convert_file {

namespace {

namespace abi = module_abi;

std::expected<const abi::Calls*, std::string> calls() {
  static const auto loaded = velora_tools::modules::calls_of<abi::Calls>(abi::kFile, abi::kEntry, abi::kVersion);
  return loaded;
}

// What the module calls back in the runner. Named here so that the runner links them in.
[[gnu::used]] const auto kCalledBack = std::make_tuple(&extension);

}  // namespace

std::expected<void, std::string> pictures_to_pdf(const NextPdfPage& next, const fs::path& output) {
  auto c = calls();
  if (!c) return std::unexpected(fmt::format("Сборка PDF из картинок недоступна: {}", c.error()));
  return (*c)->pictures_to_pdf(next, output);
}

}  // namespace velora_lib::convert_file

// ---- libav, for the probe (answers.cpp) ----

namespace {

struct AvApi {
  decltype(&::av_log_set_level) log_set_level = nullptr;
  decltype(&::avformat_alloc_context) alloc_context = nullptr;
  decltype(&::avformat_open_input) open_input = nullptr;
  decltype(&::avformat_find_stream_info) find_stream_info = nullptr;
  decltype(&::avformat_close_input) close_input = nullptr;
  decltype(&::avcodec_descriptor_get) descriptor_get = nullptr;
  decltype(&::av_get_media_type_string) media_type_string = nullptr;
  decltype(&::av_dict_set) dict_set = nullptr;
  decltype(&::av_dict_free) dict_free = nullptr;
  decltype(&::av_match_list) match_list = nullptr;
  decltype(&::av_packet_alloc) packet_alloc = nullptr;
  decltype(&::av_packet_free) packet_free = nullptr;
  decltype(&::av_read_frame) read_frame = nullptr;
  decltype(&::av_probe_input_buffer2) probe_input_buffer2 = nullptr;
  decltype(&::avio_open2) io_open2 = nullptr;
  decltype(&::avio_closep) io_closep = nullptr;
};

// libavformat of the ABI these headers describe; it brings libavcodec and libavutil, whose
// functions are looked up through it.
const AvApi& av() {
  static const AvApi api = [] {
    const std::string name = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    auto a = velora_tools::lazy::load_symbols<AvApi>(name.c_str(), RTLD_NOW | RTLD_LOCAL, [](auto& t, auto load) {
      load(t.log_set_level, "av_log_set_level");
      load(t.alloc_context, "avformat_alloc_context");
      load(t.open_input, "avformat_open_input");
      load(t.find_stream_info, "avformat_find_stream_info");
      load(t.close_input, "avformat_close_input");
      load(t.descriptor_get, "avcodec_descriptor_get");
      load(t.media_type_string, "av_get_media_type_string");
      load(t.dict_set, "av_dict_set");
      load(t.dict_free, "av_dict_free");
      load(t.match_list, "av_match_list");
      load(t.packet_alloc, "av_packet_alloc");
      load(t.packet_free, "av_packet_free");
      load(t.read_frame, "av_read_frame");
      load(t.probe_input_buffer2, "av_probe_input_buffer2");
      load(t.io_open2, "avio_open2");
      load(t.io_closep, "avio_closep");
    });
    return a ? *a : AvApi{};
  }();
  return api;
}

}  // namespace

// Without libav no context is made, so the probe reads nothing, as for a file it cannot open.
extern "C" {

void av_log_set_level(int level) {
  if (auto f = av().log_set_level) f(level);
}

AVFormatContext* avformat_alloc_context(void) {
  auto f = av().alloc_context;
  return f ? f() : nullptr;
}

int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
  auto f = av().open_input;
  return f ? f(ps, url, fmt, options) : AVERROR(ENOSYS);
}

int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options) {
  auto f = av().find_stream_info;
  return f ? f(ic, options) : AVERROR(ENOSYS);
}

void avformat_close_input(AVFormatContext** s) {
  if (auto f = av().close_input) f(s);
}

const AVCodecDescriptor* avcodec_descriptor_get(enum AVCodecID id) {
  auto f = av().descriptor_get;
  return f ? f(id) : nullptr;
}

const char* av_get_media_type_string(enum AVMediaType media_type) {
  auto f = av().media_type_string;
  return f ? f(media_type) : nullptr;
}

int av_dict_set(AVDictionary** pm, const char* key, const char* value, int flags) {
  auto f = av().dict_set;
  return f ? f(pm, key, value, flags) : AVERROR(ENOSYS);
}

void av_dict_free(AVDictionary** m) {
  if (auto f = av().dict_free) f(m);
}

int av_match_list(const char* name, const char* list, char separator) {
  auto f = av().match_list;
  return f ? f(name, list, separator) : 0;
}

AVPacket* av_packet_alloc(void) {
  auto f = av().packet_alloc;
  return f ? f() : nullptr;
}

void av_packet_free(AVPacket** pkt) {
  if (auto f = av().packet_free) f(pkt);
}

int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
  auto f = av().read_frame;
  return f ? f(s, pkt) : AVERROR(ENOSYS);
}

int av_probe_input_buffer2(AVIOContext* pb, const AVInputFormat** fmt, const char* url, void* logctx,
                           unsigned int offset, unsigned int max_probe_size) {
  auto f = av().probe_input_buffer2;
  return f ? f(pb, fmt, url, logctx, offset, max_probe_size) : AVERROR(ENOSYS);
}

int avio_open2(AVIOContext** s, const char* url, int flags, const AVIOInterruptCB* int_cb, AVDictionary** options) {
  auto f = av().io_open2;
  return f ? f(s, url, flags, int_cb, options) : AVERROR(ENOSYS);
}

int avio_closep(AVIOContext** s) {
  auto f = av().io_closep;
  return f ? f(s) : 0;
}

}  // extern "C"

// ---- libvips and GLib, for a produced picture's size (answers.cpp) ----

namespace {

struct VipsApi {
  decltype(&::vips_version) version = nullptr;
  decltype(&::vips_init) init = nullptr;
  decltype(&::vips_verror) verror = nullptr;
  decltype(&::vips_error_clear) error_clear = nullptr;
  decltype(&::vips_image_new_from_file) new_from_file = nullptr;
  decltype(&::vips_image_get_width) get_width = nullptr;
  decltype(&::vips_image_get_height) get_height = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_logv) logv = nullptr;
};

// libvips of the ABI these headers describe, open to the libraries it loads itself (its modules
// find its symbols globally, as when it is linked); GLib's functions through it.
const VipsApi& vips() {
  static const VipsApi api = [] {
    const std::string name = "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
    auto a = velora_tools::lazy::load_symbols<VipsApi>(name.c_str(), RTLD_NOW | RTLD_GLOBAL, [](auto& t, auto load) {
      load(t.version, "vips_version");
      load(t.init, "vips_init");
      load(t.verror, "vips_verror");
      load(t.error_clear, "vips_error_clear");
      load(t.new_from_file, "vips_image_new_from_file");
      load(t.get_width, "vips_image_get_width");
      load(t.get_height, "vips_image_get_height");
      load(t.object_unref, "g_object_unref");
      load(t.logv, "g_logv");
    });
    return a ? *a : VipsApi{};
  }();
  return api;
}

}  // namespace

// Without libvips, vips_version answers -1, so VIPS_INIT fails and no picture is opened.
extern "C" {

int vips_version(int flag) {
  auto f = vips().version;
  return f ? f(flag) : -1;
}

int vips_init(const char* argv0) {
  auto f = vips().init;
  return f ? f(argv0) : -1;
}

void vips_error(const char* domain, const char* fmt, ...) {
  if (auto f = vips().verror) {
    va_list ap;
    va_start(ap, fmt);
    f(domain, fmt, ap);
    va_end(ap);
  }
}

void vips_error_clear(void) {
  if (auto f = vips().error_clear) f();
}

// The conversion opens a file with no options: a call that gives some is refused.
VipsImage* vips_image_new_from_file(const char* name, ...) {
  va_list ap;
  va_start(ap, name);
  const char* first_option = va_arg(ap, const char*);
  va_end(ap);
  auto f = vips().new_from_file;
  if (!f || first_option) return nullptr;
  return f(name, nullptr);
}

int vips_image_get_width(const VipsImage* image) {
  auto f = vips().get_width;
  return f ? f(image) : 0;
}

int vips_image_get_height(const VipsImage* image) {
  auto f = vips().get_height;
  return f ? f(image) : 0;
}

void g_object_unref(gpointer object) {
  if (auto f = vips().object_unref) f(object);
}

void g_log(const gchar* domain, GLogLevelFlags level, const gchar* format, ...) {
  if (auto f = vips().logv) {
    va_list ap;
    va_start(ap, format);
    f(domain, level, format, ap);
    va_end(ap);
  }
}

}  // extern "C"
