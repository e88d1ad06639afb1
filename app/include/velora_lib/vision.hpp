#pragma once
// The vision tools of the shell: look_at_image and look_at_screen (one entry), read_pdf with "ocr"
// (scanned pages through the vision model), and the cancellation watch every backend vision and
// search call, the fallback web search and verified downloads race their work against.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/computer.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/gateway.hpp"
#include "velora_tools/vision.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::vision {

using json = nlohmann::json;
using velora_tools::cancel::CancelGuard;

// ---- the cancellation watch ----

inline constexpr std::chrono::milliseconds kWatchInterval{200};

// Looks at the call's guard at once and then, while waited on, at least every 200 ms. Without a
// guard it never fires. Holds no lock; only reads the guard's flag.
class Watch {
 public:
  explicit Watch(const CancelGuard* guard) : guard_(guard) {}
  // Looks now.
  bool fired() const { return guard_ && guard_->is_cancelled(); }
  // Waits until the call is cancelled (true) or `limit` passed (false).
  bool wait_for(std::chrono::milliseconds limit) const;
  // The watch as a stop predicate for work that asks it at least every 200 ms.
  std::function<bool()> predicate() const {
    const CancelGuard* guard = guard_;
    return [guard] { return guard && guard->is_cancelled(); };
  }

 private:
  const CancelGuard* guard_;
};

Watch stopped(const CancelGuard* guard);

// Runs `work` raced against the watch, the watch asked first: before the work starts, while it
// runs (through the predicate it gets) and when it ends. Nothing when the watch fired first; the
// work is then abandoned where it stands.
template <typename T>
std::optional<T> race(const CancelGuard* guard, const std::function<T(const std::function<bool()>&)>& work) {
  const Watch watch = stopped(guard);
  if (watch.fired()) return std::nullopt;
  T result = work(watch.predicate());
  if (watch.fired()) return std::nullopt;
  return result;
}

// ---- the entry of look_at_image and look_at_screen ----

using Answer = std::expected<std::pair<json, std::vector<std::string>>, std::string>;

Answer execute(state::Registry& app, const std::string& name, const json& args, const CancelGuard* guard,
               const std::optional<std::string>& task_id, const std::optional<std::string>& call_id);

// ---- look_at_screen ----

struct Reading {
  computer::Rendered rendered;
  std::string kind;
  json context;
  std::string path;
  std::string answer;
  json targets = json::array();
  json model;

  json screenshot_json() const;
};

inline constexpr double kAimWidth = 480, kAimHeight = 320;

std::expected<Reading, std::string> read_once(velora_tools::gateway::Gateway& gateway, const json& capture_args,
                                              const std::string& question, const CancelGuard* guard,
                                              const std::string& task_id, const std::string& call_id);
json clicks_from_targets(const json& targets, const computer::Rendered& rendered);
std::optional<json> refine_region(const json& clicks, const Reading& reading);
std::expected<std::optional<Reading>, std::string> aim(velora_tools::gateway::Gateway& gateway, const json& region,
                                                       const Reading& reading, const CancelGuard* guard,
                                                       const std::string& task_id, const std::string& call_id);
void hint_precision(json& result, const Reading& reading, const json& region);

Answer look_at_screen(velora_tools::gateway::Gateway& gateway, const json& args, const std::string& question,
                      const CancelGuard* guard, const std::string& task_id, const std::string& call_id);

// ---- read_pdf with "ocr" ----

inline constexpr std::size_t kOcrBatch = 10;
inline constexpr std::size_t kOcrWorkers = 3;
inline constexpr const char* kOcrStopText = "Распознавание страниц остановлено пользователем";
inline constexpr const char* kOcrQuestion = "Перепиши весь текст этой страницы скана.";

struct PageText {
  std::string text;
  bool truncated = false;
};
using PageResults = std::map<std::uint32_t, std::variant<PageText, std::string>>;

struct PreparedPage {
  velora_tools::vision::EncodedImage image;
  std::uint32_t number = 0;
  std::string path;
};

struct OcrPlan {
  std::filesystem::path path;
  // The file, opened once for the call: its text layer and its drawn pages both come from it.
  std::shared_ptr<const velora_tools::workspace::InputFile> file;
  // One text per page of the document, blank where the page has no text layer; only the batch's
  // pages are read back from the worker that read them (the others stay empty here).
  std::vector<std::string> texts;
  std::vector<std::uint32_t> batch;
  std::vector<std::uint32_t> remaining;
  std::size_t requested = 0;

  // The text layer is read by a reader worker, which a stop of `guard` ends.
  static std::expected<OcrPlan, std::string> from_args(const json& args, const CancelGuard* guard = nullptr);
  bool has_text(std::uint32_t page) const;
  std::vector<std::uint32_t> blank_pages() const;
  json result(const PageResults& results) const;
};

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> split_batch(const std::vector<std::uint32_t>& pages);
std::expected<std::string, std::string> save_page_copy(std::uint32_t page, const velora_tools::vision::EncodedImage& image);
// Up to 3 workers sharing an atomic index; each result stored under the map's mutex.
void recognize_pages(const std::vector<PreparedPage>& pages, const CancelGuard* guard,
                     const std::function<std::variant<PageText, std::string>(const PreparedPage&)>& recognize,
                     PageResults& results);

Answer read_pdf_ocr(state::Registry& app, const json& args, const CancelGuard* guard,
                    const std::optional<std::string>& task_id, const std::optional<std::string>& call_id);
// The same with the gateway given (nothing: no backend client).
Answer read_pdf_ocr_with(velora_tools::gateway::Gateway* gateway, const json& args, const CancelGuard* guard,
                         const std::optional<std::string>& task_id, const std::optional<std::string>& call_id);

}  // namespace velora_lib::vision
