#pragma once
// Workbooks read back by Python's own XML parser, a reader nobody here wrote: every XML part of
// the package must parse, and the texts of the cells (the shared strings, and the inline strings of
// the sheets, each in the order they stand) come back with the format's "_xHHHH_" escapes undone,
// each as its list of code points (a lone surrogate among them, which no JSON text can carry).

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace sheets_test {

// {"shared": [[code points], ...], "inline": [...]} or {"error": the part and the parser's words}.
inline nlohmann::json python_cell_texts(const std::filesystem::path& book) {
  static constexpr const char* kScript = R"(
import json, re, sys, zipfile
import xml.etree.ElementTree as ET
ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
shared, inline = [], []
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        if not (name.endswith(".xml") or name.endswith(".rels")):
            continue
        try:
            root = ET.fromstring(z.read(name))
        except ET.ParseError as e:
            print(json.dumps({"error": name + ": " + str(e)}))
            sys.exit(0)
        if name.startswith("xl/sharedStrings"):
            for si in root.iter(ns + "si"):
                shared.append("".join(t.text or "" for t in si.iter(ns + "t")))
        elif name.startswith("xl/worksheets/"):
            for c in root.iter(ns + "c"):
                if c.get("t") == "inlineStr":
                    inline.append("".join(t.text or "" for t in c.iter(ns + "t")))
unescape = lambda s: re.sub("_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), s)
points = lambda texts: [[ord(ch) for ch in unescape(t)] for t in texts]
print(json.dumps({"shared": points(shared), "inline": points(inline)}))
)";
  const std::filesystem::path script = book.parent_path() / "read_cells.py";
  {
    FILE* f = std::fopen(script.c_str(), "wb");
    if (!f) return {{"error", "cannot write " + script.string()}};
    std::fputs(kScript, f);
    std::fclose(f);
  }
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + book.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {{"error", "cannot start python3"}};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return {{"error", out}};
  return parsed;
}

// The code points of UTF-8 text, surrogates written on their own (ED A0 80) read as themselves.
inline nlohmann::json code_points(std::string_view text) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(static_cast<std::uint32_t>(cp));
    i += n;
  }
  return out;
}

}  // namespace sheets_test
