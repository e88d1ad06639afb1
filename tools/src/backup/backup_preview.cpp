// Change preview: the stored version of a file against its current one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/backup_detail.hpp"
#include "runtime/core_text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/change_preview.hpp"
#include "velora_tools/workspace.hpp"

namespace fs = std::filesystem;

namespace velora_tools::backup {

namespace {

constexpr std::size_t kContext = 3;

std::string read_error(const fs::path& path, int err) {
  return fmt::format("Не удалось прочитать {}: {}", detail::path_text(path),
                     std::error_code(err, std::generic_category()).message());
}

// Lines keep their terminators: "\n", "\r\n", or a lone "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

nlohmann::json line_object(const char* tag, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string s;
  if (core_text::char_count(line) > kPreviewMaxLineChars) {
    s = std::string(line.substr(0, core_text::byte_prefix(line, kPreviewMaxLineChars))) + "…";
  } else {
    s = std::string(line);
  }
  nlohmann::json object = nlohmann::json::object();
  object["s"] = std::move(s);
  object["t"] = tag;
  return object;
}

struct Block {
  std::size_t old_begin, old_end, new_begin, new_end;
};

nlohmann::json side_bytes(const Side& side) {
  switch (side.kind) {
    case Side::Kind::missing: return nullptr;
    case Side::Kind::binary: return side.size;
    case Side::Kind::text: return side.text.size();
  }
  return nullptr;
}

}  // namespace

std::expected<Side, std::string> read_side(const std::optional<fs::path>& path) {
  Side side;
  if (!path) return side;
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return side;
  if (static_cast<std::uint64_t>(st.st_size) > kPreviewMaxBytes) {
    side.kind = Side::Kind::binary;
    side.size = static_cast<std::uint64_t>(st.st_size);
    return side;
  }
  // Non-blocking, so a FIFO left at the path reads as empty instead of hanging the preview.
  // In a guarded call through the folder the guard holds, as every reader opens.
  auto opened = workspace::open_item(*path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (!opened.error().refusal.empty()) return std::unexpected(opened.error().refusal);
    return std::unexpected(read_error(*path, opened.error().error));
  }
  int fd = *opened;
  std::string content;
  content.resize(kPreviewMaxBytes + 1);
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      int err = errno;
      ::close(fd);
      return std::unexpected(read_error(*path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  if (got > kPreviewMaxBytes) {
    // A link to a large file: its size is what the link points to, never read in full.
    struct stat target{};
    side.kind = Side::Kind::binary;
    side.size = ::fstat(fd, &target) == 0 ? static_cast<std::uint64_t>(target.st_size) : got;
    ::close(fd);
    return side;
  }
  ::close(fd);
  if (!detail::is_valid_utf8(content)) {
    side.kind = Side::Kind::binary;
    side.size = content.size();
    return side;
  }
  side.kind = Side::Kind::text;
  side.size = content.size();
  side.text = std::move(content);
  return side;
}

nlohmann::json text_diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);

  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto to_ids = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
      auto [it, inserted] = ids.try_emplace(line, static_cast<std::uint32_t>(ids.size()));
      out.push_back(it->second);
    }
    return out;
  };
  const std::vector<std::uint32_t> a = to_ids(old_lines);
  const std::vector<std::uint32_t> b = to_ids(new_lines);
  std::vector<char> removed, added;
  detail::diff_sequences(a, b, removed, added);

  // Change blocks: maximal runs of removed and added lines between unchanged ones.
  std::vector<Block> blocks;
  std::size_t added_count = 0, removed_count = 0;
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if ((i < a.size() && removed[i]) || (j < b.size() && added[j])) {
      Block block{i, i, j, j};
      while (i < a.size() && removed[i]) ++i;
      while (j < b.size() && added[j]) ++j;
      block.old_end = i;
      block.new_end = j;
      removed_count += block.old_end - block.old_begin;
      added_count += block.new_end - block.new_begin;
      blocks.push_back(block);
    } else {
      ++i;
      ++j;
    }
  }

  nlohmann::json hunks = nlohmann::json::array();
  bool truncated = false;
  std::size_t budget = kPreviewMaxLines;
  for (std::size_t first = 0; first < blocks.size() && !truncated;) {
    // Blocks closer than twice the context share a hunk.
    std::size_t last = first;
    while (last + 1 < blocks.size() && blocks[last + 1].old_begin - blocks[last].old_end <= 2 * kContext) ++last;
    const std::size_t before_room = blocks[first].old_begin - (first == 0 ? 0 : blocks[first - 1].old_end);
    const std::size_t after_room = (last + 1 < blocks.size() ? blocks[last + 1].old_begin : a.size()) - blocks[last].old_end;
    const std::size_t pre = std::min(kContext, before_room);
    const std::size_t post = std::min(kContext, after_room);

    nlohmann::json lines = nlohmann::json::array();
    auto emit = [&](const char* tag, std::string_view line) {
      if (budget == 0) {
        truncated = true;
        return false;
      }
      --budget;
      lines.push_back(line_object(tag, line));
      return true;
    };
    auto emit_all = [&]() {
      for (std::size_t k = blocks[first].old_begin - pre; k < blocks[first].old_begin; ++k) {
        if (!emit(" ", old_lines[k])) return;
      }
      for (std::size_t n = first; n <= last; ++n) {
        const Block& blk = blocks[n];
        if (n > first) {
          for (std::size_t k = blocks[n - 1].old_end; k < blk.old_begin; ++k) {
            if (!emit(" ", old_lines[k])) return;
          }
        }
        for (std::size_t k = blk.old_begin; k < blk.old_end; ++k) {
          if (!emit("-", old_lines[k])) return;
        }
        for (std::size_t k = blk.new_begin; k < blk.new_end; ++k) {
          if (!emit("+", new_lines[k])) return;
        }
      }
      for (std::size_t k = blocks[last].old_end; k < blocks[last].old_end + post; ++k) {
        if (!emit(" ", old_lines[k])) return;
      }
    };
    emit_all();
    if (!lines.empty()) {
      nlohmann::json hunk = nlohmann::json::object();
      hunk["old_start"] = blocks[first].old_begin - pre + 1;
      hunk["new_start"] = blocks[first].new_begin - pre + 1;
      hunk["lines"] = std::move(lines);
      hunks.push_back(std::move(hunk));
    }
    first = last + 1;
  }

  nlohmann::json result = nlohmann::json::object();
  result["kind"] = "text";
  result["hunks"] = std::move(hunks);
  result["added"] = added_count;
  result["removed"] = removed_count;
  result["truncated"] = truncated;
  return result;
}

