// The entry points through which tools use the backup store, and the refusals that keep every tool
// and shell command away from the store itself.

#include <sys/stat.h>

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/backup_detail.hpp"
#include "runtime/core_text.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/workspace.hpp"

namespace fs = std::filesystem;

namespace velora_tools::backup {

namespace {

constexpr int kRetentionDays = 90;
constexpr int kSizeLimitGiB = 2;
constexpr int kSizeRetentionDays = 7;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Decodes one code point of valid UTF-8 (the normalised text always is).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_token_separator(char32_t c) {
  switch (c) {
    case ';': case '|': case '&': case '(': case ')': case '"': case '\'': case '{': case '}': case '`': case ',':
      return true;
    default:
      return is_white_space(c);
  }
}

// Where one shell command of a command line ends (the ancestor check looks at one command at a time).
bool is_command_separator(char32_t c) {
  switch (c) {
    case ';': case '|': case '&': case '(': case ')': case '{': case '}': case '`': case '\n': case '\r':
      return true;
    default:
      return false;
  }
}

// Commands of a command line; a separator inside a quoted stretch (a script given with -c) does not
// end one.
std::vector<std::string_view> split_commands(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (is_command_separator(static_cast<unsigned char>(c))) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

// The last part of a program word, without ".exe".
std::string_view program_base(std::string_view token) {
  std::size_t slash = token.rfind('/');
  std::string_view base = slash == std::string_view::npos ? token : token.substr(slash + 1);
  if (base.size() >= 4 && base.ends_with(".exe")) base.remove_suffix(4);
  return base;
}

// "zip -m" (and -rm, --move) deletes what it packed.
bool zip_moves(const std::vector<std::string_view>& tokens) {
  bool zip = false;
  for (std::string_view t : tokens) {
    if (program_base(t) == "zip") {
      zip = true;
    } else if (zip && (t == "--move" || (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('m') != std::string_view::npos))) {
      return true;
    }
  }
  return false;
}

template <class Pred>
std::vector<std::string_view> split_at(std::string_view text, Pred is_separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, &len);
    if (is_separator(c)) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

constexpr std::string_view kDestructiveFragments[] = {"::delete(", "::move(", "rmtree", "os.remove", "unlink("};
constexpr std::string_view kDestructiveWords[] = {"rm",    "rd",       "ri",        "mv",          "mi",
                                                  "del",   "ren",      "rni",       "move",        "rmdir",
                                                  "erase", "shred",    "rename",    "unlink",      "robocopy",
                                                  "move-item", "remove-item", "rename-item", "truncate", "-delete",
                                                  "--remove-files"};

// Words whose last argument is where things go, not what is taken away.
bool is_move_word(std::string_view token) {
  const std::string_view base = program_base(token);
  for (std::string_view w : {"mv", "mi", "move", "move-item", "ren", "rename", "rni", "rename-item", "robocopy"}) {
    if (base == w) return true;
  }
  return false;
}

bool has_destructive_fragment(std::string_view text) {
  return std::any_of(std::begin(kDestructiveFragments), std::end(kDestructiveFragments),
                     [&](std::string_view f) { return text.find(f) != std::string_view::npos; });
}

bool is_destructive_word(std::string_view token) {
  const std::string_view base = program_base(token);
  return std::find(std::begin(kDestructiveWords), std::end(kDestructiveWords), base) != std::end(kDestructiveWords);
}

// A command-line token that names a folder holding the store ("~", "~/.velora", "/home/u/", ".velora"),
// as the folder's text; nothing for any other token.
std::optional<std::string> holding_folder(std::string_view token, const std::vector<std::string>& store_spellings,
                                          const std::optional<std::string>& home, std::string_view root_name) {
  std::string t(token);
  for (bool changed = true; changed && !t.empty();) {
    changed = false;
    if (t.back() == '/') {
      t.pop_back();
      changed = true;
    } else if (t.ends_with("/*") || t.ends_with("/.")) {
      t.resize(t.size() - 2);
      changed = true;
    }
  }
  if (home) {
    for (std::string_view prefix : {std::string_view("~"), std::string_view("${home}"), std::string_view("$home")}) {
      if (t == prefix) {
        t = *home;
        break;
      }
      if (starts_with(t, prefix) && t.size() > prefix.size() && t[prefix.size()] == '/') {
        t = *home + t.substr(prefix.size());
        break;
      }
    }
  }
  if (t.empty() && !token.empty() && token.front() == '/') {
    for (const std::string& s : store_spellings) {
      if (starts_with(s, "/")) return std::string("/");
    }
    return std::nullopt;
  }
  if (starts_with(t, "/")) {
    for (const std::string& s : store_spellings) {
      if (s == t || starts_with(s, t + "/")) return t;
    }
    return std::nullopt;
  }
  if (t.empty() || root_name.empty()) return std::nullopt;
  std::size_t slash = t.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(t) : std::string_view(t).substr(slash + 1);
  if (last == root_name) return t;
  return std::nullopt;
}

}  // namespace

// ---- paths ----

std::string normalized_text(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  s = ascii ? core_text::ascii_lower(s) : core_text::lower(s);
  if (starts_with(s, "//?/unc/")) {
    s = "//" + s.substr(8);
  } else if (starts_with(s, "//?/")) {
    s = s.substr(4);
  }
  return s;
}

std::vector<std::string> spellings(const fs::path& path) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  const std::string given = detail::path_text(path);
  add(normalized_text(given));
  // ".." steps are folded even where the path does not exist, so "store/../store" is still the store.
  add(normalized_text(detail::path_text(path.lexically_normal())));
  if (auto real = workspace::resolve_real_path(path.native()); real) {
    add(normalized_text(detail::path_text(*real)));
  }
  return out;
}

bool within(const fs::path& path, const fs::path& folder) {
  const auto paths = spellings(path);
  const auto folders = spellings(folder);
  for (const std::string& p0 : paths) {
    const std::string p = strip_trailing_slashes(p0);
    for (const std::string& f0 : folders) {
      const std::string f = strip_trailing_slashes(f0);
      if (p == f || starts_with(p, f + "/")) return true;
    }
  }
  return false;
}

// ---- refusal texts ----

std::string store_refusal(const fs::path& store) {
  const std::vector<Entry> entries = read_journal(store);
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    total = e.bytes > UINT64_MAX - total ? UINT64_MAX : total + e.bytes;
  }
  return fmt::format(
      "Это резервное хранилище ВЕЛОРЫ ({}): копии файлов, которые она перезаписала или удалила; сейчас копий: {}, "
      "около {}. Удалять, переносить и менять его файлы нельзя ни инструментами, ни командами (run_command с "
      "Remove-Item, del, rm и т. п.) — хранилище чистится само: копии старше {} дней удаляются, а когда оно больше {} "
      "ГБ, удаляются копии старше {} дней. Если человек просит освободить место — скажи ему, сколько занимает "
      "хранилище и что оно освободится само. Вернуть файл из копии — restore_file_backup, список копий — "
      "list_file_backups.",
      detail::path_text(store), entries.size(), velora_base::text::size_text(total), kRetentionDays, kSizeLimitGiB, kSizeRetentionDays);
}

