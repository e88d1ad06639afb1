#include "first_call.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "velora_tools/atomic_file.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/reader_worker.hpp"

// Given by the first-call stubs of a runner built with them (absent elsewhere: its libraries are
// then linked the ordinary way, and there is nothing to load).
extern "C" int velora_fc_load(const char* stem, const char** library, char* why, unsigned long size)
    __attribute__((weak));

// Called by the stubs when a library fails inside a call: the call is answered with the reason,
// and what the call was writing is removed, before the process ends.
extern "C" [[noreturn]] void velora_fc_failed(const char* library, const char* why) {
  velora_tools::remove_own_recorded_temporaries();
  // A reader worker answers its call over its channel and ends there.
  velora_tools::reader_worker::fail_call(velora_tool_cli::unloadable_text(library, why));
  const std::string answer =
      velora_tools::dispatch::ToolResponse::failure(velora_tool_cli::unloadable_text(library, why)).dump() + "\n";
  for (std::size_t done = 0; done < answer.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, answer.data() + done, answer.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::_Exit(0);
}

namespace velora_tool_cli {

namespace {

using Stems = std::vector<std::string_view>;

// The tools library's own heavier libraries, which the file, sheet, Word, PDF, archive and backup
// tools share: text encodings and case (ICU), patterns, packages and their XML, digests and random
// names for backups and temporaries.
const Stems kDocuments = {"icuuc", "re2", "zip", "expat", "pugixml", "crypto"};

// The arithmetic and the records that need none of them.
constexpr std::string_view kLight[] = {"calc",          "vat_calc",        "format_ru",      "validate_ids",
                                       "business_days", "amount_in_words", "vacation_period", "get_system_info"};

// The shell's families, by the router's module.
const Stems kWebView = {"webkit2gtk-4.1", "javascriptcoregtk-4.1", "gtk-3",       "gdk-3",      "cairo",
                        "gdk_pixbuf-2.0", "soup-3.0",              "gio-2.0",     "gobject-2.0", "X11"};
const Stems kDesktop = {"gtk-3", "gdk-3",  "gdk_pixbuf-2.0", "cairo",      "gio-2.0", "gobject-2.0", "notify",
                        "vips",  "X11",    "Xtst",           "Xrandr",     "Xcomposite", "Xext",     "Xdamage"};
const Stems kVision = {"vips",   "poppler-cpp", "curl",   "ssl",        "crypto", "gio-2.0",
                       "gobject-2.0", "X11",    "Xext",   "Xrandr",     "Xcomposite", "Xdamage"};
const Stems kWebSearch = {"curl", "ssl", "crypto", "xml2", "gio-2.0", "gobject-2.0"};
const Stems kVideo = {"curl", "ssl", "crypto", "sodium", "archive", "zip", "gio-2.0", "gobject-2.0"};
const Stems kMail = {"gmime-3.0", "secret-1", "curl", "ssl", "crypto", "zip", "gio-2.0", "gobject-2.0"};
const Stems kBridge = {"gio-2.0", "gobject-2.0"};
// A conversion loads nothing first: its engines' libraries come through the conversion's own
// loader, which says so when one cannot be loaded, and what else it needs (a package for a Word
// result) it needs only now and then, late in the call, where a failure gets the stubs' answer and
// the call's work is removed. A conversion's start stays that of the runner.
const Stems kConversion = {};

Stems joined(Stems a, const Stems& b) {
  for (auto s : b)
    if (std::find(a.begin(), a.end(), s) == a.end()) a.push_back(s);
  return a;
}

}  // namespace

std::vector<std::string_view> call_libraries(std::string_view tool, std::string_view module) {
  if (module.empty()) {
    if (std::find(std::begin(kLight), std::end(kLight), tool) != std::end(kLight)) return {};
    if (tool == "run_command") return {"icuuc"};
    // The text of a PDF needs none of them: poppler and qpdf come with the PDF module, which says
    // so itself when it cannot be loaded.
    if (tool == "read_pdf") return {};
    if (tool == "create_xlsx") return joined(kDocuments, {"xlsxwriter"});
    return kDocuments;
  }
  auto is = [&](std::string_view family) {
    return module == family || (module.starts_with(family) && module.size() > family.size() &&
                                module[family.size()] == '.');
  };
  if (is("browser.connect")) return kBridge;
  if (is("browser")) return kWebView;
  if (is("vision")) return kVision;
  if (is("web_search")) return kWebSearch;
  if (is("video")) return kVideo;
  if (is("mail")) return kMail;
  if (is("desktop")) return kDesktop;
  if (is("convert")) return kConversion;
  return {};
}

std::optional<std::string> load_libraries(const std::vector<std::string_view>& stems) {
  if (!velora_fc_load) return std::nullopt;
  for (auto stem : stems) {
    const std::string name(stem);
    const char* library = nullptr;
    char why[1024] = {};
    if (!velora_fc_load(name.c_str(), &library, why, sizeof why)) return unloadable_text(library ? library : name, why);
  }
  return std::nullopt;
}

std::string unloadable_text(std::string_view library, std::string_view why) {
  return fmt::format("Библиотека {} не загружается: {}", library, why);
}

}  // namespace velora_tool_cli
