// pdf_pages: merge, extract, delete, split, rotate and page facts. Every result is built in
// memory and saved through save_document, so a file it replaces goes to the backup store first.

#include "pdf/document.hpp"  // first: it sets up the qpdf headers

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf/engine.hpp"
#include "pdf/text_util.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools {

namespace {

using json = nlohmann::json;
using dispatch::PdfPagesOutcome;
namespace fs = std::filesystem;

// Whatever qpdf throws while a tool changes a document becomes the call's error text.
template <class F>
auto library_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<fs::path, std::string> source_path(const json& args) {
  auto text = args::string_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  return args::absolute(*text);
}

// "destination" when it is a non-blank string, made absolute; nothing otherwise.
std::expected<std::optional<fs::path>, std::string> optional_destination(const json& args) {
  const auto it = args.find("destination");
  if (it == args.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty()) {
    return std::optional<fs::path>();
  }
  auto p = args::absolute(it->get_ref<const std::string&>());
  if (!p) return std::unexpected(p.error());
  return std::optional<fs::path>(std::move(*p));
}

// qpdf lists a page object it could not parse as null and writes it out as such: the result
// would be a damaged document with a page missing, answered as a success. Every page an
// operation writes is checked first.
std::expected<void, std::string> check_pages(const Document& doc, std::vector<QPDFObjectHandle> pages,
                                             const PageList& numbers) {
  for (const std::uint32_t n : numbers) {
    if (n == 0 || n > pages.size() || !pages[n - 1].isDictionary()) {
      return std::unexpected(fmt::format("PDF не открыт: {}: страница {} — не словарь", doc.path, n));
    }
  }
  return {};
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

fs::path named_beside(const fs::path& folder, const fs::path& source, std::string_view label) {
  return folder / fs::path(fmt::format("{}_{}.pdf", stem_of(source), label));
}

// ---- merge ----

// The sources are parsed and the result written by a reader worker (pdf_tools::merge_into): a
// score of long documents would otherwise hold every source's objects in the program, and keep
// what they took. The program checks the arguments, opens each source once to refuse at once
// what is not there or not a file, and hands the worker the temporary the result goes to before
// it is put in place (with the old file backed up) as every save is.
std::expected<PdfPagesOutcome, std::string> merge(const json& args) {
  const auto it = args.find("paths");
  if (it == args.end() || !it->is_array() || it->size() < 2) {
    return std::unexpected(std::string("merge: нужен массив paths минимум из двух PDF в нужном порядке"));
  }
  std::vector<fs::path> sources;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(std::string("paths — строки путей"));
    auto p = args::absolute(item.get_ref<const std::string&>());
    if (!p) return std::unexpected(p.error());
    sources.push_back(std::move(*p));
  }
  auto destination = destination_arg(args);
  if (!destination) return std::unexpected(destination.error());
  for (const auto& source : sources) {
    if (auto opened = open_pdf(source); !opened) return std::unexpected(opened.error());
  }
  if (auto made = args::ensure_parent(*destination); !made) return std::unexpected(made.error());

  MergeFacts facts;
  const std::string shown = path_text(*destination);
  auto backup = filetools_detail::replace_file_named(
      *destination, "pdf_pages", [&](const fs::path& temporary) -> std::expected<void, std::string> {
        const int out = ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
        auto merged = merge_into(sources, out, shown);
        ::close(out);
        if (!merged) return std::unexpected(merged.error());
        facts = std::move(*merged);
        return {};
      });
  if (!backup) return std::unexpected(backup.error());
  json listed = json::array();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    listed.push_back(json{{"path", path_text(sources[i])},
                          {"pages", i < facts.source_pages.size() ? facts.source_pages[i] : 0u}});
  }
  PdfPagesOutcome out;
  out.result = json{{"operation", "merge"}, {"sources", std::move(listed)}, {"pages", facts.pages}};
  out.written.push_back(shown);
  out.backup_id = std::move(*backup);
  return out;
}

