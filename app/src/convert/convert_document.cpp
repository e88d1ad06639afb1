// Office documents into other office formats or PDF through LibreOffice, headless, with a fresh
// profile per call. The source is never changed; a file standing at the target is copied into the
// backup store before it is replaced.
//
// /usr/bin/soffice is a script that starts the real converter as its child, so LibreOffice runs as
// the leader of its own process group, and the whole group is killed at the time limit, when the
// user stops the task, or when the program itself ends: a stopped task can never write the user's
// file later.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/desktop_tools.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_lib::convert {

namespace text = velora_base::text;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kLimit{180};

constexpr const char* kSealedProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetProxyType" oor:op="fuse"><value>2</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetNoProxy" oor:op="fuse"><value></value></prop></item>
</oor:items>
)";

// Formulas calculated as a workbook is opened.
constexpr std::string_view kCalculateOnLoad =
    R"(<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
)";

// A workbook that asks to be calculated on load (writers that store no results, or 0 for every
// formula, ask so, and so does xlsx_edit once it has dropped the results): LibreOffice as installed
// shows the results stored in an Office Open XML book, zeros and gaps included, so such a book is
// converted with its formulas calculated as it is opened. Every other book keeps its stored results
// (functions LibreOffice does not know would turn into errors there). Only the workbook
// part is looked at, and no more of it than a workbook part holds.
bool calculated_on_load(const fs::path& source, const std::string& ext) {
  if (ext != "xlsx" && ext != "xlsm" && ext != "xltx") return false;
  auto package = velora_tools::zip::Package::open(source);
  if (!package) return false;
  auto xml = package->read("xl/workbook.xml", 1u << 20);
  if (!xml) return false;
  const std::string_view part(*xml);
  for (std::size_t at = part.find("calcPr"); at != std::string_view::npos; at = part.find("calcPr", at + 1)) {
    if (at == 0 || (part[at - 1] != '<' && part[at - 1] != ':')) continue;
    const std::string_view tag = part.substr(at, part.find('>', at) - at);
    for (std::string_view set : {"fullCalcOnLoad=\"1\"", "fullCalcOnLoad='1'", "fullCalcOnLoad=\"true\"", "fullCalcOnLoad='true'"})
      if (tag.find(set) != std::string_view::npos) return true;
  }
  return false;
}

struct Seams {
  std::mutex mutex;
  std::optional<std::optional<std::string>> office;
  std::optional<std::chrono::milliseconds> limit;
};
Seams& seams() {
  static Seams* s = new Seams();
  return *s;
}

std::optional<std::string> office_program() {
  {
    std::lock_guard lock(seams().mutex);
    if (seams().office) return *seams().office;
  }
  return desktop_tools::program_path("libreoffice");
}

std::chrono::milliseconds time_limit() {
  std::lock_guard lock(seams().mutex);
  return seams().limit.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
}

enum class Family { Spreadsheet, Document, Presentation };

struct FamilyInfo {
  Family family;
  std::vector<std::string_view> sources;
  std::vector<std::string_view> targets;
  std::string_view app_name;
};

const std::vector<FamilyInfo>& families() {
  static const std::vector<FamilyInfo> f = {
      {Family::Spreadsheet,
       {"xlsx", "xlsm", "xlsb", "xltx", "xls", "csv", "ods", "xlt"},
       {"pdf", "xlsx", "xls", "csv", "ods"},
       "Excel"},
      {Family::Document,
       {"docx", "docm", "dotx", "html", "doc", "rtf", "odt", "txt", "dot", "wps", "htm"},
       {"pdf", "docx", "doc", "rtf", "odt", "txt", "html"},
       "Word"},
      {Family::Presentation, {"pptx", "pptm", "ppsx", "ppt", "odp", "pps"}, {"pdf", "pptx", "odp"}, "PowerPoint"},
  };
  return f;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  if (!text::is_valid_utf8(e)) return {};
  return text::lower(e);
}

std::string joined(const std::vector<std::string_view>& list) {
  std::string out;
  for (auto v : list) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i));
}

