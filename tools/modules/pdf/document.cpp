#include "pdf/document.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <set>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::pdf_tools {

// qpdf's own message repeats the file name we already put in front; its detail alone does not.
std::string library_text(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e)) {
    if (q->getErrorCode() == qpdf_e_password) return "файл защищён паролем";
    if (!q->getMessageDetail().empty()) return q->getMessageDetail();
  }
  const std::string text = e.what();
  return text.empty() ? std::string("внутренняя ошибка") : text;
}

namespace {

// The page tree is read lazily; a broken one must refuse here, not halfway through a tool. qpdf
// descends the tree by recursion: a hostile chain of nested nodes would overflow the stack inside
// it, so the tree's shape is checked first without recursion. Throws what the library throws.
std::expected<void, std::string> check_tree(QPDF& q, const std::string& shown) {
  auto shape = page_tree_shape(q);
  if (!shape) return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, shape.error()));
  (void)q.getAllPages();
  return {};
}

std::expected<std::shared_ptr<QPDF>, std::string> parse(const std::string& bytes, const std::string& path,
                                                        bool walk_pages) {
  try {
    auto q = std::make_shared<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile(path.c_str(), bytes.data(), bytes.size());
    if (walk_pages) {
      if (auto checked = check_tree(*q, path); !checked) return std::unexpected(checked.error());
    }
    return q;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("PDF не открыт: {}: {}", path, library_text(e)));
  } catch (...) {
    return std::unexpected(fmt::format("PDF не открыт: {}: внутренняя ошибка", path));
  }
}

}  // namespace

std::expected<PageTreeShape, std::string> page_tree_shape(QPDF& q) {
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  PageTreeShape shape;
  if (!root.isDictionary()) return shape;  // qpdf gives its own refusal for a catalog without pages
  // Depth-first in the order qpdf walks, so the depth measured for a node is the depth of qpdf's
  // own recursion when it gets there.
  struct Step {
    QPDFObjectHandle node;
    std::uint32_t depth;
  };
  std::vector<Step> stack{{root, 1}};
  std::set<QPDFObjGen> visited;
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    if (step.depth > kMaxPageTreeDepth) {
      return std::unexpected(fmt::format("дерево страниц глубже {} уровней", kMaxPageTreeDepth));
    }
    shape.depth = std::max(shape.depth, step.depth);
    if (step.node.isIndirect() && !visited.insert(step.node.getObjGen()).second) {
      return std::unexpected(std::string("дерево страниц замкнуто в кольцо"));
    }
    QPDFObjectHandle kids = step.node.getKey("/Kids");
    const int n = kids.isArray() ? kids.getArrayNItems() : 0;
    for (int i = n - 1; i >= 0; --i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      // qpdf's own rule: a node with kids is a branch, anything else in a kids list a page.
      if (kid.isDictionary() && kid.hasKey("/Kids")) {
        stack.push_back({kid, step.depth + 1});
      } else {
        ++shape.pages;
      }
    }
  }
  return shape;
}

std::string path_text(const std::filesystem::path& path) { return args::shown_path(path.native()); }

std::vector<QPDFObjectHandle> Document::pages() const { return qpdf->getAllPages(); }

std::uint32_t Document::page_count() const { return static_cast<std::uint32_t>(qpdf->getAllPages().size()); }

std::expected<Document, std::string> load_document(const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  // Read once, through the folder the guard holds in a guarded call.
  auto file = open_pdf(path);
  if (!file) return std::unexpected(file.error());
  auto bytes = std::make_shared<std::string>();
  {
    auto read = filetools_detail::read_opened_file(*file, std::nullopt);
    if (!read) return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, read.error()));
    *bytes = std::move(*read);
  }
  auto q = parse(*bytes, shown, true);
  if (!q) return std::unexpected(q.error());
  const bool stream = ends_with_xref_stream(*bytes);
  return Document{std::move(bytes), std::move(*q), shown, stream};
}

namespace {

std::string os_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// `n` bytes of `fd` at `at`, or the system's words.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t at, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, bytes.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(os_text(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

// The offset after the last "startxref" keyword, when one stands there.
std::optional<std::size_t> startxref_offset(std::string_view bytes, std::size_t* keyword_at = nullptr) {
  const std::size_t at = bytes.rfind("startxref");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 9;
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  std::size_t value = 0, digits = 0;
  for (; i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])) && digits < 19; ++i, ++digits)
    value = value * 10 + static_cast<std::size_t>(bytes[i] - '0');
  if (digits == 0) return std::nullopt;
  if (keyword_at) *keyword_at = at;
  return value;
}

void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

