// Questions to the vision model: the request, its one retry, and the look_at_image tool.
#include "velora_tools/vision.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include "vision/vips_lazy.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/workspace.hpp"
#include "velora_tools/snapshots.hpp"
#include "velora_tools/trace.hpp"

namespace velora_tools::vision {
namespace {

using json = nlohmann::json;
namespace text = velora_base::text;

std::atomic<long long> g_retry_pause_ms{2000};

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

constexpr const char* kModeHelp = "answer — ответ на вопрос, text — дословная расшифровка всего текста изображения";
constexpr const char* kRegionHelp =
    "region — фрагмент в долях от 0 до 1 от изображения (уже повёрнутого rotate): {\"x\": 0, \"y\": 0.5, "
    "\"width\": 1, \"height\": 0.5} — нижняя половина";

constexpr const char* kProviderSentence = "Модель зрения на стороне ВЕЛОРЫ сейчас сбоит — интернет у человека в порядке.";
constexpr const char* kNetworkSentence = "Нет связи с сервером ВЕЛОРЫ — похоже, пропал интернет на компьютере.";

enum class Retry { No, Provider, Network };

Retry retry_kind(const gateway::GatewayError& e) {
  if (e.status == 502 || e.status == 503 || e.status == 504 || (e.status == 500 && e.code == "provider_error")) {
    return Retry::Provider;
  }
  if (e.status == 0 && e.code == "network_unavailable") return Retry::Network;
  return Retry::No;
}

std::string retry_failed(Retry kind, const gateway::GatewayError& e) {
  return fmt::format("{} Повтор через пару секунд не помог. ({})",
                     kind == Retry::Provider ? kProviderSentence : kNetworkSentence, e.message);
}

bool call_in_flight(const gateway::GatewayError& e) {
  if (e.code == "call_in_flight") return true;
  return e.details && e.details->is_object() && e.details->contains("reason") &&
         (*e.details)["reason"] == "call_in_flight";
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

struct Region {
  double x, y, width, height;
};

std::expected<std::optional<Region>, std::string> region_arg(const json& args) {
  if (!args.is_object() || !args.contains("region") || args["region"].is_null()) return std::nullopt;
  const json& r = args["region"];
  auto get = [&](const char* key) -> std::optional<double> {
    if (!r.is_object() || !r.contains(key) || !r[key].is_number()) return std::nullopt;
    return r[key].get<double>();
  };
  auto x = get("x"), y = get("y"), w = get("width"), h = get("height");
  if (!x || !y || !w || !h) return std::unexpected(fmt::format("region не разобран: {}", kRegionHelp));
  for (double v : {*x, *y, *w, *h}) {
    if (!(v >= -0.5 && v <= 1.5)) {
      return std::unexpected(fmt::format("region задаётся долями изображения, а не пикселями: {}", kRegionHelp));
    }
  }
  if (!(*w > 0) || !(*h > 0)) return std::unexpected(fmt::format("У region нулевая ширина или высота: {}", kRegionHelp));
  return Region{*x, *y, *w, *h};
}

std::expected<int, std::string> rotate_arg(const json& args) {
  if (!args.is_object() || !args.contains("rotate") || args["rotate"].is_null()) return 0;
  const json& v = args["rotate"];
  auto refuse = [&] {
    return std::unexpected(fmt::format("rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло {}", dump(v)));
  };
  if (!v.is_number()) return refuse();
  std::int64_t whole = 0;
  if (v.is_number_integer()) {
    whole = v.is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(v.get<std::uint64_t>(),
                                                                            std::numeric_limits<std::int64_t>::max()))
                                   : v.get<std::int64_t>();
  } else {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return refuse();
    if (d >= 9.2e18) whole = std::numeric_limits<std::int64_t>::max();
    else if (d <= -9.2e18) whole = std::numeric_limits<std::int64_t>::min();
    else whole = static_cast<std::int64_t>(d);
  }
  const std::int64_t degrees = ((whole % 360) + 360) % 360;
  if (degrees % 90 != 0) return refuse();
  return int(degrees);
}

std::expected<bool, std::string> text_mode_arg(const json& args) {
  if (!args.is_object() || !args.contains("mode") || args["mode"].is_null()) return false;
  const json& v = args["mode"];
  if (!v.is_string()) return std::unexpected(fmt::format("mode — строка ({}), пришло {}", kModeHelp, dump(v)));
  const std::string mode(text::trim(v.get<std::string>()));
  if (mode.empty() || mode == "answer") return false;
  if (mode == "text") return true;
  return std::unexpected(fmt::format("mode «{}» неизвестен: {}", mode, kModeHelp));
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return {};
}

}  // namespace

namespace test_hooks {
void set_retry_pause(std::chrono::milliseconds pause) { g_retry_pause_ms = pause.count(); }
}  // namespace test_hooks

std::expected<std::string, std::string> question_arg(const json& args) {
  if (args.is_object() && args.contains("question") && args["question"].is_string()) {
    std::string q(text::trim(args["question"].get<std::string>()));
    if (!q.empty()) return q;
  }
  return std::unexpected(std::string("Нужен аргумент question: что именно найти или прочитать на снимке или изображении"));
}

std::expected<std::string, std::string> require_task_id(const std::optional<std::string>& task_id) {
  if (task_id) {
    std::string t(text::trim(*task_id));
    if (!t.empty()) return t;
  }
  return std::unexpected(std::string("Чтение изображений недоступно вне задачи: нет task_id"));
}

gateway::VisionRequest vision_request(const EncodedImage& image, const std::string& question,
                                      const VisionOptions& options, const std::string& task_id,
                                      const std::string& call_id) {
  gateway::VisionRequest r;
  r.task_id = task_id;
  r.call_id = call_id;
  r.question = question;
  r.image_base64 = velora_base::base64::encode(image.bytes);
  r.image_mime = image.mime;
  r.image_width = image.width;
  r.image_height = image.height;
  r.mode = options.mode;
  r.detail = options.detail;
  r.max_tokens = options.max_tokens;
  return r;
}

std::expected<json, std::string> ask_model(gateway::Gateway& gateway, const EncodedImage& image,
                                           const std::string& question, const VisionOptions& options,
                                           const cancel::CancelGuard* guard, const std::string& task_id,
                                           const std::string& call_id) {
  auto first = gateway.vision(vision_request(image, question, options, task_id, call_id), guard);
  if (first) return std::move(*first);
  if (first.error().code == "stopped") return std::unexpected(std::string(kStopText));
  const Retry kind = retry_kind(first.error());
  if (kind == Retry::No) return std::unexpected(first.error().message);

  // The pause is a plain wait of this thread; a stop during it ends the call without a repeat.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_retry_pause_ms.load());
  while (std::chrono::steady_clock::now() < until) {
    if (guard && guard->is_cancelled()) return std::unexpected(std::string(kStopText));
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  if (guard && guard->is_cancelled()) return std::unexpected(std::string(kStopText));

  auto second = gateway.vision(vision_request(image, question, options, task_id, call_id), guard);
  if (second) return std::move(*second);
  const auto& e = second.error();
  if (e.code == "stopped") return std::unexpected(std::string(kStopText));
  if (call_in_flight(e)) return std::unexpected(retry_failed(kind, first.error()));
  if (const Retry again = retry_kind(e); again != Retry::No) return std::unexpected(retry_failed(again, e));
  return std::unexpected(e.message);
}

std::string answer_text(const json& response) {
  if (response.is_object() && response.contains("answer") && response["answer"].is_string()) {
    return response["answer"].get<std::string>();
  }
  return {};
}

bool truncated_flag(const json& response) {
  if (!response.is_object()) return false;
  if (response.contains("truncated") && response["truncated"] == true) return true;
  return response.contains("finish_reason") && response["finish_reason"] == "length";
}

std::expected<std::filesystem::path, std::string> sent_copy_path(std::string_view prefix, const EncodedImage& image) {
  auto path = snapshots::screenshot_path(prefix);
  if (!path) return std::unexpected(path.error());
  std::filesystem::path out(*path);
  out.replace_extension(image.mime == "image/jpeg" ? ".jpg" : ".png");
  return out;
}

std::string file_note(bool text_mode, bool truncated) {
  std::string note = text_mode ? "Дословная расшифровка картинки моделью зрения: таблицы — Markdown, неразборчивое "
                                 "помечено [неразборчиво] — не угадывай его."
                               : "Ответ модели зрения по картинке; координат для клика здесь нет.";
  note += " Числа сверяй с напечатанными итогами через calc; сомнительные строки перечитай look_at_image с region — "
          "фрагмент придёт крупно.";
  if (truncated) {
    note += " Ответ оборвался по лимиту длины (truncated): остаток дочитай look_at_image с region по нижней, ещё не "
            "прочитанной части — например {\"x\": 0, \"y\": 0.5, \"width\": 1, \"height\": 0.5}.";
  }
  return note;
}

std::expected<PreparedImage, std::string> prepare_file_image(const json& args) {
  auto path_text = args::string_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto path = args::absolute(*path_text);
  if (!path) return std::unexpected(path.error());
  const std::string shown = args::shown_path(path->native());

  auto text_mode = text_mode_arg(args);
  if (!text_mode) return std::unexpected(text_mode.error());
  auto rotate = rotate_arg(args);
  if (!rotate) return std::unexpected(rotate.error());
  auto region = region_arg(args);
  if (!region) return std::unexpected(region.error());

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Файл не найден: {} ({})", shown, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Это не файл: {}", shown));
  if (std::uint64_t(st.st_size) > kMaxFileBytes) {
    return std::unexpected(fmt::format("Файл {} слишком большой для изображения ({} МБ)", shown,
                                       std::uint64_t(st.st_size) / (1024 * 1024)));
  }
  std::string bytes;
  {
    // Through the folder the guard holds in a guarded call, looked at again on the descriptor.
    auto file = workspace::open_input(*path);
    if (!file) {
      if (file.error().kind == workspace::InputFailure::Kind::refused) return std::unexpected(file.error().text);
      if (file.error().kind == workspace::InputFailure::Kind::not_a_file)
        return std::unexpected(fmt::format("Это не файл: {}", shown));
      return std::unexpected(std::string(std::strerror(file.error().error)));
    }
    // Read what is there, never more than the limit, whatever the file grew to since.
    bytes.resize(std::size_t(std::min<std::uint64_t>(file->stat().st_size, kMaxFileBytes)));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(file->fd(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (n == 0) break;
      got += std::size_t(n);
    }
    bytes.resize(got);
  }

  auto decoded = decode(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  if (!decoded) {
    return std::unexpected(fmt::format("Файл {} не читается как изображение (png, jpg, webp, bmp, gif): {}", shown,
                                       describe_image_error(decoded.error())));
  }
  auto flat = flatten_alpha(decoded->image);
  if (!flat) return std::unexpected(flat.error());
  Image image = std::move(*flat);
  if (image.width() == 0 || image.height() == 0) return std::unexpected(fmt::format("Изображение пустое: {}", shown));
  const std::uint32_t original_w = image.width(), original_h = image.height();

  if (*rotate != 0) {
    VipsImage* out = nullptr;
    const VipsAngle angle = *rotate == 90 ? VIPS_ANGLE_D90 : *rotate == 180 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
    if (vips_api().vips_rot(image.get(), &out, angle, nullptr) != 0) {
      vips_api().vips_error_clear();
      return std::unexpected(std::string("Изображение не повернулось"));
    }
    image = Image(out);
  }

  json region_json;
  if (*region) {
    const Region& r = **region;
    const double W = image.width(), H = image.height();
    auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    const auto left = std::uint32_t(std::floor(clamp01(r.x) * W));
    const auto top = std::uint32_t(std::floor(clamp01(r.y) * H));
    const auto right = std::uint32_t(std::min(W, std::ceil(clamp01(r.x + r.width) * W)));
    const auto bottom = std::uint32_t(std::min(H, std::ceil(clamp01(r.y + r.height) * H)));
    if (left >= right || top >= bottom) {
      return std::unexpected(fmt::format("region лежит вне изображения {}×{}: {}", image.width(), image.height(), kRegionHelp));
    }
    const std::uint32_t cw = right - left, ch = bottom - top;
    if (cw < std::min<std::uint32_t>(image.width(), 16) || ch < std::min<std::uint32_t>(image.height(), 16)) {
      return std::unexpected(fmt::format("region слишком мал: {}×{} px из {}×{} — возьми фрагмент крупнее; {}", cw, ch,
                                         image.width(), image.height(), kRegionHelp));
    }
    VipsImage* out = nullptr;
    if (vips_api().vips_extract_area(image.get(), &out, int(left), int(top), int(cw), int(ch), nullptr) != 0) {
      vips_api().vips_error_clear();
      return std::unexpected(std::string("Фрагмент не вырезан"));
    }
    Image cut(out);
    const double factor = std::clamp(1600.0 / double(std::max(cw, ch)), 1.0, 3.0);
    if (factor > 1.0) {
      const auto nw = std::uint32_t(std::max(1.0, std::round(cw * factor)));
      const auto nh = std::uint32_t(std::max(1.0, std::round(ch * factor)));
      auto bigger = resample(cut, nw, nh);
      if (!bigger) return std::unexpected(bigger.error());
      cut = std::move(*bigger);
    }
    region_json = {{"x", round4(left / W)}, {"y", round4(top / H)}, {"width", round4(cw / W)}, {"height", round4(ch / H)}};
    image = std::move(cut);
  }

  auto fitted = fit_file_limit(image);
  if (!fitted) return std::unexpected(fitted.error());
  auto encoded = encode_for_vision(*fitted, decoded->png_first);
  if (!encoded) return std::unexpected(encoded.error());
  return PreparedImage{std::move(*encoded), original_w, original_h, std::move(region_json), *rotate, *text_mode, shown};
}

std::expected<std::pair<json, std::string>, std::string> look_at_image(gateway::Gateway& gateway, const json& args,
                                                                      const std::string& question,
                                                                      const cancel::CancelGuard* guard,
                                                                      const std::string& task_id,
                                                                      const std::string& call_id) {
  auto prepared = reader_worker::prepare_image(args, guard);
  if (!prepared) return std::unexpected(prepared.error());
  const EncodedImage& encoded = prepared->encoded;

  auto copy = sent_copy_path("vision-file", encoded);
  if (!copy) return std::unexpected(copy.error());
  if (auto written = write_file(*copy, encoded.bytes); !written) return std::unexpected(written.error());

  const VisionOptions options =
      prepared->text_mode ? VisionOptions{"text", "high", 8192} : VisionOptions{"answer", "high", 4096};
  auto response = ask_model(gateway, encoded, question, options, guard, task_id, call_id);
  if (!response) return std::unexpected(response.error());

  const bool truncated = truncated_flag(*response);
  json image_json = {{"original_width", prepared->original_width},
                     {"original_height", prepared->original_height},
                     {"sent_width", encoded.width},
                     {"sent_height", encoded.height},
                     {"sent_bytes", encoded.bytes.size()},
                     {"mime", encoded.mime},
                     {"sent_copy", args::shown_path(copy->native())}};
  if (!prepared->region.is_null()) image_json["region"] = prepared->region;
  if (prepared->rotate != 0) image_json["rotate"] = prepared->rotate;
  json data = {{"answer", answer_text(*response)},
               {"image", image_json},
               {"model", response->is_object() && response->contains("model") ? (*response)["model"] : json(nullptr)},
               {"note", file_note(prepared->text_mode, truncated)},
               {"source", prepared->shown},
               {"truncated", truncated}};
  return std::make_pair(std::move(data), args::shown_path(copy->native()));
}

}  // namespace velora_tools::vision
