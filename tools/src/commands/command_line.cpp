// Checks and clean-up of a model-written command line before the command runner starts it.

#include "velora_tools/command_line.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "runtime/core_text.hpp"

namespace velora_tools::system {

namespace {

using Words = std::vector<std::string>;

// Splits at Unicode white space.
Words split_ws(std::string_view s) {
  Words words;
  std::string current;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 0;
    if (core_text::is_ws_at(s, i, &n)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      i += n;
    } else {
      current += s[i];
      ++i;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view after_last_slash(std::string_view word) {
  auto pos = word.find_last_of("/\\");
  return pos == std::string_view::npos ? word : word.substr(pos + 1);
}

bool is_wrapper(const std::string& w) {
  static constexpr std::array<std::string_view, 8> kWrappers = {"env",   "sudo",  "doas",    "time",
                                                                "nohup", "xargs", "command", "busybox"};
  // Shell keywords that open the command after them ("for d in /; do rm -rf $d; done").
  static constexpr std::array<std::string_view, 10> kKeywords = {"do",    "then", "else", "elif", "if",
                                                                 "while", "until", "!",    "{",    "("};
  return std::find(kWrappers.begin(), kWrappers.end(), w) != kWrappers.end() ||
         std::find(kKeywords.begin(), kKeywords.end(), w) != kKeywords.end() || w.find('=') != std::string::npos;
}

bool is_shell_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kShells = {"sh",  "bash",    "dash", "zsh",        "ksh",
                                                               "cmd", "cmd.exe", "pwsh", "powershell", "powershell.exe"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool any_target(const Words& rest) {
  return std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return is_total_wipe_target(w); });
}

bool has(const Words& rest, std::string_view word) { return std::find(rest.begin(), rest.end(), word) != rest.end(); }

bool destructive(std::string_view name, const Words& rest) {
  // srm is rm that overwrites first: the same switches, the same loss.
  if (name == "rm" || name == "srm") {
    bool recursive = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return (starts_with(w, "-") && !starts_with(w, "--") && w.find('r') != std::string::npos) || w == "--recursive" ||
             w == "--no-preserve-root";
    });
    return recursive && any_target(rest);
  }
  if (name == "chmod" || name == "chown" || name == "chgrp") {
    // Taking every permission (or the owner) from the whole system or a home breaks it as surely as
    // deleting it. The words arrive lower-cased, so "-R" reads "-r".
    const bool recursive = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return (starts_with(w, "-") && !starts_with(w, "--") && w.find('r') != std::string::npos) || w == "--recursive";
    });
    return recursive && any_target(rest);
  }
  if (name == "dd") {
    return std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return starts_with(w, "of=/dev/"); });
  }
  if (name == "rd" || name == "del" || name == "rmdir" || name == "erase") return has(rest, "/s") && any_target(rest);
  if (name == "format" || name == "format.com") {
    return std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return core_text::char_count(w) == 2 && w.back() == ':';
    });
  }
  if (name == "remove-item") {
    bool recurse = std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return starts_with(w, "-recurse"); });
    return recurse && any_target(rest);
  }
  if (name == "find") {
    if (!has(rest, "-delete")) return false;
    for (const auto& w : rest) {
      if (!starts_with(w, "-")) return is_total_wipe_target(w);
    }
    return false;
  }
  return starts_with(name, "mkfs");
}

bool refused_words(const Words& words, std::size_t from, int depth) {
  std::size_t i = from;
  while (i < words.size() && is_wrapper(words[i])) ++i;
  if (i >= words.size()) return false;
  std::string_view name = after_last_slash(words[i]);
  Words rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  if (is_shell_name(name) && depth <= 2) {
    std::size_t j = 0;
    while (j < rest.size() && !rest[j].empty() && (rest[j][0] == '-' || rest[j][0] == '/')) ++j;
    if (j >= rest.size()) return false;
    return refused_words(rest, j, depth + 1);
  }
  return destructive(name, rest);
}