std::string folder_holds_store_refusal(const fs::path& folder, const fs::path& store) {
  return fmt::format(
      "Папка {} содержит резервное хранилище ВЕЛОРЫ ({}) — удалить или перенести её целиком нельзя: копии поехали бы "
      "сами в себя. Действуй с её содержимым по отдельности, не трогая хранилище; оно чистится само (копии старше {} "
      "дней, а сверх {} ГБ — старше {} дней).",
      detail::path_text(folder), detail::path_text(store), kRetentionDays, kSizeLimitGiB, kSizeRetentionDays);
}

std::string read_only_refusal(const fs::path& path, std::string_view action) {
  return fmt::format(
      "Файл {} помечен «только для чтения» — {} нельзя. Сохраните результат отдельной копией рядом или снимите защиту "
      "с файла и повторите.",
      detail::path_text(path), action);
}

// ---- refusals ----

std::optional<std::string> refuse_source_at(const fs::path& store, const fs::path& source) {
  if (within(source, store)) return store_refusal(store);
  if (within(store, source)) return folder_holds_store_refusal(source, store);
  return std::nullopt;
}

std::optional<std::string> refuse_store_source(const fs::path& path) {
  auto store = store_root();
  if (!store) return std::nullopt;
  return refuse_source_at(*store, path);
}

