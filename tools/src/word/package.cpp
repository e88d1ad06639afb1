// Loading a .docx package whole and saving it back with only the main document changed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "files/filetools_common.hpp"
#include "sheets/package.hpp"
#include "runtime/core_text.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/zip_package.hpp"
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

}  // namespace

std::expected<Package, std::string> load_package(const std::filesystem::path& path) {
  const std::string shown = fd::path_text(path);
  {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::unexpected(fmt::format("Документ не открыт: {}: {}", shown, fd::last_os_error()));
    ::close(file);
  }
  auto zip = zip::Package::open(path);
  if (!zip) return std::unexpected(fmt::format("Это не документ Word (не zip): {}", zip.error()));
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
      const auto too_big = [&] {
        return std::unexpected(fmt::format("Документ {} слишком велик в распакованном виде: часть {} больше {} МБ или всё "
                                           "вместе больше {} МБ",
                                           shown, info.name, kMaxEntryBytes >> 20, kMaxPackageBytes >> 20));
      };
      if (info.size > kMaxEntryBytes || total + info.size > kMaxPackageBytes) return too_big();
      auto data = zip->read(info.name, std::min(kMaxEntryBytes, kMaxPackageBytes - total));
      if (!data) return std::unexpected(data.error());
      entry.data = std::move(*data);
      total += entry.data.size();
    }
    if (entry.name == "word/styles.xml") styles_text = core_text::lossy_utf8(entry.data);
    if (entry.name == "word/document.xml") {
      package.document_xml = core_text::lossy_utf8(entry.data);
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
// uses are among them (r:embed, r:id, r:link, ...), whatever the prefix.
std::set<std::string> prefixed_values(const pugi::xml_document& doc) {
  std::set<std::string> out;
  std::vector<pugi::xml_node> todo = {doc.document_element()};
  while (!todo.empty()) {
    auto node = todo.back();
    todo.pop_back();
    for (auto a : node.attributes()) {
      const std::string_view name = a.name();
      if (name.find(':') != std::string_view::npos && !name.starts_with("xmlns")) out.insert(a.value());
    }
    for (auto c : node.children())
      if (c.type() == pugi::node_element) todo.push_back(c);
  }
  return out;
}

// What the edit took out of the main document takes its own parts with it: a relationship the old
// document used and the new one does not (the picture, chart or link of a deleted paragraph) is
// dropped, and so is every part only such relationships led to, with its content-type override.
// Nothing is dropped when a part on the way does not read.
void drop_left_behind(const Package& package, std::vector<zip::NewEntry>& changes, std::vector<std::string>& removed) {
  constexpr std::string_view kDocument = "word/document.xml";
  constexpr std::string_view kRels = "word/_rels/document.xml.rels";
  const auto entry = [&](std::string_view name) -> const Entry* {
    for (const auto& e : package.entries)
      if (e.name == name) return &e;
    return nullptr;
  };
  const Entry* old_document = entry(kDocument);
  const Entry* rels_entry = entry(kRels);
  if (!old_document || !rels_entry) return;
  pugi::xml_document before, after, rels;
  if (!before.load_buffer(old_document->data.data(), old_document->data.size()) ||
      !after.load_buffer(package.document_xml.data(), package.document_xml.size()) ||
      !rels.load_buffer(rels_entry->data.data(), rels_entry->data.size(), pugi::parse_default | pugi::parse_declaration))
    return;
  const auto used_before = prefixed_values(before), used_after = prefixed_values(after);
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

std::expected<void, std::string> save_package(const Package& package, const std::filesystem::path& source,
                                              const std::filesystem::path& target) {
  std::vector<zip::NewEntry> changes = {{"word/document.xml", package.document_xml}};
  std::vector<std::string> removed;
  drop_left_behind(package, changes, removed);
  return zip::rewrite(source, target, changes, removed);
}

}  // namespace velora_tools::docx_tools
