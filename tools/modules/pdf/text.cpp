// The one text path for PDF files: poppler reads the pages. The file tools' content search takes
// every page through `page_texts`; `read_pdf` and the OCR read only the pages they answer with.

#include "pdf/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Pipeline.hh>

#include "pdf/document.hpp"
#include "pdf/engine.hpp"
#include "velora_tools/guarded.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::pdf_tools {

namespace {

void quiet(const std::string&, void*) {}

// For the tests: how many page texts the extractor read.
std::atomic<std::uint64_t> pages_read_so_far{0};

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
}

// The same wording as the file tools give for a failed open.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Reading order, as a person reads the page (not the physical layout with its padding).
std::string text_of(const poppler::page& page) {
  ++pages_read_so_far;
  const auto bytes = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(bytes.begin(), bytes.end());
  // The page-break mark that ends the page is not part of its text.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return readable_or_empty(std::move(text));
}

bool is_unreadable(char32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // controls and spaces
  if (cp == 0xFFFD || (cp >= 0xFFF0 && cp <= 0xFFFF)) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if (cp >= 0xF0000) return true;  // supplementary private use
  if ((cp >= 0x2000 && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000 || cp == 0xFEFF || cp == 0x1680)
    return true;
  return false;
}

// The document as the extractor opened it, with its page count; the refusal in words otherwise.
struct Loaded {
  std::unique_ptr<poppler::document> doc;
  std::uint32_t pages = 0;
};
std::expected<Loaded, std::string> load(const std::filesystem::path& path) {
  silence_poppler();
  // Poppler reports a missing file and a damaged one alike; the system's text is clearer. It reads
  // the very file opened here (through the folder the guard holds in a guarded call).
  auto file = workspace::open_input(path);
  if (!file) {
    if (auto text = workspace::reader_failure_text(file.error(), path_text(path))) return std::unexpected(std::move(*text));
    return std::unexpected(os_error_text(file.error().error));
  }
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file->reach()));
  if (!doc) return std::unexpected(std::string("PDF не открывается: файл повреждён, зашифрован паролем или это не PDF"));
  // unlock answers whether the document is still locked; reading a locked one crashes poppler.
  if (doc->is_locked()) {
    (void)doc->unlock("", "");
    if (doc->is_locked()) return std::unexpected(std::string("PDF защищён паролем"));
  }
  const int pages = doc->pages();
  return Loaded{std::move(doc), static_cast<std::uint32_t>(std::max(pages, 0))};
}

// The bytes of the strings in a page's content, counted as the content is decoded: every glyph a
// page shows is one of them (or two), and the extractor keeps a record for each glyph until the
// page is done. Comments and the data of inline images are skipped. Past the bound the count
// stops the decoding.
class ShownBytes : public Pipeline {
 public:
  struct Enough {};
  explicit ShownBytes(std::uint64_t bound) : Pipeline("shown bytes", nullptr), bound_(bound) {}
  std::uint64_t count() const { return count_; }
  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len; ++i) take(data[i]);
    if (count_ > bound_) throw Enough{};
  }
  void finish() override {}

 private:
  static bool space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }
  void take(unsigned char c) {
    switch (state_) {
      case State::text:
        if (c == '%') state_ = State::comment;
        else if (c == '(') state_ = State::literal, depth_ = 1;
        else if (c == '<') state_ = State::angle;
        else if (space(c) && last_[1] == 'I' && last_[0] == 'D' && space(last_[2])) state_ = State::image;
        break;
      case State::comment:
        if (c == '\n' || c == '\r') state_ = State::text;
        break;
      case State::literal:
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '(') ++depth_;
        else if (c == ')' && --depth_ == 0) state_ = State::text;
        if (state_ == State::literal) ++count_;
        break;
      case State::angle:
        state_ = c == '<' ? State::text : State::hex;
        [[fallthrough]];
      case State::hex:
        if (c == '>') state_ = State::text;
        else if (!space(c) && (++digits_ & 1) == 0) ++count_;
        break;
      case State::image:
        // Binary data up to the "EI" that stands alone.
        if (space(c) && last_[1] == 'E' && last_[0] == 'I' && space(last_[2])) state_ = State::text;
        break;
    }
    last_[2] = last_[1];
    last_[1] = last_[0];
    last_[0] = c;
  }
  enum class State { text, comment, literal, angle, hex, image } state_ = State::text;
  std::uint64_t bound_, count_ = 0, digits_ = 0;
  int depth_ = 0;
  bool escaped_ = false;
  unsigned char last_[3] = {' ', ' ', ' '};
};

}  // namespace

