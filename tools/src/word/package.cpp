// Loading a .docx package whole and saving it back with only the main document changed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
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

std::expected<void, std::string> save_package(const Package& package, const std::filesystem::path& source,
                                              const std::filesystem::path& target) {
  return zip::rewrite(source, target, {{"word/document.xml", package.document_xml}});
}

}  // namespace velora_tools::docx_tools