// Replaces every occurrence of `from` by `to`.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Positions of the last separator outside quoted stretches, or npos.
template <class IsSep>
std::size_t last_unquoted(std::string_view s, IsSep is_sep) {
  std::size_t last = std::string_view::npos;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (is_sep(s, i)) last = i;
  }
  return last;
}

bool is_pager(const Words& words, bool inside_powershell) {
  if (words.empty()) return false;
  auto flag = [](const std::string& w) { return !w.empty() && (w[0] == '+' || w[0] == '-' || w[0] == '/'); };
  bool rest_flags = std::all_of(words.begin() + 1, words.end(), flag);
  const std::string& first = words[0];
  if (first == "more" || first == "more.com" || first == "less" || first == "most") return rest_flags;
  if (inside_powershell && (first == "oh" || first == "out-host")) {
    bool paging = std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
      return core_text::char_count(w) >= 2 && starts_with(w, "-p");
    });
    return words.size() >= 2 && rest_flags && paging;
  }
  return false;
}

}  // namespace

bool is_total_wipe_target(std::string_view lowered_word) {
  std::string w(lowered_word);
  replace_all(w, "$env:userprofile", "~");
  replace_all(w, "%userprofile%", "~");
  replace_all(w, "${home}", "~");
  replace_all(w, "$home", "~");
  std::replace(w.begin(), w.end(), '\\', '/');
  if (w.empty()) return false;
  auto one_char_target = [](const std::string& s) { return s == "/" || s == "~"; };
  for (;;) {
    while (!w.empty() && w.back() == '*') w.pop_back();
    if (w.empty()) return false;
    if (core_text::char_count(w) == 1) return one_char_target(w);
    if (w.back() == '.') {
      w.pop_back();
      continue;
    }
    break;
  }
  while (core_text::char_count(w) > 1 && w.back() == '/') w.pop_back();
  if (core_text::char_count(w) == 1) return one_char_target(w);
  if (core_text::char_count(w) == 2 && w.back() == ':') return true;
  // Another user's home ("~root", "~user"; "~+" and "~-" are working folders, not homes).
  if (w[0] == '~') return w.find('/') == std::string::npos && w != "~+" && w != "~-";
  // The folder holding every home, one home in it, and the system administrator's.
  for (std::string_view homes : {"/home", "/users", "/root"}) {
    if (w == homes) return true;
    if (homes != "/root" && starts_with(w, std::string(homes) + "/") && w.find('/', homes.size() + 1) == std::string::npos)
      return true;
  }
  // The system's own folders: without one of them the computer no longer starts.
  static constexpr std::array<std::string_view, 16> kSystem = {"/bin", "/boot", "/dev",  "/etc",   "/lib", "/lib32",
                                                               "/lib64", "/libx32", "/opt", "/proc", "/run", "/sbin",
                                                               "/srv", "/sys",   "/usr",  "/var"};
  return std::find(kSystem.begin(), kSystem.end(), w) != kSystem.end();
}

namespace {

// "/usr/../x" is "/x"; a path that climbs above the home folder ("~/..") stands for the root, since it
// holds every home. Other words are left as they are.
std::string fold_path(const std::string& word) {
  if (word.empty() || (word[0] != '/' && word[0] != '~')) return word;
  const bool home = word[0] == '~';
  std::vector<std::string> parts;
  bool above_home = false;
  std::size_t i = home ? 1 : 0;
  while (i <= word.size()) {
    std::size_t slash = word.find('/', i);
    if (slash == std::string::npos) slash = word.size();
    std::string part = word.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      else if (home) above_home = true;
      continue;
    }
    parts.push_back(part);
  }
  std::string out = home && !above_home ? "~" : "";
  for (const auto& part : parts) out += "/" + part;
  if (out.empty() || out == "~") out += "/";
  if (word.size() > 1 && word.back() == '/' && out.back() != '/') out += '/';
  return out;
}