bool too_heavy_for_text(QPDFObjectHandle page) {
  ShownBytes shown(kMaxShownBytesPerPage);
  try {
    auto contents = page.getKey("/Contents");
    std::vector<QPDFObjectHandle> streams;
    if (contents.isStream()) streams.push_back(contents);
    else if (contents.isArray()) streams = contents.getArrayAsVector();
    for (auto& stream : streams) {
      if (!stream.isStream()) continue;
      (void)stream.pipeStreamData(&shown, 0, qpdf_dl_generalized, true);
    }
  } catch (const ShownBytes::Enough&) {
    return true;
  } catch (const std::exception&) {
    // A stream that does not decode shows nothing the extractor would keep either.
  }
  return shown.count() > kMaxShownBytesPerPage;
}

std::string too_heavy_text(const std::vector<std::uint32_t>& numbers) {
  if (numbers.size() == 1) {
    return fmt::format("Страница {} слишком тяжела для чтения текста: её содержимое выводит больше {} знаков, текст "
                       "этой страницы не прочитан.",
                       numbers.front(), kMaxShownBytesPerPage);
  }
  return fmt::format("Страницы {} слишком тяжелы для чтения текста: содержимое каждой выводит больше {} знаков, текст "
                     "этих страниц не прочитан.",
                     format_page_spec(numbers), kMaxShownBytesPerPage);
}

std::string readable_or_empty(std::string text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unreadable(cp)) return text;
    i += len;
  }
  return std::string();
}

struct ExtractorPages::Impl {
  std::unique_ptr<poppler::document> doc;
  std::filesystem::path path;
  // The same file in the object model, for the weight of pages: opened at the first page read, its
  // tree walked in page order only as far as the pages read so far (the first pages of a long
  // document cost those pages alone), never deeper than a real tree goes nor twice through a node.
  std::shared_ptr<QPDF> model;
  bool model_tried = false;
  std::vector<QPDFObjectHandle> leaves;
  std::vector<std::pair<QPDFObjectHandle, int>> path_down;  // a node and its next kid
  std::set<QPDFObjGen> seen;

  // The page object at `index` in page order, or null.
  QPDFObjectHandle page(std::uint32_t index) {
    if (!model_tried) {
      model_tried = true;
      auto q = open_windowed(path);
      auto root = q->getRoot().getKey("/Pages");
      if (root.isDictionary()) {
        model = std::move(q);
        path_down.emplace_back(root, 0);
        seen.insert(root.getObjGen());
      }
    }
    while (leaves.size() <= index && !path_down.empty()) {
      auto& [node, next] = path_down.back();
      auto kids = node.getKey("/Kids");
      if (!kids.isArray() || next >= kids.getArrayNItems()) {
        path_down.pop_back();
        continue;
      }
      auto kid = kids.getArrayItem(next++);
      if (!kid.isDictionary() || (kid.isIndirect() && !seen.insert(kid.getObjGen()).second)) continue;
      if (kid.getKey("/Type").isNameAndEquals("/Pages") || kid.hasKey("/Kids")) {
        if (path_down.size() < kMaxPageTreeDepth) path_down.emplace_back(kid, 0);
      } else {
        leaves.push_back(kid);
      }
    }
    return index < leaves.size() ? leaves[index] : QPDFObjectHandle::newNull();
  }
};

ExtractorPages::ExtractorPages(std::unique_ptr<Impl> impl, std::uint32_t count) : impl_(std::move(impl)), count_(count) {}
ExtractorPages::ExtractorPages(ExtractorPages&&) noexcept = default;
ExtractorPages& ExtractorPages::operator=(ExtractorPages&&) noexcept = default;
ExtractorPages::~ExtractorPages() = default;

std::expected<ExtractorPages, ExtractFailure> ExtractorPages::open(const std::filesystem::path& path) {
  auto loaded = guarded([&]() -> std::expected<std::expected<Loaded, std::string>, std::string> { return load(path); });
  if (!loaded) return std::unexpected(ExtractFailure{std::move(loaded.error()), true});
  if (!*loaded) return std::unexpected(ExtractFailure{std::move(loaded->error()), false});
  auto impl = std::make_unique<Impl>();
  impl->doc = std::move((*loaded)->doc);
  impl->path = path;
  return ExtractorPages(std::move(impl), (*loaded)->pages);
}

bool ExtractorPages::too_heavy(std::uint32_t index) {
  // A page the object model does not see is read as it stands.
  auto heavy = guarded([&] {
    auto page = impl_->page(index);
    return page.isDictionary() && too_heavy_for_text(page);
  });
  return heavy && *heavy;
}

