// The merge of pdf_pages, written as it reads: the sources one after another, each parsed through a
// window of its file, its pages and everything they reach written out renumbered, and the source
// dropped before the next is opened. A merge holds one source's objects and a few bytes for each
// object written, however many sources there are and however long. (Building the merged document
// in the object model first held every source's objects twice: some ten kilobytes a page.)
//
// The result is new, in the form every merge writes: PDF 1.5, every object plain, its references in
// a cross-reference stream. Object 1 is the catalog, 2 the one flat page tree; pages keep their
// source's order and the sources the order given. What a page inherits from its tree becomes its
// own; a reference into a source's page tree or to its catalog reads as null, so no link or
// annotation drags another tree along. The last source's catalog lends its document-wide entries
// (forms, names, view settings), never its outline or its page labels.

#include <qpdf/Pipeline.hh>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "pdf/document.hpp"
#include "pdf/engine.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools {

namespace {

constexpr std::uint32_t kCatalog = 1, kRoot = 2;
// How deep arrays and dictionaries may nest inside one object (qpdf's parser allows no deeper).
constexpr int kMaxDepth = 500;

struct OgHash {
  std::size_t operator()(const QPDFObjGen& og) const {
    return std::hash<std::uint64_t>()((std::uint64_t(std::uint32_t(og.getObj())) << 16) ^ std::uint32_t(og.getGen()));
  }
};

// A stream's data as it stands in the file (decrypted, never decoded).
class Collect final : public Pipeline {
 public:
  explicit Collect(std::string& into) : Pipeline("stream data", nullptr), into_(into) {}
  void write(unsigned char const* data, size_t len) override { into_.append(reinterpret_cast<const char*>(data), len); }
  void finish() override {}

 private:
  std::string& into_;
};

class Merger {
 public:
  explicit Merger(int fd) : out_(fd) {
    out_.put("%PDF-1.5\n%\xbf\xf7\xa2\xfe\n");
    offsets_.assign(kRoot + 1, 0);
  }

  // One source: its pages in order, then what they reach. Throws what the library throws.
  std::expected<std::uint32_t, std::string> add(Document& doc, bool last) {
    QPDF& q = *doc.qpdf;
    resolve_inherited(doc);
    skipped_.clear();
    numbers_.clear();
    QPDFObjectHandle catalog = q.getRoot();
    if (catalog.isIndirect()) skipped_.insert(catalog.getObjGen());
    // The nodes of the page tree, walked without recursion and never twice.
    std::vector<QPDFObjectHandle> nodes{catalog.getKey("/Pages")};
    while (!nodes.empty()) {
      QPDFObjectHandle node = nodes.back();
      nodes.pop_back();
      if (!node.isDictionary() || !node.hasKey("/Kids")) continue;
      if (node.isIndirect() && !skipped_.insert(node.getObjGen()).second) continue;
      for (auto kid : node.getKey("/Kids").aitems()) nodes.push_back(kid);
    }
    auto pages = doc.pages();
    pages_.clear();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (!pages[i].isDictionary()) {
        return std::unexpected(fmt::format("PDF не открыт: {}: страница {} — не словарь", doc.path, i + 1));
      }
      pages_.insert(pages[i].getObjGen());
      kids_.push_back(number_of(pages[i]));
    }
    drain();
    if (last) {
      for (const auto& key : catalog.getKeys()) {
        if (key == "/Type" || key == "/Pages" || key == "/Outlines" || key == "/PageLabels") continue;
        catalog_entries_ += ' ';
        catalog_entries_ += QPDFObjectHandle::newName(key).unparse();
        catalog_entries_ += ' ';
        value(catalog.getKey(key), catalog_entries_, 1, false);
      }
      drain();
    }
    pending_.clear();
    numbers_.clear();
    return static_cast<std::uint32_t>(pages.size());
  }

  std::uint32_t pages() const { return static_cast<std::uint32_t>(kids_.size()); }

  // The page tree, the catalog and the references; then everything is on disk.
  std::expected<void, std::string> finish() {
    std::string kids;
    kids.reserve(kids_.size() * 10);
    for (const auto n : kids_) kids += fmt::format(" {} 0 R", n);
    offsets_[kRoot] = out_.at();
    out_.put(fmt::format("{} 0 obj\n<< /Type /Pages /Kids [{} ] /Count {} >>\nendobj\n", kRoot, kids, kids_.size()));
    kids.clear();
    offsets_[kCatalog] = out_.at();
    out_.put(fmt::format("{} 0 obj\n<< /Type /Catalog /Pages {} 0 R{} >>\nendobj\n", kCatalog, kRoot, catalog_entries_));
    std::vector<XrefEntry> entries;
    entries.reserve(offsets_.size());
    entries.push_back({'f', 0, 65535});
    for (std::size_t n = 1; n < offsets_.size(); ++n) entries.push_back({'n', offsets_[n], 0});
    auto section = xref_stream_section(std::move(entries), fmt::format("/Root {} 0 R ", kCatalog), out_.at());
    if (!section) return std::unexpected(section.error());
    out_.put(*section);
    out_.flush();
    return {};
  }

