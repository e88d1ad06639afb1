// The catalogue of installable programs, the program lookup with its process-wide cache, and the
// supervised runner of the conversion engines.

#include "velora_lib/programs.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/path_env.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::programs {

namespace text = velora_base::text;

const std::vector<Program>& catalogue() {
  static const std::vector<Program> entries = {
      {"ffmpeg", "FFmpeg", "ffmpeg", {"ffmpeg"}, "https://ffmpeg.org/download.html", true},
      {"poppler", "Poppler", "pdftoppm", {"poppler-utils"}, "https://poppler.freedesktop.org/", true},
      {"pandoc", "Pandoc", "pandoc", {"pandoc"}, "https://pandoc.org/installing.html", true},
      {"imagemagick", "ImageMagick", "magick", {"imagemagick"}, "https://imagemagick.org/script/download.php", true},
      {"7zip", "7-Zip", "7z", {"p7zip-full"}, "https://www.7-zip.org/download.html", true},
      {"libreoffice",
       "LibreOffice",
       "soffice",
       {"libreoffice-writer-nogui", "libreoffice-calc-nogui", "libreoffice-impress-nogui"},
       "https://www.libreoffice.org/download/download-libreoffice/",
       true},
      {"calibre", "Calibre", "ebook-convert", {"calibre"}, "https://calibre-ebook.com/download_linux", true},
      {"djvulibre", "DjVuLibre", "ddjvu", {"djvulibre-bin"}, "https://djvu.sourceforge.net/", true},
      // RAR archives for extract_archive: 7-Zip as Debian ships it cannot open them.
      {"unar", "unar", "unar", {"unar"}, "https://packages.debian.org/stable/unar", true},
  };
  return entries;
}

const Program* program(std::string_view id) {
  std::string key = text::lower(text::trim(id));
  for (const auto& entry : catalogue()) {
    if (entry.id == key) return &entry;
  }
  return nullptr;
}

namespace {

struct Cache {
  std::mutex mutex;
  std::optional<std::map<std::string, std::string>> found;
  std::optional<std::vector<fs::path>> fixed_override;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Other names a lookup key answers to on this system: Debian ships ImageMagick 6 without `magick`
// (its `convert` takes the same arguments here), and the headless browser is whichever Chromium
// family browser is installed.
std::vector<std::string> names_for(const std::string& key) {
  if (key == "magick") return {"magick", "convert"};
  if (key == "msedge") return {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "chromium",
                               "chromium-headless-shell"};
  return {key};
}

std::vector<fs::path> fixed_folders() {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().fixed_override) return *cache().fixed_override;
  }
  std::vector<fs::path> dirs = {"/usr/local/bin", "/usr/bin", "/bin"};
  if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(fs::path(home) / ".local" / "bin");
  return dirs;
}

bool overridden() {
  std::lock_guard lock(cache().mutex);
  return cache().fixed_override.has_value();
}

