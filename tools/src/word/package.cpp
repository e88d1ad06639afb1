// Loading a .docx package whole and saving it back with only the main document changed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "files/filetools_common.hpp"
#include "sheets/package.hpp"
#include "runtime/core_text.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/zip_package.hpp"
#include "word/body_walk.hpp"
#include "word/package_stream.hpp"
#include "word/text.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools {

namespace fd = velora_tools::filetools_detail;

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t skip = text::xml_forbidden_at(text, i)) {
      i += skip - 1;
      continue;
    }
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::uint64_t count_comments(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find("<w:comment "); at != std::string_view::npos; at = text.find("<w:comment ", at + 11))
    ++n;
  return n;
}

class StylesReader : public xml::Handler {
 public:
  std::map<std::string, std::string>& styles;
  std::optional<std::string> current;
  explicit StylesReader(std::map<std::string, std::string>& s) : styles(s) {}
  void start(std::string_view name, const xml::Attrs& attrs, std::size_t, std::size_t, bool) override {
    if (name == "w:style") {
      current = attrs.get("w:styleId");
    } else if (name == "w:name" && current) {
      if (auto val = attrs.get("w:val")) styles[*current] = *val;
    }
  }
  void end(std::string_view name, std::size_t, std::size_t) override {
    if (name == "w:style") current.reset();
  }
};

// The notes of a footnotes or endnotes part, each read as the body is (its paragraphs one a line),
// in the part's order. The separator lines the part also keeps (the rule above the notes and its
// continuation) are no notes.
class NotesReader : public xml::Handler {
 public:
  explicit NotesReader(std::string_view element) : element_(element) {}
  std::vector<std::string> texts;

  void start(std::string_view name, const xml::Attrs& attrs, std::size_t begin, std::size_t length, bool empty) override {
    ++depth_;
    if (note_) {
      note_->reader.start(name, attrs, begin, length, empty);
      return;
    }
    if (depth_ != 2 || name != element_) return;
    if (const auto type = attrs.find("w:type"); type && *type != "normal") return;
    if (empty) {
      texts.emplace_back();
      return;
    }
    note_ = std::make_unique<walk::TextReading>();
    note_depth_ = depth_;
  }
  void end(std::string_view name, std::size_t begin, std::size_t length) override {
    if (note_ && depth_ == note_depth_) {
      texts.push_back(text::trimmed(note_->out));
      note_.reset();
    } else if (note_) {
      note_->reader.end(name, begin, length);
    }
    --depth_;
  }
  void text(std::string_view chars, std::size_t begin, std::size_t length, bool cdata) override {
    if (note_) note_->reader.text(chars, begin, length, cdata);
  }

 private:
  std::string_view element_;
  int depth_ = 0, note_depth_ = 0;
  std::unique_ptr<walk::TextReading> note_;
};

// A damaged part keeps the notes read before the fault.
std::vector<std::string> read_notes(std::string_view part, std::string_view element) {
  NotesReader reader(element);
  (void)xml::scan(part, reader);
  return std::move(reader.texts);
}

// Where the footnotes and endnotes of a package are, and the element each holds a note in.
struct NotesPart {
  std::string_view name, element;
  std::vector<std::string> Package::*texts;
};
constexpr NotesPart kNotesParts[] = {{"word/footnotes.xml", "w:footnote", &Package::footnotes},
                                     {"word/endnotes.xml", "w:endnote", &Package::endnotes}};

}  // namespace

namespace {

// Comments counted over a part that arrives in pieces (a tag may be cut between two of them).
class CommentCounter {
 public:
  void feed(std::string_view piece) {
    carry_.append(piece);
    for (std::size_t at = carry_.find(kTag); at != std::string::npos; at = carry_.find(kTag, at + kTag.size())) ++count;
    if (carry_.size() >= kTag.size()) carry_.erase(0, carry_.size() - (kTag.size() - 1));
  }
  std::uint64_t count = 0;