namespace {

// A table starts with its keyword; a stream is an indirect object ("12 0 obj").
bool object_at(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  return i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i]));
}

}  // namespace

bool ends_with_xref_stream(std::string_view bytes) {
  const auto offset = startxref_offset(bytes);
  return offset && *offset < bytes.size() && object_at(bytes, *offset);
}

bool ends_with_xref_stream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  // The last "startxref" of the file, looked for from its end a block at a time.
  // (A keyword across a block's end is read whole, with its number, by the block before.)
  constexpr std::size_t kBlock = 64 * 1024, kPast = 256;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::size_t> offset;
  for (std::uint64_t end = size;;) {
    const std::uint64_t from = end > kBlock ? end - kBlock : 0;
    auto block = read_at(fd, from, static_cast<std::size_t>(std::min<std::uint64_t>(size, end + kPast) - from));
    if (!block) return false;
    if (block->rfind("startxref") != std::string::npos) {
      offset = startxref_offset(*block);
      break;
    }
    if (from == 0) break;
    end = from;
  }
  if (!offset || *offset >= size) return false;
  auto at = read_at(fd, *offset, 4096);
  return at && object_at(*at, 0);
}

std::expected<std::string, std::string> xref_stream_section(std::vector<XrefEntry> entries,
                                                            std::string_view trailer_entries, std::uint64_t at) {
  const std::uint64_t self = entries.size();  // the stream's own object number
  if (at > 0xffffffffull) return std::unexpected(std::string("файл больше 4 ГБ"));
  entries.push_back({'n', at, 0});
  std::string data;
  data.reserve(entries.size() * 7);
  for (const auto& e : entries) {
    if (e.field > 0xffffffffull || e.generation > 0xffff) return std::unexpected(std::string("файл больше 4 ГБ"));
    data.push_back(e.type == 'n' ? '\x01' : '\x00');
    put_big_endian(data, e.field, 4);
    put_big_endian(data, e.generation, 2);
  }
  const std::uint64_t size = entries.size();
  std::string out = fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [ 1 4 2 ] /Index [ 0 {} ] /Length {} {}>>\nstream\n",
                                self, size, size, data.size(), trailer_entries);
  out += data;
  out += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", at);
  return out;
}

