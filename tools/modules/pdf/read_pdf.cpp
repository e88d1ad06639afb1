// read_pdf: the text of chosen pages, a record per page, and which of them have no text layer.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "pdf/document.hpp"
#include "pdf/engine.hpp"
#include "pdf/text.hpp"
#include "pdf/text_util.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/trace.hpp"

namespace velora_tools::pdf_tools {

namespace {

using json = nlohmann::json;

constexpr std::uint64_t kDefaultChars = 60000;
constexpr std::size_t kMaxRecords = 400;
constexpr int kOcrPagesPerCall = 10;

std::uint64_t max_chars_of(const json& args) {
  const auto it = args.find("max_chars");
  if (it == args.end()) return kDefaultChars;
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1000, 400000);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), 1000, 400000);
  }
  return kDefaultChars;
}

}  // namespace

std::expected<json, std::string> engine::read_pdf(const json& args) {
  auto path_arg = args::string_arg(args, "path");
  if (!path_arg) return std::unexpected(path_arg.error());
  auto path = args::absolute(*path_arg);
  if (!path) return std::unexpected(path.error());
  // Looked at once on an opened descriptor: a pipe or a device is refused at once, never read.
  if (auto opened = open_pdf(*path); !opened) return std::unexpected(opened.error());
  const std::uint64_t max_chars = max_chars_of(args);

  // The extractor reads the pages one at a time, in the order asked for and only until the budget is
  // spent: the first pages of a long document cost those pages alone. Its page count is taken as it
  // stands until something says otherwise: a count of none, a page it cannot build, a fault while
  // reading or a page spec it refuses. Then the page tree is walked (a walk reads every page's
  // object, as long as reading all the pages' texts of a short document), and its true count tells
  // whether the extractor believed a /Count that lies; the object model's own texts of every page
  // stand in for a file the extractor refuses or miscounts, or fails on while reading.
  std::optional<ExtractorPages> extractor;
  std::vector<std::string> texts;
  bool walked = false;
  const auto read_by_object_model = [&](const ExtractFailure& failure) -> std::expected<void, std::string> {
    extractor.reset();
    auto doc = load_document(*path);
    if (!doc) {
      if (failure.abnormal) {
        return std::unexpected(fmt::format("Текст из PDF не извлечён: сбой разборщика ({})", failure.text));
      }
      return std::unexpected(fmt::format("Текст из PDF не извлечён: {}", failure.text));
    }
    trace::note("pdf", fmt::format("{} — текст страниц читается через объектную модель документа", failure.text));
    texts = object_model_page_texts(*doc);
    return {};
  };
  // Walks the tree and settles where the texts come from, given what opening the extractor gave.
  const auto walk_tree = [&](std::expected<ExtractorPages, ExtractFailure> opened) -> std::expected<void, std::string> {
    walked = true;
    extractor.reset();
    auto tree = page_tree_of(*path);
    if (!tree) return std::unexpected(tree.error());
    if (opened && (!*tree || opened->count() == (*tree)->pages)) {
      extractor = std::move(*opened);
    } else if (opened) {
      auto doc = load_document(*path);
      if (!doc) return std::unexpected(doc.error());
      trace::note("pdf", fmt::format("{}: извлекатель насчитал {} страниц, в дереве их {} — текст читается через "
                                     "объектную модель документа",
                                     path_text(*path), opened->count(), doc->page_count()));
      texts = object_model_page_texts(*doc);
    } else if (auto read = read_by_object_model(opened.error()); !read) {
      return std::unexpected(read.error());
    }
    return {};
  };
  if (auto opened = ExtractorPages::open(*path); opened && opened->count() > 0) {
    extractor = std::move(*opened);
  } else if (auto settled = walk_tree(std::move(opened)); !settled) {
    return std::unexpected(settled.error());
  }

  std::uint32_t page_count = 0;
  PageList pages;
  std::uint64_t total = 0;
  bool truncated = false;
  PageList blank;
  // Pages whose text was not read: their content shows more than the extractor can hold.
  PageList heavy;
  json records = json::array();
  std::string joined;
  // Walks the page list; when the reading has to be settled first (above), the walk starts again
  // from its first page.
  for (bool again = true; again;) {
    again = false;
    page_count = extractor ? extractor->count() : static_cast<std::uint32_t>(texts.size());
    // Settles the reading by the tree walk; the page list is then walked again.
    const auto settle = [&] {
      again = true;
      return walk_tree(std::move(*extractor));
    };
    auto selected = selected_pages(args, page_count);
    if (!selected) {
      if (walked) return std::unexpected(selected.error());
      if (auto settled = settle(); !settled) return std::unexpected(settled.error());
      continue;
    }
    pages = std::move(*selected);
    total = 0;
    truncated = false;
    blank.clear();
    heavy.clear();
    records = json::array();
    joined.clear();
    for (const std::uint32_t number : pages) {
      if (number > page_count) continue;
      std::string page_text;
      if (extractor) {
        auto read = extractor->text(number - 1);
        if (!read) {
          ExtractFailure failure{std::move(read.error()), true};
          auto settled = walked ? read_by_object_model(failure) : settle();
          if (!settled) return std::unexpected(settled.error());
          again = true;
          break;
        }
        if (!*read && !walked) {
          // A page the count promised and the tree does not hold.
          if (auto settled = settle(); !settled) return std::unexpected(settled.error());
          break;
        }
        if (*read) page_text = std::move(**read);
        const auto& heavy_pages = extractor->too_heavy_pages();
        if (!heavy_pages.empty() && heavy_pages.back() == number) heavy.push_back(number);
      } else {
        // A page list names each page once.
        page_text = std::move(texts[number - 1]);
      }
      const std::string_view text = trim(page_text);
      const std::size_t characters = char_count(text);
      if (text.empty() && (heavy.empty() || heavy.back() != number)) blank.push_back(number);
      total += characters;
      if (total > max_chars) {
        truncated = true;
        break;
      }
      if (records.size() < kMaxRecords) {
        records.push_back(json{{"number", number}, {"characters", characters}, {"text", text}});
      }
      if (!joined.empty()) joined += "\n\n";
      joined.append(text);
    }
  }

  const bool scanned = page_count != 0 && blank.size() == std::min<std::size_t>(page_count, pages.size());
  json note = nullptr;
  if (scanned) {
    note = fmt::format(
        "Текстового слоя нет: это скан. Прочитай нужные страницы вызовом read_pdf с ocr: true и pages (в длинном "
        "документе — сначала оглавление; до {} страниц за вызов): изображения страниц уйдут в модель зрения, и она "
        "их распознает. Пока страницы не распознаны, их содержимое неизвестно — не выдумывай его.",
        kOcrPagesPerCall);
  } else if (!blank.empty()) {
    const std::string spec = format_page_spec(blank);
    note = fmt::format(
        "У страниц {} нет текстового слоя — это сканы или пустые страницы. Если там нужен текст, прочитай их "
        "read_pdf с ocr: true и pages: \"{}\" — изображения страниц уйдут в модель зрения. Не выдумывай их "
        "содержимое.",
        spec, spec);
  }
  if (!heavy.empty()) {
    std::string said = too_heavy_text(heavy);
    if (note.is_string()) said += " " + note.get<std::string>();
    note = std::move(said);
  }

  return json{{"characters", char_count(joined)},
              {"note", std::move(note)},
              {"page_count", page_count},
              {"pages", std::move(records)},
              {"pages_requested", pages.size()},
              {"path", path_text(*path)},
              {"scanned", scanned},
              {"text", std::move(joined)},
              {"truncated", truncated}};
}

}  // namespace velora_tools::pdf_tools
