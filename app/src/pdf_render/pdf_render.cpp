// PDF pages as RGBA bitmaps: the checks before the renderer (plain file operations on the one
// descriptor opened for the call), then the drawing, which a reader worker does with poppler.
#include "velora_lib/pdf_render.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::pdf_render {
namespace {

namespace pdf_tools = velora_tools::pdf_tools;
namespace workspace = velora_tools::workspace;

std::string shown(const std::filesystem::path& path) { return velora_base::text::repair_utf8(path.string()); }

// A text about the descriptor's name, about the file the caller named instead.
std::string named_as(std::string text, const std::filesystem::path& reach, const std::filesystem::path& named) {
  const std::string hidden = shown(reach), seen = shown(named);
  for (auto at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + seen.size()))
    text.replace(at, hidden.size(), seen);
  return text;
}

std::string read_failure(const std::filesystem::path& path, int error) {
  if (error == ENOENT || error == ENOTDIR) return fmt::format("Файл не найден: {}", shown(path));
  return fmt::format("Файл не читается: {} ({})", shown(path), std::strerror(error));
}

// The file opened once, through the folder the guard holds in a guarded call.
std::expected<workspace::InputFile, std::string> open_pdf(const std::filesystem::path& full) {
  auto file = workspace::open_input(full);
  if (file) return std::move(*file);
  if (auto worded = workspace::reader_failure_text(file.error(), shown(full))) return std::unexpected(std::move(*worded));
  if (file.error().error == EISDIR) return std::unexpected(fmt::format("Это папка, а не PDF: {}", shown(full)));
  return std::unexpected(read_failure(full, file.error().error));
}

// The header check on the very file opened, its texts naming the caller's path.
std::expected<void, std::string> check_opened(const workspace::InputFile& file, const std::filesystem::path& path) {
  const std::filesystem::path reach = file.reach();
  if (auto checked = check_pdf_file(reach); !checked) return std::unexpected(named_as(checked.error(), reach, path));
  return {};
}

}  // namespace

std::expected<void, std::string> check_pdf_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(read_failure(path, ec.value()));
  if (status.type() == std::filesystem::file_type::not_found) return std::unexpected(read_failure(path, ENOENT));
  if (status.type() == std::filesystem::file_type::directory) {
    return std::unexpected(fmt::format("Это папка, а не PDF: {}", shown(path)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(read_failure(path, errno ? errno : EIO));
  char head[1024];
  in.read(head, sizeof head);
  if (in.bad()) return std::unexpected(read_failure(path, errno ? errno : EIO));
  const std::string_view first(head, std::size_t(in.gcount()));
  if (first.find("%PDF-") == std::string_view::npos) {
    return std::unexpected(fmt::format("Это не PDF: {} — в начале файла нет заголовка %PDF", shown(path)));
  }
  return {};
}

std::expected<std::vector<RenderedPage>, std::string> render_pages(const std::filesystem::path& path,
                                                                   const std::vector<std::uint32_t>& pages,
                                                                   std::uint32_t dpi, std::uint32_t side_limit,
                                                                   const velora_tools::cancel::CancelGuard* guard) {
  if (pages.empty()) return std::unexpected(std::string("Не выбрано ни одной страницы"));
  if (std::find(pages.begin(), pages.end(), 0u) != pages.end()) {
    return std::unexpected(std::string("Страницы 0 нет: номера страниц начинаются с 1"));
  }
  std::filesystem::path full = path;
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(path, ec); !ec) full = abs;
  auto file = open_pdf(full);
  if (!file) return std::unexpected(file.error());
  if (auto checked = check_opened(*file, full); !checked) return std::unexpected(checked.error());
  auto drawn = pdf_tools::draw_pages(*file, shown(full), pages, dpi, side_limit, guard);
  if (!drawn) return std::unexpected(drawn.error());
  std::vector<RenderedPage> out;
  out.reserve(drawn->size());
  for (std::size_t i = 0; i < drawn->size() && i < pages.size(); ++i) {
    auto& page = (*drawn)[i];
    out.push_back(RenderedPage{pages[i], Bitmap{page.width, page.height, std::move(page.rgba)}});
  }
  return out;
}

std::expected<velora_tools::vision::EncodedImage, std::string> render_for_vision(
    const workspace::InputFile& file, const std::filesystem::path& path, std::uint32_t page, std::uint32_t dpi,
    std::uint32_t side_limit, const velora_tools::cancel::CancelGuard* guard) {
  if (page == 0) return std::unexpected(std::string("Страницы 0 нет: номера страниц начинаются с 1"));
  if (auto checked = check_opened(file, path); !checked) return std::unexpected(checked.error());
  return pdf_tools::draw_page_for_vision(file, shown(path), page, dpi, side_limit, guard);
}

}  // namespace velora_lib::pdf_render
