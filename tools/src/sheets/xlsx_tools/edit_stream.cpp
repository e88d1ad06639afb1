// xlsx_edit's streamed sheets. A call whose operations only touch the rows they name (values,
// formats, widths, panes, filters, merges, new sheets) never holds a sheet whole: each sheet it
// edits is read once as it streams past (where its rows stand, its formulas), the rows the
// operations name and everything around <sheetData> are loaded into a tree the operations work on
// as on a whole sheet, and the new sheet is written from the stored bytes with those rows (and the
// stored results that no longer hold) replaced. A sheet of hundreds of megabytes then takes the
// edit no more than its one row.

#include <charconv>

#include "sheets/package.hpp"
#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools {

namespace edit_detail {

// The most a streamed sheet may unpack to: what can be read through, edited and written again
// within the worker's time.
constexpr std::uint64_t kMaxStreamedBytes = 2ull << 30;
// The most of a streamed sheet held as text: what lies around its rows, and the rows an edit names.
constexpr std::uint64_t kMaxHeldBytes = 64ull << 20;
constexpr std::uint32_t kTailRows = 0;  // a wanted range starting here: the rows under the last row with cells

// The operations whose work stays within the rows they name (or outside the rows altogether).
constexpr std::string_view kStreamed[] = {"set_cell",          "set_range", "append_rows",      "set_number_format",
                                          "set_style",         "set_column_width", "autofilter", "freeze",
                                          "merge",             "add_sheet"};
constexpr std::string_view kWhole[] = {"insert_rows", "delete_rows", "insert_columns", "delete_columns", "rename_sheet",
                                       "delete_sheet"};

bool named_in(std::string_view name, const auto& list) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

std::optional<std::uint32_t> plain_decimal(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The span of the attribute `t` in a start tag, with the blank before it, relative to the tag.
std::optional<Cut> type_attribute(std::string_view tag) {
  std::size_t i = tag.find_first_of(" \t\r\n");
  while (i != std::string_view::npos && i < tag.size()) {
    const std::size_t blank = i;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return std::nullopt;
    const std::size_t name = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\r' && tag[i] != '\n') ++i;
    const std::string_view attr = tag.substr(name, i - name);
    while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
    if (i >= tag.size()) return std::nullopt;
    const char quote = tag[i];
    const std::size_t close = tag.find(quote, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
    if (attr == "t") return Cut{blank, i - blank};
  }
  return std::nullopt;
}

// One pass over a stored sheet: where its rows stand, the rows an edit wants, its formulas and
// where their stored results are.
class SheetScanner final : public sheets::XmlHandler {
 public:
  // `any_prefix`: elements are known by their local names (a sheet only read, never edited as a tree).
  SheetScanner(StreamedSheet& out, std::vector<RowSpan>& spans, bool any_prefix = false)
      : out_(out), spans_(spans), any_prefix_(any_prefix) {}

  // Why the sheet cannot be streamed (it is then read whole), or empty.
  std::string unsupported;

  void start(std::string_view qualified, const sheets::XmlAttrs& attrs) override {
    ++depth_;
    if (!unsupported.empty()) return;
    const std::string_view name = any_prefix_ ? sheets::local_name(qualified) : qualified;
    if (depth_ == 1) {
      if (name != "worksheet") give_up("корень листа не worksheet");
    } else if (depth_ == 2 && name == "sheetData") {
      auto m = markup();
      if (!m) return give_up("нет места разметки");
      if (m->bytes.ends_with("/>")) return give_up("пустой лист");
      out_.content_begin = m->offset + m->bytes.size();
      in_data_ = true;
    } else if (depth_ == 3 && in_data_ && name == "row") {
      start_row(attrs);
    } else if (depth_ == 4 && in_row_ && name == "c") {
      start_cell(attrs);
    } else if (depth_ == 5 && in_cell_ && name == "f") {
      in_f_ = has_f_ = true;
      const std::string_view kind = attrs.get("t") ? attrs.get("t") : "";
      f_ = FormulaSeen{};
      auto m = markup();
      if (!m) return give_up("нет места разметки");
      f_.element = Cut{m->offset, m->bytes.size()};
      f_.kind = kind == "shared"      ? FormulaSeen::Kind::shared
                : kind == "array"     ? FormulaSeen::Kind::array
                : kind == "dataTable" ? FormulaSeen::Kind::data_table
                                      : FormulaSeen::Kind::plain;
      if (const char* ca = attrs.get("ca")) f_.always = std::string_view(ca) == "1" || std::string_view(ca) == "true";
      if (const char* si = attrs.get("si")) f_.group = plain_decimal(si).value_or(UINT32_MAX);
      if (const char* ref = attrs.get("ref")) f_.fills = EditRange::parse(ref);
      if (f_.kind == FormulaSeen::Kind::shared && f_.group == UINT32_MAX) f_.kind = FormulaSeen::Kind::plain;
    } else if (depth_ == 5 && in_cell_ && name == "v") {
      auto m = markup();
      if (!m) return give_up("нет места разметки");
      v_begin_ = m->offset;
      v_tag_ = m->bytes.size();
    }
  }

  void end(std::string_view qualified) override {
    const int depth = depth_--;
    if (!unsupported.empty()) return;
    const std::string_view name = any_prefix_ ? sheets::local_name(qualified) : qualified;
    if (depth == 5 && in_cell_ && name == "f") {
      in_f_ = false;
      if (auto m = markup(); m && !m->bytes.empty()) f_.element.length = m->offset + m->bytes.size() - f_.element.offset;
    } else if (depth == 5 && in_cell_ && name == "v") {
      auto m = markup();
      const std::uint64_t end = m && !m->bytes.empty() ? m->offset + m->bytes.size() : v_begin_ + v_tag_;
      cell_cuts_.push_back(Cut{v_begin_, end - v_begin_});
    } else if (depth == 4 && in_cell_ && name == "c") {
      end_cell();
    } else if (depth == 3 && in_row_ && name == "row") {
      in_row_ = false;
    } else if (depth == 2 && in_data_ && name == "sheetData") {
      auto m = markup();
      if (!m) return give_up("нет места разметки");
      out_.content_end = m->offset;
      end_tag = std::string(m->bytes);
      for (auto& s : spans_) {
        if (s.first == kTailRows) {
          s.first = out_.highest_with_cells + 1;
          s.begin = trailing_open_ ? trailing_begin_ : out_.content_end;
          s.before = out_.highest_with_cells;
        }
        if (!s.begin_set()) {
          s.begin = out_.content_end;
          s.before = last_row_;
        }
        if (!s.end_set()) s.end = out_.content_end;
      }
      in_data_ = false;
      finished = true;
      stop = true;  // the rest is the tail, taken as it is
    }
  }

  void text(std::string_view chars) override {
    if (in_f_) f_.text.append(chars);
  }

  bool finished = false;
  std::string end_tag;  // of <sheetData>, as written

 private:
  void give_up(const char* why) {
    unsupported = why;
    stop = true;
  }

  void start_row(const sheets::XmlAttrs& attrs) {
    std::uint32_t r = last_row_ + 1;
    const char* given = attrs.get("r");
    if (given) {
      auto n = plain_decimal(given);
      if (!n || *n == 0) return give_up("номер строки не читается");
      r = *n;
    }
    if (r <= last_row_) return give_up("строки не по порядку");
    auto m = markup();
    if (!m) return give_up("нет места разметки");
    if (!given) out_.unnumbered.emplace_back(m->offset, r);
    for (auto& s : spans_) {
      if (s.first == kTailRows) continue;
      if (!s.begin_set() && r >= s.first) {
        s.begin = m->offset;
        s.before = last_row_;
      }
      if (!s.end_set() && r > s.last) s.end = m->offset;
    }
    if (!trailing_open_) {
      trailing_open_ = true;
      trailing_begin_ = m->offset;
    }
    // Rows come in order: an array formula above this row fills no more cells.
    std::erase_if(arrays_, [&](const Rect& a) { return a.bottom < r; });
    last_row_ = row_ = r;
    col_ = 0;
    in_row_ = true;
    captured_ = false;
    for (const auto& s : spans_)
      if (s.first != kTailRows && r >= s.first && r <= s.last) captured_ = true;
  }

  void start_cell(const sheets::XmlAttrs& attrs) {
    in_cell_ = true;
    has_f_ = false;
    cell_cuts_.clear();
    type_cut_.reset();
    if (out_.highest_with_cells < row_) out_.highest_with_cells = row_;
    trailing_open_ = false;
    if (const char* ref = attrs.get("r")) {
      auto p = sheets::parse_ref0(ref);
      col_ = p ? p->second + 1 : col_ + 1;
    } else {
      ++col_;
    }
    if (attrs.get("t")) {
      auto m = markup();
      if (!m) return give_up("нет места разметки");
      if (auto t = type_attribute(m->bytes)) type_cut_ = Cut{m->offset + t->offset, t->length};
    }
  }

  void end_cell() {
    in_cell_ = false;
    // The cells an array formula fills may lie outside the tree when the formula lies in it, and
    // the other way round: their results go with the formula's wherever each is kept.
    if (has_f_ && f_.fills && (f_.kind == FormulaSeen::Kind::array || f_.kind == FormulaSeen::Kind::data_table))
      arrays_.push_back(filled_area(*f_.fills));
    if (captured_) return;  // the tree has this row, as the operations leave it
    if (has_f_) {
      f_.row = row_;
      f_.col = col_;
      f_.has_result = !cell_cuts_.empty();
      keep_cuts(f_);
      if (f_.kind == FormulaSeen::Kind::shared && !f_.text.empty() && !out_.shared_firsts.contains(f_.group))
        out_.shared_firsts.emplace(f_.group, FormulaSeen{f_});
      out_.formulas.push_back(std::move(f_));
      f_ = FormulaSeen{};
      return;
    }
    if (cell_cuts_.empty() || arrays_.empty()) return;
    // A cell an array formula fills holds its result without a formula of its own.
    if (std::none_of(arrays_.begin(), arrays_.end(), [&](const Rect& a) { return a.holds(row_, col_); })) return;
    FormulaSeen filled;
    filled.row = row_;
    filled.col = col_;
    filled.kind = FormulaSeen::Kind::array;
    filled.has_result = true;
    keep_cuts(filled);
    out_.filled.push_back(std::move(filled));
  }

  // What dropping the cell's stored result takes away: its values, and its type with them.
  void keep_cuts(FormulaSeen& f) {
    f.first_cut = static_cast<std::uint32_t>(out_.cut_list.size());
    for (const auto& c : cell_cuts_) out_.cut_list.push_back(c);
    if (!cell_cuts_.empty() && type_cut_) out_.cut_list.push_back(*type_cut_);
    f.cuts = static_cast<std::uint32_t>(out_.cut_list.size() - f.first_cut);
  }

  StreamedSheet& out_;
  std::vector<RowSpan>& spans_;
  bool any_prefix_;
  int depth_ = 0;
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_f_ = false, has_f_ = false, captured_ = false;
  std::uint32_t last_row_ = 0, row_ = 0, col_ = 0;
  bool trailing_open_ = false;
  std::uint64_t trailing_begin_ = 0;
  std::uint64_t v_begin_ = 0, v_tag_ = 0;
  std::vector<Cut> cell_cuts_;
  std::optional<Cut> type_cut_;
  FormulaSeen f_;
  std::vector<Rect> arrays_;  // what the array formulas met so far fill, down to this row
};

// Reads the stored sheet through the scanner, holding its bytes to the size the package declares
// for them: a part that unpacks to more than it declares, or to more than a sheet may, is refused.
// `head` and `tail`, when given, take the bytes before its rows and after them.
std::expected<void, std::string> scan_sheet(Impl& book, const std::string& name, SheetScanner& scanner, StreamedSheet& out,
                                      std::string* head, std::string* tail) {
  const auto declared = book.package.declared_size(name).value_or(kMaxStreamedBytes);
  if (declared > kMaxStreamedBytes)
    return std::unexpected(fmt::format("часть {} больше {} МБ в распакованном виде", name, kMaxStreamedBytes >> 20));
  std::uint64_t seen = 0;
  bool lied = false, held_too_much = false;
  const auto hold = [&](std::string& into, const char* data, std::size_t size) {
    if (into.size() + size > kMaxHeldBytes) {
      held_too_much = true;
      return false;
    }
    into.append(data, size);
    return true;
  };
  auto parsed = sheets::parse_xml_entry_then(
      book.package, name, scanner,
      [&](const char* data, std::size_t size) { return !tail || hold(*tail, data, size); },
      [&](const char* data, std::size_t size) {
        seen += size;
        if (seen > declared) {
          lied = true;
          return false;
        }
        if (head && out.content_begin == 0) return hold(*head, data, size);
        return true;
      });
  if (lied)
    return std::unexpected(fmt::format("часть {} повреждена: в распакованном виде она больше, чем объявлено в архиве ({} байт)",
                                       name, declared));
  if (!parsed) return std::unexpected(parsed.error());
  if (held_too_much && scanner.unsupported.empty()) scanner.unsupported = "слишком много разметки вокруг строк";
  if (scanner.saw_doctype && scanner.unsupported.empty()) scanner.unsupported = "DOCTYPE";
  if (!scanner.finished && scanner.unsupported.empty()) scanner.unsupported = "нет sheetData";
  out.size = seen;
  if (head && scanner.unsupported.empty()) head->resize(static_cast<std::size_t>(out.content_begin));
  return {};
}

// The bytes of the spans, read once more as far as the last of them.
std::expected<std::string, std::string> read_spans(Impl& book, const std::string& name, const std::vector<RowSpan>& spans) {
  std::string out;
  if (spans.empty() || spans.back().end == spans.front().begin) return out;
  std::uint64_t at = 0;
  std::size_t k = 0;
  bool too_much = false;
  auto streamed = book.package.stream(name, [&](const char* data, std::size_t size) {
    const std::uint64_t from = at, to = at + size;
    at = to;
    while (k < spans.size()) {
      const auto& s = spans[k];
      const std::uint64_t a = std::max(from, s.begin), b = std::min(to, s.end);
      if (a < b) {
        if (out.size() + (b - a) > kMaxHeldBytes) {
          too_much = true;
          return false;
        }
        out.append(data + (a - from), static_cast<std::size_t>(b - a));
      }
      if (s.end > to) return true;
      ++k;
    }
    return false;
  });
  if (!streamed) return std::unexpected(streamed.error());
  if (too_much) return std::unexpected(std::string());
  return out;
}

std::vector<RowSpan> merged_spans(std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted) {
  std::sort(wanted.begin(), wanted.end());
  std::vector<RowSpan> out;
  for (const auto& [first, last] : wanted) {
    if (first == kTailRows) {
      // At most one range of the rows under the last row with cells, whatever appends there.
      if (out.empty() || out.front().first != kTailRows) out.insert(out.begin(), RowSpan{kTailRows, kMaxRows});
      continue;
    }
    if (!out.empty() && out.back().first != kTailRows && first <= out.back().last + 1ull) {
      out.back().last = std::max(out.back().last, last);
      continue;
    }
    out.push_back(RowSpan{first, last});
  }
  for (auto& s : out) s.begin = s.end = RowSpan::kUnset;
  return out;
}

// Spans of rows as they stand in the part, overlapping ones joined: the tail range, once its first
// row is known, may meet the ranges the operations named.
void join_spans(std::vector<RowSpan>& spans) {
  std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.first < b.first; });
  std::vector<RowSpan> out;
  for (const auto& s : spans) {
    if (!out.empty() && s.first <= out.back().last + 1ull) {
      out.back().last = std::max(out.back().last, s.last);
      out.back().end = std::max(out.back().end, s.end);
      out.back().begin = std::min(out.back().begin, s.begin);
      continue;
    }
    out.push_back(s);
  }
  spans = std::move(out);
}

// The serialised pieces of a streamed sheet's tree: what comes before its rows, the rows of each
// span, and what comes after them; or the row that lies outside every span.
struct SheetPieces {
  std::string head, tail;
  std::vector<std::string> rows;
};

std::expected<SheetPieces, std::uint32_t> pieces_of(Part& part) {
  const StreamedSheet& s = *part.streamed;
  SheetPieces out;
  out.rows.resize(s.rows.size());
  auto data = part.doc.document_element().child("sheetData");
  for (auto row : data.children("row")) {
    const std::uint32_t r = row.attribute("r").as_uint();
    std::size_t k = 0;
    while (k < s.rows.size() && !(r >= s.rows[k].first && r <= s.rows[k].last)) ++k;
    if (k == s.rows.size()) return std::unexpected(r);
    TextSink into;
    std::ostream w(&into);
    row.print(w, "", pugi::format_raw, pugi::encoding_utf8);
    out.rows[k] += into.text;
  }
  // Marks where the rows go, so that the rest is written by the tree as a whole.
  static constexpr const char* kMark = "velora-rows-6f1c";
  auto first = data.prepend_child(pugi::node_pi);
  first.set_name(kMark);
  auto last = data.append_child(pugi::node_pi);
  last.set_name(kMark);
  TextSink into;
  std::ostream w(&into);
  part.doc.save(w, "", pugi::format_raw, pugi::encoding_utf8);
  const std::string& whole = into.text;
  data.remove_child(first);
  data.remove_child(last);
  const std::string mark = std::string("<?") + kMark + "?>";
  const auto a = whole.find(mark), b = whole.rfind(mark);
  out.head = whole.substr(0, a);
  out.tail = whole.substr(b + mark.size());
  return out;
}

// A stored entry with some of its byte ranges replaced, made as the package is written.
class SplicedEntry final : public zip::EntryStream {
 public:
  struct Splice {
    std::uint64_t offset, length;
    std::string text;
  };
  SplicedEntry(const zip::Package& package, std::string name, std::uint64_t stored, std::vector<Splice> splices)
      : package_(package), name_(std::move(name)), stored_(stored), splices_(std::move(splices)) {
    std::sort(splices_.begin(), splices_.end(), [](const Splice& a, const Splice& b) { return a.offset < b.offset; });
    size_ = stored_;
    for (const auto& s : splices_) size_ = size_ - s.length + s.text.size();
  }
  std::uint64_t size() const override { return size_; }
  std::expected<void, std::string> open() override {
    auto reader = package_.open_entry(name_);
    if (!reader) return std::unexpected(reader.error());
    reader_.emplace(std::move(*reader));
    at_ = 0;
    next_ = 0;
    written_ = 0;
    return {};
  }
  std::expected<std::size_t, std::string> read(char* into, std::size_t size) override {
    std::size_t out = 0;
    while (out < size) {
      if (next_ < splices_.size() && at_ == splices_[next_].offset) {
        const Splice& s = splices_[next_];
        const std::size_t n = std::min(size - out, s.text.size() - written_);
        std::memcpy(into + out, s.text.data() + written_, n);
        out += n;
        written_ += n;
        if (written_ < s.text.size()) break;
        if (auto skipped = skip(s.length); !skipped) return std::unexpected(skipped.error());
        written_ = 0;
        ++next_;
        continue;
      }
      const std::uint64_t until = next_ < splices_.size() ? splices_[next_].offset : stored_;
      if (at_ == until) break;
      auto got = reader_->read(into + out, static_cast<std::size_t>(std::min<std::uint64_t>(size - out, until - at_)));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(changed());
      out += *got;
      at_ += *got;
    }
    if (out == 0 && at_ == stored_) {
      char more;
      auto got = reader_->read(&more, 1);
      if (!got) return std::unexpected(got.error());
      if (*got != 0) return std::unexpected(changed());
    }
    return out;
  }