 private:
  static constexpr std::string_view kTag = "<w:comment ";
  std::string carry_;
};

std::expected<std::unique_ptr<zip::Package>, std::string> open_package(const std::filesystem::path& path,
                                                                       const std::string& shown) {
  // Opened once, through the folder the guard holds in a guarded call, and looked at before the ZIP
  // reader sees it: a pipe or a device is said to be one, at once.
  auto file = workspace::open_input(path);
  if (!file) {
    if (auto text = workspace::reader_failure_text(file.error(), shown)) return std::unexpected(std::move(*text));
    // A folder opens, only not as a package.
    if (file.error().error == EISDIR)
      return std::unexpected(fmt::format("Это не документ Word (не zip): {}", fd::os_error_text(EISDIR)));
    return std::unexpected(fmt::format("Документ не открыт: {}: {}", shown, fd::os_error_text(file.error().error)));
  }
  auto zip = zip::Package::open(std::move(*file));
  if (!zip) return std::unexpected(fmt::format("Это не документ Word (не zip): {}", zip.error()));
  return std::make_unique<zip::Package>(std::move(*zip));
}

std::string too_big_text(const std::string& shown, std::string_view part, std::uint64_t part_cap,
                         std::uint64_t package_cap = kMaxPackageBytes) {
  return fmt::format("Документ {} слишком велик в распакованном виде: часть {} больше {} МБ или всё вместе больше {} МБ",
                     shown, part, part_cap >> 20, package_cap >> 20);
}

}  // namespace

std::expected<Package, std::string> load_package_streamed(const std::filesystem::path& path, xml::Handler& document,
                                                          std::map<std::string, std::string>& styles) {
  const std::string shown = fd::path_text(path);
  auto zip = open_package(path, shown);
  if (!zip) return std::unexpected(zip.error());
  auto listed = (*zip)->entries();
  if (!listed) return std::unexpected(fmt::format("Это не документ Word (не zip): {}", listed.error()));
  Package package;
  const zip::EntryInfo* main = nullptr;
  for (const auto& info : *listed) {
    if (info.name == "word/document.xml") main = &info;
    if (info.name == "word/styles.xml") {
      // Style names are few and short: the part is read whole, within the small cap.
      auto data = (*zip)->read(info.name, kMaxSmallPartBytes);
      if (!data) return std::unexpected(too_big_text(shown, info.name, kMaxSmallPartBytes));
      StylesReader reader(styles);
      (void)xml::scan(core_text::lossy_utf8(*data), reader);
    }
    if (info.name == "word/comments.xml") {
      CommentCounter counter;
      std::uint64_t seen = 0;
      bool over = false;
      auto streamed = (*zip)->stream(info.name, [&](const char* data, std::size_t size) {
        seen += size;
        if (seen > kMaxEntryBytes) return !(over = true);
        counter.feed(std::string_view(data, size));
        return true;
      });
      if (over) return std::unexpected(too_big_text(shown, info.name, kMaxEntryBytes));
      if (!streamed) return std::unexpected(streamed.error());
      package.comments = counter.count;
    }
    for (const NotesPart& notes : kNotesParts) {
      if (info.name != notes.name) continue;
      // Notes are a few sentences each: the part is read whole, within the small cap.
      auto data = (*zip)->read(info.name, kMaxSmallPartBytes);
      if (!data) {
        if (data.error().find("слишком велика") != std::string::npos)
          return std::unexpected(too_big_text(shown, info.name, kMaxSmallPartBytes));
        return std::unexpected(data.error());
      }
      package.*notes.texts = read_notes(core_text::lossy_utf8(*data), notes.element);
    }
  }
  if (!main) return std::unexpected(std::string("В документе нет word/document.xml — это не документ Word"));
  // The main document goes through the reader piece by piece; only what the reader keeps stays.
  xml::StreamScanner scanner(document);
  std::uint64_t seen = 0;
  std::string failure;
  std::string pending;  // an incomplete UTF-8 sequence at the end of a piece waits for the next one
  auto streamed = (*zip)->stream(main->name, [&](const char* data, std::size_t size) {
    seen += size;
    if (seen > kMaxEntryBytes) {
      failure = too_big_text(shown, main->name, kMaxEntryBytes);
      return false;
    }
    pending.append(data, size);
    std::size_t whole = pending.size();
    for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
      const auto c = static_cast<unsigned char>(pending[pending.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) whole = pending.size() - back;
      break;
    }
    auto fed = scanner.feed(core_text::lossy_utf8(std::string_view(pending).substr(0, whole)));
    pending.erase(0, whole);
    if (!fed) {
      failure = fmt::format("XML документа повреждён: {}", fed.error());
      return false;
    }
    return true;
  });
  if (!failure.empty()) return std::unexpected(failure);
  if (!streamed) return std::unexpected(streamed.error());
  if (auto fed = scanner.feed(core_text::lossy_utf8(pending), true); !fed)
    return std::unexpected(fmt::format("XML документа повреждён: {}", fed.error()));
  package.styles = styles;
  return package;
}