// One LibreOffice run; the reason of a failure, or nothing on success.
// `kind` names what the source should be ("документ"); `own` is set when the reason is LibreOffice's
// own failure, told in a sentence of its own.
std::optional<std::string> run_office(const std::string& soffice, const fs::path& source, const std::string& format,
                                      const fs::path& output, const CancelGuardPtr& guard, std::string_view kind,
                                      bool& cancelled, bool& own) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const auto nanos = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  const fs::path work = tmp / fmt::format("velora-convert-{}-{}", ::getpid(), nanos);
  // Entered in the ledger of writes in flight before it exists: a program killed during the run
  // leaves the folder (the profile, perhaps a finished result) to the next start's sweep.
  velora_tools::TemporaryRecord recorded_work;
  recorded_work.enter(work);
  // The system's refusal at the temporary folder, said as every file tool says it: a full disk (no
  // block or no inode left) or no access there is the person's to mend, in the sentence naming it.
  const auto no_work_folder = [&](int err) {
    return convert_file::system_failure("не удалось создать рабочую папку", tmp, err);
  };
  fs::create_directories(work, ec);
  if (ec) return no_work_folder(ec.value());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{work};

  std::string profile = (work / "profile").string();
  // A document from outside may name pictures, frames and style sheets on this computer or on the
  // network: LibreOffice would put the user's files into the result and tell a tracker the document
  // was opened. The fresh profile blocks every link of a document that is not in a trusted place
  // (none is) and sends whatever still asks for the network to a proxy that answers nothing.
  fs::create_directories(work / "profile" / "user", ec);
  if (ec) return no_work_folder(ec.value());
  std::string profile_text = kSealedProfile;
  if (calculated_on_load(source, lower_ext(source))) profile_text.insert(profile_text.rfind("</oor:items>"), kCalculateOnLoad);
  if (auto written = convert_file::write_new_file(work / "profile" / "user" / "registrymodifications.xcu", profile_text);
      !written) {
    return no_work_folder(written.error());
  }
  std::string url = (profile.starts_with("/") ? "file://" : "file:///") + profile;
  namespace cp = velora_tools::child_process;
  // LibreOffice reads and writes a CSV's numbers in its locale, which follows the desktop's: on a
  // Russian one 1234.5 would be written as "1234,5" and "20.5" read as a text. A CSV is data, so it
  // is read and written with C's numbers; other conversions (a PDF a person reads) keep the desktop's.
  // In that locale LibreOffice would take a CSV's text for Latin-1 and write it in ASCII ("?" for
  // every Cyrillic letter) unless told UTF-8 (76), with its usual comma (44) and double quote (34).
  const bool csv_out = format == "csv";
  const bool csv_in = lower_ext(source) == "csv";
  cp::Command command{.program = soffice,
                      .args = {"-env:UserInstallation=" + url, "--headless", "--norestore", "--nologo"}};
  // A web page opened as one (Writer/Web) is exported as blank pages: it is read as a text
  // document instead.
  const std::string source_ext = lower_ext(source);
  if (source_ext == "html" || source_ext == "htm") command.args.emplace_back("--infilter=HTML (StarWriter)");
  if (csv_in) command.args.emplace_back("--infilter=Text - txt - csv (StarCalc):44,34,76,1");
  command.args.insert(command.args.end(), {"--convert-to", csv_out ? "csv:Text - txt - csv (StarCalc):44,34,76" : format,
                                           "--outdir", work.string(), source.string()});
  if (csv_in || csv_out) command.env.emplace_back("LC_ALL", "C.UTF-8");
  // LibreOffice's own temporaries go inside the working folder and with it, however the run ends:
  // a killed run would leave them in the system's temporary folder for good.
  fs::create_directories(work / "tmp", ec);
  if (ec) return no_work_folder(ec.value());
  command.env.emplace_back("TMPDIR", (work / "tmp").string());
  command.out.enabled = false;
  command.err = cp::Capture{true, 64 * 1024, cp::Keep::Head};
  // A result nobody waits for is no result: the launcher and the converter it starts end with this
  // program, however it ends, instead of finishing a PDF in a folder no one will read.
  command.ends_with_program = true;
  // A document from outside can make any engine allocate without end: LibreOffice too runs under
  // the engines' address-space limit.
  command.address_space = programs::engine_address_space();
  const auto limit = time_limit();
  cp::Watch watch{.limit = limit, .guard = guard, .poll = std::chrono::milliseconds(100)};
  auto ran = cp::run(command, watch);
  if (!ran) return fmt::format("не запускается: {}", ran.error());
  switch (ran->end) {
    case cp::End::Cancelled:
    case cp::End::Abandoned:
      cancelled = true;
      return std::string("остановлен пользователем");
    case cp::End::TimedOut:
      return fmt::format("не завершил конвертацию за {} с",
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    case cp::End::WaitFailed: return fmt::format("ожидание процесса: {}", ran->error);
    case cp::End::Exited: break;
  }
  std::string base = source.stem().string();
  const fs::path produced = work / (base + "." + format);
  if (fs::is_regular_file(produced, ec)) {
    // A stop that came as the converter ended keeps its result out all the same.
    if (velora_tools::cancel::stopped(guard)) {
      cancelled = true;
      return std::string("остановлен пользователем");
    }
    fs::rename(produced, output, ec);
    if (ec) {
      // Across file systems the copy goes to a hidden sibling first and is renamed over the target:
      // a copy the disk cuts short must leave the old file whole, not a part of the new one.
      const fs::path sibling = output.parent_path() / fmt::format(".velora-write-{:x}.tmp", nanos);
      velora_tools::TemporaryRecord recorded;
      recorded.enter(sibling);
      std::error_code cec;
      int err = 0;
      if (auto copied = convert_file::copy_bytes(produced, sibling); !copied) err = copied.error();
      else if (fs::rename(sibling, output, cec); cec) err = cec.value();
      if (err != 0) {
        fs::remove(sibling, cec);
        return convert_file::system_failure("не удалось положить результат на место", output, err);
      }
      fs::remove(produced, cec);
    }
    return std::nullopt;
  }
  std::string_view err = text::trim(ran->err);
  // LibreOffice says little of a disk that filled under it: a run that left no block free where it
  // worked, or that said so in the system's words, was cut short by the disk.
  if (convert_file::no_room_left(work) || velora_base::is_disk_full(err)) {
    return convert_file::system_failure("", tmp, ENOSPC);
  }
  if (WIFSIGNALED(ran->status)) {
    return fmt::format("прерван сигналом {} — вероятно, не хватило памяти; ничего не сохранено", WTERMSIG(ran->status));
  }
  // LibreOffice's own lines (its warnings among them) are for the log; the person is told which file
  // it could not take.
  velora_tools::trace::note("convert", fmt::format("LibreOffice: {}: {}", status_text(ran->status),
                                                   text::repair_utf8(first_chars(err, 4000))));
  own = true;
  const std::string shown = velora_tools::args::shown_path(source.native());
  if (err.find("source file could not be loaded") != std::string_view::npos)
    return fmt::format("LibreOffice не смог открыть «{}»: файл повреждён или это не {}", shown, kind);
  std::string target = format;
  for (char& c : target)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return fmt::format("LibreOffice не смог сделать {} из «{}»", target, shown);
}