// ---- extract, delete ----

std::expected<PdfPagesOutcome, std::string> extract_or_delete(const json& args, const std::string& operation) {
  auto path = source_path(args);
  if (!path) return std::unexpected(path.error());
  auto doc = load_document(*path);
  if (!doc) return std::unexpected(doc.error());
  const std::uint32_t count = doc->page_count();
  auto spec = args::string_arg(args, "pages");
  if (!spec) return std::unexpected(spec.error());
  auto chosen = parse_page_spec(*spec, count);
  if (!chosen) return std::unexpected(chosen.error());

  PageList keep;
  if (operation == "extract") {
    keep = *chosen;
  } else {
    std::vector<bool> gone(count + 1, false);
    for (auto p : *chosen) gone[p] = true;
    for (std::uint32_t p = 1; p <= count; ++p) {
      if (!gone[p]) keep.push_back(p);
    }
  }
  if (keep.empty()) return std::unexpected(std::string("После удаления не останется ни одной страницы"));
  if (auto whole = check_pages(*doc, doc->pages(), keep); !whole) return std::unexpected(whole.error());

  auto dest = optional_destination(args);
  if (!dest) return std::unexpected(dest.error());
  const fs::path target =
      dest->value_or(named_beside(folder_of(*path), *path, operation == "extract" ? "выбранные" : "без_страниц"));

  auto kept = library_call([&]() -> std::expected<void, std::string> {
    keep_only(*doc, keep);
    return {};
  });
  if (!kept) return std::unexpected(kept.error());
  auto backup = save_document(*doc, target);
  if (!backup) return std::unexpected(backup.error());
  PdfPagesOutcome out;
  out.result = json{{"operation", operation}, {"source_pages", count}, {"pages", doc->page_count()}, {"kept", keep}};
  out.written.push_back(path_text(target));
  out.backup_id = std::move(*backup);
  return out;
}

// ---- split ----

