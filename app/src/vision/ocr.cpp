// read_pdf with "ocr": pages with a text layer as text, scans rendered and transcribed by the
// vision model, at most 10 pages a call, three requests at a time.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/gateway_tools.hpp"
#include "velora_lib/pdf_render.hpp"
#include "velora_lib/vision.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::vision {
namespace tv = velora_tools::vision;
namespace trace = velora_tools::trace;
namespace pdf_tools = velora_tools::pdf_tools;
namespace text = velora_base::text;
namespace workspace = velora_tools::workspace;

namespace {

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string spec(const std::vector<std::uint32_t>& pages) { return pdf_tools::format_page_spec(pages); }

}  // namespace

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> split_batch(const std::vector<std::uint32_t>& pages) {
  const std::size_t n = std::min(pages.size(), kOcrBatch);
  return {std::vector<std::uint32_t>(pages.begin(), pages.begin() + n),
          std::vector<std::uint32_t>(pages.begin() + n, pages.end())};
}

std::expected<OcrPlan, std::string> OcrPlan::from_args(const json& args, const CancelGuard* guard) {
  auto path_text = velora_tools::args::string_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto path = velora_tools::args::absolute(*path_text);
  if (!path) return std::unexpected(path.error());
  const std::string shown = velora_tools::args::shown_path(path->native());
  // Opened once, through the folder the guard's check held in a guarded call: the text layer and
  // every drawn page come from this very file, whatever its name leads to afterwards.
  auto opened = workspace::open_input(*path);
  if (!opened) {
    if (auto worded = workspace::reader_failure_text(opened.error(), shown)) return std::unexpected(std::move(*worded));
    const int error = opened.error().error;
    if (error == ENOENT || error == ENOTDIR || error == EISDIR) return std::unexpected(fmt::format("Файл не найден: {}", shown));
    return std::unexpected(fmt::format("Файл не читается: {} ({})", shown, std::strerror(error)));
  }
  auto file = std::make_shared<const workspace::InputFile>(std::move(*opened));
  // Read by a reader worker as read_pdf reads it: only the batch's texts come back.
  auto layer = pdf_tools::text_layer(*file, shown, args, kOcrBatch, guard);
  if (!layer) return std::unexpected(layer.error());
  if (layer->page_count == 0) return std::unexpected(fmt::format("В PDF нет ни одной страницы: {}", shown));
  OcrPlan plan;
  plan.path = *path;
  plan.file = std::move(file);
  plan.texts.resize(layer->page_count);
  for (std::size_t i = 0; i < layer->texts.size() && i < layer->selected.size(); ++i) {
    const auto page = layer->selected[i];
    if (page >= 1 && page <= plan.texts.size()) plan.texts[page - 1] = std::move(layer->texts[i]);
  }
  plan.requested = layer->selected.size();
  std::tie(plan.batch, plan.remaining) = split_batch(layer->selected);
  return plan;
}

bool OcrPlan::has_text(std::uint32_t page) const {
  if (page == 0 || page > texts.size()) return false;
  return !text::trim(texts[page - 1]).empty();
}

std::vector<std::uint32_t> OcrPlan::blank_pages() const {
  std::vector<std::uint32_t> out;
  for (auto p : batch) {
    if (!has_text(p)) out.push_back(p);
  }
  return out;
}

json OcrPlan::result(const PageResults& results) const {
  json pages = json::array();
  std::vector<std::uint32_t> transcribed, truncated, failed;
  for (auto p : batch) {
    json page;
    page["number"] = p;
    if (has_text(p)) {
      const std::string t(text::trim(texts[p - 1]));
      page["characters"] = characters(t);
      page["text"] = text::repair_utf8(t);
      page["ocr"] = false;
    } else if (auto it = results.find(p); it != results.end() && std::holds_alternative<PageText>(it->second)) {
      const auto& got = std::get<PageText>(it->second);
      page["characters"] = characters(got.text);
      page["text"] = text::repair_utf8(got.text);
      page["ocr"] = true;
      if (got.truncated) {
        page["truncated"] = true;
        truncated.push_back(p);
      }
      transcribed.push_back(p);
    } else {
      page["characters"] = 0;
      page["text"] = "";
      page["ocr"] = true;
      page["error"] = it != results.end() ? std::get<std::string>(it->second) : std::string("страница не распознавалась");
      failed.push_back(p);
    }
    pages.push_back(std::move(page));
  }
  std::vector<std::string> notes;
  const auto blank = blank_pages();
  if (blank.empty()) notes.emplace_back("У страниц вызова есть текстовый слой — распознавать было нечего.");
  if (!transcribed.empty()) {
    notes.push_back(fmt::format(
        "Страницы {} без текстового слоя распознала модель зрения (ocr: true): это расшифровка скана, а не текст "
        "файла. Числа и суммы сверяй с напечатанными итогами через calc; [неразборчиво] так и называй, не додумывай.",
        spec(transcribed)));
  }
  if (!truncated.empty()) {
    notes.push_back(fmt::format(
        "Расшифровка страниц {} оборвалась по лимиту длины (truncated): конец страницы не прочитан — скажи об этом, "
        "а не достраивай его.",
        spec(truncated)));
  }
  if (!failed.empty()) {
    notes.push_back(fmt::format(
        "Страницы {} не распознаны (error у страницы) — повтори их вызовом read_pdf с ocr: true и pages: \"{}\".",
        spec(failed), spec(failed)));
  }
  if (!remaining.empty()) {
    notes.push_back(fmt::format(
        "За вызов распознаётся не больше {} страниц: остальные запрошенные — pages: \"{}\" — читай следующим "
        "вызовом, если они нужны.",
        kOcrBatch, spec(remaining)));
  }
  std::string note;
  for (const auto& n : notes) {
    if (!note.empty()) note += ' ';
    note += n;
  }
  json out = {{"note", note},
              {"page_count", texts.size()},
              {"pages", std::move(pages)},
              {"pages_requested", requested},
              {"path", velora_tools::args::shown_path(path.native())},
              {"scanned", !batch.empty() && std::none_of(batch.begin(), batch.end(), [&](auto p) { return has_text(p); })}};
  if (!remaining.empty()) out["pages_remaining"] = spec(remaining);
  return out;
}