namespace {

// The cross-reference stream that stands for a classic section: `table` runs from its "xref" to the
// file's end (trailer, startxref and all), and begins at byte `at` of the file.
std::expected<std::string, std::string> stream_for_table(std::string_view text, std::uint64_t at) {
  std::size_t keyword = 0;
  if (!startxref_offset(text, &keyword) || !text.starts_with("xref")) {
    return std::unexpected(std::string("нет таблицы перекрёстных ссылок"));
  }
  const std::size_t trailer = text.find("trailer");
  if (trailer == std::string_view::npos || trailer > keyword) return std::unexpected(std::string("нет trailer"));

  // Subsections of "first count" headers, each followed by entries of 20 bytes.
  std::vector<XrefEntry> entries;
  std::size_t i = 4;
  const auto skip_space = [&] {
    while (i < trailer && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  const auto number = [&]() -> std::optional<std::uint64_t> {
    skip_space();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < trailer && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 19; ++i, ++digits)
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (digits == 0) return std::nullopt;
    return value;
  };
  for (skip_space(); i < trailer;) {
    const auto first = number(), count = number();
    if (!first || !count || *first != entries.size()) return std::unexpected(std::string("таблица ссылок не по порядку"));
    for (std::uint64_t k = 0; k < *count; ++k) {
      const auto field = number(), generation = number();
      skip_space();
      if (!field || !generation || i >= trailer || (text[i] != 'n' && text[i] != 'f'))
        return std::unexpected(std::string("повреждённая строка таблицы ссылок"));
      entries.push_back({text[i], *field, static_cast<std::uint32_t>(*generation)});
      ++i;
    }
    skip_space();
  }

  // The trailer's entries go into the stream's dictionary; /Size is the stream's own.
  std::string dictionary(text.substr(trailer + 7, keyword - trailer - 7));
  const std::size_t open = dictionary.find("<<"), close = dictionary.rfind(">>");
  if (open == std::string::npos || close == std::string::npos || close < open)
    return std::unexpected(std::string("повреждённый trailer"));
  std::string inner = dictionary.substr(open + 2, close - open - 2);
  if (const std::size_t size = inner.find("/Size"); size != std::string::npos) {
    std::size_t end = size + 5;
    while (end < inner.size() && std::isspace(static_cast<unsigned char>(inner[end]))) ++end;
    while (end < inner.size() && std::isdigit(static_cast<unsigned char>(inner[end]))) ++end;
    inner.erase(size, end - size);
  }
  return xref_stream_section(std::move(entries), inner, at);
}

}  // namespace

std::expected<std::string, std::string> with_xref_stream(std::string classic) {
  std::size_t keyword = 0;
  const auto table_at = startxref_offset(classic, &keyword);
  if (!table_at || *table_at >= keyword) return std::unexpected(std::string("нет таблицы перекрёстных ссылок"));
  auto section = stream_for_table(std::string_view(classic).substr(*table_at), *table_at);
  if (!section) return std::unexpected(section.error());
  classic.resize(static_cast<std::size_t>(*table_at));
  classic += *section;
  return classic;
}

namespace {

// The writer set as every save of the tools writes: objects that came packed in object streams
// written plainly. The library writes a stream of references only beside object streams, so a
// document that carries one gets its table turned into a stream afterwards.
void write_as_saved(QPDFWriter& w, const SaveOptions& options) {
  w.setObjectStreamMode(qpdf_o_disable);
  if (!options.version.empty()) w.forcePDFVersion(options.version);
  if (options.built_from) {
    w.setMinimumPDFVersion(options.built_from->getPDFVersion(), options.built_from->getExtensionLevel());
    w.copyEncryptionParameters(*options.built_from);
  }
  w.write();
}

// What the library writes, handed to a BlockWriter.
class ToBlocks final : public Pipeline {
 public:
  explicit ToBlocks(BlockWriter& out) : Pipeline("written file", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override { out_.put(std::string_view(reinterpret_cast<const char*>(data), len)); }
  void finish() override {}

 private:
  BlockWriter& out_;
};

}  // namespace

void BlockWriter::put(std::string_view bytes) {
  buffer_.append(bytes);
  at_ += bytes.size();
  if (buffer_.size() >= kBlock) flush();
}

void BlockWriter::flush() {
  if (buffer_.empty()) return;
  if (auto ok = filetools_detail::write_all(fd_, buffer_); !ok) throw Failed{ok.error()};
  buffer_.clear();
}

std::expected<std::string, std::string> serialise(Document& doc, const std::filesystem::path& path,
                                                  const SaveOptions& options) {
  try {
    QPDFWriter w(*doc.qpdf);
    w.setOutputMemory();
    write_as_saved(w, options);
    auto buffer = w.getBufferSharedPointer();
    std::string bytes(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    if (!doc.xref_stream) return bytes;
    auto streamed = with_xref_stream(std::move(bytes));
    if (!streamed) return std::unexpected(fmt::format("PDF не сохранён: {}: {}", path_text(path), streamed.error()));
    return std::move(*streamed);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("PDF не сохранён: {}: {}", path_text(path), library_text(e)));
  } catch (...) {
    return std::unexpected(fmt::format("PDF не сохранён: {}: внутренняя ошибка", path_text(path)));
  }
}

std::expected<std::uint64_t, std::string> serialise_into(Document& doc, int out, const std::string& shown,
                                                         const SaveOptions& options) {
  const off_t base = ::lseek(out, 0, SEEK_CUR);
  if (base < 0) return std::unexpected(os_text(errno));
  BlockWriter blocks(out);
  try {
    ToBlocks pipe(blocks);
    QPDFWriter w(*doc.qpdf);
    w.setOutputPipeline(&pipe);
    write_as_saved(w, options);
    blocks.flush();
  } catch (const BlockWriter::Failed& failed) {
    return std::unexpected(failed.text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("PDF не сохранён: {}: {}", shown, library_text(e)));
  } catch (...) {
    return std::unexpected(fmt::format("PDF не сохранён: {}: внутренняя ошибка", shown));
  }
  const std::uint64_t length = blocks.at();
  if (!doc.xref_stream) return length;
  // The table the library wrote, from its "xref" to the end, becomes a stream in its place.
  const auto ending = read_at(out, base + length - std::min<std::uint64_t>(length, 64), std::min<std::uint64_t>(length, 64));
  if (!ending) return std::unexpected(ending.error());
  const auto table_at = startxref_offset(*ending);
  if (!table_at || *table_at >= length) {
    return std::unexpected(fmt::format("PDF не сохранён: {}: нет таблицы перекрёстных ссылок", shown));
  }
  const auto table = read_at(out, base + *table_at, static_cast<std::size_t>(length - *table_at));
  if (!table) return std::unexpected(table.error());
  auto section = stream_for_table(*table, *table_at);
  if (!section) return std::unexpected(fmt::format("PDF не сохранён: {}: {}", shown, section.error()));
  const off_t end = base + static_cast<off_t>(*table_at + section->size());
  if (::lseek(out, base + static_cast<off_t>(*table_at), SEEK_SET) < 0) return std::unexpected(os_text(errno));
  if (auto ok = filetools_detail::write_all(out, *section); !ok) return std::unexpected(ok.error());
  if (::ftruncate(out, end) != 0) return std::unexpected(os_text(errno));
  return *table_at + section->size();
}

void resolve_inherited(Document& doc) { doc.qpdf->pushInheritedAttributesToPage(); }

namespace {

// A file read for the library through a window of it held in memory. The library's own file reader
// asks the system where it stands and seeks again for every few bytes it parses (some forty calls
// for each page of a walk); here a seek inside the window costs nothing, and the file is read a
// block at a time where the parse goes, never whole.
class WindowedFile final : public InputSource {
 public:
  WindowedFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~WindowedFile() override { ::close(fd_); }
  WindowedFile(const WindowedFile&) = delete;
  WindowedFile& operator=(const WindowedFile&) = delete;

  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return at_; }
  void rewind() override { at_ = 0; }
  void unreadCh(char) override {
    if (at_ > 0) --at_;
  }

  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t base = 0;
    if (whence == SEEK_CUR) base = at_;
    else if (whence == SEEK_END) base = size();
    else if (whence != SEEK_SET) throw std::logic_error(name_ + ": unknown seek origin");
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > std::numeric_limits<qpdf_offset_t>::max() - offset)) {
      throw std::runtime_error(name_ + ": seek outside the file");
    }
    at_ = base + offset;
  }

  size_t read(char* buffer, size_t length) override {
    last_offset = at_;
    size_t done = 0;
    while (done < length) {
      if (!holds(at_) && !fill(at_)) break;
      const auto from = static_cast<size_t>(at_ - window_at_);
      const size_t n = std::min(length - done, window_.size() - from);
      std::memcpy(buffer + done, window_.data() + from, n);
      done += n;
      at_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
  }

  // As the library's file reader does it: the offset of the next end-of-line character, with the
  // run of end-of-line characters after it skipped.
  qpdf_offset_t findAndSkipNextEOL() override {
    for (;;) {
      if (!holds(at_) && !fill(at_)) return at_;
      const auto from = static_cast<size_t>(at_ - window_at_);
      const char* start = window_.data() + from;
      const size_t left = window_.size() - from;
      const char* cr = static_cast<const char*>(std::memchr(start, '\r', left));
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', left));
      const char* eol = cr && lf ? std::min(cr, lf) : cr ? cr : lf;
      if (!eol) {
        at_ += static_cast<qpdf_offset_t>(left);
        continue;
      }
      const qpdf_offset_t result = window_at_ + (eol - window_.data());
      at_ = result + 1;
      for (char c = 0; read(&c, 1) == 1;) {
        if (c != '\r' && c != '\n') {
          unreadCh(c);
          break;
        }
      }
      return result;
    }
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;

  bool holds(qpdf_offset_t offset) const {
    return offset >= window_at_ && offset < window_at_ + static_cast<qpdf_offset_t>(window_.size());
  }

  // Reads the block around `offset`; false at the end of the file.
  bool fill(qpdf_offset_t offset) {
    window_.resize(kWindow);
    window_at_ = offset;
    size_t got = 0;
    while (got < kWindow) {
      const ssize_t n = ::pread(fd_, window_.data() + got, kWindow - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        window_.clear();
        throw std::runtime_error(fmt::format("{}: {}", name_, std::strerror(errno)));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    window_.resize(got);
    return got > 0;
  }

  qpdf_offset_t size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::runtime_error(fmt::format("{}: {}", name_, std::strerror(errno)));
    return static_cast<qpdf_offset_t>(st.st_size);
  }

  int fd_;
  std::string name_;
  qpdf_offset_t at_ = 0;
  std::vector<char> window_;
  qpdf_offset_t window_at_ = 0;
};

}  // namespace

std::shared_ptr<QPDF> open_windowed(workspace::InputFile file, std::string name) {
  auto source = std::make_shared<WindowedFile>(file.release(), std::move(name));
  auto q = std::make_shared<QPDF>();
  q->setSuppressWarnings(true);
  q->processInputSource(source);
  return q;
}

std::shared_ptr<QPDF> open_windowed(const std::filesystem::path& path) {
  auto file = workspace::open_input(path);
  if (!file) throw std::runtime_error(fmt::format("{}: not opened", path.native()));
  return open_windowed(std::move(*file), path.native());
}

namespace {

std::expected<Document, std::string> windowed(workspace::InputFile file, const std::string& shown, bool xref_stream) {
  try {
    auto q = open_windowed(std::move(file), shown);
    if (auto checked = check_tree(*q, shown); !checked) return std::unexpected(checked.error());
    return Document{nullptr, std::move(q), shown, xref_stream};
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, library_text(e)));
  } catch (...) {
    return std::unexpected(fmt::format("PDF не открыт: {}: внутренняя ошибка", shown));
  }
}

}  // namespace