std::expected<std::optional<std::string>, std::string> ExtractorPages::text(std::uint32_t index) {
  if (too_heavy(index)) {
    heavy_.push_back(index + 1);
    trace::note("pdf", too_heavy_text({index + 1}));
    return std::optional<std::string>(std::string());
  }
  return guarded([&]() -> std::optional<std::string> {
    std::unique_ptr<poppler::page> page(impl_->doc->create_page(static_cast<int>(index)));
    if (!page) return std::nullopt;
    return text_of(*page);
  });
}

std::expected<std::vector<std::string>, ExtractFailure> extract_pages(const std::filesystem::path& path) {
  auto pages = ExtractorPages::open(path);
  if (!pages) return std::unexpected(std::move(pages.error()));
  std::vector<std::string> texts;
  texts.reserve(pages->count());
  for (std::uint32_t i = 0; i < pages->count(); ++i) {
    auto text = pages->text(i);
    if (!text) return std::unexpected(ExtractFailure{std::move(text.error()), true});
    texts.push_back(std::move(text->value_or(std::string())));
  }
  return texts;
}

std::expected<std::vector<std::string>, std::string> engine::page_texts(const std::filesystem::path& path) {
  // A hostile page tree is refused before any reader walks it.
  if (auto tree = page_tree_of(path); !tree) return std::unexpected(tree.error());
  auto texts = extract_pages(path);
  if (!texts) return std::unexpected(std::move(texts.error().text));
  return std::move(*texts);
}

std::vector<std::string> object_model_page_texts(Document& doc) {
  std::vector<std::string> texts(doc.page_count());
  try {
    flatten_page_tree(doc);
  } catch (const std::exception&) {
    return texts;
  }
  auto bytes = serialise(doc, doc.path);
  if (!bytes) return texts;
  silence_poppler();
  auto data = std::make_unique<poppler::byte_array>(bytes->begin(), bytes->end());
  // load_from_data takes the bytes over; the array left behind is empty.
  std::unique_ptr<poppler::document> reread(poppler::document::load_from_data(data.get()));
  if (!reread) return texts;
  if (reread->is_locked()) (void)reread->unlock("", "");
  if (reread->is_locked()) return texts;
  const int pages = std::min<int>(reread->pages(), static_cast<int>(texts.size()));
  const auto model_pages = doc.pages();
  for (int i = 0; i < pages; ++i) {
    if (static_cast<std::size_t>(i) < model_pages.size() && too_heavy_for_text(model_pages[static_cast<std::size_t>(i)])) {
      trace::note("pdf", too_heavy_text({static_cast<std::uint32_t>(i) + 1}));
      continue;
    }
    auto text = guarded([&]() -> std::string {
      std::unique_ptr<poppler::page> page(reread->create_page(i));
      return page ? text_of(*page) : std::string();
    });
    if (text) texts[static_cast<std::size_t>(i)] = std::move(*text);
  }
  return texts;
}

std::expected<TextLayer, std::string> engine::page_texts_or_blank(const std::filesystem::path& path,
                                                                  const nlohmann::json& args, std::size_t wanted) {
  TextLayer layer;
  // The pages chosen from `count` pages; none in a document without pages.
  const auto choose = [&](std::uint32_t count) -> std::expected<void, std::string> {
    layer.page_count = count;
    layer.selected.clear();
    layer.texts.clear();
    if (count == 0) return {};
    auto pages = selected_pages(args, count);
    if (!pages) return std::unexpected(pages.error());
    layer.selected = std::move(*pages);
    return {};
  };
  // Only the pages asked for are read, one at a time, as read_pdf reads them: a few pages of a long
  // document cost those pages alone, and no walk of the whole page tree comes first (the extractor
  // walks a tree without recursion and steps out of a ring, the weight of a page is looked up by a
  // bounded walk).
  std::string failure;
  if (auto pages = ExtractorPages::open(path)) {
    if (auto chosen = choose(pages->count()); !chosen) return std::unexpected(chosen.error());
    const std::size_t n = std::min(wanted, layer.selected.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto text = pages->text(layer.selected[i] - 1);
      if (!text) {
        failure = std::move(text.error());
        break;
      }
      layer.texts.push_back(std::move(text->value_or(std::string())));
    }
    if (layer.texts.size() == n) return layer;
  } else {
    failure = std::move(pages.error().text);
  }
  auto doc = load_document(path);
  if (!doc) return std::unexpected(std::move(failure));
  trace::note("pdf", fmt::format("{} — страницы идут на распознавание как скан", failure));
  if (auto chosen = choose(doc->page_count()); !chosen) return std::unexpected(chosen.error());
  layer.texts.assign(std::min(wanted, layer.selected.size()), std::string());
  return layer;
}

std::uint64_t engine::pages_read() { return pages_read_so_far.load(); }

}  // namespace velora_tools::pdf_tools