 private:
  std::uint32_t number_of(QPDFObjectHandle object) {
    const auto og = object.getObjGen();
    if (auto it = numbers_.find(og); it != numbers_.end()) return it->second;
    const auto n = static_cast<std::uint32_t>(offsets_.size());
    offsets_.push_back(0);
    numbers_.emplace(og, n);
    pending_.push_back(std::move(object));
    return n;
  }

  void drain() {
    while (!pending_.empty()) {
      QPDFObjectHandle object = std::move(pending_.front());
      pending_.pop_front();
      write_object(numbers_.at(object.getObjGen()), object);
    }
  }

  void write_object(std::uint32_t n, QPDFObjectHandle object) {
    offsets_[n] = out_.at();
    text_.clear();
    fmt::format_to(std::back_inserter(text_), "{} 0 obj\n", n);
    if (object.isStream()) {
      data_.clear();
      Collect collect(data_);
      bool filtered = false;
      if (!object.pipeStreamData(&collect, &filtered, 0, qpdf_dl_none, true)) {
        throw std::runtime_error(fmt::format("данные объекта {} не читаются", object.getObjectID()));
      }
      QPDFObjectHandle dict = object.getDict();
      text_ += "<<";
      for (const auto& key : dict.getKeys()) {
        if (key == "/Length") continue;
        text_ += ' ';
        text_ += QPDFObjectHandle::newName(key).unparse();
        text_ += ' ';
        value(dict.getKey(key), text_, 1, false);
      }
      fmt::format_to(std::back_inserter(text_), " /Length {} >>\nstream\n", data_.size());
      out_.put(text_);
      out_.put(data_);
      out_.put("\nendstream\nendobj\n");
      return;
    }
    value(object, text_, 0, pages_.count(object.getObjGen()) != 0);
    text_ += "\nendobj\n";
    out_.put(text_);
  }

  // The object's value as PDF text; its indirect parts as references of the result.
  void value(QPDFObjectHandle v, std::string& into, int depth, bool page) {
    if (depth > kMaxDepth) throw std::runtime_error(fmt::format("объект вложен глубже {} уровней", kMaxDepth));
    if (depth > 0 && v.isIndirect()) {
      // Nothing there, or a part of the source's page tree or its catalog: null.
      if (skipped_.count(v.getObjGen()) || v.isNull()) {
        into += "null";
      } else {
        fmt::format_to(std::back_inserter(into), "{} 0 R", number_of(v));
      }
      return;
    }
    if (v.isArray()) {
      into += '[';
      for (auto item : v.aitems()) {
        into += ' ';
        value(item, into, depth + 1, false);
      }
      into += " ]";
    } else if (v.isDictionary()) {
      into += "<<";
      for (const auto& key : v.getKeys()) {
        if (page && key == "/Parent") continue;
        into += ' ';
        into += QPDFObjectHandle::newName(key).unparse();
        into += ' ';
        value(v.getKey(key), into, depth + 1, false);
      }
      if (page) fmt::format_to(std::back_inserter(into), " /Parent {} 0 R", kRoot);
      into += " >>";
    } else if (v.isNull() || v.isReserved()) {
      into += "null";
    } else {
      into += v.unparse();
    }
  }

  BlockWriter out_;
  std::vector<std::uint64_t> offsets_;  // by the result's object number
  std::vector<std::uint32_t> kids_;     // the result's pages, in order
  std::string catalog_entries_;
  // Of the source at hand:
  std::unordered_map<QPDFObjGen, std::uint32_t, OgHash> numbers_;
  std::set<QPDFObjGen> skipped_, pages_;
  std::deque<QPDFObjectHandle> pending_;
  std::string text_, data_;
};

}  // namespace

std::expected<MergeFacts, std::string> engine::merge_into(const std::vector<std::filesystem::path>& sources, int out,
                                                          const std::string& shown) {
  const auto os_text = [](int error) { return fmt::format("{} (os error {})", std::strerror(error), error); };
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) < 0) return std::unexpected(os_text(errno));
  MergeFacts facts;
  try {
    Merger merger(out);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto doc = load_windowed(sources[i]);
      if (!doc) return std::unexpected(doc.error());
      try {
        auto added = merger.add(*doc, i + 1 == sources.size());
        if (!added) return std::unexpected(added.error());
        facts.source_pages.push_back(*added);
      } catch (const BlockWriter::Failed&) {
        throw;
      } catch (const std::exception& e) {
        return std::unexpected(fmt::format("PDF не открыт: {}: {}", doc->path, library_text(e)));
      }
    }
    facts.pages = merger.pages();
    if (auto finished = merger.finish(); !finished) {
      return std::unexpected(fmt::format("PDF не сохранён: {}: {}", shown, finished.error()));
    }
  } catch (const BlockWriter::Failed& failed) {
    // The system's own words: a full disk is worded for the file by whoever puts it in place.
    return std::unexpected(failed.text);
  }
  return facts;
}

}  // namespace velora_tools::pdf_tools
