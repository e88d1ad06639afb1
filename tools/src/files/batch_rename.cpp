// batch_rename: a plan of new names by find-and-replace or by template; files are renamed only
// when "apply" is true, and the apply call plans afresh from the disk. A plan never gives a file
// a name that exists or that another file of the same plan gets.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::fileops {

namespace fs = std::filesystem;
namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

namespace {

bool same_existing_file(const fs::path& a, const fs::path& b) {
  std::error_code a_ec, b_ec;
  const auto x = fs::canonical(a, a_ec), y = fs::canonical(b, b_ec);
  return !a_ec && !b_ec && x == y;
}

constexpr std::size_t kMaxFiles = 2000;

// A name in its shown form cut into the pieces a match takes whole: an escape ("\xC0", its hex in
// capitals, so that "\xc0" finds it too) or one code point. A match never splits an escape, so the
// bytes outside it stay as they were.
std::vector<std::string> units(std::string_view text) {
  std::vector<std::string> out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const auto at = static_cast<std::size_t>(i);
    if (args::escape_at(text, at)) {
      std::string escape(text.substr(at, 4));
      for (std::size_t k = 2; k < 4; ++k) escape[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(escape[k])));
      out.push_back(std::move(escape));
      i += 4;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    out.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string trim_unicode(const std::string& text) {
  std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(text.data(), next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(text.data(), begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The new name's bytes: each occurrence of `find` in the shown name replaced. Every piece goes back to
// bytes on its own, the name's untouched pieces to exactly the bytes they came from.
std::string replace_in_name(const std::string& shown, const std::string& find, const std::string& replace, bool ignore_case) {
  const auto own = units(shown);
  std::vector<std::string> hay = own, needle = units(find);
  if (ignore_case) {
    // A letter whose lower case has another length: the name is matched as written.
    if (auto low = units(fd::lower(shown)); low.size() == own.size()) {
      hay = std::move(low);
      needle = units(fd::lower(find));
    }
  }
  const std::string replaced = args::unescape_path(replace);
  std::string out;
  std::size_t i = 0;
  while (i < own.size()) {
    if (!needle.empty() && i + needle.size() <= hay.size() &&
        std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) {
      out += replaced;
      i += needle.size();
    } else {
      out += args::unescape_path(own[i++]);
    }
  }
  return out;
}

std::uint64_t width_of(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return 0;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  return v;
}

// The placeholders' values as the bytes of the file's own name, so a name in an old code page keeps them.
struct Facts {
  std::string original, stem, extension, parent, date;
};

Facts facts_of(const fs::path& path) {
  Facts f;
  f.original = path.filename().native();
  const auto dot = f.original.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    f.stem = f.original.substr(0, dot);
    f.extension = f.original.substr(dot + 1);
  } else {
    f.stem = f.original;
  }
  f.parent = path.parent_path().filename().native();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    std::tm local{};
    const std::time_t t = st.st_mtim.tv_sec;
    char buf[32];
    if (::localtime_r(&t, &local) && std::strftime(buf, sizeof buf, "%Y-%m-%d", &local) > 0) f.date = buf;
  }
  return f;
}

// The new name's bytes; the template's own text is read in the shown form, like a path.
std::string expand(const std::string& tmpl, const Facts& f, std::uint64_t counter) {
  std::string out;
  const auto text = [&](std::size_t from, std::size_t count = std::string::npos) {
    out += args::unescape_path(std::string_view(tmpl).substr(from, count));
  };
  std::size_t at = 0;
  for (;;) {
    const auto open = tmpl.find('{', at);
    if (open == std::string::npos) {
      text(at);
      break;
    }
    text(at, open - at);
    const auto close = tmpl.find('}', open + 1);
    if (close == std::string::npos) {
      text(open);
      break;
    }
    const std::string content = tmpl.substr(open + 1, close - open - 1);
    const auto colon = content.find(':');
    const std::string name = content.substr(0, colon);
    const std::uint64_t width = colon == std::string::npos ? 0 : width_of(content.substr(colon + 1));
    if (name == "n") {
      std::string digits = std::to_string(counter);
      // Widths beyond 65,535 are held there: a name cannot be that long anyway.
      const std::uint64_t w = std::min<std::uint64_t>(width, 65535);
      if (digits.size() < w) digits.insert(0, static_cast<std::size_t>(w) - digits.size(), '0');
      out += digits;
    } else if (name == "ext") out += f.extension;
    else if (name == "name") out += f.stem;
    else if (name == "date") out += f.date;
    else if (name == "parent") out += f.parent;
    else if (name == "original") out += f.original;
    else text(open, close - open + 1);
    at = close + 1;
  }
  if (!f.extension.empty() && tmpl.find("{ext}") == std::string::npos && tmpl.find('.') == std::string::npos)
    out += "." + f.extension;
  return out;
}

std::optional<std::string> bad_name(const std::string& trimmed) {
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "пустое имя";
  if (trimmed.find_first_of("/\\:*?<>|\"") != std::string::npos) return "недопустимые символы в имени";
  if (trimmed.back() == '.' || trimmed.back() == ' ') return "имя не может заканчиваться точкой или пробелом";
  return std::nullopt;
}

}  // namespace

std::expected<json, std::string> batch_rename(const json& args) {
  auto root = fd::existing_folder_arg(args);
  if (!root) return std::unexpected(root.error());

  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bool_arg = [&](const char* key, bool fallback) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  std::optional<std::string> find = text_arg("find");
  if (find && find->empty()) find.reset();
  const std::string replace = text_arg("replace").value_or("");
  std::optional<std::string> tmpl = text_arg("template");
  if (tmpl && trim_unicode(*tmpl).empty()) tmpl.reset();
  if (!find && !tmpl)
    return std::unexpected(std::string("Нужен find (что заменить в имени) или template (шаблон нового имени)"));
  const bool ignore_case = bool_arg("ignore_case", true);
  const bool recursive = bool_arg("recursive", false);
  if (auto refused = recursive ? backup::refuse_store_source(*root) : backup::refuse_store_target(*root))
    return std::unexpected(*refused);
  const bool apply = bool_arg("apply", false);
  std::uint64_t counter = 1;
  if (const auto s = args.find("start"); s != args.end() && (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)))
    counter = s->get<std::uint64_t>();
  std::optional<std::set<std::string>> extensions;
  if (const auto e = args.find("extensions"); e != args.end() && e->is_array()) {
    extensions.emplace();
    for (const auto& item : *e) {
      if (!item.is_string()) continue;
      std::string x = trim_unicode(item.get<std::string>());
      x.erase(0, x.find_first_not_of('.') == std::string::npos ? x.size() : x.find_first_not_of('.'));
      x = fd::lower(x);
      if (!x.empty()) extensions->insert(x);
    }
  }

  std::vector<fs::path> selected;
  // Listed through one descriptor of the folder, no link followed below it: a folder swapped for a
  // link while the call runs shows nothing of where it leads.
  auto walk = fd::FolderWalk::open(*root);
  if (!walk) return std::unexpected(walk.error());
  walk->walk([&](const fd::FolderWalk::Entry& e) {
    using Next = fd::FolderWalk::Next;
    if (e.folder)
      return recursive && skip_machine_dirs(fs::path(std::string(e.name)), true, 1) ? Next::go_on : Next::skip;
    if (!e.regular) return Next::go_on;
    if (extensions) {
      const auto ext = fd::extension_of(fs::path(std::string(e.name)));
      if (!ext || ext->empty() || !extensions->count(fd::lower(fd::utf8_lossy(*ext)))) return Next::go_on;
    }
    selected.push_back(*root / e.rel);
    return Next::go_on;
  });
  if (selected.size() > kMaxFiles)
    return std::unexpected(fmt::format("В папке больше {} файлов — сузьте выбор расширениями или подпапкой", kMaxFiles));
  std::vector<std::pair<std::string, fs::path>> ordered;
  for (auto& p : selected) ordered.emplace_back(fd::lower(fd::path_text(p)), std::move(p));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  json planned = json::array(), skipped = json::array(), renamed = json::array();
  std::vector<std::pair<fs::path, fs::path>> plan;
  std::set<std::string> keys;
  std::uint64_t unchanged = 0;
  for (const auto& [key, path] : ordered) {
    // Names are compared and built as bytes; `find` is looked for in the name's shown form.
    const std::string old_name = path.filename().native();
    std::string new_name;
    if (tmpl) {
      new_name = expand(*tmpl, facts_of(path), counter);
      ++counter;
    } else {
      new_name = replace_in_name(fd::path_text(path.filename()), *find, replace, ignore_case);
    }
    if (new_name == old_name) {
      ++unchanged;
      continue;
    }
    const std::string trimmed = trim_unicode(new_name);
    if (auto reason = bad_name(trimmed)) {
      skipped.push_back({{"from", fd::path_text(path)}, {"reason", *reason}, {"to", args::shown_path(new_name)}});
      continue;
    }
    const fs::path target = path.parent_path() / trimmed;
    const std::string target_key = fd::lower(fd::path_text(target));
    if (keys.count(target_key)) {
      skipped.push_back({{"from", fd::path_text(path)},
                         {"reason", "такое имя уже получает другой файл в этом же плане"},
                         {"to", fd::path_text(target)}});
      continue;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      if (!same_existing_file(path, target)) {
        skipped.push_back({{"from", fd::path_text(path)},
                           {"reason", "файл с таким именем уже есть — ничего не перезаписываю"},
                           {"to", fd::path_text(target)}});
        continue;
      }
    }
    keys.insert(target_key);
    plan.emplace_back(path, target);
    planned.push_back({{"from", fd::path_text(path)}, {"to", fd::path_text(target)}});
  }

  if (apply) {
    std::vector<std::pair<fs::path, fs::path>> done;
    for (const auto& [from, to] : plan) {
      // A stop part-way takes back the renames made so far, newest first: a stopped call leaves every
      // name as it was.
      if (cancel::stopped()) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
          auto back_from = workspace::hold(it->second);
          auto back_to = workspace::hold(it->first);
          if (back_from && back_to)
            ::renameat2(AT_FDCWD, back_from->path().c_str(), AT_FDCWD, back_to->path().c_str(), RENAME_NOREPLACE);
        }
        return std::unexpected(std::string(cancel::kStoppedText));
      }
      // A file that appeared at the new name since the plan was made is never overwritten; only the
      // file itself under another spelling (a case-only change) may be renamed over.
      int failure = 0;
      // In a guarded call both names are reached through the folder the guard checked.
      auto held_from = workspace::hold(from);
      auto held_to = workspace::hold(to);
      if (!held_from || !held_to) {
        skipped.push_back({{"from", fd::path_text(from)}, {"reason", !held_from ? held_from.error() : held_to.error()},
                           {"to", fd::path_text(to)}});
        continue;
      }
      const char* from_at = held_from->path().c_str();
      const char* to_at = held_to->path().c_str();
      if (::renameat2(AT_FDCWD, from_at, AT_FDCWD, to_at, RENAME_NOREPLACE) != 0) {
        failure = errno;
        if (failure == EEXIST && same_existing_file(from, to)) failure = ::rename(from_at, to_at) == 0 ? 0 : errno;
        else if (failure == EINVAL || failure == ENOSYS) {
          struct stat st {};
          failure = ::lstat(to_at, &st) == 0 ? EEXIST : (::rename(from_at, to_at) == 0 ? 0 : errno);
        }
      }
      if (failure != 0) {
        skipped.push_back({{"from", fd::path_text(from)}, {"reason", fd::os_error_text(failure)}, {"to", fd::path_text(to)}});
      } else {
        renamed.push_back({{"from", fd::path_text(from)}, {"to", fd::path_text(to)}});
        done.emplace_back(from, to);
      }
    }
  }
  const std::size_t planned_count = planned.size(), renamed_count = renamed.size();
  return json{{"applied", apply},
              {"note", apply ? "Переименование выполнено; вернуть имена можно тем же инструментом с обратной заменой"
                             : "Это план: покажите его пользователю и повторите вызов с apply=true после подтверждения"},
              {"planned", std::move(planned)},
              {"planned_count", planned_count},
              {"renamed", std::move(renamed)},
              {"renamed_count", renamed_count},
              {"root", fd::path_text(*root)},
              {"skipped", std::move(skipped)},
              {"unchanged", unchanged}};
}

}  // namespace velora_tools::fileops