// Whole disks and their partitions: writing to them destroys every file system on them.
bool is_disk_device(std::string_view w) {
  for (std::string_view prefix : {"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme", "/dev/mmcblk", "/dev/dm-",
                                  "/dev/mapper/", "/dev/disk/", "/dev/md", "/dev/loop"})
    if (w.starts_with(prefix)) return true;
  return false;
}

bool writes_disk(const Words& words) {
  if (words.empty()) return false;
  const std::string_view name = after_last_slash(words[0]);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // "> /dev/sda", ">/dev/sda", "1>>/dev/sda", "| tee /dev/sda"
    const std::size_t gt = w.find('>');
    if (gt != std::string::npos) {
      std::string_view target = std::string_view(w).substr(w.find_first_not_of('>', gt) == std::string::npos ? w.size() : w.find_first_not_of('>', gt));
      if (target.empty() && i + 1 < words.size()) target = words[i + 1];
      if (is_disk_device(target)) return true;
    }
    if (i > 0 && is_disk_device(w) &&
        (name == "wipefs" || name == "truncate" || name == "tee" || name == "shred" || name == "blkdiscard" ||
         name == "sgdisk" || name == "sfdisk" || name == "parted" || name == "fdisk" || name == "cp" || name == "pv"))
      return true;
  }
  return false;
}

// What a script run inline ("python3 -c ...", "perl -e ...") removes with rmtree: the root or a home.
bool script_wipes(std::string_view lowered) {
  // python's shutil.rmtree, node's fs.rmSync / fs.rmdirSync / fs.rm / fs.rmdir (and their promise forms).
  for (std::string_view call : {"rmtree(", "rmsync(", "rmdirsync(", ".rm(", ".rmdir("}) {
    std::size_t pos = 0;
    while ((pos = lowered.find(call, pos)) != std::string_view::npos) {
      pos += call.size();
      std::size_t b = lowered.find_first_not_of(" \t", pos);
      if (b == std::string_view::npos || (lowered[b] != '\'' && lowered[b] != '"' && lowered[b] != '`')) continue;
      const std::size_t e = lowered.find(lowered[b], b + 1);
      if (e == std::string_view::npos) continue;
      if (is_total_wipe_target(fold_path(std::string(lowered.substr(b + 1, e - b - 1))))) return true;
    }
  }
  return false;
}

// "a{b,c}d" as the shell expands it: "abd" "acd"; nested and repeated groups too, at most 64 words.
// A word without a group (or with an unclosed one) stands as it is.
Words expand_braces(const std::string& word) {
  Words done;
  Words pending{word};
  while (!pending.empty() && done.size() + pending.size() <= 64) {
    std::string w = std::move(pending.back());
    pending.pop_back();
    // The first outermost group with a comma at its own level; inner groups wait for a later round.
    std::size_t open = std::string::npos, close = std::string::npos;
    std::vector<std::size_t> commas;
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < w.size() && close == std::string::npos; ++i) {
      if (w[i] == '{') {
        stack.push_back(i);
      } else if (w[i] == '}' && !stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        std::vector<std::size_t> own;
        int depth = 0;
        for (std::size_t k = at + 1; k < i; ++k) {
          if (w[k] == '{') ++depth;
          else if (w[k] == '}') --depth;
          else if (w[k] == ',' && depth == 0) own.push_back(k);
        }
        if (!own.empty()) {
          open = at;
          close = i;
          commas = std::move(own);
        }
      }
    }
    if (close == std::string::npos) {
      done.push_back(std::move(w));
      continue;
    }
    std::size_t from = open + 1;
    commas.push_back(close);
    for (const std::size_t c : commas) {
      pending.push_back(w.substr(0, open) + w.substr(from, c - from) + w.substr(close + 1));
      from = c + 1;
    }
  }
  for (auto& w : pending) done.push_back(std::move(w));
  // An empty alternative leaves no word at all ("rm -rf {/,}" is "rm -rf /").
  std::erase_if(done, [](const std::string& w) { return w.empty(); });
  return done;
}