std::expected<std::string, std::string> save_page_copy(std::uint32_t page, const tv::EncodedImage& image) {
  auto path = tv::sent_copy_path(fmt::format("pdf-p{}", page), image);
  if (!path) return std::unexpected(path.error());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out.write(image.bytes.data(), std::streamsize(image.bytes.size()));
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return velora_tools::args::shown_path(path->native());
}

void recognize_pages(const std::vector<PreparedPage>& pages, const CancelGuard* guard,
                     const std::function<std::variant<PageText, std::string>(const PreparedPage&)>& recognize,
                     PageResults& results) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  const std::size_t workers = std::min(pages.size(), kOcrWorkers);
  const std::string parent_label = trace::thread_label();
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      trace::set_thread_label(parent_label);
      for (;;) {
        if (guard && guard->is_cancelled()) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= pages.size()) return;
        auto outcome = recognize(pages[i]);
        std::lock_guard lock(mutex);
        results.insert_or_assign(pages[i].number, std::move(outcome));
      }
    });
  }
  threads.clear();  // joins every worker
}

Answer read_pdf_ocr_with(velora_tools::gateway::Gateway* gateway, const json& args, const CancelGuard* guard,
                         const std::optional<std::string>& task_id, const std::optional<std::string>& call_id) {
  auto call = trace::begin(fmt::format("vision read_pdf ocr {}", trace::brief_args(args)));
  const auto stopped = [&] { return guard && guard->is_cancelled(); };
  auto plan = OcrPlan::from_args(args, guard);
  if (!plan) return std::unexpected(stopped() ? std::string(kOcrStopText) : plan.error());
  const auto blank = plan->blank_pages();
  if (blank.empty()) return std::make_pair(plan->result({}), std::vector<std::string>{});
  if (!gateway) return std::unexpected(std::string(tv::kNoBackendText));
  auto task = tv::require_task_id(task_id);
  if (!task) return std::unexpected(task.error());

  // Each page is drawn and made ready for the vision model by a reader worker, under its limits,
  // and a stop ends that worker: the program gets the encoded picture alone.
  std::vector<PreparedPage> prepared;
  for (auto number : blank) {
    if (stopped()) return std::unexpected(std::string(kOcrStopText));
    trace::step(fmt::format("страница {}", number));
    auto encoded = pdf_render::render_for_vision(*plan->file, plan->path, number, 200, 5000, guard);
    if (!encoded) {
      if (stopped()) return std::unexpected(std::string(kOcrStopText));
      return std::unexpected(fmt::format("Страница {} PDF не отрисована для распознавания: {}", number, encoded.error()));
    }
    auto saved = save_page_copy(number, *encoded);
    if (!saved) return std::unexpected(saved.error());
    prepared.push_back(PreparedPage{std::move(*encoded), number, std::move(*saved)});
  }

  const std::string id(text::trim(call_id.value_or("")));
  const tv::VisionOptions options{"text", "high", 8192};
  PageResults results;
  recognize_pages(prepared, guard, [&](const PreparedPage& page) -> std::variant<PageText, std::string> {
    const std::string page_call = id.empty() ? std::string() : fmt::format("{}-p{}", id, page.number);
    auto response = tv::ask_model(*gateway, page.image, kOcrQuestion, options, guard, *task, page_call);
    if (!response) {
      trace::note("vision", fmt::format("страница {} не распознана: {}", page.number, response.error()));
      return response.error();
    }
    return PageText{tv::answer_text(*response), tv::truncated_flag(*response)};
  }, results);

  if (guard && guard->is_cancelled()) return std::unexpected(std::string(kOcrStopText));
  const bool all_failed = !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& r) {
    return std::holds_alternative<std::string>(r.second);
  });
  if (all_failed) {
    const auto& [page, error] = *results.begin();
    return std::unexpected(fmt::format("Страница {} не распознана: {}", page, std::get<std::string>(error)));
  }
  std::vector<std::string> paths;
  for (const auto& p : prepared) paths.push_back(p.path);
  return std::make_pair(plan->result(results), std::move(paths));
}

Answer read_pdf_ocr(state::Registry& app, const json& args, const CancelGuard* guard,
                    const std::optional<std::string>& task_id, const std::optional<std::string>& call_id) {
  auto state = app.try_get<backend::BackendState>();
  if (!state) return read_pdf_ocr_with(nullptr, args, guard, task_id, call_id);
  backend::BackendGateway gateway(state);
  return read_pdf_ocr_with(&gateway, args, guard, task_id, call_id);
}

}  // namespace velora_lib::vision