 private:
  std::string changed() const { return fmt::format("часть {} изменилась, пока книга правилась", name_); }
  std::expected<void, std::string> skip(std::uint64_t n) {
    char scratch[1 << 14];
    while (n > 0) {
      auto got = reader_->read(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch)));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(changed());
      n -= *got;
      at_ += *got;
    }
    return {};
  }

  const zip::Package& package_;
  std::string name_;
  std::uint64_t stored_, size_ = 0;
  std::vector<Splice> splices_;
  std::optional<zip::EntryReader> reader_;
  std::uint64_t at_ = 0;
  std::size_t next_ = 0, written_ = 0;
};

void plan_streaming(Impl& book, const json& operations) {
  book.streaming = false;
  book.wanted_rows.clear();
  for (const auto& op : operations) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string()) continue;  // refused when it comes
    if (named_in(op["op"].get_ref<const std::string&>(), kWhole)) return;
  }
  const auto list = book.sheets();
  for (const auto& op : operations) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string()) continue;
    const std::string& name = op["op"].get_ref<const std::string&>();
    if (!named_in(name, kStreamed) || name == "add_sheet") continue;
    // The sheet as sheet_for chooses it; one it does not find is refused when the operation runs
    // (or added by an operation before it, and then held whole from the start).
    const Impl::Sheet* sheet = nullptr;
    if (op.contains("sheet") && op["sheet"].is_string() && !detail::is_blank(op["sheet"].get_ref<const std::string&>())) {
      for (const auto& s : list)
        if (s.name == op["sheet"].get_ref<const std::string&>()) {
          sheet = &s;
          break;
        }
    } else if (!list.empty()) {
      sheet = &list.front();
    }
    if (!sheet) continue;
    auto& rows = book.wanted_rows[sheet->part];
    // The rows as the operation will read its own arguments; those it refuses touch nothing.
    if (name == "set_cell") {
      if (auto text = required(op, "cell"))
        if (auto cell = edit_cell(*text)) rows.emplace_back(cell->row, cell->row);
    } else if (name == "set_range") {
      if (auto text = required(op, "start"))
        if (auto cell = edit_cell(*text); cell && op.contains("rows") && op["rows"].is_array()) {
          const std::uint64_t last = cell->row + std::max<std::uint64_t>(op["rows"].size(), 1) - 1;
          rows.emplace_back(cell->row, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, kMaxRows)));
        }
    } else if (name == "append_rows") {
      rows.emplace_back(kTailRows, kMaxRows);
    } else if (name == "set_number_format" || name == "set_style") {
      if (auto text = required(op, "range"))
        if (auto rect = range_cells(*text)) rows.emplace_back(rect->top, rect->bottom);
    }
  }
  book.streaming = true;
}

