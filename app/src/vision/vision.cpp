// The entry of the vision tools, the cancellation watch, and look_at_screen.
#include "velora_lib/vision.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/backend.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/gateway_tools.hpp"
#include "velora_tools/snapshots.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::vision {
namespace tv = velora_tools::vision;
namespace trace = velora_tools::trace;

namespace {

double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

std::expected<void, std::string> write_bytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out.write(static_cast<const char*>(data), std::streamsize(size));
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return {};
}

}  // namespace

// ---- the watch ----

bool Watch::wait_for(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (fired()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kWatchInterval));
  }
}

Watch stopped(const CancelGuard* guard) { return Watch(guard); }

// ---- entry ----

Answer execute(state::Registry& app, const std::string& name, const json& args, const CancelGuard* guard,
               const std::optional<std::string>& task_id, const std::optional<std::string>& call_id) {
  if (name != "look_at_image" && name != "look_at_screen") {
    return std::unexpected(fmt::format("Неизвестный vision tool: {}", name));
  }
  auto call = trace::begin(fmt::format("vision {} {}", name, trace::brief_args(args)));
  auto question = tv::question_arg(args);
  if (!question) return std::unexpected(question.error());
  auto state = app.try_get<backend::BackendState>();
  if (!state) return std::unexpected(std::string(tv::kNoBackendText));
  auto task = tv::require_task_id(task_id);
  if (!task) return std::unexpected(task.error());
  backend::BackendGateway gateway(state);
  const std::string call_text = call_id.value_or("");
  if (name == "look_at_screen") return look_at_screen(gateway, args, *question, guard, *task, call_text);
  auto answer = tv::look_at_image(gateway, args, *question, guard, *task, call_text);
  if (!answer) return std::unexpected(answer.error());
  return std::make_pair(std::move(answer->first), std::vector<std::string>{std::move(answer->second)});
}

// ---- look_at_screen ----

json Reading::screenshot_json() const {
  json out = rendered.metadata_json(kind, context);
  out["path"] = velora_tools::args::shown_path(path);
  return out;
}

json clicks_from_targets(const json& targets, const computer::Rendered& rendered) {
  json out = json::array();
  if (!targets.is_array()) return out;
  for (const auto& t : targets) {
    if (!t.is_object() || !t.contains("x") || !t.contains("y") || !t["x"].is_number() || !t["y"].is_number()) continue;
    const double x = t["x"].get<double>(), y = t["y"].get<double>();
    if (!(x >= 0 && x <= rendered.width && y >= 0 && y <= rendered.height)) continue;
    json click;
    click["label"] = t.contains("label") && t["label"].is_string() ? t["label"] : json("");
    click["click_x"] = round_tenth(rendered.origin_x + x * rendered.point_scale);
    click["click_y"] = round_tenth(rendered.origin_y + y * rendered.point_scale);
    out.push_back(std::move(click));
  }
  return out;
}

std::optional<json> refine_region(const json& clicks, const Reading& reading) {
  const auto& r = reading.rendered;
  if (!(r.point_scale > 1) || !(r.width_points > kAimWidth) || !(r.height_points > kAimHeight)) return std::nullopt;
  if (!clicks.is_array() || clicks.empty()) return std::nullopt;
  const json& first = clicks[0];
  if (!first.contains("click_x") || !first.contains("click_y") || !first["click_x"].is_number() ||
      !first["click_y"].is_number()) {
    return std::nullopt;
  }
  const double cx = first["click_x"].get<double>(), cy = first["click_y"].get<double>();
  const double x = std::clamp(cx - kAimWidth / 2, r.origin_x, r.origin_x + r.width_points - kAimWidth);
  const double y = std::clamp(cy - kAimHeight / 2, r.origin_y, r.origin_y + r.height_points - kAimHeight);
  return json{{"x", x}, {"y", y}, {"width", kAimWidth}, {"height", kAimHeight}};
}