std::expected<Package, std::string> load_package(const std::filesystem::path& path) {
  const std::string shown = fd::path_text(path);
  auto opened = open_package(path, shown);
  if (!opened) return std::unexpected(opened.error());
  zip::Package* zip = opened->get();
  auto listed = zip->entries();
  if (!listed) return std::unexpected(fmt::format("Это не документ Word (не zip): {}", listed.error()));

  Package package;
  std::optional<std::string> styles_text;
  bool has_document = false;
  std::uint64_t total = 0;
  for (const auto& info : *listed) {
    Entry entry{info.name, {}};
    if (!info.is_directory()) {
      // The declared sizes of a hostile archive may lie: the caps are checked on what actually inflates.
      // Pictures and other binary parts are copied from the source file when the package is saved:
      // only the XML parts, which the edit and the save read, are kept. The main document is held
      // several times over while it is edited (the old and the new text, their trees), so what is
      // kept has caps that hold an edit of a small file within a few hundred megabytes.
      const bool read_later = info.name.ends_with(".xml") || info.name.ends_with(".rels");
      if (!read_later) {
        package.entries.push_back(std::move(entry));
        continue;
      }
      const std::uint64_t cap = kMaxEditedDocumentBytes;
      if (info.size > cap || total + info.size > kMaxEditedPackageBytes) {
        return std::unexpected(too_big_text(shown, info.name, cap, kMaxEditedPackageBytes));
      }
      auto data = zip->read(info.name, std::min(cap, kMaxEditedPackageBytes - total));
      if (!data) {
        if (data.error().find("слишком велика") != std::string::npos)
          return std::unexpected(too_big_text(shown, info.name, cap, kMaxEditedPackageBytes));
        return std::unexpected(data.error());
      }
      entry.data = std::move(*data);
      total += entry.data.size();
    }
    if (entry.name == "word/styles.xml") styles_text = core_text::lossy_utf8(entry.data);
    if (entry.name == "word/document.xml") {
      // The main document is held once, as its text: valid UTF-8 (every document of a sound
      // writer) moves over as it is, and its entry keeps no second copy of it.
      if (fd::is_valid_utf8(entry.data)) package.document_xml = std::move(entry.data);
      else package.document_xml = core_text::lossy_utf8(entry.data);
      entry.data.clear();
      entry.data.shrink_to_fit();
      has_document = true;
    }
    if (entry.name == "word/comments.xml") package.comments = count_comments(core_text::lossy_utf8(entry.data));
    package.entries.push_back(std::move(entry));
  }
  if (!has_document) return std::unexpected(std::string("В документе нет word/document.xml — это не документ Word"));
  if (styles_text) {
    StylesReader reader(package.styles);
    (void)xml::scan(*styles_text, reader);  // a damaged styles part keeps what was read before the fault
  }
  return package;
}

