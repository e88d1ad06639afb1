#include "velora_tools/zip_package.hpp"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::zip {

namespace fd = velora_tools::filetools_detail;

namespace {

// The most a whole read takes on the archive's word before it has inflated anything.
constexpr std::uint64_t kReservedAtOnce = 64ull << 20;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string archive_error(::zip* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Asked by the library between entries and between blocks while it writes an archive.
int stop_requested(::zip*, void* guard) { return static_cast<const cancel::CancelGuard*>(guard)->is_cancelled() ? 1 : 0; }

void stop_writes_on(::zip* archive, const cancel::CancelGuardPtr& stop) {
  if (stop) zip_register_cancel_callback_with_state(archive, stop_requested, nullptr, stop.get());
}

bool is_stopped(const cancel::CancelGuardPtr& stop) { return stop && stop->is_cancelled(); }

// Closes a descriptor on every path out of a function.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The hidden sibling an archive is built in before it is renamed over its target; removed unless
// the rename happened, so a failed write leaves the target and its folder as they were.
class SiblingTemp {
 public:
  SiblingTemp() = default;
  SiblingTemp(const SiblingTemp&) = delete;
  SiblingTemp& operator=(const SiblingTemp&) = delete;
  ~SiblingTemp() {
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  }

  // Creates the sibling and answers its open descriptor (the caller closes it), or the system error.
  std::expected<int, std::string> create(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Named like every writer's temporary, so what a killed write leaves is swept by the next one.
    std::string pattern = (folder / ".velora-write-XXXXXX.tmp").string();
    const int handle = ::mkstemps(pattern.data(), 4);
    if (handle < 0) return std::unexpected(fd::last_os_error());
    path_ = pattern;
    recorded_.enter(path_);
    return handle;
  }

  const std::filesystem::path& path() const { return path_; }

  // libzip may have put a new file in place of the sibling: the mode and the sync are done by path.
  std::expected<void, std::string> commit(const std::filesystem::path& target, mode_t mode, Flush flush = Flush::now) {
    FdGuard done{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (done.fd < 0) return std::unexpected(fd::last_os_error());
    if (::fchmod(done.fd, mode) != 0) return std::unexpected(fd::last_os_error());
    if (flush == Flush::now && ::fsync(done.fd) != 0) return std::unexpected(fd::last_os_error());
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(fd::last_os_error());
    committed_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
  TemporaryRecord recorded_;  // closed after the temporary's unlink or rename (declared after path_)
};

// An entry's bytes as its stream makes them while the library writes the package. The size is
// told up front, so the entry gets the headers of its true size (an entry of unknown size would be
// written with the large-archive extensions, which office programs take for a damaged file).
struct StreamedState {
  std::shared_ptr<EntryStream> stream;
  std::shared_ptr<std::string> error_text;
  zip_error_t error{};
};

zip_int64_t read_stream(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<StreamedState*>(state);
  const auto failed = [&](const std::string& why) -> zip_int64_t {
    *s->error_text = why;
    zip_error_set(&s->error, ZIP_ER_READ, 0);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (auto opened = s->stream->open(); !opened) return failed(opened.error());
      return 0;
    case ZIP_SOURCE_READ: {
      auto got = s->stream->read(static_cast<char*>(data), static_cast<std::size_t>(len));
      if (!got) return failed(got.error());
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* out = static_cast<zip_stat_t*>(data);
      zip_stat_init(out);
      out->size = s->stream->size();
      out->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* streamed_source(::zip* archive, const std::shared_ptr<EntryStream>& stream,
                              const std::shared_ptr<std::string>& error_text) {
  auto* state = new StreamedState{stream, error_text};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(archive, read_stream, state);
  if (!source) delete state;
  return source;
}

}  // namespace

std::expected<Package, std::string> Package::open(const std::filesystem::path& path) {
  // An own descriptor first, so a missing or unreadable file is reported with the system's text and
  // only a damaged one with the ZIP reader's; a pipe or a device is said to be one.
  auto file = workspace::open_input(path);
  if (!file) {
    if (file.error().kind == workspace::InputFailure::Kind::not_a_file)
      return std::unexpected(workspace::not_a_file_text(fd::path_text(path)));
    return std::unexpected(fd::input_failure_text(file.error()));
  }
  return open(std::move(*file));
}

std::expected<Package, std::string> Package::open(workspace::InputFile file) {
  int error = 0;
  ::zip* archive = zip_fdopen(file.fd(), ZIP_RDONLY, &error);  // owns the descriptor on success
  if (!archive) return std::unexpected(zip_error_text(error));
  (void)file.release();
  Package package;
  package.archive_ = archive;
  return package;
}

Package::Package(Package&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

Package& Package::operator=(Package&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

Package::~Package() {
  if (archive_) zip_discard(archive_);
}

std::optional<std::uint64_t> Package::locate(std::string_view name) const {
  if (!archive_) return std::nullopt;
  const std::string key(name);
  zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) index = zip_name_locate(archive_, key.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

bool Package::has(std::string_view name) const { return locate(name).has_value(); }

std::optional<std::uint64_t> Package::declared_size(std::string_view name) const {
  auto index = locate(name);
  if (!index) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, *index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  return st.size;
}

std::optional<std::string> Package::find(std::string_view name) const {
  auto index = locate(name);
  if (!index) return std::nullopt;
  const char* stored = zip_get_name(archive_, *index, ZIP_FL_ENC_GUESS);
  if (!stored) return std::nullopt;
  return std::string(stored);
}

std::expected<std::vector<EntryInfo>, std::string> Package::entries() const {
  std::vector<EntryInfo> out;
  if (!archive_) return out;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0)
      return std::unexpected(archive_error(archive_));
    EntryInfo e;
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (const char* raw = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)) e.stored_name = raw;
    // Read strictly, a name without the UTF-8 flag is taken as CP437: the same bytes back only when
    // the flag is set (or the name is ASCII).
    if (const char* strict = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT))
      e.utf8_name = e.stored_name == strict;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed_size = st.comp_size;
    if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    if (st.valid & ZIP_STAT_MTIME) e.mtime = static_cast<std::int64_t>(st.mtime);
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    out.push_back(std::move(e));
  }
  return out;
}

EntryReader::EntryReader(EntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), name_(std::move(other.name_)) {}

EntryReader::~EntryReader() {
  if (file_) zip_fclose(file_);
}

std::expected<std::size_t, std::string> EntryReader::read(char* into, std::size_t size) {
  const zip_int64_t got = zip_fread(file_, into, size);
  if (got < 0) return std::unexpected(fmt::format("часть {} повреждена: {}", name_, zip_file_strerror(file_)));
  return static_cast<std::size_t>(got);
}

std::expected<EntryReader, std::string> Package::open_entry(std::string_view name) const {
  auto index = locate(name);
  if (!index) return std::unexpected(fmt::format("в архиве нет части {}", name));
  zip_file_t* file = zip_fopen_index(archive_, *index, 0);
  if (!file) return std::unexpected(fmt::format("часть {} не читается: {}", name, archive_error(archive_)));
  return EntryReader(file, std::string(name));
}

std::expected<void, std::string> Package::stream(std::string_view name, const ChunkFn& chunk) const {
  auto reader = open_entry(name);
  if (!reader) return std::unexpected(reader.error());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto got = reader->read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0 || !chunk(buffer.data(), *got)) return {};
  }
}

std::expected<std::string, std::string> Package::read(std::string_view name, std::uint64_t max_bytes) const {
  const auto too_big = [&] {
    return fmt::format("часть {} слишком велика: больше {} МБ", name, max_bytes / (1024 * 1024));
  };
  std::string out;
  // The declared size can lie, so the cap is checked again while reading.
  if (auto declared = declared_size(name)) {
    if (*declared > max_bytes) return std::unexpected(too_big());
    // One buffer of the declared size instead of doubling from 64 KiB: each step of the growth
    // is fresh memory copied again. A size that lies costs at most its own growth afterwards.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kReservedAtOnce)));
  }
  bool over = false;
  auto done = stream(name, [&](const char* data, std::size_t size) {
    if (out.size() + size > max_bytes) {
      over = true;
      return false;
    }
    out.append(data, size);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  if (over) return std::unexpected(too_big());
  return out;
}

std::expected<void, std::string> rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                                         const std::vector<NewEntry>& changes, const std::vector<std::string>& removed,
                                         Flush flush, const cancel::CancelGuardPtr& stop) {
  const std::string shown = fd::path_text(target);
  const auto failed = [&](const std::string& why) {
    return velora_base::write_failure(shown, fmt::format("не удалось записать {}: {}", shown, why));
  };
  std::set<std::string_view> names;
  for (const auto& change : changes) {
    if (change.name.empty()) return std::unexpected(failed("у части нет имени"));
    if (!names.insert(change.name).second) return std::unexpected(failed(fmt::format("часть {} задана дважды", change.name)));
  }
  std::set<std::string_view> dropped;
  for (const auto& name : removed) {
    if (names.contains(name)) return std::unexpected(failed(fmt::format("часть {} и заменяется, и удаляется", name)));
    if (!dropped.insert(name).second) return std::unexpected(failed(fmt::format("часть {} удаляется дважды", name)));
  }
  // The source must be a readable package before anything is written; what is copied is the very
  // file that was looked at.
  auto opened = workspace::open_input(source);
  if (!opened) {
    if (opened.error().kind == workspace::InputFailure::Kind::not_a_file)
      return std::unexpected(workspace::not_a_file_text(fd::path_text(source)));
    return std::unexpected(fd::input_failure_text(opened.error()));
  }
  const struct stat source_stat = opened->stat();
  FdGuard in{opened->release()};
  {
    const int again = ::open(fmt::format("/proc/self/fd/{}", in.fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (again < 0) return std::unexpected(fd::last_os_error());
    struct stat again_stat {};
    (void)::fstat(again, &again_stat);
    if (auto check = Package::open(workspace::InputFile(again, again_stat)); !check) return std::unexpected(check.error());
  }

  // The copy goes to a hidden sibling of the target; libzip then rewrites only what changed in it
  // (its unchanged entries are copied raw, never recompressed) and the sibling is renamed into place.
  SiblingTemp sibling;
  auto created = sibling.create(target);
  if (!created) return std::unexpected(failed(created.error()));
  FdGuard out{*created};
  const std::filesystem::path& temp = sibling.path();

  if (auto copied = fd::copy_fd(in.fd, out.fd, stop); !copied)
    return std::unexpected(is_stopped(stop) ? copied.error() : failed(copied.error()));
  ::close(std::exchange(out.fd, -1));

  int error = 0;
  ::zip* archive = zip_open(temp.c_str(), 0, &error);
  if (!archive) return std::unexpected(failed(zip_error_text(error)));
  stop_writes_on(archive, stop);
  const auto abandon = [&](std::string why) {
    zip_discard(archive);
    if (is_stopped(stop)) return std::unexpected(std::string(cancel::kStoppedText));
    return std::unexpected(failed(why));
  };
  // By the stored name only: a case-insensitive match could take away a part the caller did not mean.
  for (const auto& name : removed) {
    const zip_int64_t found = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_GUESS);
    if (found < 0) return abandon(fmt::format("в архиве нет части {}", name));
    if (zip_delete(archive, static_cast<zip_uint64_t>(found)) != 0) return abandon(archive_error(archive));
  }
  // What a stream of an entry answered when it could not make its bytes: said instead of the
  // library's "read error".
  auto stream_error = std::make_shared<std::string>();
  for (const auto& change : changes) {
    zip_source_t* data = change.stream ? streamed_source(archive, change.stream, stream_error)
                                       : zip_source_buffer(archive, change.data.data(), change.data.size(), 0);
    if (!data) return abandon(archive_error(archive));
    const zip_int64_t found = zip_name_locate(archive, change.name.c_str(), ZIP_FL_ENC_GUESS);
    if (found >= 0) {
      const auto index = static_cast<zip_uint64_t>(found);
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive, index, 0, &st) != 0) return abandon(archive_error(archive));
      if (zip_file_replace(archive, index, data, 0) != 0) {
        zip_source_free(data);
        return abandon(archive_error(archive));
      }
      // A stored entry stays stored: ODF's "mimetype" must be readable without inflating. A streamed
      // one is a part of hundreds of megabytes: deflated at zlib's usual level, not the library's
      // best, which takes four times as long for a file a percent smaller. (The library forgets a
      // level given with the entry's own method, so it is given with the default one, deflate.)
      const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
      const bool usual_level = change.stream && !stored;
      if (zip_set_file_compression(archive, index, stored ? ZIP_CM_STORE : usual_level ? ZIP_CM_DEFAULT : ZIP_CM_DEFLATE,
                                   usual_level ? 6 : 0) != 0)
        return abandon(archive_error(archive));
      if ((st.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(archive, index, st.mtime, 0) != 0)
        return abandon(archive_error(archive));
    } else {
      const zip_int64_t added = zip_file_add(archive, change.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (added < 0) {
        zip_source_free(data);
        return abandon(archive_error(archive));
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 0) != 0)
        return abandon(archive_error(archive));
    }
  }
  // Packages written on Windows carry no Unix mode: unzipped by a user here, such an entry comes
  // out unreadable (mode 0). Entries without one get the usual 0644 (0755 for folders); their
  // bytes are still copied as they were.
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) continue;
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0777) != 0) continue;
    const char* entry_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const bool folder = entry_name && *entry_name && entry_name[std::strlen(entry_name) - 1] == '/';
    const zip_uint32_t mode = folder ? (040755u << 16) | 0x10u : (0100644u << 16);
    if (zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, mode) != 0)
      return abandon(archive_error(archive));
  }
  if (zip_close(archive) != 0) return abandon(stream_error->empty() ? archive_error(archive) : *stream_error);
  if (is_stopped(stop)) return std::unexpected(std::string(cancel::kStoppedText));

  if (auto done = sibling.commit(target, source_stat.st_mode & 07777, flush); !done)
    return std::unexpected(failed(done.error()));
  return {};
}