std::expected<PdfPagesOutcome, std::string> split(const json& args) {
  auto path = source_path(args);
  if (!path) return std::unexpected(path.error());
  auto doc = load_document(*path);
  if (!doc) return std::unexpected(doc.error());
  const std::uint32_t count = doc->page_count();

  auto dest = optional_destination(args);
  if (!dest) return std::unexpected(dest.error());
  const fs::path folder = dest->value_or(folder_of(*path));
  // Made through the folder held since the guard's check, as every save is: a folder on the way
  // swapped for a link in between is not followed.
  if (auto made = args::ensure_parent(named_beside(folder, *path, "стр1")); !made) {
    return std::unexpected(made.error());
  }

  std::vector<PageList> parts;
  const auto ranges = args.find("ranges");
  if (ranges != args.end() && ranges->is_array() && !ranges->empty()) {
    for (const auto& item : *ranges) {
      if (!item.is_string()) return std::unexpected(std::string("ranges — строки вида 1-3"));
      auto part = parse_page_spec(item.get_ref<const std::string&>(), count);
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
  } else {
    for (std::uint32_t p = 1; p <= count; ++p) parts.push_back(PageList{p});
  }

  const auto pages = doc->pages();
  for (const PageList& part : parts) {
    if (auto whole = check_pages(*doc, pages, part); !whole) return std::unexpected(whole.error());
  }
  // Every part goes into the one folder: it is held and swept once, not once per part.
  auto into = filetools_detail::FolderWrites::open(named_beside(folder, *path, "стр1"));
  if (!into) return std::unexpected(into.error());
  // Each part is a new document holding copies of its pages and of what they reach (contents,
  // fonts, pictures, their annotations), renumbered, and of the document's facts (/Info): never the
  // source's catalog, outline, names or other pages. While a part is copied the pages it leaves out
  // stand as null in the source, so a link or an annotation pointing at one does not drag it (and
  // through its parent the whole page tree) along. A page is changed only when its role differs
  // from the part before, so a part costs its own pages, not a walk of the whole file.
  auto pushed = library_call([&]() -> std::expected<void, std::string> {
    // Size, resources and angle inherited from the tree become each page's own before any page
    // is taken out of it (a part has no tree above its pages).
    resolve_inherited(*doc);
    return {};
  });
  if (!pushed) return std::unexpected(pushed.error());
  std::vector<QPDFObjectHandle> originals;
  originals.reserve(pages.size());
  for (QPDFObjectHandle page : pages) originals.push_back(page.shallowCopy());
  std::vector<bool> dropped(pages.size(), false);
  QPDF& q = *doc->qpdf;
  const SaveOptions options{"", &q};
  PdfPagesOutcome out;
  std::vector<bool> wanted(count + 1, false);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PageList& part = parts[i];
    const std::string label = part.size() == 1 ? fmt::format("стр{}", part.front()) : fmt::format("часть{}", i + 1);
    const fs::path target = named_beside(folder, *path, label);
    std::fill(wanted.begin(), wanted.end(), false);
    for (const std::uint32_t n : part) wanted[n] = true;
    bool whole = true;
    for (std::uint32_t n = 1; n <= pages.size() && whole; ++n) whole = wanted[n];
    Document piece{nullptr, std::make_shared<QPDF>(), doc->path, doc->xref_stream};
    auto cut = library_call([&]() -> std::expected<void, std::string> {
      for (std::size_t k = 0; k < pages.size(); ++k) {
        if (wanted[k + 1] == !dropped[k]) continue;
        q.replaceObject(pages[k].getObjGen(), wanted[k + 1] ? originals[k].shallowCopy() : QPDFObjectHandle::newNull());
        dropped[k] = !wanted[k + 1];
      }
      // Every page wanted: the whole document goes out, catalog and all.
      if (whole) return {};
      piece.qpdf->setSuppressWarnings(true);
      piece.qpdf->emptyPDF();
      QPDFPageDocumentHelper into_pages(*piece.qpdf);
      // The part keeps the source's page order, as an extract of the same pages does.
      for (std::uint32_t n = 1; n <= pages.size(); ++n)
        if (wanted[n]) into_pages.addPage(QPDFPageObjectHelper(pages[n - 1]), false);
      // The document's facts (title, author, dates) go with every part.
      QPDFObjectHandle info = q.getTrailer().getKey("/Info");
      if (info.isDictionary()) {
        piece.qpdf->getTrailer().replaceKey(
            "/Info", piece.qpdf->copyForeignObject(info.isIndirect() ? info : q.makeIndirectObject(info)));
      }
      return {};
    });
    if (!cut) return std::unexpected(cut.error());
    auto saved = whole ? save_document(*doc, *into, target) : save_document(piece, *into, target, options);
    if (!saved) return std::unexpected(saved.error());
    out.written.push_back(path_text(target));
  }
  out.result = json{{"operation", "split"}, {"source_pages", count}, {"files", out.written.size()}};
  return out;
}

// ---- rotate ----

