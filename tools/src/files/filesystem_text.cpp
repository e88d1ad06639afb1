// read_file, write_file and edit_file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "files/text_edits.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::filesystem {

namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

namespace {

// A non-negative JSON integer; every other value counts as absent.
std::optional<std::uint64_t> count_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Lines split at "\n", a "\r" before it belonging to the ending; a final line feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Why edit `n` (from 1) cannot apply, found `count` times.
std::string edit_failure(std::size_t n, std::uint64_t count) {
  if (count == 0)
    return fmt::format(
        "Правка {}: фрагмент old не найден — перечитай файл read_file и возьми текст дословно, с пробелами и отступами", n);
  return fmt::format(
      "Правка {}: фрагмент old встречается {} раз — добавь соседние строки, чтобы он стал уникальным, или "
      "replace_all=true",
      n, count);
}

}  // namespace

bool needs_bom(const std::filesystem::path& path) {
  const auto ext = fd::extension_of(path);
  if (!ext || !fd::is_valid_utf8(*ext)) return false;
  const std::string e = fd::ascii_lower(*ext);
  return e == "ps1" || e == "psm1" || e == "psd1";
}

ToolResult read_file(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());

  auto file = workspace::open_input(*path);
  if (!file) {
    const auto& failure = file.error();
    // The guard's refusal as it is; a pipe would block and a device may never end: nothing is read
    // from either.
    if (auto worded = workspace::reader_failure_text(failure, fd::path_text(*path))) return std::unexpected(std::move(*worded));
    // What cannot be found is said as the system says it; what is there but cannot be read, as a
    // failed reading.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::unexpected(fd::last_os_error());
    return std::unexpected("Не удалось прочитать файл: " + fd::os_error_text(failure.error));
  }
  const struct stat& st = file->stat();
  if (static_cast<std::uintmax_t>(st.st_size) > kReadCap) return std::unexpected(fmt::format("Файл больше лимита {} МБ", 5));

  auto bytes = fd::read_opened_file(*file, kReadCap);
  if (!bytes) {
    if (bytes.error().empty()) return std::unexpected(fmt::format("Файл больше лимита {} МБ", 5));
    return std::unexpected("Не удалось прочитать файл: " + bytes.error());
  }
  auto decoded = documents::decode_text_bytes(*bytes);

  json out = json::object();
  out["path"] = args::shown_path(path->native());
  out["bytes"] = static_cast<std::uint64_t>(st.st_size);
  out["encoding"] = decoded.encoding;

  const auto offset = count_arg(args, "offset");
  const auto limit = count_arg(args, "limit");
  if (!offset && !limit) {
    out["content"] = std::move(decoded.text);
    return out;
  }
  const std::uint64_t start = std::max<std::uint64_t>(offset.value_or(1), 1);
  const auto lines = split_lines(decoded.text);
  std::string content;
  std::uint64_t returned = 0;
  const std::uint64_t want = limit ? std::max<std::uint64_t>(*limit, 1) : UINT64_MAX;
  for (std::uint64_t i = start - 1; i < lines.size() && returned < want; ++i, ++returned) {
    if (returned > 0) content += '\n';
    content.append(lines[i]);
  }
  out["content"] = std::move(content);
  out["start_line"] = start;
  out["lines_returned"] = returned;
  out["total_lines"] = static_cast<std::uint64_t>(lines.size());
  return out;
}

ChangeResult write_file(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  auto content = args::string_arg(args, "content");
  if (!content) return std::unexpected(content.error());

  if (auto parent = args::ensure_parent(*path); !parent) return std::unexpected(parent.error());
  std::string bytes;
  if (needs_bom(*path) && !content->starts_with("\xEF\xBB\xBF")) bytes = "\xEF\xBB\xBF";
  bytes += *content;
  auto backup = fd::replace_file(*path, "write_file", [&](int out) { return fd::write_all(out, bytes); });
  if (!backup) return std::unexpected(backup.error());
  return dispatch::FileChange{fd::path_text(*path), *backup, nullptr};
}