std::expected<Reading, std::string> read_once(velora_tools::gateway::Gateway& gateway, const json& capture_args,
                                              const std::string& question, const CancelGuard* guard,
                                              const std::string& task_id, const std::string& call_id) {
  auto target = computer::capture_target(capture_args);
  if (!target) return std::unexpected(target.error());
  auto rendered = computer::render(target->capture, 1024.0);
  if (!rendered) return std::unexpected(rendered.error());
  for (double next : {800.0, 640.0, 480.0}) {
    if (rendered->png.size() <= tv::kEncodedCap) break;
    if (!(rendered->width > next)) continue;
    trace::note("vision", fmt::format("{} байт при ширине {} — уменьшаю до {}", rendered->png.size(), rendered->width, next));
    auto smaller = computer::render(target->capture, next);
    if (!smaller) return std::unexpected(smaller.error());
    rendered = std::move(smaller);
  }
  if (rendered->png.size() > tv::kEncodedCap) {
    return std::unexpected(fmt::format(
        "Снимок слишком большой даже после уменьшения ({} КБ). Сними отдельное окно (window_id) или область (region)",
        rendered->png.size() / 1024));
  }
  auto path = velora_tools::snapshots::screenshot_path("vision");
  if (!path) return std::unexpected(path.error());
  if (auto written = write_bytes(*path, rendered->png.data(), rendered->png.size()); !written) {
    return std::unexpected(written.error());
  }
  tv::EncodedImage image{std::string(rendered->png.begin(), rendered->png.end()), "image/png", rendered->width,
                         rendered->height};
  auto response = tv::ask_model(gateway, image, question, tv::VisionOptions{}, guard, task_id, call_id);
  if (!response) return std::unexpected(response.error());

  Reading reading;
  reading.rendered = std::move(*rendered);
  reading.kind = target->kind;
  reading.context = target->context;
  reading.path = *path;
  reading.answer = tv::answer_text(*response);
  if (response->is_object() && response->contains("targets") && (*response)["targets"].is_array()) {
    reading.targets = clicks_from_targets((*response)["targets"], reading.rendered);
  }
  reading.model = response->is_object() && response->contains("model") ? (*response)["model"] : json(nullptr);
  return reading;
}

std::expected<std::optional<Reading>, std::string> aim(velora_tools::gateway::Gateway& gateway, const json& region,
                                                       const Reading& reading, const CancelGuard* guard,
                                                       const std::string& task_id, const std::string& call_id) {
  std::string label;
  if (!reading.targets.empty() && reading.targets[0].contains("label") && reading.targets[0]["label"].is_string()) {
    label = std::string(velora_base::text::trim(reading.targets[0]["label"].get<std::string>()));
  }
  const std::string question =
      label.empty()
          ? std::string("Это увеличенный фрагмент экрана вокруг цели предыдущего чтения. Верни ровно один target — "
                        "точный центр объекта в середине фрагмента. Если объекта здесь нет, верни пустой список targets.")
          : fmt::format("Это увеличенный фрагмент экрана вокруг цели. Найди на нём «{}» и верни ровно один target — "
                        "точный центр этого объекта. Если его здесь нет, верни пустой список targets.",
                        label);
  auto refined = read_once(gateway, json{{"region", region}}, question, guard, task_id, fmt::format("{}:aim", call_id));
  if (!refined) return std::unexpected(refined.error());
  if (refined->targets.empty()) return std::optional<Reading>{};
  return std::optional<Reading>(std::move(*refined));
}

void hint_precision(json& result, const Reading& reading, const json& region) {
  result["precision"] = fmt::format(
      "1 пиксель снимка = {:.1f} точки экрана. Для клика по строке, ссылке или мелкой кнопке этого мало: ошибка "
      "распознавания умножается на это же число. Переспроси look_at_screen с region из refine_region и кликай по "
      "координатам оттуда.",
      reading.rendered.point_scale);
  result["refine_region"] = region;
}

Answer look_at_screen(velora_tools::gateway::Gateway& gateway, const json& args, const std::string& question,
                      const CancelGuard* guard, const std::string& task_id, const std::string& call_id) {
  auto first = read_once(gateway, args, question, guard, task_id, call_id);
  if (!first) return std::unexpected(first.error());
  json result = {{"answer", first->answer},
                 {"targets", first->targets},
                 {"coordinates", "click_x и click_y — точки экрана, передавай их в mouse_click как есть"},
                 {"model", first->model},
                 {"image_bytes", first->rendered.png.size()},
                 {"screenshot", first->screenshot_json()}};
  std::vector<std::string> paths{velora_tools::args::shown_path(first->path)};
  auto region = refine_region(first->targets, *first);
  if (!region) return std::make_pair(std::move(result), std::move(paths));
  if (first->targets.size() != 1) {
    hint_precision(result, *first, *region);
    return std::make_pair(std::move(result), std::move(paths));
  }
  auto refined = aim(gateway, *region, *first, guard, task_id, call_id);
  if (!refined) {
    trace::note("vision", fmt::format("прицел не удался: {}", refined.error()));
    hint_precision(result, *first, *region);
  } else if (!*refined) {
    hint_precision(result, *first, *region);
  } else {
    const Reading& second = **refined;
    result["targets"] = second.targets;
    result["aim"] = {{"refined", true},
                     {"region", *region},
                     {"was_points_per_pixel", round_tenth(first->rendered.point_scale)},
                     {"now_points_per_pixel", round_tenth(second.rendered.point_scale)},
                     {"note", "Координаты уточнены вторым, прицельным снимком этой области — кликай по ним."},
                     {"screenshot", second.screenshot_json()}};
    paths.push_back(velora_tools::args::shown_path(second.path));
  }
  return std::make_pair(std::move(result), std::move(paths));
}

}  // namespace velora_lib::vision