std::expected<Document, std::string> load_windowed(const std::filesystem::path& path) {
  auto file = open_pdf(path);
  if (!file) return std::unexpected(file.error());
  return windowed(std::move(*file), path_text(path), false);
}

std::expected<Document, std::string> load_windowed(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, std::strerror(errno)));
  // A small file costs less read whole, in one go, than through windows.
  constexpr off_t kWholeUpTo = 1 << 20;
  if (st.st_size <= kWholeUpTo) {
    auto read = read_at(fd, 0, static_cast<std::size_t>(st.st_size));
    if (!read) return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, read.error()));
    auto bytes = std::make_shared<std::string>(std::move(*read));
    auto q = parse(*bytes, shown, true);
    if (!q) return std::unexpected(q.error());
    const bool stream = ends_with_xref_stream(*bytes);
    return Document{std::move(bytes), std::move(*q), shown, stream};
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, std::strerror(errno)));
  const bool stream = ends_with_xref_stream(own);
  return windowed(workspace::InputFile(own, st), shown, stream);
}

std::expected<std::optional<PageTreeShape>, std::string> page_tree_of(const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  try {
    // Read from the file as the walk needs it: only the cross-reference data and the tree's nodes.
    auto q = open_windowed(path);
    auto shape = page_tree_shape(*q);
    if (!shape) return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown, shape.error()));
    return std::optional<PageTreeShape>(*shape);
  } catch (...) {
    return std::optional<PageTreeShape>();  // the library cannot read it: the text extractor decides
  }
}