// Command substitutions that name the folder holding the home ("$(dirname $HOME)", "`dirname ~`"),
// written as the home's parent so the path folding sees the root of every home in them.
void unfold_home_parent(std::string& lowered) {
  for (const auto& [open, close] : {std::pair<std::string_view, char>{"$(", ')'}, {"`", '`'}}) {
    std::size_t pos = 0;
    while ((pos = lowered.find(open, pos)) != std::string::npos) {
      const std::size_t body = pos + open.size();
      const std::size_t end = lowered.find(close, body);
      if (end == std::string::npos) break;
      Words inner = split_ws(std::string_view(lowered).substr(body, end - body));
      for (auto& w : inner) std::erase_if(w, [](char c) { return c == '\'' || c == '"'; });
      const bool home_parent = inner.size() == 2 && inner[0] == "dirname" &&
                               (inner[1] == "~" || inner[1] == "$home" || inner[1] == "${home}" || inner[1] == "~/");
      if (home_parent) {
        lowered.replace(pos, end + 1 - pos, "~/..");
        pos += 4;
      } else {
        pos = body;
      }
    }
  }
}

// Variables the line sets ("cmd=rm_-rf_/") and the field separators it sets ("ifs=_"), so that a
// later "$cmd" is read as the words the shell would split it into.
struct Variables {
  std::vector<std::pair<std::string, std::string>> values;
  std::string ifs = " \t\n";

  static bool is_name(std::string_view n) {
    return !n.empty() && !std::isdigit(static_cast<unsigned char>(n[0])) &&
           std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  }
  // Takes the leading assignments of the words ("export" and "local" in front too).
  void take(const Words& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i == 0 && (words[i] == "export" || words[i] == "local" || words[i] == "declare")) continue;
      const std::size_t eq = words[i].find('=');
      if (eq == std::string::npos || !is_name(std::string_view(words[i]).substr(0, eq))) return;
      const std::string name = words[i].substr(0, eq), value = words[i].substr(eq + 1);
      if (name == "ifs") ifs = value;
      std::erase_if(values, [&](const auto& v) { return v.first == name; });
      values.emplace_back(name, value);
    }
  }
  // The words with every "$name" or "${name}" that stands alone split as the shell would split it.
  Words expand(const Words& words) const {
    Words out;
    for (const auto& w : words) {
      const std::string* value = nullptr;
      for (const auto& [name, v] : values) {
        if (w == "$" + name || w == "${" + name + "}") value = &v;
      }
      if (!value) {
        out.push_back(w);
        continue;
      }
      std::string field;
      for (char c : *value) {
        if (ifs.find(c) != std::string::npos) {
          if (!field.empty()) out.push_back(std::move(field));
          field.clear();
        } else {
          field += c;
        }
      }
      if (!field.empty()) out.push_back(std::move(field));
    }
    return out;
  }
};

// The words a process substitution of the segment prints ("<(echo /)" prints "/"), for an xargs
// that reads its arguments from it.
Words substituted_output(const Words& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t at = words[i].find("<(");  // also "--arg-file=<(..."
    if (at == std::string::npos) continue;
    Words inner;
    std::string first = words[i].substr(at + 2);
    bool closed = false;
    for (std::size_t k = i; k < words.size() && !closed; ++k) {
      std::string w = k == i ? first : words[k];
      if (!w.empty() && w.back() == ')') {
        w.pop_back();
        closed = true;
      }
      if (!w.empty()) inner.push_back(std::move(w));
    }
    if (!inner.empty() && (inner[0] == "echo" || inner[0] == "printf")) return Words(inner.begin() + 1, inner.end());
  }
  return {};
}

// The values a "for NAME in ..." of the line gives its variable, by name.
using LoopValues = std::vector<std::pair<std::string, Words>>;

