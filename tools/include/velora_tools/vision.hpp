#pragma once
// Pictures for the backend's vision model: a file decoded, turned upright, flattened onto white,
// rotated, cut to a region, brought under the pixel ceiling and encoded under the 2 MiB cap; the
// question itself with its one retry; and the texts the agent gets back. Images go through libvips.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/gateway.hpp"

typedef struct _VipsImage VipsImage;

namespace velora_tools::vision {

inline constexpr std::uint64_t kMaxFileBytes = 40ull * 1024 * 1024;
inline constexpr std::uint64_t kEncodedCap = 2ull * 1024 * 1024;
inline constexpr std::uint64_t kPixelCeiling = 12'600'000;
inline constexpr std::uint32_t kMaxSide = 65'535;
// What a picture may take in memory while it is decoded and flattened, counted in bytes from its
// header (width × height × bands × bytes per band, and the 8-bit copies flattening makes); larger
// ones are refused before any pixel is decoded.
inline constexpr std::uint64_t kDecodeMemoryLimit = 512ull * 1024 * 1024;
// The bytes decoding and flattening a picture of this header hold at their peak.
std::uint64_t decode_memory(std::uint64_t width, std::uint64_t height, int bands, std::uint64_t bytes_per_band);

inline constexpr const char* kNoBackendText = "Чтение изображений моделью доступно только в приложении с аккаунтом ВЕЛОРЫ";
inline constexpr const char* kStopText = "Чтение изображения остановлено пользователем";
inline constexpr const char* kLimitsText =
    "картинка слишком большая, чтобы развернуть её в памяти — уменьши её или обрежь";

// A decoded raster (a libvips image, shared by reference counting).
class Image {
 public:
  Image() = default;
  // Takes over one reference.
  explicit Image(VipsImage* image) : image_(image) {}
  Image(const Image& other);
  Image& operator=(const Image& other);
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept;
  ~Image();

  // A copy of 8-bit pixels: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) bands, rows top down.
  static std::expected<Image, std::string> from_pixels(const std::uint8_t* pixels, std::uint32_t width,
                                                       std::uint32_t height, int bands);

  VipsImage* get() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }
  std::uint32_t width() const;
  std::uint32_t height() const;
  int bands() const;
  // The pixels as 8-bit bytes, bands interleaved (decodes whatever is still pending).
  std::expected<std::vector<std::uint8_t>, std::string> pixels() const;

 private:
  VipsImage* image_ = nullptr;
};

// A decoder's failure: its text, and whether it was a size limit.
struct DecodeError {
  std::string text;
  bool limits = false;
};

struct EncodedImage {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VisionOptions {
  std::optional<std::string> mode;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> max_tokens;
};

// A file's bytes decoded, with its stored orientation applied; PNG, GIF and BMP say `png_first`.
struct Decoded {
  Image image;
  bool png_first = false;
};

// Decodes PNG, JPEG, WebP, GIF, BMP (and TIFF); the memory a decode would need is checked from the
// header before any pixel is decoded.
std::expected<Decoded, DecodeError> decode(std::string_view bytes);

std::expected<std::string, std::string> question_arg(const nlohmann::json& args);
std::expected<std::string, std::string> require_task_id(const std::optional<std::string>& task_id);

// 8-bit grey or RGB without alpha; transparency goes onto white.
std::expected<Image, std::string> flatten_alpha(const Image& image);
// Exactly `width` × `height` (Catmull-Rom).
std::expected<Image, std::string> resample(const Image& image, std::uint32_t width, std::uint32_t height);
// Under the pixel ceiling and the side limit (a trace note when it shrinks).
std::expected<Image, std::string> fit_file_limit(const Image& image);
std::expected<EncodedImage, std::string> encode_for_vision(const Image& image, bool png_first);
std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality);
std::expected<std::string, std::string> encode_png(const Image& image);

gateway::VisionRequest vision_request(const EncodedImage& image, const std::string& question,
                                      const VisionOptions& options, const std::string& task_id,
                                      const std::string& call_id);
// The request with its one retry after 2 s on a provider or network failure.
std::expected<nlohmann::json, std::string> ask_model(gateway::Gateway& gateway, const EncodedImage& image,
                                                     const std::string& question, const VisionOptions& options,
                                                     const cancel::CancelGuard* guard, const std::string& task_id,
                                                     const std::string& call_id);

std::string answer_text(const nlohmann::json& response);
bool truncated_flag(const nlohmann::json& response);
std::string describe_image_error(const DecodeError& error);
std::expected<std::filesystem::path, std::string> sent_copy_path(std::string_view prefix, const EncodedImage& image);
std::string file_note(bool text_mode, bool truncated);

// The picture of look_at_image, made ready to be sent: the file read and decoded, turned upright,
// flattened, rotated, cut to the region, under the pixel ceiling and encoded under the cap.
struct PreparedImage {
  EncodedImage encoded;
  std::uint32_t original_width = 0, original_height = 0;  // upright, before "rotate"
  nlohmann::json region;  // the region cut, as fractions; null without one
  int rotate = 0;
  bool text_mode = false;
  std::string shown;  // the file's path as the answer shows it
};
// From look_at_image's arguments ("path", "mode", "rotate", "region").
std::expected<PreparedImage, std::string> prepare_file_image(const nlohmann::json& args);

// The whole look_at_image tool after the common entry: the answer and the saved copy's path. The
// picture is prepared by a reader worker (reader_worker.hpp), so a picture that would take
// gigabytes to decode takes the worker, never the program.
std::expected<std::pair<nlohmann::json, std::string>, std::string> look_at_image(
    gateway::Gateway& gateway, const nlohmann::json& args, const std::string& question,
    const cancel::CancelGuard* guard, const std::string& task_id, const std::string& call_id);

namespace test_hooks {
// The pause before the retry (2 s unless a test shortens it).
void set_retry_pause(std::chrono::milliseconds pause);
}  // namespace test_hooks

}  // namespace velora_tools::vision