std::expected<std::optional<std::unique_ptr<Part>>, std::string> load_streamed(
    Impl& book, const std::string& name, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted) {
  auto part = std::make_unique<Part>();
  part->streamed = std::make_unique<StreamedSheet>();
  StreamedSheet& s = *part->streamed;
  std::vector<RowSpan> spans = merged_spans(wanted);
  SheetScanner scanner(s, spans);
  std::string head, tail_text;
  if (auto scanned = scan_sheet(book, name, scanner, s, &head, &tail_text); !scanned) return std::unexpected(scanned.error());
  if (!scanner.unsupported.empty()) return std::optional<std::unique_ptr<Part>>();
  join_spans(spans);
  auto rows = read_spans(book, name, spans);
  if (!rows) {
    if (!rows.error().empty()) return std::unexpected(rows.error());
    return std::optional<std::unique_ptr<Part>>();  // more rows than may be held: the sheet is read whole
  }
  part->text = std::move(head);
  part->text += *rows;
  part->text += scanner.end_tag;
  part->text += tail_text;
  auto ok = part->doc.load_buffer_inplace(part->text.data(), part->text.size(),
                                          pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata);
  if (!ok) return std::unexpected(fmt::format("часть {} — не XML: {}", name, ok.description()));
  // Rows written without a number are numbered as they stand in the whole sheet.
  auto data = part->doc.document_element().child("sheetData");
  auto row = data.child("row");
  for (const auto& [offset, number] : s.unnumbered) {
    const bool held = std::any_of(spans.begin(), spans.end(), [&](const RowSpan& sp) { return offset >= sp.begin && offset < sp.end; });
    if (!held) continue;
    while (row && row.attribute("r")) row = row.next_sibling("row");
    if (!row) break;
    row.append_attribute("r") = number;
    row = row.next_sibling("row");
  }
  s.unnumbered.clear();
  s.has_tree = true;
  s.rows = std::move(spans);
  auto loaded = pieces_of(*part);
  if (!loaded) return std::optional<std::unique_ptr<Part>>();  // rows out of place: read whole
  s.head_as_loaded = std::move(loaded->head);
  s.tail_as_loaded = std::move(loaded->tail);
  s.rows_as_loaded = std::move(loaded->rows);
  return std::optional<std::unique_ptr<Part>>(std::move(part));
}