std::optional<std::string> refuse_store_target(const fs::path& path) {
  auto store = store_root();
  if (!store) return std::nullopt;
  if (within(path, *store)) return store_refusal(*store);
  return std::nullopt;
}

namespace {

// The command as the shell would spell its words out: "$IFS" as a blank, quotes and backslashes inside
// words dropped, "~" and "$HOME" expanded, "//", "/./" and ".." folded, words after a "cd" joined to
// that folder, and a glob that matches the store or a folder holding it replaced by that folder.
// "$(echo X)" and "`echo X`" are X.
std::string unwrap_echo_substitutions(std::string s) {
  auto body_is_echo = [](std::string_view body) {
    std::size_t b = body.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    body.remove_prefix(b);
    if (!body.starts_with("echo ") && !body.starts_with("echo\t")) return std::string_view();
    return body.substr(5);
  };
  // "$(...)" and "`...`" alike; a nested "$(" is left as written. Every scan moves on past what it
  // looked at, so long lines stay linear.
  const auto unwrap = [&](std::string_view open, char close_char, bool refuse_nested) {
    for (std::size_t at = 0; (at = s.find(open, at)) != std::string::npos;) {
      const std::size_t body_start = at + open.size();
      const std::size_t close = s.find(close_char, body_start);
      if (close == std::string::npos) break;
      const std::string_view body(s.data() + body_start, close - body_start);
      const std::string_view args = refuse_nested && body.find('(') != std::string_view::npos
                                        ? std::string_view()
                                        : body_is_echo(body);
      if (args.data() == nullptr) {
        at = close + 1;
        continue;
      }
      const std::string replacement(args);
      s.replace(at, close + 1 - at, replacement);
      at += replacement.size();
    }
  };
  unwrap("$(", ')', true);
  unwrap("`", '`', false);
  return s;
}

// "echo X | xargs [options] CMD ..." runs CMD ... X.
std::string unwrap_echo_xargs(const std::string& s) {
  std::string out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find_first_of(";&\n", start);
    if (end == std::string::npos) end = s.size();
    std::string command = s.substr(start, end - start);
    const std::size_t bar = command.find('|');
    if (bar != std::string::npos && bar + 1 < command.size() && command[bar + 1] != '|') {
      std::string_view head(command.data(), bar);
      std::string_view tail(command.data() + bar + 1, command.size() - bar - 1);
      auto skip_blanks = [](std::string_view v) {
        std::size_t b = v.find_first_not_of(" \t");
        return b == std::string_view::npos ? std::string_view() : v.substr(b);
      };
      head = skip_blanks(head);
      tail = skip_blanks(tail);
      if ((head.starts_with("echo ") || head.starts_with("echo\t")) && (tail.starts_with("xargs ") || tail.starts_with("xargs\t"))) {
        tail = skip_blanks(tail.substr(6));
        while (tail.starts_with("-")) {
          const std::size_t blank = tail.find_first_of(" \t");
          tail = blank == std::string_view::npos ? std::string_view() : skip_blanks(tail.substr(blank));
        }
        command = std::string(tail) + " " + std::string(head.substr(5));
      }
    }
    out += command;
    if (end < s.size()) out += s[end];
    start = end + 1;
  }
  return out;
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

using Variables = std::unordered_map<std::string, std::string>;

// Replaces "$NAME" and "${NAME}" of the variables set earlier in the line. A word that would grow
// past a few kilobytes ("A=$A$A" repeated) stays as written.
std::string with_variables(const std::string& word, const Variables& vars) {
  constexpr std::size_t kMaxWord = 4096;
  if (vars.empty() || word.find('$') == std::string::npos) return word;
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '$' && i + 1 < word.size()) {
      std::size_t name_start = i + 1, name_end;
      const bool braced = word[name_start] == '{';
      if (braced) ++name_start;
      name_end = name_start;
      if (name_end < word.size() && is_name_start(word[name_end]))
        while (name_end < word.size() && is_name_char(word[name_end])) ++name_end;
      if (name_end > name_start && (!braced || (name_end < word.size() && word[name_end] == '}'))) {
        const std::string name = word.substr(name_start, name_end - name_start);
        auto it = vars.find(name);
        if (it != vars.end()) {
          if (out.size() + it->second.size() > kMaxWord) return word;
          out += it->second;
          i = name_end + (braced ? 1 : 0);
          continue;
        }
      }
    }
    out += word[i++];
  }
  return out;
}

