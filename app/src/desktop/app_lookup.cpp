// Installed Steam games by a loose name.

#include "velora_lib/app_lookup.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace velora_lib::app_lookup {

namespace fs = std::filesystem;

namespace {

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

bool alnum(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

std::string lower(const icu::UnicodeString& u) {
  icu::UnicodeString copy = u;
  copy.toLower(icu::Locale::getRoot());
  std::string out;
  copy.toUTF8String(out);
  return out;
}

std::string lower(std::string_view s) {
  return lower(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))));
}

std::size_t char_count(std::string_view s) { return code_points(s).size(); }

// "key" "value" lines: the key is the text between the first two quotes, the value between the
// third and the fourth (or the end of the line).
std::optional<std::pair<std::string, std::string>> key_value(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto q = line.find('"', start);
    if (q == std::string_view::npos) {
      parts.push_back(line.substr(start));
      break;
    }
    parts.push_back(line.substr(start, q - start));
    start = q + 1;
  }
  if (parts.size() < 4) return std::nullopt;
  return std::make_pair(std::string(parts[1]), std::string(parts[3]));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<fs::path> steam_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  for (const char* rel : {".local/share/Steam", ".steam/steam"}) {
    fs::path p = fs::path(home) / rel;
    if (fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

bool mentions_uninstall(std::string_view lowered) {
  return lowered.find("uninstall") != std::string_view::npos || lowered.find("удал") != std::string_view::npos;
}

}  // namespace

std::string normalize(std::string_view text) {
  icu::UnicodeString kept;
  for (UChar32 c : code_points(text))
    if (alnum(c)) kept.append(c);
  return lower(kept);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    auto n = normalize(current);
    if (!n.empty()) out.push_back(n);
    current.clear();
  };
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    if (c >= 0 && alnum(c)) current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else flush();
  }
  flush();
  return out;
}

std::vector<std::string> library_folders(std::string_view vdf) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(std::string(vdf))) {
    auto kv = key_value(line);
    if (!kv || !iequals(kv->first, "path")) continue;
    std::string value;
    for (std::size_t i = 0; i < kv->second.size(); ++i) {
      value += kv->second[i];
      if (kv->second[i] == '\\' && i + 1 < kv->second.size() && kv->second[i + 1] == '\\') ++i;
    }
    out.push_back(value);
  }
  return out;
}

int score(std::string_view request, std::string_view name) {
  std::string q = normalize(request), n = normalize(name);
  if (char_count(q) < 2 || n.empty()) return 0;
  if (mentions_uninstall(lower(name)) && !mentions_uninstall(lower(request))) return 0;
  if (q == n) return 4;
  auto rw = words(request), nw = words(name);
  if (!rw.empty() && rw.size() <= nw.size()) {
    for (std::size_t at = 0; at + rw.size() <= nw.size(); ++at)
      if (std::equal(rw.begin(), rw.end(), nw.begin() + static_cast<std::ptrdiff_t>(at))) return 3;
  }
  if (n.starts_with(q)) return 2;
  if (char_count(q) >= 3 && n.find(q) != std::string::npos) return 1;
  return 0;
}

std::optional<Found> best(std::string_view request, const std::vector<Found>& candidates) {
  const Found* winner = nullptr;
  int top = 0;
  for (const auto& c : candidates) {
    int s = score(request, c.name);
    if (s == 0) continue;
    if (!winner || s > top || (s == top && char_count(c.name) <= char_count(winner->name))) {
      winner = &c;
      top = s;
    }
  }
  if (!winner) return std::nullopt;
  return *winner;
}

std::optional<Found> find(std::string_view request) {
  auto steam = steam_folder();
  if (!steam) return std::nullopt;
  std::vector<fs::path> roots = {*steam / "steamapps"};
  if (auto vdf = read_text(roots.front() / "libraryfolders.vdf")) {
    for (const auto& folder : library_folders(*vdf)) {
      fs::path root = fs::path(folder) / "steamapps";
      if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
  }
  std::vector<Found> games;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (!file.starts_with("appmanifest_") || !file.ends_with(".acf")) continue;
      auto text = read_text(it->path());
      if (!text) continue;
      std::optional<std::string> appid, name;
      for (const auto& line : lines_of(*text)) {
        auto kv = key_value(line);
        if (!kv) continue;
        if (!appid && iequals(kv->first, "appid")) appid = kv->second;
        else if (!name && iequals(kv->first, "name")) name = kv->second;
      }
      if (!appid || appid->empty() || appid->find_first_not_of("0123456789") != std::string::npos) continue;
      if (!name || name->find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
      games.push_back(Found{*name, fmt::format("steam://rungameid/{}", *appid), "steam"});
    }
  }
  return best(request, games);
}

}  // namespace velora_lib::app_lookup