std::expected<nlohmann::json, std::string> change_preview(const nlohmann::json& args) {
  auto store = store_root();
  if (!store) return std::unexpected(store.error());
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path_or = args::absolute(*raw);
  if (!path_or) return std::unexpected(path_or.error());
  const fs::path path = *path_or;
  std::optional<std::string> backup_id;
  if (args.is_object()) {
    auto it = args.find("backup_id");
    if (it != args.end() && it->is_string() && !core_text::trim_ws(it->get_ref<const std::string&>()).empty()) {
      backup_id = it->get<std::string>();
    }
  }

  Side old_side, new_side;
  {
    // Both sides are read under the lock so no backup or restore changes them halfway; the diff
    // itself runs after the lock is released, so a large one never holds up other tools.
    auto held = lock();
    std::optional<fs::path> old_path;
    if (backup_id) {
      const std::vector<Entry> entries = read_journal(*store);
      auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == *backup_id; });
      if (found == entries.end()) return std::unexpected(fmt::format("Резервная копия {} не найдена", *backup_id));
      if (found->kind == "directory") return nlohmann::json{{"kind", "directory"}};
      auto files = files_dir(*store);
      if (!files) return std::unexpected(files.error());
      // An id that is not a plain name cannot name a stored item: the old version reads as missing.
      if (auto item = detail::stored_item(*files, found->id)) old_path = *item;
      else old_path = *files / ".velora-no-such-item";
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nlohmann::json{{"kind", "directory"}};
    auto old_read = read_side(old_path);
    if (!old_read) return std::unexpected(old_read.error());
    auto new_read = read_side(path);
    if (!new_read) return std::unexpected(new_read.error());
    old_side = std::move(*old_read);
    new_side = std::move(*new_read);
  }

  if (old_side.kind == Side::Kind::missing && new_side.kind == Side::Kind::missing) {
    return nlohmann::json{{"kind", "missing"}};
  }
  if (old_side.kind == Side::Kind::binary || new_side.kind == Side::Kind::binary) {
    nlohmann::json result = nlohmann::json::object();
    result["kind"] = "binary";
    result["old_bytes"] = side_bytes(old_side);
    result["new_bytes"] = side_bytes(new_side);
    return result;
  }
  return text_diff(old_side.text, new_side.text);
}

}  // namespace velora_tools::backup