// Every way the line's loop variables can stand in the words: one word list per value (the other
// variables as written), or the words alone when none of them is used.
std::vector<Words> with_loop_values(const Words& words, const LoopValues& loops) {
  std::vector<Words> out;
  for (const auto& [name, values] : loops) {
    const std::string plain = "$" + name, braced = "${" + name + "}";
    const bool used = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return w.find(plain) != std::string::npos || w.find(braced) != std::string::npos;
    });
    if (!used) continue;
    for (const auto& value : values) {
      Words variant = words;
      for (auto& w : variant) {
        replace_all(w, braced, value);
        // "$d" but not the start of a longer name ("$dir").
        std::size_t at = 0;
        while ((at = w.find(plain, at)) != std::string::npos) {
          const std::size_t after = at + plain.size();
          if (after < w.size() && (std::isalnum(static_cast<unsigned char>(w[after])) || w[after] == '_')) {
            at = after;
            continue;
          }
          w.replace(at, plain.size(), value);
          at += value.size();
        }
      }
      out.push_back(std::move(variant));
      if (out.size() >= 64) return out;
    }
  }
  if (out.empty()) out.push_back(words);
  return out;
}

}  // namespace

std::optional<std::string> refuse_catastrophic(std::string_view command) {
  std::string lowered = core_text::lower(command);
  // "$IFS" and "${IFS}" are blanks to the shell.
  replace_all(lowered, "${ifs}", " ");
  replace_all(lowered, "$ifs", " ");
  if (script_wipes(lowered)) return std::string(kWipeRefusal);
  unfold_home_parent(lowered);
  LoopValues loops;
  Variables variables;
  std::size_t start = 0;
  std::string cwd;            // set by a "cd" earlier in the line
  Words piped;                // the arguments of the segment before a "|" (what "xargs" is fed)
  while (start <= lowered.size()) {
    std::size_t end = lowered.find_first_of("\n\r&;|", start);
    if (end == std::string::npos) end = lowered.size();
    const bool into_pipe = end < lowered.size() && lowered[end] == '|';
    std::string_view segment = std::string_view(lowered).substr(start, end - start);
    start = end + 1;
    Words literal;
    for (auto& w : split_ws(segment)) {
      std::size_t b = w.find_first_not_of("'\"");
      if (b == std::string::npos) continue;
      std::size_t e = w.find_last_not_of("'\"");
      std::string word = w.substr(b, e - b + 1);
      // Quotes and backslashes inside the command's name do not change it ("r\\m", "r''m").
      if (literal.empty()) std::erase_if(word, [](char c) { return c == '\'' || c == '"' || c == '\\'; });
      else std::erase_if(word, [](char c) { return c == '\'' || c == '"'; });
      // Brace groups are the shell's too: "{/,}" is "/".
      for (auto& expanded : expand_braces(word)) literal.push_back(std::move(expanded));
    }
    variables.take(literal);
    literal = variables.expand(literal);
    // "for d in / ~" gives "$d" its values for the commands after it on the line.
    if (literal.size() >= 3 && literal[0] == "for" && literal[2] == "in") {
      loops.emplace_back(literal[1], Words(literal.begin() + 3, literal.end()));
    }
    const std::vector<Words> variants = with_loop_values(literal, loops);
    for (const Words& variant : variants) {
      if (refused_words(variant, 0, 0)) return std::string(kWipeRefusal);
      if (writes_disk(variant)) return std::string(kWipeRefusal);
      if (variants.size() == 1) continue;  // the one reading is folded below
      Words folded;
      for (std::size_t i = 0; i < variant.size(); ++i) {
        std::string w = variant[i];
        if (i > 0 && !cwd.empty() && !w.empty() && w[0] != '-' && w[0] != '/' && w[0] != '~' && w[0] != '$')
          w = cwd + "/" + w;
        folded.push_back(fold_path(w));
      }
      if (refused_words(folded, 0, 0)) return std::string(kWipeRefusal);
    }
    const Words& words = variants.front();
    if (words.empty()) {
      piped.clear();
      continue;
    }
    // The same words with "..", a preceding "cd" and "xargs" worked out.
    Words resolved;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string w = words[i];
      if (i > 0 && !cwd.empty() && !w.empty() && w[0] != '-' && w[0] != '/' && w[0] != '~' && w[0] != '$')
        w = cwd + "/" + w;
      resolved.push_back(fold_path(w));
    }
    const std::string_view name = after_last_slash(words[0]);
    if (name == "xargs") {
      // Its arguments come from the pipe or from a file it is given ("-a <(echo /)"). Which of the
      // words after it is the program depends on which options take a value, so every word that is
      // no option is tried as the program.
      Words input = piped;
      for (auto& w : substituted_output(words)) input.push_back(std::move(w));
      for (std::size_t k = 1; k < resolved.size(); ++k) {
        if (resolved[k].empty() || resolved[k][0] == '-' || resolved[k].find("<(") != std::string::npos) continue;
        Words program(resolved.begin() + static_cast<std::ptrdiff_t>(k), resolved.end());
        for (const auto& w : input) program.push_back(fold_path(w));
        if (refused_words(program, 0, 0)) return std::string(kWipeRefusal);
      }
    }
    if (refused_words(resolved, 0, 0)) return std::string(kWipeRefusal);
    if (name == "rsync" && std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.starts_with("--delete"); }) &&
        is_total_wipe_target(resolved.back()))
      return std::string(kWipeRefusal);
    if (name == "cd") cwd = words.size() > 1 ? fold_path(words[1] == "~" ? std::string("~/") : words[1]) : std::string("~/");
    if (!cwd.empty() && cwd.back() == '/' && cwd.size() > 1) cwd.pop_back();
    if (cwd == "~") cwd = "~";
    piped = into_pipe ? Words(words.begin() + 1, words.end()) : Words();
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> cut_pager(std::string_view command, bool inside_powershell) {
  std::size_t pipe = last_unquoted(command, [](std::string_view s, std::size_t i) {
    if (s[i] != '|') return false;
    if (i > 0 && (s[i - 1] == '^' || s[i - 1] == '|')) return false;
    if (i + 1 < s.size() && s[i + 1] == '|') return false;
    return true;
  });
  if (pipe == std::string_view::npos) return std::nullopt;
  std::string_view tail = core_text::trim_ws(command.substr(pipe + 1));
  Words words = split_ws(tail);
  if (words.empty()) return std::nullopt;
  for (auto& w : words) w = core_text::lower(w);
  std::string_view head = core_text::trim_ws_end(command.substr(0, pipe));
  if (!is_pager(words, inside_powershell) || head.empty()) return std::nullopt;
  return std::make_pair(std::string(head), std::string(tail));
}