std::string spelled_out(std::string_view command, const fs::path& store) {
  std::string s = unwrap_echo_xargs(unwrap_echo_substitutions(std::string(command)));
  for (std::string_view blank : {"${IFS}", "$IFS"}) {
    for (std::size_t at; (at = s.find(blank)) != std::string::npos;) s.replace(at, blank.size(), " ");
  }
  std::string plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'' || s[i] == '"') continue;
    if (s[i] == '\\' && i + 1 < s.size() && !std::isspace(static_cast<unsigned char>(s[i + 1]))) continue;
    plain += s[i];
  }
  const auto home = home_dir();
  const std::string home_text = home ? detail::path_text(*home) : std::string();
  // "~", "$HOME" and "${HOME}" at the start of a word, as the shell expands them.
  const auto with_home = [&](std::string word) {
    if (!home) return word;
    for (std::string_view var : {"${HOME}", "$HOME"})
      if (word.starts_with(var)) return home_text + word.substr(var.size());
    if (word == "~" || word.starts_with("~/")) return home_text + word.substr(1);
    return word;
  };
  std::vector<fs::path> candidates;  // the store and every folder above it, nearest first
  for (fs::path up = store; up.has_relative_path(); up = up.parent_path()) candidates.push_back(up);
  std::string out, cwd;
  Variables vars;
  bool after_cd = false;
  std::size_t i = 0;
  while (i < plain.size()) {
    const char c = plain[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
        c == '`' || c == '>' || c == '<') {
      if (c != ' ' && c != '\t') after_cd = false;
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < plain.size() && !std::isspace(static_cast<unsigned char>(plain[end])) &&
           std::string_view(";&|()`<>").find(plain[end]) == std::string_view::npos)
      ++end;
    std::string word = with_home(with_variables(plain.substr(i, end - i), vars));
    i = end;
    // NAME=value: remembered (with "~" and $HOME expanded as the shell does) for the words after it.
    if (!word.empty() && is_name_start(word[0])) {
      std::size_t eq = 0;
      while (eq < word.size() && is_name_char(word[eq])) ++eq;
      if (eq < word.size() && word[eq] == '=') {
        const std::string value = with_home(word.substr(eq + 1));
        vars[word.substr(0, eq)] = value;
        word = word.substr(0, eq + 1) + value;
      }
    }
    if (!cwd.empty() && !word.empty() && word[0] != '/' && word[0] != '-' && word[0] != '$' && !after_cd &&
        !out.empty())
      word = cwd + "/" + word;
    if (!word.empty() && word[0] == '/') {
      const bool glob = word.find_first_of("*?[") != std::string::npos;
      word = detail::path_text(fs::path(word).lexically_normal());
      if (word.size() > 1 && word.back() == '/') word.pop_back();
      if (glob) {
        for (const auto& candidate : candidates) {
          if (::fnmatch(word.c_str(), candidate.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) {
            word = detail::path_text(candidate);
            break;
          }
        }
      }
    }
    if (after_cd) {
      cwd = word;
      after_cd = false;
    } else if (word == "cd") {
      after_cd = true;
    }
    out += word;
  }
  return out;
}

std::optional<std::string> refuse_store_command_as_written(std::string_view command, const fs::path& store);

bool names_store_item(std::string_view word, const std::vector<std::string>& store_spellings) {
  std::string w(word);
  while (w.size() > 1 && w.back() == '/') w.pop_back();
  return std::any_of(store_spellings.begin(), store_spellings.end(),
                     [&](const std::string& s) { return w == s || starts_with(w, s + "/"); });
}

