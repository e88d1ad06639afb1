#pragma once
// Opening and writing PDF files for the PDF tools: one loaded document per tool call, refusals in
// the program's own words. What is written goes to a file the program made, which it puts in place
// with the backup of a file that is replaced (src/pdf/pages.cpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "pdf/page_files.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::pdf_tools {

// A parsed PDF. qpdf reads objects lazily from the loaded bytes and copies pages between
// documents by reference to their source, so the bytes live as long as the document, and a
// document built from others must outlive nothing it was built from: keep the sources alive until
// the result has been written.
struct Document {
  std::shared_ptr<const std::string> bytes;  // the file as read; empty for a document built new
  std::shared_ptr<QPDF> qpdf;
  std::string path;  // what the document was read from (for messages)
  // The cross-reference form a save writes: the one the file was read with (a table or a stream);
  // a document built new carries a stream.
  bool xref_stream = false;

  // The page dictionaries in page order.
  std::vector<QPDFObjectHandle> pages() const;
  std::uint32_t page_count() const;
};

// Real page trees are a few levels deep (a balanced tree of a million pages needs about twenty);
// anything far deeper is a hostile file.
inline constexpr std::uint32_t kMaxPageTreeDepth = 256;

// What the page tree holds, counted by walking it (never by trusting a node's /Count).
struct PageTreeShape {
  std::uint64_t pages = 0;  // leaves, as qpdf's page map will list them
  std::uint32_t depth = 0;  // levels of /Pages nodes
};
// The walk refuses a tree deeper than kMaxPageTreeDepth or one that comes back to a node it has
// been through, with the reason as text (the library's loader would recurse without a bound).
std::expected<PageTreeShape, std::string> page_tree_shape(QPDF& q);

// "Файл не найден: {}" when the path is not a regular file; "PDF не открыт: {}: {}" for anything
// that stops the parse (damage, a password, not a PDF).
std::expected<Document, std::string> load_document(const std::filesystem::path& path);

// The document serialised as a PDF file, or "PDF не сохранён: {}: {}" naming `path`: every object
// written plainly (none packed into object streams), then the cross-reference section in the
// document's form.
struct SaveOptions {
  std::string version;  // the header's version ("" keeps the document's)
  // A document built from another one's pages takes that one's encryption (an owner password
  // stays) and at least its version.
  QPDF* built_from = nullptr;
};
std::expected<std::string, std::string> serialise(Document& doc, const std::filesystem::path& path,
                                                  const SaveOptions& options = {});

// A file written from where its descriptor stands, a block at a time, counting what went out. A
// failed write throws Failed with the system's words.
class BlockWriter {
 public:
  struct Failed {
    std::string text;
  };
  explicit BlockWriter(int fd) : fd_(fd) {}
  void put(std::string_view bytes);
  // The bytes put so far.
  std::uint64_t at() const { return at_; }
  void flush();

 private:
  static constexpr std::size_t kBlock = 1024 * 1024;
  int fd_;
  std::string buffer_;
  std::uint64_t at_ = 0;
};

// The same file as serialise makes, written from where `out` stands (a file open for reading and
// writing, with nothing after that point) instead of held: the bytes written, or "PDF не
// сохранён: {}: {}" naming `shown`, or the system's own words for a failed write.
std::expected<std::uint64_t, std::string> serialise_into(Document& doc, int out, const std::string& shown,
                                                         const SaveOptions& options = {});

// True when the last cross-reference section of a PDF file is a stream rather than a table.
bool ends_with_xref_stream(std::string_view bytes);
// The same of an open file, read from its end a block at a time.
bool ends_with_xref_stream(int fd);

// A file as the writer makes it with a classic table, turned into the same file ending in a
// cross-reference stream (entries of 1, 4 and 2 bytes, unfiltered) that carries the trailer's
// entries; the objects stay where they are. An error text for a file this cannot read.
std::expected<std::string, std::string> with_xref_stream(std::string classic);
// One entry of a cross-reference section: 'n' (in use, at byte `field`) or 'f' (free, the next
// free object number in `field`).
struct XrefEntry {
  char type;
  std::uint64_t field;
  std::uint32_t generation;
};
// The cross-reference stream of these entries (object 0 first) as the last object of a file, at
// byte `at`: its own entry added, `trailer_entries` (such as "/Root 1 0 R") in its dictionary,
// then startxref and the end. An error text for offsets past 4 GB.
std::expected<std::string, std::string> xref_stream_section(std::vector<XrefEntry> entries,
                                                            std::string_view trailer_entries, std::uint64_t at);

// The path in the listing's shown form (args::shown_path), for answers and messages.
std::string path_text(const std::filesystem::path& path);

// Copies the attributes a page inherits from its page-tree nodes (MediaBox, CropBox, Rotate,
// Resources) onto the page itself and flattens the tree, so pages can be moved between trees
// and changed one by one without losing their size, resources or angle.
void resolve_inherited(Document& doc);

// The file in the object model, read through a window of it as the parse goes (the library's own
// file reader seeks and reads again for every few bytes it parses). Throws what the library throws,
// or the system's text when the file does not open.
std::shared_ptr<QPDF> open_windowed(const std::filesystem::path& path);
// The same of a file already open; `name` goes into the library's messages.
std::shared_ptr<QPDF> open_windowed(workspace::InputFile file, std::string name);

// load_document of a file read through a window of it, never whole: what a document costs is the
// objects a tool reaches, not its bytes. The document reads from the file until it is dropped.
std::expected<Document, std::string> load_windowed(const std::filesystem::path& path);
// The same of a file opened by the caller (`fd` stays the caller's), named `shown` in the texts,
// carrying the cross-reference form the file ends with (a file of a megabyte or less is read whole).
std::expected<Document, std::string> load_windowed(int fd, const std::string& shown);

// The detail of what the library threw (its message without the file name), in words of ours for
// a password.
std::string library_text(const std::exception& e);

// The page tree of the file at `path`, walked without the library's recursion: the refusal
// "PDF не открыт: {}: {}" for a hostile tree, nothing when the library cannot read the file at all
// (another reader may still).
std::expected<std::optional<PageTreeShape>, std::string> page_tree_of(const std::filesystem::path& path);

// One flat tree: every page a kid of the root, with what it inherited made its own, and a /Count
// that tells the truth (readers that trust a lying one find no pages).
void flatten_page_tree(Document& doc);

// Keeps exactly the given pages (in the document's own order); each kept page takes what it
// inherited from its page tree with it. Pages dropped are replaced by null, so links and outline
// entries that pointed at them cannot drag them into the output. `page_ids`: the ids of the
// document's pages in page order when already known (a copy parsed from the same bytes).
void keep_only(Document& doc, const std::vector<std::uint32_t>& keep,
               const std::vector<QPDFObjGen>* page_ids = nullptr);

}  // namespace velora_tools::pdf_tools