// Office Open XML and OpenDocument files are ZIP packages. One that does not open as a package is
// damaged or another file under that name, and LibreOffice would read it as plain text and "succeed"
// with an empty or meaningless PDF. An old binary document or RTF under the new name is let through:
// LibreOffice tells those by their content.
std::optional<std::string> not_a_package(const fs::path& source, const std::string& ext) {
  static const std::vector<std::string_view> packaged = {"docx", "docm", "dotx", "xlsx", "xlsm", "xltx",
                                                         "xlsb", "pptx", "pptm", "ppsx", "odt",  "ods", "odp"};
  if (std::find(packaged.begin(), packaged.end(), ext) == packaged.end()) return std::nullopt;
  const std::string head = convert_file::first_bytes(source, 8);
  if (head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || head.starts_with("{\\rtf")) return std::nullopt;
  auto package = velora_tools::zip::Package::open(source);
  if (package && package->entries()) return std::nullopt;
  return fmt::format("Файл {} не открывается как документ .{}: он повреждён (например, скачан не до конца) или это "
                     "файл другого типа под этим именем",
                     velora_tools::args::shown_path(source.native()), ext);
}

}  // namespace

namespace testing {
void set_office_program(std::optional<std::optional<std::string>> program) {
  std::lock_guard lock(seams().mutex);
  seams().office = std::move(program);
}
void set_time_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(seams().mutex);
  seams().limit = limit;
}
}  // namespace testing