std::optional<std::string> cut_pause(std::string_view command) {
  std::size_t sep = last_unquoted(command, [](std::string_view s, std::size_t i) {
    char c = s[i];
    return c == '\n' || c == '\r' || c == '&' || c == ';';
  });
  if (sep == std::string_view::npos) return std::nullopt;
  std::string tail = core_text::lower(core_text::trim_ws(command.substr(sep + 1)));
  tail.erase(std::remove(tail.begin(), tail.end(), ' '), tail.end());
  if (tail != "pause" && tail != "pause>nul" && tail != "pause>$null") return std::nullopt;
  std::string_view head = command.substr(0, sep);
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r' || head.back() == '&' || head.back() == ';')) {
    head.remove_suffix(1);
  }
  head = core_text::trim_ws_end(head);
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

std::pair<std::string, std::size_t> program_token(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size()) {
    std::size_t n = 0;
    if (!core_text::is_ws_at(command, i, &n)) break;
    i += n;
  }
  if (i >= command.size()) return {std::string(), command.size()};
  if (command[i] == '"') {
    std::size_t close = command.find('"', i + 1);
    if (close == std::string_view::npos) return {std::string(command.substr(i + 1)), command.size()};
    return {std::string(command.substr(i + 1, close - i - 1)), close + 1};
  }
  std::size_t j = i;
  while (j < command.size()) {
    std::size_t n = 0;
    if (core_text::is_ws_at(command, j, &n)) break;
    ++j;
  }
  return {std::string(command.substr(i, j - i)), j};
}

