#include "velora_lib/attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "stores/store_files.hpp"
#include "stores/store_text.hpp"
#include "velora_lib/device.hpp"
#include "velora_lib/dialogs.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_base/base64.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::attachments {

namespace fs = std::filesystem;

namespace {

const char* kind_text(AttachmentKind k) {
  switch (k) {
    case AttachmentKind::File: return "file";
    case AttachmentKind::Directory: return "directory";
    case AttachmentKind::Missing: return "missing";
  }
  return "missing";
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The final component of a path as bytes, trailing slashes ignored ("" for the root folder).
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string pasted_stem(std::string_view raw) {
  const std::string text = store_text::lossy(raw);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < 40;) {
    char32_t cp = 0;
    // `text` is repaired UTF-8, so a sequence always starts here; step one byte if not.
    const std::size_t len = std::max<std::size_t>(1, velora_base::text::decode_utf8(text, i, cp));
    if (cp == U' ' || cp == U'-' || cp == U'_' || store_text::is_alphanumeric(cp)) {
      kept.append(text, i, len);
      ++count;
    }
    i += len;
  }
  std::string stem(store_text::trim(kept));
  return stem.empty() ? "vstavka" : stem;
}

std::string pasted_extension(std::string_view raw) {
  std::string ext;
  for (char c : raw) {
    if (ext.size() == 8) break;
    if (c >= 'A' && c <= 'Z') ext += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ext += c;
  }
  return ext.empty() ? "bin" : ext;
}

}  // namespace

nlohmann::ordered_json to_json(const AttachmentInfo& info) {
  nlohmann::ordered_json j;
  j["path"] = info.path;
  j["name"] = info.name;
  j["kind"] = kind_text(info.kind);
  j["size"] = info.size ? nlohmann::ordered_json(*info.size) : nlohmann::ordered_json(nullptr);
  j["image"] = info.image;
  return j;
}

std::optional<const char*> image_mime(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = store_text::lossy(std::string_view(name).substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "avif") return "image/avif";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

std::string pasted_file_name(std::string_view name) {
  const std::string_view last = final_component(name);
  std::string_view stem = last, ext;
  bool has_ext = false;
  if (last != "..") {
    auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = last.substr(0, dot);
      ext = last.substr(dot + 1);
      has_ext = true;
    }
  }
  const std::string uuid = device::new_uuid();
  return fmt::format("{}-{}-{}.{}", pasted_stem(stem), local_stamp(), uuid.substr(0, 6),
                     pasted_extension(has_ext ? ext : std::string_view{}));
}

void prune_pasted(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const fs::path p = folder / name;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (store_files::older_than(st.st_mtim, kPastedKeepSeconds)) ::unlink(p.c_str());
  }
}

std::expected<AttachmentInfo, std::string> save_pasted(std::string_view name, std::string_view base64_data) {
  auto bytes = velora_base::base64::decode(base64_data);
  if (!bytes) return std::unexpected(fmt::format("Не удалось разобрать вставленные данные: {}", bytes.error()));
  if (bytes->empty()) return std::unexpected("Вставленный файл пуст");
  if (bytes->size() > kMaxPastedBytes) {
    return std::unexpected(fmt::format("Вставленный файл больше {} МБ. Прикрепите его как файл с диска", 32));
  }
  auto folder = store_files::folder("attachments");
  if (!folder) return std::unexpected("Не удалось создать каталог для вставленных файлов");
  prune_pasted(*folder);
  const fs::path path = *folder / pasted_file_name(name);
  auto said = [&](int err) {
    if (velora_base::is_disk_full(err)) return std::unexpected(velora_base::disk_full_text(store_text::path_text(path)));
    return std::unexpected(fmt::format("Не удалось сохранить вставленный файл: {}", store_text::os_error(err)));
  };
  auto fail = [&](int err) {
    // A half-written paste would look like a whole one later: take it away before answering.
    ::unlink(path.c_str());
    return said(err);
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return said(errno);
  if (auto written = velora_base::write_all(fd, *bytes); !written) {
    ::close(fd);
    return fail(written.error());
  }
  if (::close(fd) != 0) return fail(errno);
  return describe(path.native());
}

std::optional<std::string> preview_data_url(const fs::path& path) {
  auto mime = image_mime(path);
  if (!mime) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 1 || static_cast<std::uintmax_t>(st.st_size) > kMaxPreviewBytes) return std::nullopt;
  auto bytes = store_files::read_regular(path);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPreviewBytes) return std::nullopt;
  const std::string prefix = fmt::format("data:{};base64,", *mime);
  std::string url;
  url.reserve(prefix.size() + velora_base::base64::encoded_size(bytes->size()));
  url = prefix;
  velora_base::base64::encode_append(url, *bytes);
  return url;
}

AttachmentInfo describe(const std::string& path) {
  AttachmentInfo info;
  // Shown as the listing shows a name, so the page can hand the path back to any tool.
  info.path = velora_tools::args::shown_path(path);
  const std::string_view last = final_component(path);
  info.name = velora_tools::args::shown_path(last.empty() || last == ".." || last == "." ? std::string_view(path) : last);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    info.kind = AttachmentKind::Missing;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = AttachmentKind::Directory;
  } else {
    info.kind = AttachmentKind::File;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.image = image_mime(path).has_value();
  }
  return info;
}

std::vector<AttachmentInfo> describe_attachments(const std::vector<std::string>& paths) {
  std::vector<AttachmentInfo> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(describe(velora_tools::args::unescape_path(p)));
  return out;
}

std::expected<std::vector<std::string>, std::string> select_attachment_files(
    const std::optional<std::string>& default_path, const std::optional<std::string>& title) {
  dialogs::Request request;
  request.kind = dialogs::Kind::Files;
  request.title = commands::page_title(title).value_or(i18n::text(i18n::Text::ChooseFiles));
  request.start_folder = dialogs::existing_folder(default_path);
  return dialogs::run(request);
}

std::expected<std::optional<std::string>, std::string> select_attachment_directory(
    const std::optional<std::string>& default_path) {
  dialogs::Request request;
  request.kind = dialogs::Kind::Folder;
  request.title = i18n::text(i18n::Text::ChooseFolder);
  request.start_folder = dialogs::existing_folder(default_path);
  auto chosen = dialogs::run(request);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(chosen->front());
}

}  // namespace velora_lib::attachments