ChangeResult edit_file(const json& args, const cancel::CancelGuardPtr& stop) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto source = args::absolute(*raw);
  if (!source) return std::unexpected(source.error());
  std::filesystem::path target = *source;
  if (args.is_object()) {
    if (const auto it = args.find("output"); it != args.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (text.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
        auto out = args::absolute(text);
        if (!out) return std::unexpected(out.error());
        target = *out;
      }
    }
  }

  auto file = workspace::open_input(*source);
  if (!file && file.error().kind == workspace::InputFailure::Kind::refused) return std::unexpected(file.error().text);
  if (!file)
    return std::unexpected(fmt::format("Не прочитать {}: {}", fd::path_text(*source), fd::input_failure_text(file.error())));
  const auto unreadable = [&](const std::string& why) {
    if (why == cancel::kStoppedText) return std::unexpected(why);
    return std::unexpected(fmt::format("Не прочитать {}: {}", fd::path_text(*source), why));
  };
  const std::string not_utf8 = "файл не в кодировке UTF-8 (stream did not contain valid UTF-8)";
  // The text is never held whole: every step below reads the file again, piece by piece, so a log
  // of gigabytes is edited in the memory a few pieces take.
  const int text = file->fd();
  // The file as it was opened: the edit is put in place only while this is still the file there.
  const struct stat read_as = file->stat();

  const json* edits = nullptr;
  if (args.is_object()) {
    const auto it = args.find("edits");
    if (it != args.end()) edits = &*it;
  }
  const bool listed = edits && edits->is_array() && !edits->empty();
  // The edits' own arguments, up to the first that is wrong.
  std::vector<fd::TextEdit> asked;
  std::optional<std::string> refused;
  for (std::size_t n = 1; listed && n <= edits->size() && !refused; ++n) {
    const json& edit = (*edits)[n - 1];
    const json* old_value = nullptr;
    const json* new_value = nullptr;
    bool all = false;
    if (edit.is_object()) {
      if (auto it = edit.find("old"); it != edit.end() && it->is_string()) old_value = &*it;
      if (auto it = edit.find("new"); it != edit.end() && it->is_string()) new_value = &*it;
      if (auto it = edit.find("replace_all"); it != edit.end() && it->is_boolean()) all = it->get<bool>();
    }
    if (!old_value) refused = fmt::format("Правка {}: нет old", n);
    else if (!new_value) refused = fmt::format("Правка {}: нет new", n);
    else if (old_value->get_ref<const std::string&>().empty())
      refused = fmt::format("Правка {}: old пустой — новый файл пишет write_file", n);
    else asked.push_back({old_value->get<std::string>(), new_value->get<std::string>(), all});
  }
  const auto adaptable = [](const std::string& old_text) {
    return old_text.find("\r\n") == std::string::npos && old_text.find('\n') != std::string::npos;
  };
  // A reading of the bytes alone, when its answer is needed before the edits run: a file that is no
  // UTF-8 is said before an argument is, and the file's line endings matter to a fragment of lines.
  bool crlf = false;
  if (!listed || refused || std::any_of(asked.begin(), asked.end(), [&](const auto& e) { return adaptable(e.old_text); })) {
    auto read = fd::edit_through(text, {}, nullptr, stop);
    if (!read) return unreadable(read.error());
    if (!read->utf8) return unreadable(not_utf8);
    crlf = read->crlf;
  }
  if (!listed) return std::unexpected("edits — непустой список правок {old, new}");

  std::vector<fd::TextEdit> planned;
  // Each edit works on what the ones before it made: a reading through those tells an edit's
  // failure before a later edit's own argument is looked at, and whether a fragment stands in the
  // text in its given form.
  const auto through_planned = [&](const std::vector<fd::TextEdit>& with) -> std::expected<fd::EditPass, std::string> {
    auto pass = fd::edit_through(text, with, nullptr, stop);
    if (!pass) return unreadable(pass.error());
    if (!pass->utf8) return unreadable(not_utf8);
    std::vector<fd::TextEdit> earlier(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(planned.size()));
    if (auto failed = pass->failed(earlier)) return std::unexpected(edit_failure(*failed + 1, pass->counts[*failed]));
    return pass;
  };
  for (auto& edit : asked) {
    if (crlf && adaptable(edit.old_text)) {
      // Looked for in its given form first, in the text the edits before it made.
      std::vector<fd::TextEdit> probe = planned;
      probe.push_back({edit.old_text, edit.old_text, true});
      auto found = through_planned(probe);
      if (!found) return std::unexpected(found.error());
      if (found->counts.back() == 0) {
        edit.old_text = replace_all(edit.old_text, "\n", "\r\n");
        edit.new_text = replace_all(replace_all(edit.new_text, "\r\n", "\n"), "\n", "\r\n");
      }
    }
    planned.push_back(std::move(edit));
  }
  // Nothing is backed up, made or written before every edit is known to apply, and the size of what
  // they make is known to fit.
  std::uint64_t result_bytes = 0;
  if (!planned.empty()) {
    auto checked = through_planned(planned);
    if (!checked) return std::unexpected(checked.error());
    result_bytes = checked->bytes;
  }
  if (refused) return std::unexpected(*refused);
  const auto source_bytes = static_cast<std::uint64_t>(read_as.st_size);
  if (result_bytes > fd::result_bound(source_bytes))
    return std::unexpected(fmt::format(
        "Правки не записаны: {} стал бы размером {} — больше чем в 100 раз крупнее исходного ({}). Проверь old, new "
        "и replace_all",
        fd::path_text(target), velora_base::text::size_text(result_bytes), velora_base::text::size_text(source_bytes)));

  if (auto parent = args::ensure_parent(target); !parent) return std::unexpected(parent.error());
  // A result that cannot fit is not begun: a disk filled on the way is the user's whole disk. It is
  // said as every full disk is, in the one sentence the window knows in each language.
  if (auto held = workspace::hold(target)) {
    const auto folder = held->path().parent_path();
    if (const auto room = fd::room_in(folder.empty() ? std::filesystem::path(".") : folder); room && result_bytes > *room)
      return std::unexpected(velora_base::disk_full_text(fd::path_text(target)));
  }
  const std::string changed = fmt::format(
      "Правки не записаны: {} изменился, пока шла правка, — перечитай его read_file и повтори правку",
      fd::path_text(*source));
  // Right before the result takes its place: the file there is still the one read, byte for byte as
  // far as the system tells (same file, size and time of change). A write made meanwhile (another
  // edit, a program saving it) is never undone by this one.
  const auto still_as_read = [&]() -> std::expected<void, std::string> {
    auto held = workspace::hold(*source);
    struct stat now {};
    if (!held || ::stat(held->path().c_str(), &now) != 0 || now.st_dev != read_as.st_dev ||
        now.st_ino != read_as.st_ino || now.st_size != read_as.st_size ||
        now.st_mtim.tv_sec != read_as.st_mtim.tv_sec || now.st_mtim.tv_nsec != read_as.st_mtim.tv_nsec)
      return std::unexpected(changed);
    return {};
  };
  std::uint64_t replaced = 0;
  auto backup = fd::replace_file(
      target, "edit_file",
      [&](int out) -> std::expected<void, std::string> {
        std::uint64_t written_bytes = 0;
        const fd::TextSink sink = [&](std::string_view bytes) -> std::expected<void, std::string> {
          // More than the checks counted: the file grew under the edit.
          written_bytes += bytes.size();
          if (written_bytes > result_bytes) return std::unexpected(changed);
          return fd::write_all(out, bytes);
        };
        // The text written is the one this reading made, checked again as it went: a file changed
        // since the checks above is edited as it now reads, or not at all.
        auto written = fd::edit_through(text, planned, &sink, stop);
        if (!written) return std::unexpected(written.error());
        if (!written->utf8) return unreadable(not_utf8);
        if (auto failed = written->failed(planned))
          return std::unexpected(edit_failure(*failed + 1, written->counts[*failed]));
        replaced = written->replaced(planned);
        return {};
      },
      std::nullopt, stop, still_as_read);
  if (!backup) return std::unexpected(backup.error());
  return dispatch::FileChange{fd::path_text(target), *backup, json{{"replaced", replaced}}};
}

}  // namespace velora_tools::filesystem