std::expected<std::unique_ptr<StreamedSheet>, std::string> scan_formulas(Impl& book, const std::string& name) {
  auto s = std::make_unique<StreamedSheet>();
  std::vector<RowSpan> none;
  SheetScanner scanner(*s, none, true);
  if (auto scanned = scan_sheet(book, name, scanner, *s, nullptr, nullptr); !scanned) return std::unexpected(scanned.error());
  if (!scanner.unsupported.empty()) return std::unexpected(scanner.unsupported);
  return s;
}

zip::NewEntry streamed_entry(Impl& book, const std::string& name, Part& part) {
  StreamedSheet& s = *part.streamed;
  std::vector<SplicedEntry::Splice> splices;
  if (s.has_tree && part.dirty) {
    auto now = pieces_of(part);
    if (!now) throw std::runtime_error(fmt::format("строка {} легла вне прочитанных строк листа {}", now.error(), name));
    if (now->head != s.head_as_loaded) splices.push_back({0, s.content_begin, std::move(now->head)});
    for (std::size_t k = 0; k < s.rows.size(); ++k)
      if (now->rows[k] != s.rows_as_loaded[k])
        splices.push_back({s.rows[k].begin, s.rows[k].end - s.rows[k].begin, std::move(now->rows[k])});
    if (now->tail != s.tail_as_loaded) splices.push_back({s.content_end, s.size - s.content_end, std::move(now->tail)});
  }
  for (const auto& cut : s.dropped) splices.push_back({cut.offset, cut.length, {}});
  for (auto& [cut, text] : s.rewritten) splices.push_back({cut.offset, cut.length, std::move(text)});
  zip::NewEntry entry;
  entry.name = name;
  entry.stream = std::make_shared<SplicedEntry>(book.package, name, s.size, std::move(splices));
  return entry;
}

}  // namespace edit_detail

std::expected<edit_detail::Part*, std::string> EditWorkbook::Impl::load_sheet(const std::string& name) {
  if (auto it = parts.find(name); it != parts.end() && (!it->second->streamed || it->second->streamed->has_tree))
    return it->second.get();
  auto wanted = wanted_rows.find(name);
  const bool stored = std::find(new_parts.begin(), new_parts.end(), name) == new_parts.end() && package.find(name);
  if (streaming && wanted != wanted_rows.end() && stored && !parts.contains(name)) {
    auto streamed = edit_detail::load_streamed(*this, name, wanted->second);
    if (!streamed) return std::unexpected(fmt::format("часть {} не прочитана: {}", name, streamed.error()));
    if (*streamed) {
      edit_detail::Part* raw = (*streamed)->get();
      parts.emplace(name, std::move(**streamed));
      return raw;
    }
  }
  return load(name);
}

}  // namespace velora_tools::xlsx_tools