// An entry that is not a folder, not following a link: a dangling link still counts as found.
bool usable(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::optional<std::string> search(const std::vector<fs::path>& list) {
  for (const auto& p : list) {
    if (usable(p)) return p.string();
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> candidates(std::string_view name) {
  const std::string key = text::lower(name);
  std::vector<fs::path> dirs = velora_tools::path_env::path_dirs();
  for (auto& d : fixed_folders()) dirs.push_back(d);
  std::vector<fs::path> out;
  for (const auto& n : names_for(key)) {
    for (const auto& d : dirs) out.push_back(d / n);
  }
  // LibreOffice's own launcher, when no link to it is on PATH.
  if (key == "soffice" && !overridden()) out.emplace_back("/usr/lib/libreoffice/program/soffice");
  return out;
}

std::optional<std::string> locate(std::string_view name) {
  const std::string key = text::lower(name);
  std::optional<std::string> cached;
  {
    std::lock_guard lock(cache().mutex);
    if (cache().found) {
      auto it = cache().found->find(key);
      if (it != cache().found->end()) cached = it->second;
    }
  }
  if (cached && usable(*cached)) return cached;
  auto found = search(candidates(key));
  if (!found) return std::nullopt;
  std::lock_guard lock(cache().mutex);
  if (!cache().found) cache().found.emplace();
  (*cache().found)[key] = *found;
  return found;
}

void forget(std::string_view name) {
  std::lock_guard lock(cache().mutex);
  if (cache().found) cache().found->erase(text::lower(name));
}

namespace testing {
void set_fixed_folders(std::optional<std::vector<fs::path>> folders) {
  std::lock_guard lock(cache().mutex);
  cache().fixed_override = std::move(folders);
  cache().found.reset();
}
}  // namespace testing

// ---- the runner ----

std::string Finished::tail(std::size_t limit) const {
  std::string_view chosen = text::trim(stderr_text);
  if (chosen.empty()) chosen = text::trim(stdout_text);
  std::size_t chars = 0;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if ((static_cast<unsigned char>(chosen[i]) & 0xC0) != 0x80) {
      starts.push_back(i);
      ++chars;
    }
  }
  if (chars <= limit) return std::string(chosen);
  return "…" + std::string(chosen.substr(starts[chars - limit]));
}

namespace {

std::string name_of(const std::string& program) {
  std::string name = fs::path(program).filename().string();
  return text::repair_utf8(name);
}

std::optional<std::uint64_t> address_space_override;
std::mutex address_space_mutex;

std::expected<Finished, std::string> run_supervised(const std::string& program, const std::vector<std::string>& args,
                                                    const std::vector<std::pair<std::string, std::string>>& env,
                                                    std::chrono::duration<double> limit, const CancelGuardPtr& guard,
                                                    const std::function<bool()>& keep_going, bool ends_with_program,
                                                    Memory memory, std::string_view who = {}) {
  namespace cp = velora_tools::child_process;
  const std::string name = name_of(program);
  cp::Command command{.program = program, .args = args};
  command.ends_with_program = ends_with_program;
  if (memory == Memory::Engine) command.address_space = engine_address_space();
  // The first pair only: callers pass one at most.
  if (!env.empty()) command.env.push_back(env.front());
  // Results are read from standard output; standard error only feeds the message tail.
  command.out = cp::Capture{true, 64u * 1024 * 1024, cp::Keep::Head};
  command.err = cp::Capture{true, 64u * 1024, cp::Keep::Tail};
  cp::Watch watch{.limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                  .guard = guard,
                  .keep_going = keep_going};
  if (memory == Memory::Group) watch.resident_limit = engine_address_space();
  auto ran = cp::run(command, watch);
  if (!ran) return std::unexpected(fmt::format("{} не запускается: {}", name, ran.error()));
  switch (ran->end) {
    case cp::End::Cancelled:
      return std::unexpected(std::string("Выполнение остановлено пользователем"));
    case cp::End::TimedOut:
      return std::unexpected(timed_out_text(program, limit));
    case cp::End::Abandoned:
      if (ran->resident_exceeded) return std::unexpected(over_memory_text(who.empty() ? name : who, *watch.resident_limit));
      return std::unexpected(fmt::format("{} остановлен: ждать дальше бессмысленно", name));
    case cp::End::WaitFailed:
      return std::unexpected(ran->error);
    case cp::End::Exited:
      break;
  }
  return Finished{std::move(ran->out), std::move(ran->err), ran->code(), ran->signal()};
}

}  // namespace

std::uint64_t engine_address_space() {
  {
    std::lock_guard lock(address_space_mutex);
    if (address_space_override) return *address_space_override;
  }
  constexpr std::uint64_t kGiB = 1ull << 30;
  std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    processors = static_cast<std::uint64_t>(CPU_COUNT(&set));
  const std::uint64_t wanted = 4 * kGiB + processors * (kGiB / 4);
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return wanted;
  return std::min(wanted, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2);
}

std::string over_memory_text(std::string_view who, std::uint64_t limit) {
  return fmt::format("{} остановлен: его процессы заняли больше {} памяти — этот файл требует памяти без меры, его не "
                     "перевожу; ничего не сохранено",
                     who, convert_file::size_text(limit));
}

Memory engine_memory(convert_file::Engine engine) {
  switch (engine) {
    // The browser family reserves tens of gigabytes of address space by design and cannot start
    // under any such limit; Calibre draws its PDF through the same engine. Their processes are
    // held to the limit together instead.
    case convert_file::Engine::HeadlessBrowser:
    case convert_file::Engine::EbookConvert: return Memory::Group;
    default: return Memory::Engine;
  }
}

std::string killed_by_signal_text(convert_file::Engine engine, int signal) {
  return fmt::format("{} прерван сигналом {} — вероятно, не хватило памяти; ничего не сохранено",
                     convert_file::title(engine), signal);
}

namespace testing {
void set_engine_address_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(address_space_mutex);
  address_space_override = bytes;
}
}  // namespace testing

std::string timed_out_text(const std::string& program, std::chrono::duration<double> limit) {
  return fmt::format("{} не уложился в {} с и был остановлен", name_of(program), static_cast<long long>(limit.count()));
}

std::expected<Finished, std::string> run_with_env(const std::string& program, const std::vector<std::string>& args,
                                                  const std::vector<std::pair<std::string, std::string>>& env,
                                                  std::chrono::duration<double> limit, const CancelGuardPtr& guard,
                                                  const std::function<bool()>& keep_going, Memory memory) {
  return run_supervised(program, args, env, limit, guard, keep_going, false, memory);
}

std::expected<Finished, std::string> run_engine(convert_file::Engine engine, const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::duration<double> limit, const CancelGuardPtr& guard,
                                                const std::function<bool()>& keep_going,
                                                const std::optional<fs::path>& temp) {
  // An engine's work is for this program alone: a program that dies, however it dies, takes its
  // engine along instead of leaving it writing into the person's folder.
  std::vector<std::pair<std::string, std::string>> env;
  if (temp) env.emplace_back("TMPDIR", temp->string());
  auto done = run_supervised(program, args, env, limit, guard,
                             keep_going ? keep_going : std::function<bool()>([] { return true; }), true,
                             engine_memory(engine), convert_file::title(engine));
  if (!done) return done;
  if (done->code == 0) return done;
  if (done->signal) return std::unexpected(killed_by_signal_text(engine, *done->signal));
  return std::unexpected(engine_failure_text(engine, done->stderr_text.empty() ? done->stdout_text : done->stderr_text, done->code));
}

namespace {

struct Job {
  std::vector<fs::path> inputs;
  std::string target;
};
thread_local std::vector<Job> jobs;

// The engine's name in a sentence of ours.
std::string_view said_name(convert_file::Engine engine) {
  switch (engine) {
    case convert_file::Engine::Pdftoppm: return "Poppler";
    case convert_file::Engine::EbookConvert: return "Calibre";
    case convert_file::Engine::HeadlessBrowser: return "Браузер без окна";
    case convert_file::Engine::Ddjvu: return "DjVuLibre";
    default: return convert_file::title(engine);
  }
}

bool says_any(std::string_view output, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return output.find(w) != std::string_view::npos; });
}