std::optional<std::set<std::string>> reachable(
    const std::vector<std::string>& roots,
    const std::function<std::optional<std::vector<std::string>>(const std::string& part)>& related) {
  std::set<std::string> seen;
  std::vector<std::string> todo;
  for (const auto& r : roots)
    if (seen.insert(r).second) todo.push_back(r);
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    auto next = related(part);
    if (!next) return std::nullopt;
    for (auto& n : *next)
      if (seen.insert(n).second) todo.push_back(std::move(n));
  }
  return seen;
}

// ---- new archives ----

std::expected<Writer, std::string> Writer::create(const std::filesystem::path& target,
                                                  const cancel::CancelGuardPtr& stop) {
  // An own descriptor first: a folder in the way or a missing right is the system's text.
  const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) return std::unexpected(velora_base::write_failure(fd::path_text(target), fd::last_os_error()));
  ::close(file);
  int error = 0;
  ::zip* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return std::unexpected(velora_base::write_failure(fd::path_text(target), zip_error_text(error)));
  stop_writes_on(archive, stop);
  Writer writer;
  writer.archive_ = archive;
  writer.target_ = target;
  writer.stop_ = stop;
  return writer;
}

Writer::Writer(Writer&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      target_(std::move(other.target_)),
      entries_(other.entries_),
      stop_(std::move(other.stop_)),
      refusal_(std::move(other.refusal_)) {}

Writer::~Writer() { (void)finish(); }

namespace {

// A file of the archive as the library reads it when the archive is finished: what the library's
// own file source does, from the status taken when the file was added (the library would take it
// again) and through one plain descriptor (not a stream that asks the system twice more). The
// library sees the same size, time and attributes, so the archive is the same to the byte.
struct SourceFile {
  std::string path;
  struct stat st;
  // The call's stop, looked at before every block: one large file compresses for seconds.
  const cancel::CancelGuard* stop = nullptr;
  std::shared_ptr<std::string> refusal;  // the writer's: where a refusal of the guard is told
  int fd = -1;
  zip_uint64_t offset = 0;
  zip_error_t error{};
};

zip_int64_t read_source_file(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<SourceFile*>(state);
  const auto size = static_cast<zip_uint64_t>(f->st.st_size);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (f->stop && f->stop->is_cancelled()) {
        zip_error_set(&f->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      {
        // In a guarded call through the folder held since the check, as every reader opens.
        auto in = workspace::open_input(f->path);
        if (!in) {
          if (in.error().kind == workspace::InputFailure::Kind::refused && f->refusal) *f->refusal = in.error().text;
          zip_error_set(&f->error, ZIP_ER_OPEN, in.error().error ? in.error().error : EPERM);
          return -1;
        }
        f->fd = in->release();
      }
      f->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // No more than the file held when it was added, as the library's own source reads.
      const zip_uint64_t want = std::min(len, size - std::min(size, f->offset));
      if (want == 0) return 0;
      if (f->stop && f->stop->is_cancelled()) {
        zip_error_set(&f->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      ssize_t n;
      do n = ::read(f->fd, data, want);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&f->error, ZIP_ER_READ, errno);
        return -1;
      }
      f->offset += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (f->fd >= 0) ::close(std::exchange(f->fd, -1));
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* out = static_cast<zip_stat_t*>(data);
      zip_stat_init(out);
      out->size = size;
      out->mtime = f->st.st_mtime;
      out->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      if (len < sizeof(zip_file_attributes_t)) {
        zip_error_set(&f->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* out = static_cast<zip_file_attributes_t*>(data);
      zip_file_attributes_init(out);
      out->valid = ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
      out->host_system = ZIP_OPSYS_UNIX;
      // The type and permission bits; the low bit marks a read-only file for DOS.
      out->external_file_attributes =
          (static_cast<zip_uint32_t>(f->st.st_mode) << 16) | ((f->st.st_mode & S_IWUSR) ? 0u : 1u);
      return sizeof(zip_file_attributes_t);
    }
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(f->offset, size, data, len, &f->error);
      if (to < 0) return -1;
      if (::lseek(f->fd, static_cast<off_t>(to), SEEK_SET) < 0) {
        zip_error_set(&f->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      f->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(f->offset);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, data, len);
    case ZIP_SOURCE_FREE:
      if (f->fd >= 0) ::close(f->fd);
      zip_error_fini(&f->error);
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_GET_FILE_ATTRIBUTES);
    default:
      zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

std::expected<bool, std::string> Writer::add_file(std::string_view name, const std::filesystem::path& source,
                                                  std::int64_t mtime, const LeaveOut& leave_out) {
  if (!archive_) return std::unexpected(std::string("archive already finished"));
  if (stopped()) return std::unexpected(std::string(cancel::kStoppedText));
  // Only looked at here: opening every file now and again when the archive is finished was a good
  // part of the time of an archive of many small files. Whether it can be read is asked without
  // opening it, and answered with the text a failed open gives.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(fd::last_os_error());
  if (leave_out && leave_out(st)) return false;
  if (::faccessat(AT_FDCWD, source.c_str(), R_OK, AT_EACCESS) != 0) return std::unexpected(fd::last_os_error());
  auto* file = new SourceFile{source.string(), st, stop_.get(), refusal_};
  zip_source_t* data = zip_source_function(archive_, read_source_file, file);
  if (!data) {
    delete file;
    return std::unexpected(archive_error(archive_));
  }
  const std::string entry(name);
  const zip_int64_t added = zip_file_add(archive_, entry.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (added < 0) {
    zip_source_free(data);
    return std::unexpected(archive_error(archive_));
  }
  const auto index = static_cast<zip_uint64_t>(added);
  // DOS times carry no zone, and every archive program reads them as the local time of the machine
  // that unpacks: they are written in this machine's local time, and the moment itself goes into the
  // extended timestamp (0x5455, seconds since the epoch), which the programs that know it read first,
  // so an archive unpacked in another zone shows the true time too.
  const time_t when = static_cast<time_t>(mtime);
  std::tm local{};
  if (!::localtime_r(&when, &local) || local.tm_year < 80) local = std::tm{.tm_mday = 1, .tm_mon = 0, .tm_year = 80};
  if (local.tm_year > 207) local = std::tm{.tm_sec = 58, .tm_min = 59, .tm_hour = 23, .tm_mday = 31, .tm_mon = 11, .tm_year = 207};
  const auto dos_time = static_cast<zip_uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  const auto dos_date = static_cast<zip_uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  if (zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive_, index, dos_time, dos_date, 0) != 0)
    return std::unexpected(archive_error(archive_));
  if (mtime >= 0 && mtime <= 0x7FFFFFFF) {
    // Flags (bit 0: the modification time follows), then the time in four bytes, little-endian; the
    // same in the local header and the central directory.
    const auto t = static_cast<std::uint32_t>(mtime);
    const zip_uint8_t stamp[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                  static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    if (zip_file_extra_field_set(archive_, index, 0x5455, ZIP_EXTRA_FIELD_NEW, stamp, sizeof stamp,
                                 ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
      return std::unexpected(archive_error(archive_));
  }
  ++entries_;
  return true;
}

namespace {

// The library compresses every entry with a deflate state of its own, about 800 KB taken and given
// back per entry. With the allocator's defaults those blocks go back to the system at every entry
// (mapped, or trimmed off the heap's top), and each new entry faults all of it in again: for many
// small files that was most of an archive's time. Keeping up to 32 MB of freed heap and serving
// blocks below 4 MB from it makes the next entry reuse the same pages. The compressed bytes are
// the same.
void keep_deflate_blocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  });
}

}  // namespace

std::expected<void, std::string> Writer::finish() {
  if (!archive_) return {};
  ::zip* archive = std::exchange(archive_, nullptr);
  // A stopped archive is not written at all: compressing what it holds would be thrown away.
  if (stopped()) {
    zip_discard(archive);
    return std::unexpected(std::string(cancel::kStoppedText));
  }
  keep_deflate_blocks();
  const std::string shown = fd::path_text(target_);
  if (zip_close(archive) != 0) {
    std::string text = stopped() ? std::string(cancel::kStoppedText) : archive_error(archive);
    zip_discard(archive);
    if (refusal_ && !refusal_->empty()) return std::unexpected(*refusal_);
    return std::unexpected(velora_base::write_failure(shown, std::move(text)));
  }
  if (entries_ == 0) {
    // libzip leaves no file for an archive without entries; an empty ZIP is its end record alone.
    static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
    FdGuard out{::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return std::unexpected(velora_base::write_failure(shown, fd::last_os_error()));
    if (auto w = fd::write_all(out.fd, std::string_view(kEmpty, sizeof kEmpty)); !w)
      return std::unexpected(velora_base::write_failure(shown, w.error()));
  }
  return {};
}

std::expected<void, std::string> write(const std::filesystem::path& target, const std::vector<NewEntry>& entries) {
  const std::string shown = fd::path_text(target);
  const auto failed = [&](const std::string& why) {
    return velora_base::write_failure(shown, fmt::format("не удалось записать {}: {}", shown, why));
  };
  SiblingTemp sibling;
  auto created = sibling.create(target);
  if (!created) return std::unexpected(failed(created.error()));
  FdGuard out{*created};
  const std::filesystem::path& temp = sibling.path();
  ::close(std::exchange(out.fd, -1));

  int error = 0;
  ::zip* archive = zip_open(temp.c_str(), ZIP_TRUNCATE, &error);
  if (!archive) return std::unexpected(failed(zip_error_text(error)));
  const auto abandon = [&](std::string why) {
    zip_discard(archive);
    return std::unexpected(failed(why));
  };
  for (const auto& entry : entries) {
    if (entry.name.empty()) return abandon("у части нет имени");
    if (entry.name.back() == '/') {
      if (zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return abandon(archive_error(archive));
      continue;
    }
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    if (!data) return abandon(archive_error(archive));
    const zip_int64_t added = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (added < 0) {
      zip_source_free(data);
      return abandon(archive_error(archive));
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 0) != 0)
      return abandon(archive_error(archive));
  }
  if (zip_close(archive) != 0) return abandon(archive_error(archive));

  if (auto done = sibling.commit(target, 0644); !done) return std::unexpected(failed(done.error()));
  return {};
}

}  // namespace velora_tools::zip