bool is_powershell(std::string_view word) {
  std::string name = core_text::lower(after_last_slash(word));
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name == "pwsh" || name == "powershell";
}

std::optional<std::pair<std::size_t, std::size_t>> powershell_body(std::string_view command) {
  if (!is_powershell(program_token(command).first)) return std::nullopt;
  std::string_view s = core_text::trim_ws_end(command);
  if (s.size() < 2 || s.back() != '"') return std::nullopt;
  std::vector<std::size_t> quotes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quotes.push_back(i);
  }
  if (quotes.size() < 2 || quotes.size() % 2 != 0) return std::nullopt;
  std::size_t open = quotes[quotes.size() - 2];
  std::size_t close = quotes.back();
  if (close != s.size() - 1 || open == 0) return std::nullopt;
  char before = s[open - 1];
  if (before != ' ' && before != '\t' && before != '\n' && before != '\f' && before != '\r') return std::nullopt;
  return std::make_pair(open + 1, close);
}

std::string rebuild_powershell(std::string_view command, std::size_t start, std::size_t end, std::string_view body) {
  std::string_view trimmed = core_text::trim_ws_end(body);
  std::string out(command.substr(0, start));
  out += trimmed;
  if (!trimmed.empty() && trimmed.back() == '\\') out += ' ';
  out += command.substr(end);
  return out;
}

std::optional<std::string> interactive_marker(std::string_view command) {
  std::string lowered = core_text::lower(command);
  if (lowered.find("read-host") != std::string::npos) return "Read-Host";
  if (lowered.find("readkey") != std::string::npos) return "ReadKey";
  if (lowered.find("get-credential") != std::string::npos) return "Get-Credential";
  if (lowered.find("-paging") != std::string::npos) return "Out-Host -Paging";
  if (lowered.find("set /p") != std::string::npos) return "set /p";
  std::string spaced = lowered;
  for (char& c : spaced) {
    if (std::string_view("|&;()\"'{}").find(c) != std::string_view::npos) c = ' ';
  }
  Words words = split_ws(spaced);
  if (has(words, "choice")) return "choice";
  if (has(words, "pause")) return "pause";
  if (has(words, "more")) return "more";
  return std::nullopt;
}

CleanedCommand clean_up(std::string_view command) {
  CleanedCommand out{std::string(command), {}};
  if (auto cut = cut_pager(out.command, false)) {
    out.command = cut->first;
    out.marks.push_back(fmt::format("«| {}»", cut->second));
  } else if (auto body = powershell_body(out.command)) {
    std::string_view inner = std::string_view(out.command).substr(body->first, body->second - body->first);
    if (auto inner_cut = cut_pager(inner, true)) {
      out.command = rebuild_powershell(out.command, body->first, body->second, inner_cut->first);
      out.marks.push_back(fmt::format("«| {}»", inner_cut->second));
    }
  }
  if (auto head = cut_pause(out.command)) {
    out.command = *head;
    out.marks.push_back("«pause»");
  } else if (auto body = powershell_body(out.command)) {
    std::string_view inner = std::string_view(out.command).substr(body->first, body->second - body->first);
    if (auto inner_head = cut_pause(inner)) {
      out.command = rebuild_powershell(out.command, body->first, body->second, *inner_head);
      out.marks.push_back("«pause»");
    }
  }
  auto [word, pos] = program_token(out.command);
  if (is_powershell(word) && core_text::lower(out.command).find("-noni") == std::string::npos) {
    out.command = fmt::format("{} -NonInteractive{}", out.command.substr(0, pos), out.command.substr(pos));
  }
  return out;
}

}  // namespace velora_tools::system