namespace {

// The values of every prefixed attribute but namespace declarations: the relationship ids a part
// uses are among them (r:embed, r:id, r:link, ...), whatever the prefix. Read with the event
// scanner: a tree of a large main document would cost many times its size.
class PrefixedValues : public xml::Handler {
 public:
  std::set<std::string> values;
  void start(std::string_view, const xml::Attrs& attrs, std::size_t, std::size_t, bool) override {
    if (!attrs.items) return;
    for (const char** a = attrs.items; a[0] && a[1]; a += 2) {
      const std::string_view name = a[0];
      if (name.find(':') != std::string_view::npos && !name.starts_with("xmlns")) values.insert(a[1]);
    }
  }
};

std::optional<std::set<std::string>> prefixed_values(std::string_view xml_text) {
  PrefixedValues reader;
  if (!xml::scan(xml_text, reader)) return std::nullopt;
  return std::move(reader.values);
}

// What the edit took out of the main document takes its own parts with it: a relationship the old
// document used and the new one does not (the picture, chart or link of a deleted paragraph) is
// dropped, and so is every part only such relationships led to, with its content-type override.
// Nothing is dropped when a part on the way does not read.
void drop_left_behind(const Package& package, std::string_view edited, std::vector<zip::NewEntry>& changes,
                      std::vector<std::string>& removed) {
  constexpr std::string_view kDocument = "word/document.xml";
  constexpr std::string_view kRels = "word/_rels/document.xml.rels";
  const auto entry = [&](std::string_view name) -> const Entry* {
    for (const auto& e : package.entries)
      if (e.name == name) return &e;
    return nullptr;
  };
  const Entry* rels_entry = entry(kRels);
  if (!entry(kDocument) || !rels_entry) return;
  pugi::xml_document rels;
  const auto before = prefixed_values(package.document_xml);
  const auto after = prefixed_values(edited);
  if (!before || !after ||
      !rels.load_buffer(rels_entry->data.data(), rels_entry->data.size(), pugi::parse_default | pugi::parse_declaration))
    return;
  const std::set<std::string>& used_before = *before;
  const std::set<std::string>& used_after = *after;
  std::vector<std::string> let_go;
  bool dropped = false;
  auto root = rels.document_element();
  for (auto r = root.child("Relationship"); r;) {
    auto next = r.next_sibling("Relationship");
    const std::string id = r.attribute("Id").value();
    if (used_before.contains(id) && !used_after.contains(id)) {
      if (std::string_view(r.attribute("TargetMode").value()) != "External")
        let_go.push_back(sheets::resolve_part(kDocument, r.attribute("Target").value()));
      root.remove_child(r);
      dropped = true;
    }
    r = next;
  }
  if (!dropped) return;
  std::ostringstream rels_text;
  rels.save(rels_text, "", pugi::format_raw, pugi::encoding_utf8);

  // The parts each part refers to, the main document's relationships as they are now.
  const auto related = [&](const std::string& part) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    if (part.ends_with(".rels")) return out;
    const auto slash = part.rfind('/');
    const std::string rels_name = (slash == std::string::npos ? "" : part.substr(0, slash + 1)) + "_rels/" +
                                  part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
    const Entry* listed = entry(rels_name);
    if (!listed) return out;
    out.push_back(rels_name);
    pugi::xml_document doc;
    const std::string text = rels_name == kRels ? rels_text.str() : listed->data;
    if (!doc.load_buffer(text.data(), text.size())) return std::nullopt;
    for (auto r : doc.document_element().children("Relationship")) {
      if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
      std::string name = sheets::resolve_part(part, r.attribute("Target").value());
      if (entry(name)) out.push_back(std::move(name));
    }
    return out;
  };
  changes.push_back({std::string(kRels), rels_text.str()});
  std::vector<std::string> candidates;
  for (const auto& name : let_go)
    if (entry(name)) candidates.push_back(name);
  auto gone = zip::reachable(candidates, related);
  auto live = zip::reachable({""}, related);
  if (!gone || !live) return;
  std::set<std::string> left;
  for (const auto& name : *gone)
    if (!live->contains(name) && name != kDocument && name != "[Content_Types].xml") left.insert(name);
  if (left.empty()) return;
  removed.assign(left.begin(), left.end());
  if (const Entry* types_entry = entry("[Content_Types].xml")) {
    pugi::xml_document types;
    if (types.load_buffer(types_entry->data.data(), types_entry->data.size(),
                          pugi::parse_default | pugi::parse_declaration)) {
      auto top = types.document_element();
      bool changed = false;
      for (auto o = top.child("Override"); o;) {
        auto next = o.next_sibling("Override");
        std::string_view name = o.attribute("PartName").value();
        if (name.starts_with('/')) name.remove_prefix(1);
        if (left.contains(std::string(name))) {
          top.remove_child(o);
          changed = true;
        }
        o = next;
      }
      if (changed) {
        std::ostringstream out;
        types.save(out, "", pugi::format_raw, pugi::encoding_utf8);
        changes.push_back({"[Content_Types].xml", out.str()});
      }
    }
  }
}

}  // namespace

std::expected<void, std::string> save_package(const Package& package, std::string edited_document,
                                              const std::filesystem::path& source, const std::filesystem::path& target,
                                              bool content_removed, zip::Flush flush, const cancel::CancelGuardPtr& stop) {
  std::vector<zip::NewEntry> changes;
  std::vector<std::string> removed;
  if (content_removed) drop_left_behind(package, edited_document, changes, removed);
  changes.insert(changes.begin(), zip::NewEntry{"word/document.xml", std::move(edited_document)});
  return zip::rewrite(source, target, changes, removed, flush, stop);
}

}  // namespace velora_tools::docx_tools
