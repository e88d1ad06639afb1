// pdf_pages' extract, delete, split, rotate and page facts, where a reader worker does them: the
// source parsed from the descriptor the program opened, the result written into the file the
// program made for it, which the program puts in place with the backup step (src/pdf/pages.cpp).
// A source that would take gigabytes to parse, or minutes to write, takes only the worker.

#include "pdf/document.hpp"  // first: it sets up the qpdf headers

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf/engine.hpp"
#include "pdf/text_util.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools {

namespace {

using json = nlohmann::json;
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

// What the program sends along: the tool's arguments and the names its texts use.
struct Asked {
  const json& args;
  std::string target;  // the file written, as the texts name it (extract, delete, rotate)
  fs::path folder;     // split's folder
  fs::path source;     // the source, for the names of split's parts
  std::size_t from_part = 0;  // split: the first part to write (those before came in an answer)
};

// ---- extract, delete ----

std::expected<json, std::string> extract_or_delete(Document& doc, const Asked& asked, const std::string& operation,
                                                   int out) {
  const std::uint32_t count = doc.page_count();
  auto spec = args::string_arg(asked.args, "pages");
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
  if (auto whole = check_pages(doc, doc.pages(), keep); !whole) return std::unexpected(whole.error());

  auto kept = library_call([&]() -> std::expected<void, std::string> {
    keep_only(doc, keep);
    return {};
  });
  if (!kept) return std::unexpected(kept.error());
  auto written = serialise_into(doc, out, asked.target);
  if (!written) return std::unexpected(written.error());
  return json{{"source_pages", count}, {"pages", doc.page_count()}, {"kept", keep}};
}

// ---- split ----

// What a split's parts may come to in the answer's bytes; past it they go into a file (`out`).
constexpr std::size_t kPartsInAnswer = 32u << 20;

// The parts' files one after another, in `out` or (without one) in the answer's bytes:
// {"source_pages", "parts": [{"label", "length"}]}, and "error" with the "failed" part's label when
// a part could not be written (the parts before it are put in place all the same). When the next
// part would take the answer's bytes past kPartsInAnswer, the answer holds the parts so far with
// "spill" and "next", the part to go on from: the caller asks again with a file for the rest, and no
// part is made twice but the one that did not fit.
std::expected<dispatch::WorkOutput, std::string> split(Document& doc, const Asked& asked, int out) {
  const std::uint32_t count = doc.page_count();
  // Nothing to cut: a split that wrote no file is no success.
  if (count == 0) return std::unexpected(fmt::format("В PDF {} нет ни одной страницы — делить нечего", doc.path));
  std::vector<PageList> parts;
  const auto ranges = asked.args.find("ranges");
  if (ranges != asked.args.end() && ranges->is_array() && !ranges->empty()) {
    for (const auto& item : *ranges) {
      if (!item.is_string()) return std::unexpected(std::string("ranges — строки вида 1-3"));
      auto part = parse_page_spec(item.get_ref<const std::string&>(), count);
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
  } else {
    for (std::uint32_t p = 1; p <= count; ++p) parts.push_back(PageList{p});
  }

  const auto pages = doc.pages();
  for (const PageList& part : parts) {
    if (auto whole = check_pages(doc, pages, part); !whole) return std::unexpected(whole.error());
  }
  // Each part is a new document holding copies of its pages and of what they reach (contents,
  // fonts, pictures, their annotations), renumbered, and of the document's facts (/Info): never the
  // source's catalog, outline, names or other pages. While a part is copied the pages it leaves out
  // stand as null in the source, so a link or an annotation pointing at one does not drag it (and
  // through its parent the whole page tree) along. A page is changed only when its role differs
  // from the part before, so a part costs its own pages, not a walk of the whole file.
  auto pushed = library_call([&]() -> std::expected<void, std::string> {
    // Size, resources and angle inherited from the tree become each page's own before any page
    // is taken out of it (a part has no tree above its pages).
    resolve_inherited(doc);
    return {};
  });
  if (!pushed) return std::unexpected(pushed.error());
  std::vector<QPDFObjectHandle> originals;
  originals.reserve(pages.size());
  for (QPDFObjectHandle page : pages) originals.push_back(page.shallowCopy());
  std::vector<bool> dropped(pages.size(), false);
  QPDF& q = *doc.qpdf;
  const SaveOptions options{"", &q};
  json written = json::array();
  dispatch::WorkOutput done;
  json& answer = done.answer;
  answer = {{"source_pages", count}};
  std::vector<bool> wanted(count + 1, false);
  for (std::size_t i = asked.from_part; i < parts.size(); ++i) {
    const PageList& part = parts[i];
    const std::string label = part.size() == 1 ? fmt::format("стр{}", part.front()) : fmt::format("часть{}", i + 1);
    const fs::path named = named_beside(asked.folder, asked.source, label);
    const std::string target = path_text(named);
    std::fill(wanted.begin(), wanted.end(), false);
    for (const std::uint32_t n : part) wanted[n] = true;
    bool whole = true;
    for (std::uint32_t n = 1; n <= pages.size() && whole; ++n) whole = wanted[n];
    Document piece{nullptr, std::make_shared<QPDF>(), doc.path, doc.xref_stream};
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
    Document& part_doc = whole ? doc : piece;
    const SaveOptions& part_options = whole ? SaveOptions{} : options;
    std::expected<std::uint64_t, std::string> saved;
    if (out >= 0) {
      saved = serialise_into(part_doc, out, target, part_options);
    } else if (auto bytes = serialise(part_doc, named, part_options); !bytes) {
      saved = std::unexpected(std::move(bytes.error()));
    } else if (done.body.size() + bytes->size() > kPartsInAnswer) {
      answer["parts"] = std::move(written);
      answer["spill"] = true;
      answer["next"] = i;
      return done;
    } else {
      done.body += *bytes;
      saved = bytes->size();
    }
    if (!saved) {
      // What was written stands, as a split that stops at a failed save leaves its parts on disk.
      answer["error"] = saved.error();
      answer["failed"] = label;
      break;
    }
    written.push_back(json{{"label", label}, {"length", *saved}});
  }
  answer["parts"] = std::move(written);
  return done;
}

// ---- rotate ----

std::expected<json, std::string> rotate(Document& doc, const Asked& asked, int out) {
  const int angle = static_cast<int>(asked.args.at("angle").get<std::int64_t>());
  const std::uint32_t count = doc.page_count();
  auto chosen = selected_pages(json::object(), count);
  if (const auto p = asked.args.find("pages");
      p != asked.args.end() && p->is_string() && !trim(p->get_ref<const std::string&>()).empty()) {
    chosen = parse_page_spec(p->get_ref<const std::string&>(), count);
  }
  if (!chosen) return std::unexpected(chosen.error());

  auto turned = library_call([&]() -> std::expected<void, std::string> {
    // A page turned by its tree keeps that angle, and the new one adds to it.
    resolve_inherited(doc);
    const auto pages = doc.pages();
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
  auto written = serialise_into(doc, out, asked.target);
  if (!written) return std::unexpected(written.error());
  return json{{"pages", *chosen}};
}

// ---- info ----

json info(Document& doc) {
  json rotation = json::array();
  json rotated = json::array();
  std::uint32_t n = 0;
  for (QPDFObjectHandle page : doc.pages()) {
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
  return json{{"pages", rotation.size()}, {"rotation", std::move(rotation)}, {"rotated_pages", std::move(rotated)}};
}

}  // namespace

std::expected<dispatch::WorkOutput, std::string> engine::pages_part(const json& in, int source, int out) {
  const std::string operation = in.value("operation", "");
  const json args = in.value("args", json::object());
  const std::string shown = in.value("shown", "");
  if (operation != "info" && operation != "split" && out < 0) return std::unexpected(std::string("внутренняя ошибка"));
  // Written from its start, whatever a call before this one left in it.
  if (out >= 0 && (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) < 0)) {
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  }
  auto doc = load_windowed(source, shown);
  if (!doc) return std::unexpected(doc.error());
  const Asked asked{args, in.value("target", ""), args::unescape_path(in.value("folder", "")),
                    args::unescape_path(shown), in.value("from_part", std::size_t{0})};
  // (What the library throws beyond the calls above is the part's error text, as the worker
  // answers every exception of a part.)
  const auto answered = [](std::expected<json, std::string> answer) -> std::expected<dispatch::WorkOutput, std::string> {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return dispatch::WorkOutput{std::move(*answer), {}};
  };
  if (operation == "extract" || operation == "delete") return answered(extract_or_delete(*doc, asked, operation, out));
  if (operation == "split") return split(*doc, asked, out);
  if (operation == "rotate") return answered(rotate(*doc, asked, out));
  if (operation == "info") return answered(info(*doc));
  return std::unexpected(std::string("внутренняя ошибка"));
}

}  // namespace velora_tools::pdf_tools