// What an engine writes when the file it was given is not what its name says, or is cut short.
bool could_not_read(convert_file::Engine engine, std::string_view output) {
  using convert_file::Engine;
  switch (engine) {
    case Engine::Magick:
      return says_any(output, {"no images defined", "improper image header", "insufficient image data", "corrupt image",
                               "no decode delegate", "unable to read", "negative or zero image size",
                               "premature end", "not a JPEG file", "CRC error", "IHDR"});
    case Engine::Ffmpeg:
      return says_any(output, {"Invalid data found when processing input", "moov atom not found",
                               "could not find codec parameters", "Could not find codec parameters", "End of file"});
    case Engine::Pdftoppm:
      return says_any(output, {"Syntax Error", "Couldn't read xref", "May not be a PDF", "Couldn't find trailer",
                               "Couldn't open file"});
    case Engine::EbookConvert:
      return says_any(output, {"Invalid ZIP file", "BadZipFile", "BadZipfile", "is not a zip file", "not a zip file",
                               "No such file or directory: 'META-INF", "Invalid EPUB", "DRMError"});
    case Engine::Ddjvu: return says_any(output, {"Unrecognized DjVu", "corrupted", "Unexpected End Of File"});
    default: return false;
  }
}

// An ffmpeg asked for a track the file has none of (a sound taken from a silent video).
bool lacks_the_track(convert_file::Engine engine, std::string_view output) {
  return engine == convert_file::Engine::Ffmpeg &&
         says_any(output, {"does not contain any stream", "matches no streams", "Output file is empty"});
}

std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

EngineJob::EngineJob(std::vector<fs::path> inputs, std::string target) {
  jobs.push_back(Job{std::move(inputs), std::move(target)});
}

EngineJob::~EngineJob() { jobs.pop_back(); }

std::string engine_failure_text(convert_file::Engine engine, std::string_view output, std::optional<int> code) {
  const std::string code_text = code ? std::to_string(*code) : std::string("—");
  // The engine's own lines are for whoever reads the log: a person is told what failed, in words.
  velora_tools::trace::note("convert", fmt::format("{} завершилась с ошибкой (код {}): {}", convert_file::title(engine),
                                                   code_text, text::repair_utf8(std::string(output.substr(0, 8000)))));
  const std::string_view name = said_name(engine);
  if (jobs.empty() || jobs.back().inputs.empty())
    return fmt::format("{} завершился с ошибкой (код {})", name, code_text);
  const Job& job = jobs.back();
  // Of several files, the one the engine names; the first where it names none.
  const fs::path* file = &job.inputs.front();
  for (const auto& input : job.inputs) {
    if (output.find(input.filename().string()) != std::string_view::npos) {
      file = &input;
      break;
    }
  }
  const std::string shown = velora_tools::args::shown_path(file->native());
  std::string kind = file->extension().string();
  if (!kind.empty()) kind.erase(0, 1);
  kind = upper_ascii(kind);
  const std::string target = upper_ascii(job.target);
  if (could_not_read(engine, output)) {
    if (kind.empty() || !text::is_valid_utf8(kind)) return fmt::format("{} не смог прочитать «{}»: файл повреждён", name, shown);
    return fmt::format("{} не смог прочитать «{}»: файл повреждён или это не {}", name, shown, kind);
  }
  if (lacks_the_track(engine, output)) return fmt::format("{} не нашёл в «{}» дорожки для {}", name, shown, target);
  return fmt::format("{} не смог сделать {} из «{}»", name, target, shown);
}

}  // namespace velora_lib::programs
