#pragma once
// Serialises numbered PDF objects into a whole file with a correct cross-reference
// table, so fixtures only describe their pages.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velora_testing {

// body[i] is object i's dictionary (or stream); body[0] is unused. Object 1 is the catalogue.
inline std::string pdf_from_objects(const std::vector<std::string>& body, std::string_view header = "%PDF-1.4\n") {
  std::string out(header);
  std::vector<std::size_t> offsets(body.size(), 0);
  for (std::size_t i = 1; i < body.size(); ++i) {
    offsets[i] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i, body[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", body.size());
  for (std::size_t i = 1; i < body.size(); ++i) out += fmt::format("{:010} 00000 n \n", offsets[i]);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", body.size(), xref);
  return out;
}

}  // namespace velora_testing