// A command that writes into a file of the store: a redirection, or cp, dd, tee, truncate, install,
// ln, rsync, sed -i or perl -i with a destination there. Reading from the store (cp out of it) is fine.
bool writes_into(std::string_view normalized, const std::vector<std::string>& store_spellings) {
  for (std::string_view segment : split_commands(normalized)) {
    // Words at blanks, with every redirection operator a word of its own.
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    };
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const char c = segment[i];
      if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'') {
        flush();
      } else if (c == '>' || c == '<') {
        // "2>", ">>", ">|": the digits before belong to the operator, not to a word.
        if (!cur.empty() && std::all_of(cur.begin(), cur.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
          cur.clear();
        flush();
        std::string op(1, c);
        while (i + 1 < segment.size() && (segment[i + 1] == '>' || segment[i + 1] == '|')) op += segment[++i];
        words.push_back(op);
      } else {
        cur += c;
      }
    }
    flush();
    std::vector<std::string> args;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (words[k][0] == '>') {
        if (k + 1 < words.size() && names_store_item(words[k + 1], store_spellings)) return true;
        ++k;
      } else if (words[k][0] == '<') {
        ++k;
      } else {
        args.push_back(words[k]);
      }
    }
    // The program word, past the wrappers.
    std::size_t p = 0;
    while (p < args.size() && (args[p] == "sudo" || args[p] == "env" || args[p] == "command" || args[p] == "nohup" ||
                               args[p] == "time" || args[p] == "xargs" || args[p] == "doas" ||
                               args[p].find('=') != std::string::npos))
      ++p;
    if (p >= args.size()) continue;
    const std::string_view program = program_base(args[p]);
    std::vector<std::string_view> rest;
    for (std::size_t k = p + 1; k < args.size(); ++k) rest.push_back(args[k]);
    auto in_store = [&](std::string_view w) { return names_store_item(w, store_spellings); };
    auto operands = [&] {
      std::vector<std::string_view> out;
      for (std::string_view w : rest)
        if (!w.starts_with("-")) out.push_back(w);
      return out;
    };
    if (program == "dd") {
      for (std::string_view w : rest)
        if (w.starts_with("of=") && in_store(w.substr(3))) return true;
    } else if (program == "tee" || program == "truncate" || program == "touch" || program == "shred") {
      for (std::string_view w : operands())
        if (in_store(w)) return true;
    } else if (program == "sed" || program == "perl") {
      const bool in_place = std::any_of(rest.begin(), rest.end(), [](std::string_view w) {
        return w.starts_with("-i") || w == "--in-place" || w.starts_with("--in-place=") ||
               (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('i') != std::string_view::npos);
      });
      if (in_place)
        for (std::string_view w : operands())
          if (in_store(w)) return true;
    } else if (program == "cp" || program == "install" || program == "ln" || program == "rsync" || program == "scp" ||
               program == "copy" || program == "copy-item" || program == "xcopy") {
      for (std::size_t k = 0; k < rest.size(); ++k) {
        if ((rest[k] == "-t" || rest[k] == "--target-directory") && k + 1 < rest.size() && in_store(rest[k + 1])) return true;
        if (rest[k].starts_with("--target-directory=") && in_store(rest[k].substr(19))) return true;
      }
      const auto ops = operands();
      if (ops.size() >= 2 && in_store(ops.back())) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> refuse_store_command(std::string_view command) {
  auto store = store_root();
  if (!store) return std::nullopt;
  if (auto refusal = refuse_store_command_as_written(command, *store)) return refusal;
  const std::string spelled = spelled_out(command, *store);
  if (spelled == command) return std::nullopt;
  return refuse_store_command_as_written(spelled, *store);
}

namespace {

std::optional<std::string> refuse_store_command_as_written(std::string_view command, const fs::path& store_path) {
  const fs::path* store = &store_path;
  const std::string normalized = normalized_text(core_text::lossy_utf8(command));

  std::vector<std::string> store_spellings;
  for (const std::string& s : spellings(*store)) store_spellings.push_back(strip_trailing_slashes(s));

  std::vector<std::string> mentions;
  auto add_mention = [&](std::string m) {
    if (!m.empty() && std::find(mentions.begin(), mentions.end(), m) == mentions.end()) mentions.push_back(std::move(m));
  };
  for (const std::string& s : store_spellings) {
    std::size_t at = s.rfind("velora");
    if (at != std::string::npos) {
      std::size_t slash = s.rfind('/', at);
      add_mention(slash == std::string::npos ? s : s.substr(slash + 1));
    }
    add_mention(s);
  }

  const bool names_store = std::any_of(mentions.begin(), mentions.end(), [&](const std::string& m) {
    return normalized.find(m) != std::string::npos;
  });
  if (names_store) {
    if (has_destructive_fragment(normalized)) return store_refusal(*store);
    const auto all_tokens = split_at(normalized, is_token_separator);
    for (std::string_view token : all_tokens) {
      if (is_destructive_word(token)) return store_refusal(*store);
    }
    if (zip_moves(all_tokens)) return store_refusal(*store);
  }
  if (writes_into(normalized, store_spellings)) return store_refusal(*store);

  // A destructive command aimed at a folder that holds the store (rm -rf ~/.velora, rm -rf ~) would
  // take every backup with it, though it never names the store itself.
  std::optional<std::string> home;
  if (auto h = home_dir()) home = strip_trailing_slashes(normalized_text(detail::path_text(*h)));
  const std::string root_name = normalized_text(detail::path_text(store->parent_path().filename()));
  for (std::string_view segment : split_commands(normalized)) {
    const auto tokens = split_at(segment, is_token_separator);
    const bool destructive = has_destructive_fragment(segment) || zip_moves(tokens) ||
                             std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) {
                               return is_destructive_word(t);
                             });
    if (!destructive) continue;
    // "mv report.txt ~" only puts something into the home folder; the store is not touched. With
    // "-t" or "--target-directory" the destination comes first and the last word is taken away.
    const bool moves = !has_destructive_fragment(segment) && !zip_moves(tokens) &&
                       std::all_of(tokens.begin(), tokens.end(), [](std::string_view t) {
                         return !is_destructive_word(t) || is_move_word(t);
                       });
    std::size_t destination = moves ? tokens.size() - 1 : tokens.size();
    for (std::size_t k = 0; moves && k < tokens.size(); ++k) {
      if ((tokens[k] == "-t" || tokens[k] == "--target-directory") && k + 1 < tokens.size()) destination = k + 1;
      if (tokens[k].starts_with("--target-directory=") || (tokens[k].starts_with("-t") && tokens[k].size() > 2 && tokens[k][2] != '-'))
        destination = k;
    }
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string_view token = tokens[k];
      if (is_destructive_word(token)) continue;
      if (k == destination) continue;
      if (auto folder = holding_folder(token, store_spellings, home, root_name)) {
        if (std::any_of(store_spellings.begin(), store_spellings.end(),
                        [&](const std::string& s) { return s == *folder || starts_with(*folder, s + "/"); })) {
          return store_refusal(*store);
        }
        // Matching ran on lower-cased text; name the folder as it is spelled on disk.
        fs::path shown(*folder);
        for (fs::path up = *store; up.has_relative_path(); up = up.parent_path()) {
          if (strip_trailing_slashes(normalized_text(detail::path_text(up))) == *folder) {
            shown = up;
            break;
          }
        }
        return folder_holds_store_refusal(shown, *store);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- guards ----

namespace detail {

void drop_version(const fs::path& store, std::string_view id) {
  if (auto files = files_dir(store))
    if (auto item = stored_item(*files, id)) remove_quietly(*item);
  remove_entry(store, id);
}

}  // namespace detail

void discard(std::string_view id) {
  auto store = store_root();
  if (!store) return;
  auto held = lock();
  detail::drop_version(*store, id);
}

namespace {

const std::string kStopped(cancel::kStoppedText);

// What every guard checks before the store takes the file at `path`: never the store itself, nothing
// to take for a missing item or a folder, and (unless the file is only copied for a program that
// changes it itself) a refusal for a read-only file. `take` is snapshot or keep_copy (`kept`); a
// stopped call has nothing taken, and a copy kept for it is dropped again.
std::expected<std::optional<std::string>, std::string> guard_with(
    const fs::path& path, bool refuse_read_only, bool kept,
    const std::function<std::expected<Entry, std::string>(const fs::path&, std::int64_t)>& take) {
  // Every writer asks a guard right before it changes a file, whether or not there is one to take:
  // a stopped call changes nothing. The stop is looked at outside the lock, which other calls'
  // writers wait for.
  if (cancel::stopped()) return std::unexpected(kStopped);
  auto store = store_root();
  if (!store) return std::unexpected(store.error());
  const std::int64_t now = now_seconds();
  if (within(path, *store)) return std::unexpected(store_refusal(*store));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::optional<std::string>();
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>();
  if (refuse_read_only && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return std::unexpected(read_only_refusal(path, "изменять его"));
  }
  std::expected<Entry, std::string> entry;
  {
    auto held = lock();
    entry = take(*store, now);
  }
  if (!entry) return std::unexpected(entry.error());
  // Stopped while the store took a copy (the file left where it stands): no version is made, and the
  // caller, told of the stop, changes nothing.
  if (kept && cancel::stopped()) {
    discard(entry->id);
    return std::unexpected(kStopped);
  }
  return std::optional<std::string>(entry->id);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> guard_overwrite(const fs::path& path,
                                                                       std::string_view operation) {
  return guard_with(path, true, false,
                    [&](const fs::path& store, std::int64_t now) { return snapshot(store, path, operation, now); });
}

std::expected<std::optional<std::string>, std::string> guard_replace(const fs::path& path,
                                                                     std::string_view operation) {
  return guard_with(path, true, true,
                    [&](const fs::path& store, std::int64_t now) { return keep_copy(store, path, operation, now); });
}

bool ReplaceGuard::inside_store(const fs::path& path, bool path_is_link) {
  const fs::path& store = *store_;
  const fs::path folder = path.parent_path();
  struct stat st{};
  // A link at the end resolves elsewhere, and a path without a folder to resolve is rare: the full check.
  if (path_is_link || !path.is_absolute() || !path.has_filename() || path.filename() == "." || path.filename() == ".." ||
      ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return within(path, store);
  }
  if (folder != folder_ || st.st_dev != folder_dev_ || st.st_ino != folder_ino_) {
    auto real = workspace::resolve_real_path(folder.native());
    if (!real) return within(path, store);
    folder_ = folder;
    folder_dev_ = st.st_dev;
    folder_ino_ = st.st_ino;
    real_folder_ = std::move(*real);
  }
  // The spellings of `path` as spellings() gives them: the folder resolves to its real path and the
  // last component (no link) is kept as it is.
  std::vector<std::string> paths;
  auto add = [&](std::string s) {
    if (std::find(paths.begin(), paths.end(), s) == paths.end()) paths.push_back(std::move(s));
  };
  add(normalized_text(detail::path_text(path)));
  add(normalized_text(detail::path_text(path.lexically_normal())));
  add(normalized_text(detail::path_text(real_folder_ / path.filename())));
  for (const std::string& p0 : paths) {
    const std::string p = strip_trailing_slashes(p0);
    for (const std::string& f0 : store_spellings_) {
      const std::string f = strip_trailing_slashes(f0);
      if (p == f || starts_with(p, f + "/")) return true;
    }
  }
  return false;
}

std::expected<std::optional<std::string>, std::string> ReplaceGuard::operator()(const fs::path& path) {
  // The store's place is found (and the store made) once; it is made again before it takes a file.
  if (!store_) {
    auto store = store_root();
    if (!store) return std::unexpected(store.error());
    store_ = std::move(*store);
    store_spellings_ = spellings(*store_);
  }
  struct stat st{};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (inside_store(path, exists && S_ISLNK(st.st_mode))) return std::unexpected(store_refusal(*store_));
  if (!exists || S_ISDIR(st.st_mode)) return std::optional<std::string>();
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return std::unexpected(read_only_refusal(path, "изменять его"));
  auto store = store_root();
  if (!store) return std::unexpected(store.error());
  const std::int64_t now = now_seconds();
  // No stop cuts this copy short: an extraction stops between its entries and takes back itself
  // what it had put in place.
  cancel::CallScope whole(nullptr);
  auto held = lock();
  auto entry = keep_copy(*store, path, operation_, now);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<std::string>(entry->id);
}

std::expected<std::optional<std::string>, std::string> guard_copy(const fs::path& path, std::string_view operation) {
  return guard_with(path, false, true, [&](const fs::path& store, std::int64_t now) {
    return keep_copy(store, path, operation, now, false);
  });
}

}  // namespace velora_tools::backup