void flatten_page_tree(Document& doc) {
  resolve_inherited(doc);
  const auto pages = doc.pages();
  QPDFObjectHandle root = doc.qpdf->getRoot().getKey("/Pages");
  QPDFObjectHandle kids = QPDFObjectHandle::newArray();
  for (QPDFObjectHandle page : pages) {
    if (page.isDictionary()) page.replaceKey("/Parent", root);
    kids.appendItem(page);
  }
  root.replaceKey("/Kids", kids);
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
  doc.qpdf->updateAllPagesCache();
}

void keep_only(Document& doc, const std::vector<std::uint32_t>& keep, const std::vector<QPDFObjGen>* page_ids) {
  // Known ids spare a second walk of the whole page tree (split cuts every part from a fresh copy).
  std::vector<QPDFObjectHandle> pages;
  if (page_ids) {
    for (const auto& og : *page_ids) {
      QPDFObjectHandle page = doc.qpdf->getObjectByObjGen(og);
      if (!page.isDictionary()) break;
      pages.push_back(page);
    }
  }
  if (!page_ids || pages.size() != page_ids->size()) pages = doc.pages();

  std::unordered_set<std::uint32_t> wanted(keep.begin(), keep.end());
  bool all = true;
  for (std::uint32_t n = 1; n <= pages.size() && all; ++n) all = wanted.count(n) != 0;
  if (all) return;

  QPDFObjectHandle root = doc.qpdf->getRoot().getKey("/Pages");
  QPDFObjectHandle kids = QPDFObjectHandle::newArray();
  std::vector<QPDFObjGen> dropped;
  for (std::uint32_t n = 1; n <= pages.size(); ++n) {
    QPDFObjectHandle page = pages[n - 1];
    if (!wanted.count(n)) {
      dropped.push_back(page.getObjGen());
      continue;
    }
    // The page leaves its tree: what it inherited from it becomes its own.
    for (const char* key : {"/MediaBox", "/CropBox", "/Rotate", "/Resources"}) {
      if (page.hasKey(key)) continue;
      QPDFObjectHandle value = QPDFPageObjectHelper(page).getAttribute(key, false);
      if (!value.isNull()) page.replaceKey(key, value.isIndirect() ? value : value.shallowCopy());
    }
    page.replaceKey("/Parent", root);
    kids.appendItem(page);
  }
  root.replaceKey("/Kids", kids);
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(kids.getArrayNItems()));
  for (const auto& og : dropped) doc.qpdf->replaceObject(og, QPDFObjectHandle::newNull());
  doc.qpdf->updateAllPagesCache();
}

}  // namespace velora_tools::pdf_tools