std::expected<Converted, std::string> convert_document(const json& args, const CancelGuardPtr& guard) {
  auto raw = velora_tools::args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto source = velora_tools::args::absolute(*raw);
  if (!source) return std::unexpected(source.error());
  auto raw_format = velora_tools::args::string_arg(args, "format");
  if (!raw_format) return std::unexpected(raw_format.error());
  std::string_view f = text::trim(*raw_format);
  while (!f.empty() && f.front() == '.') f.remove_prefix(1);
  const std::string format = text::lower(f);
  if (format.empty()) return std::unexpected(std::string("Нужен format — целевой формат (pdf, docx, xlsx, odt, ods, csv…)"));

  const std::string src_ext = lower_ext(*source);
  const FamilyInfo* family = nullptr;
  for (const auto& fam : families()) {
    if (std::find(fam.sources.begin(), fam.sources.end(), src_ext) != fam.sources.end()) family = &fam;
  }
  if (!family) {
    return std::unexpected(fmt::format(
        "Файлы .{} конвертировать нечем: таблицы (xlsx, xls, csv, ods), документы (docx, doc, rtf, odt, txt) и "
        "презентации (pptx, ppt, odp)",
        src_ext));
  }
  if (format == src_ext) return std::unexpected(fmt::format("Файл уже в формате .{}: конвертировать не во что", format));
  if (std::find(family->targets.begin(), family->targets.end(), format) == family->targets.end()) {
    return std::unexpected(fmt::format("Из .{} нельзя сделать .{}; доступно: {}", src_ext, format, joined(family->targets)));
  }

  fs::path output;
  std::optional<std::string> out_text;
  if (auto it = args.find("output"); it != args.end() && it->is_string()) {
    std::string t(text::trim(it->get<std::string>()));
    if (!t.empty()) out_text = t;
  }
  if (out_text) {
    auto abs = velora_tools::args::absolute(*out_text);
    if (!abs) return std::unexpected(abs.error());
    std::error_code ec;
    if (fs::is_directory(*abs, ec)) {
      std::string base = source->stem().string();
      if (!text::is_valid_utf8(base)) base = "Документ";
      output = *abs / (base + "." + format);
    } else {
      output = *abs;
    }
  } else {
    output = *source;
    output.replace_extension(format);
  }
  if (output.lexically_normal() == source->lexically_normal() || output == *source) {
    return std::unexpected(std::string("output совпадает с исходным файлом: исходник конвертация не меняет"));
  }
  std::error_code ec;
  const auto status = fs::status(*source, ec);
  // A file out of this user's reach is there all the same: only a missing one is "not found".
  if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) {
    return std::unexpected(convert_file::system_failure(
        fmt::format("Не удалось прочитать {}", velora_tools::args::shown_path(source->native())), *source, ec.value()));
  }
  if (!ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status))
    return std::unexpected(convert_file::not_a_file_text(*source));
  if (!fs::is_regular_file(status)) {
    return std::unexpected(fmt::format("Файл не найден: {}", velora_tools::args::shown_path(source->native())));
  }
  if (auto refused = not_a_package(*source, src_ext)) return std::unexpected(*refused);
  if (auto made = velora_tools::args::ensure_parent(output); !made) return std::unexpected(made.error());
  auto backup = velora_tools::backup::guard_copy(output, "convert_document");
  if (!backup) return std::unexpected(backup.error());

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> attempts = {fmt::format("{}: не установлен", family->app_name)};
  bool done = false;
  bool found = true;
  if (auto soffice = office_program()) {
    bool cancelled = false, own = false;
    const std::string_view kind = family->family == Family::Spreadsheet    ? "таблица"
                                  : family->family == Family::Presentation ? "презентация"
                                                                           : "документ";
    auto reason = run_office(*soffice, *source, format, output, guard, kind, cancelled, own);
    if (cancelled) {
      // The file at the output was not replaced: the copy kept of it before is no version of anything.
      if (*backup) velora_tools::backup::discard(**backup);
      return std::unexpected(std::string("Выполнение остановлено пользователем"));
    }
    // A full disk or a folder closed to the program is said in its own sentence: it is neither the
    // office program's fault nor a missing one. Nor is a file LibreOffice could not take.
    if (reason && (own || convert_file::is_said_in_full(*reason))) return std::unexpected(*reason);
    if (reason) attempts.push_back(fmt::format("LibreOffice: {}", *reason));
    else done = true;
  } else {
    found = false;
    attempts.emplace_back("LibreOffice: не установлен");
  }
  if (!done) {
    std::string list;
    for (const auto& a : attempts) {
      if (!list.empty()) list += "; ";
      list += a;
    }
    // Installing an office program mends nothing when one was found and failed for its own reason.
    if (found) return std::unexpected(fmt::format("Конвертировать не вышло: {}", list));
    return std::unexpected(fmt::format("Конвертировать не вышло: {}. Нужен Microsoft Office или LibreOffice", list));
  }
  auto size = fs::file_size(output, ec);
  if (ec) {
    return std::unexpected(fmt::format("Программа отработала, но файл {} не появился", velora_tools::args::shown_path(output.native())));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Converted c;
  c.path = velora_tools::args::shown_path(output.native());
  c.backup_id = *backup;
  c.data = json{{"from", velora_tools::args::shown_path(source->native())},
                {"to", format},
                {"engine", "libreoffice"},
                {"size", size},
                {"ms", static_cast<std::uint64_t>(ms.count())}};
  return c;
}

}  // namespace velora_lib::convert