std::expected<PdfPagesOutcome, std::string> rotate(const json& args) {
  auto path = source_path(args);
  if (!path) return std::unexpected(path.error());
  const auto it = args.find("angle");
  if (it == args.end() || !(it->is_number_integer() || it->is_number_unsigned())) {
    return std::unexpected(std::string("rotate: нужен angle 90, 180 или 270"));
  }
  const bool known = it->is_number_unsigned() ? (it->get<std::uint64_t>() == 90 || it->get<std::uint64_t>() == 180 ||
                                                 it->get<std::uint64_t>() == 270)
                                              : (it->get<std::int64_t>() == 90 || it->get<std::int64_t>() == 180 ||
                                                 it->get<std::int64_t>() == 270 || it->get<std::int64_t>() == -90);
  if (!known) return std::unexpected(std::string("rotate: angle — 90, 180 или 270"));
  const int angle = static_cast<int>(it->get<std::int64_t>());

  auto doc = load_document(*path);
  if (!doc) return std::unexpected(doc.error());
  const std::uint32_t count = doc->page_count();
  auto chosen = selected_pages(json::object(), count);
  if (const auto p = args.find("pages"); p != args.end() && p->is_string() && !trim(p->get_ref<const std::string&>()).empty()) {
    chosen = parse_page_spec(p->get_ref<const std::string&>(), count);
  }
  if (!chosen) return std::unexpected(chosen.error());

  auto turned = library_call([&]() -> std::expected<void, std::string> {
    // A page turned by its tree keeps that angle, and the new one adds to it.
    resolve_inherited(*doc);
    const auto pages = doc->pages();
    std::vector<bool> wanted(count + 1, false);
    for (auto p : *chosen) wanted[p] = true;
    for (std::uint32_t n = 1; n <= pages.size(); ++n) {
      if (!wanted[n]) continue;
      QPDFObjectHandle page = pages[n - 1];
      if (!page.isDictionary()) return std::unexpected(fmt::format("страница {} — не словарь", n));
      QPDFObjectHandle old = page.getKey("/Rotate");
      const long long before = old.isInteger() ? old.getIntValue() : 0;
      long long now = (before + angle) % 360;
      if (now < 0) now += 360;
      page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(now));
    }
    return {};
  });
  if (!turned) return std::unexpected(turned.error());

  auto dest = optional_destination(args);
  if (!dest) return std::unexpected(dest.error());
  const fs::path target = dest->value_or(*path);
  auto backup = save_document(*doc, target);
  if (!backup) return std::unexpected(backup.error());
  PdfPagesOutcome out;
  out.result = json{{"operation", "rotate"}, {"angle", *it}, {"pages", *chosen}};
  out.written.push_back(path_text(target));
  out.backup_id = std::move(*backup);
  return out;
}

// ---- info ----

std::expected<PdfPagesOutcome, std::string> info(const json& args) {
  auto path = source_path(args);
  if (!path) return std::unexpected(path.error());
  auto doc = load_document(*path);
  if (!doc) return std::unexpected(doc.error());
  json rotation = json::array();
  json rotated = json::array();
  std::uint32_t n = 0;
  for (QPDFObjectHandle page : doc->pages()) {
    ++n;
    long long angle = 0;
    try {
      // The effective angle: the page's own entry, or the one it inherits from its tree.
      QPDFObjectHandle value = QPDFPageObjectHelper(page).getAttribute("/Rotate", false);
      if (value.isInteger()) {
        angle = value.getIntValue() % 360;
        if (angle < 0) angle += 360;
      }
    } catch (const std::exception&) {
      angle = 0;
    }
    rotation.push_back(json{{"page", n}, {"rotate", angle}});
    if (angle != 0) rotated.push_back(n);
  }
  PdfPagesOutcome out;
  out.result = json{{"operation", "info"},
                    {"path", path_text(*path)},
                    {"pages", rotation.size()},
                    {"rotation", std::move(rotation)},
                    {"rotated_pages", std::move(rotated)}};
  return out;
}

}  // namespace

std::expected<PdfPagesOutcome, std::string> engine::pdf_pages(const json& args) {
  auto operation = args::string_arg(args, "operation");
  if (!operation) return std::unexpected(operation.error());
  if (*operation == "merge") return merge(args);
  if (*operation == "extract" || *operation == "delete") return extract_or_delete(args, *operation);
  if (*operation == "split") return split(args);
  if (*operation == "rotate") return rotate(args);
  if (*operation == "info") return info(args);
  return std::unexpected(
      fmt::format("Операция «{}» неизвестна: merge, extract, delete, split, rotate, info", *operation));
}

}  // namespace velora_tools::pdf_tools
