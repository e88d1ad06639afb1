// Legacy Excel workbooks (xls, xla): the compound document container and the BIFF8 (and BIFF5)
// records inside it. Formula cells give both their cached result and their formula text, which is
// decompiled from the token stream.

#include <unicode/ucnv.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/package.hpp"
#include "runtime/core_text.hpp"

namespace velora_tools::sheets {

namespace {

constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
double f64(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

using velora_tools::core_text::append_utf8;

// UTF-16LE code units (already in host order) to UTF-8; lone surrogates become U+FFFD.
void append_utf16(std::string& out, const std::uint16_t* units, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
}

// ---- compound document ------------------------------------------------------------------------

struct Compound {
  std::vector<std::uint8_t> file;
  std::uint32_t sector_size = 512;
  std::uint32_t mini_size = 64;
  std::uint32_t mini_cutoff = 4096;
  std::vector<std::uint32_t> fat, minifat;
  std::vector<std::uint8_t> ministream;
  struct Entry {
    std::string name;
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  std::vector<Entry> entries;

  // The header takes the first sector's place; a file shorter than one sector of its own declared
  // size (a 4096-byte sector in a 1 KB file) holds none.
  std::size_t sector_count() const {
    const std::size_t whole = file.size() / sector_size;
    return whole == 0 ? 0 : whole - 1;
  }

  const std::uint8_t* sector(std::uint32_t id) const {
    std::uint64_t offset = (static_cast<std::uint64_t>(id) + 1) * sector_size;
    if (offset + sector_size > file.size()) return nullptr;
    return file.data() + offset;
  }

  std::expected<std::vector<std::uint8_t>, std::string> chain(std::uint32_t start, std::uint64_t size,
                                                              bool mini) const {
    std::vector<std::uint8_t> out;
    const auto& table = mini ? minifat : fat;
    const std::uint32_t unit = mini ? mini_size : sector_size;
    std::uint32_t id = start;
    std::size_t steps = 0;
    // A chain longer than the units that exist loops; stopping there bounds the copy by the file's size.
    const std::size_t units = mini ? ministream.size() / unit : sector_count();
    while (id < 0xFFFFFFFA && out.size() < size) {
      if (id >= table.size() || ++steps > units) return std::unexpected("цепочка секторов повреждена");
      if (mini) {
        std::uint64_t offset = static_cast<std::uint64_t>(id) * unit;
        if (offset + unit > ministream.size()) return std::unexpected("мини-поток повреждён");
        out.insert(out.end(), ministream.begin() + static_cast<std::ptrdiff_t>(offset),
                   ministream.begin() + static_cast<std::ptrdiff_t>(offset + unit));
      } else {
        const std::uint8_t* s = sector(id);
        if (!s) return std::unexpected("файл обрезан: сектор за концом файла");
        out.insert(out.end(), s, s + unit);
      }
      id = table[id];
    }
    if (out.size() < size) return std::unexpected("поток короче заявленного: файл обрезан");
    out.resize(size);
    return out;
  }

  std::expected<void, std::string> parse() {
    if (file.size() < 512) return std::unexpected("файл слишком короткий для книги xls");
    static const std::uint8_t magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(file.data(), magic, 8) != 0) return std::unexpected("это не книга xls (нет заголовка составного документа)");
    const std::uint16_t shift = u16(&file[0x1E]);
    if (shift != 9 && shift != 12) return std::unexpected("неверный размер сектора составного документа");
    sector_size = 1u << shift;
    // The shift is the file's own number: check it before shifting by it.
    const std::uint16_t mini_shift = u16(&file[0x20]);
    if (mini_shift > shift) return std::unexpected("неверный размер мини-сектора");
    mini_size = 1u << mini_shift;
    const std::uint32_t dir_start = u32(&file[0x30]);
    mini_cutoff = u32(&file[0x38]);
    const std::uint32_t minifat_start = u32(&file[0x3C]);
    std::uint32_t difat_next = u32(&file[0x44]);
    const std::uint32_t difat_count = u32(&file[0x48]);
    // Every table sector and every link of the sector-table chain is a sector of this file, each used once:
    // a chain pointing back into itself or naming more sectors than the file holds is damage, not data.
    const std::size_t total = sector_count();
    std::vector<bool> used(total, false);
    const auto claim = [&](std::uint32_t id) {
      if (id >= total || used[id]) return false;
      used[id] = true;
      return true;
    };
    const char* broken_table = "таблица размещения составного документа повреждена";
    std::vector<std::uint32_t> fat_sectors;
    for (int i = 0; i < 109; ++i) {
      std::uint32_t id = u32(&file[0x4C + 4 * i]);
      if (id < 0xFFFFFFFA) fat_sectors.push_back(id);
    }
    for (std::uint32_t k = 0; k < difat_count && difat_next < 0xFFFFFFFA; ++k) {
      const std::uint8_t* s = sector(difat_next);
      if (!s) return std::unexpected("файл обрезан: таблица размещения за концом файла");
      if (!claim(difat_next)) return std::unexpected(broken_table);
      const std::uint32_t per = sector_size / 4 - 1;
      for (std::uint32_t i = 0; i < per; ++i) {
        std::uint32_t id = u32(s + 4 * i);
        if (id < 0xFFFFFFFA) fat_sectors.push_back(id);
      }
      if (fat_sectors.size() > total) return std::unexpected(broken_table);
      difat_next = u32(s + 4 * per);
    }
    for (auto id : fat_sectors)
      if (id < total && !claim(id)) return std::unexpected(broken_table);
    for (auto id : fat_sectors) {
      const std::uint8_t* s = sector(id);
      if (!s) return std::unexpected("файл обрезан: таблица размещения за концом файла");
      for (std::uint32_t i = 0; i < sector_size / 4; ++i) fat.push_back(u32(s + 4 * i));
    }
    // The directory is as long as its chain.
    std::vector<std::uint8_t> dir_bytes;
    {
      std::uint32_t id = dir_start;
      std::size_t steps = 0;
      while (id < 0xFFFFFFFA && id < fat.size() && ++steps <= total) {
        const std::uint8_t* s = sector(id);
        if (!s) break;
        dir_bytes.insert(dir_bytes.end(), s, s + sector_size);
        id = fat[id];
      }
    }
    for (std::size_t off = 0; off + 128 <= dir_bytes.size(); off += 128) {
      const std::uint8_t* e = &dir_bytes[off];
      Entry entry;
      std::uint16_t name_len = u16(e + 0x40);
      if (name_len > 64) name_len = 64;
      std::vector<std::uint16_t> units;
      for (std::uint16_t i = 0; i + 1 < name_len; i += 2) units.push_back(u16(e + i));
      while (!units.empty() && units.back() == 0) units.pop_back();
      append_utf16(entry.name, units.data(), units.size());
      entry.type = e[0x42];
      entry.start = u32(e + 0x74);
      entry.size = u32(e + 0x78);
      if (sector_size == 4096) entry.size |= static_cast<std::uint64_t>(u32(e + 0x7C)) << 32;
      entries.push_back(std::move(entry));
    }
    if (entries.empty() || entries[0].type != 5) return std::unexpected("каталог составного документа повреждён");
    // Mini stream and its allocation table.
    {
      std::uint32_t id = minifat_start;
      std::size_t steps = 0;
      while (id < 0xFFFFFFFA && id < fat.size() && ++steps <= total) {
        const std::uint8_t* s = sector(id);
        if (!s) break;
        for (std::uint32_t i = 0; i < sector_size / 4; ++i) minifat.push_back(u32(s + 4 * i));
        id = fat[id];
      }
      if (entries[0].size > 0) {
        auto ms = chain(entries[0].start, entries[0].size, false);
        if (ms) ministream = std::move(*ms);
      }
    }
    return {};
  }

  const Entry* find(std::string_view name) const {
    for (const auto& e : entries) {
      if (e.type != 2 || e.name.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(e.name[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
      if (same) return &e;
    }
    return nullptr;
  }

  std::expected<std::vector<std::uint8_t>, std::string> read(const Entry& e) const {
    return chain(e.start, e.size, e.size < mini_cutoff);
  }
};

// ---- records ---------------------------------------------------------------------------------

struct Record {
  std::uint16_t type;
  const std::uint8_t* data;
  std::uint16_t size;
};

class Records {
 public:
  Records(const std::vector<std::uint8_t>& s, std::size_t pos) : s_(s), pos_(pos) {}
  bool next(Record& r) {
    if (pos_ + 4 > s_.size()) return false;
    r.type = u16(&s_[pos_]);
    r.size = u16(&s_[pos_ + 2]);
    if (pos_ + 4 + r.size > s_.size()) return false;
    r.data = &s_[pos_ + 4];
    pos_ += 4 + r.size;
    return true;
  }
  // The record after the current one, without consuming it.
  bool peek(Record& r) const {
    Records copy(s_, pos_);
    return copy.next(r);
  }

 private:
  const std::vector<std::uint8_t>& s_;
  std::size_t pos_;
};

// Bytes of one logical record split over CONTINUE records: a string's characters resume after a
// fresh option byte at every boundary.
class Segments {
 public:
  void add(const std::uint8_t* data, std::size_t size) { parts_.push_back({data, size}); }
  bool u8(std::uint8_t& v) {
    if (!ensure()) return false;
    v = parts_[seg_].first[off_++];
    return true;
  }
  bool u16v(std::uint16_t& v) {
    std::uint8_t a, b;
    if (!u8(a) || !u8(b)) return false;
    v = static_cast<std::uint16_t>(a | (b << 8));
    return true;
  }
  bool u32v(std::uint32_t& v) {
    std::uint16_t a, b;
    if (!u16v(a) || !u16v(b)) return false;
    v = a | (static_cast<std::uint32_t>(b) << 16);
    return true;
  }
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (!ensure()) return false;
      std::size_t take = std::min<std::uint64_t>(n, parts_[seg_].second - off_);
      off_ += take;
      n -= take;
    }
    return true;
  }
  // cch characters, 1 or 2 bytes each, with the option byte repeated after a boundary.
  bool chars(std::uint32_t cch, bool high, std::string& out) {
    std::vector<std::uint16_t> units;
    units.reserve(cch);
    while (units.size() < cch) {
      if (off_ >= parts_[seg_].second) {
        if (seg_ + 1 >= parts_.size()) return false;
        ++seg_;
        off_ = 0;
        std::uint8_t flags;
        if (!u8(flags)) return false;
        high = flags & 1;
      }
      if (high) {
        if (off_ + 2 > parts_[seg_].second) return false;
        units.push_back(u16(parts_[seg_].first + off_));
        off_ += 2;
      } else {
        units.push_back(parts_[seg_].first[off_++]);
      }
    }
    append_utf16(out, units.data(), units.size());
    return true;
  }

 private:
  bool ensure() {
    while (seg_ < parts_.size() && off_ >= parts_[seg_].second) {
      ++seg_;
      off_ = 0;
    }
    return seg_ < parts_.size();
  }
  std::vector<std::pair<const std::uint8_t*, std::size_t>> parts_;
  std::size_t seg_ = 0, off_ = 0;
};

struct Cursor {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t i = 0;
  bool has(std::size_t k) const { return i + k <= n; }
};

std::string decode_codepage(const std::uint8_t* p, std::size_t n, std::uint16_t codepage) {
  std::string name;
  if (codepage == 1200 || codepage == 0) name = "windows-1252";
  else if (codepage == 367) name = "US-ASCII";
  else if (codepage == 10000) name = "macintosh";
  else if (codepage == 65001) name = "UTF-8";
  else name = fmt::format("windows-{}", codepage);
  if (codepage == 437 || codepage == 850 || codepage == 866) name = fmt::format("ibm-{}", codepage);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    conv = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) return std::string(reinterpret_cast<const char*>(p), n);
  }
  std::vector<UChar> units(n * 2 + 2);
  int32_t len = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), reinterpret_cast<const char*>(p),
                              static_cast<int32_t>(n), &status);
  ucnv_close(conv);
  std::string out;
  if (U_FAILURE(status)) return std::string(reinterpret_cast<const char*>(p), n);
  append_utf16(out, reinterpret_cast<const std::uint16_t*>(units.data()), static_cast<std::size_t>(len));
  return out;
}

// ---- workbook --------------------------------------------------------------------------------

struct FunctionInfo {
  const char* name;
  int args;  // fixed count, or -1 for a variable count
};

const std::unordered_map<std::uint16_t, FunctionInfo>& function_table() {
  static const std::unordered_map<std::uint16_t, FunctionInfo> table = {
      {0, {"COUNT", -1}}, {1, {"IF", -1}}, {2, {"ISNA", 1}}, {3, {"ISERROR", 1}}, {4, {"SUM", -1}},
      {5, {"AVERAGE", -1}}, {6, {"MIN", -1}}, {7, {"MAX", -1}}, {8, {"ROW", -1}}, {9, {"COLUMN", -1}},
      {10, {"NA", 0}}, {11, {"NPV", -1}}, {12, {"STDEV", -1}}, {13, {"DOLLAR", -1}}, {14, {"FIXED", -1}},
      {15, {"SIN", 1}}, {16, {"COS", 1}}, {17, {"TAN", 1}}, {18, {"ATAN", 1}}, {19, {"PI", 0}},
      {20, {"SQRT", 1}}, {21, {"EXP", 1}}, {22, {"LN", 1}}, {23, {"LOG10", 1}}, {24, {"ABS", 1}},
      {25, {"INT", 1}}, {26, {"SIGN", 1}}, {27, {"ROUND", 2}}, {28, {"LOOKUP", -1}}, {29, {"INDEX", -1}},
      {30, {"REPT", 2}}, {31, {"MID", 3}}, {32, {"LEN", 1}}, {33, {"VALUE", 1}}, {34, {"TRUE", 0}},
      {35, {"FALSE", 0}}, {36, {"AND", -1}}, {37, {"OR", -1}}, {38, {"NOT", 1}}, {39, {"MOD", 2}},
      {40, {"DCOUNT", 3}}, {41, {"DSUM", 3}}, {42, {"DAVERAGE", 3}}, {43, {"DMIN", 3}}, {44, {"DMAX", 3}},
      {45, {"DSTDEV", 3}}, {46, {"VAR", -1}}, {47, {"DVAR", 3}}, {48, {"TEXT", 2}}, {49, {"LINEST", -1}},
      {50, {"TREND", -1}}, {51, {"LOGEST", -1}}, {52, {"GROWTH", -1}}, {56, {"PV", -1}}, {57, {"FV", -1}},
      {58, {"NPER", -1}}, {59, {"PMT", -1}}, {60, {"RATE", -1}}, {61, {"MIRR", 3}}, {62, {"IRR", -1}},
      {63, {"RAND", 0}}, {64, {"MATCH", -1}}, {65, {"DATE", 3}}, {66, {"TIME", 3}}, {67, {"DAY", 1}},
      {68, {"MONTH", 1}}, {69, {"YEAR", 1}}, {70, {"WEEKDAY", -1}}, {71, {"HOUR", 1}}, {72, {"MINUTE", 1}},
      {73, {"SECOND", 1}}, {74, {"NOW", 0}}, {75, {"AREAS", 1}}, {76, {"ROWS", 1}}, {77, {"COLUMNS", 1}},
      {78, {"OFFSET", -1}}, {82, {"SEARCH", -1}}, {83, {"TRANSPOSE", 1}}, {86, {"TYPE", 1}},
      {97, {"ATAN2", 2}}, {98, {"ASIN", 1}}, {99, {"ACOS", 1}}, {100, {"CHOOSE", -1}}, {101, {"HLOOKUP", -1}},
      {102, {"VLOOKUP", -1}}, {105, {"ISREF", 1}}, {109, {"LOG", -1}}, {111, {"CHAR", 1}}, {112, {"LOWER", 1}},
      {113, {"UPPER", 1}}, {114, {"PROPER", 1}}, {115, {"LEFT", -1}}, {116, {"RIGHT", -1}}, {117, {"EXACT", 2}},
      {118, {"TRIM", 1}}, {119, {"REPLACE", 4}}, {120, {"SUBSTITUTE", -1}}, {121, {"CODE", 1}},
      {124, {"FIND", -1}}, {125, {"CELL", -1}}, {126, {"ISERR", 1}}, {127, {"ISTEXT", 1}},
      {128, {"ISNUMBER", 1}}, {129, {"ISBLANK", 1}}, {130, {"T", 1}}, {131, {"N", 1}},
      {140, {"DATEVALUE", 1}}, {141, {"TIMEVALUE", 1}}, {142, {"SLN", 3}}, {143, {"SYD", 4}},
      {144, {"DDB", -1}}, {148, {"INDIRECT", -1}}, {162, {"CLEAN", 1}}, {163, {"MDETERM", 1}},
      {164, {"MINVERSE", 1}}, {165, {"MMULT", 2}}, {167, {"IPMT", -1}}, {168, {"PPMT", -1}},
      {169, {"COUNTA", -1}}, {183, {"PRODUCT", -1}}, {184, {"FACT", 1}}, {189, {"DPRODUCT", 3}},
      {190, {"ISNONTEXT", 1}}, {193, {"STDEVP", -1}}, {194, {"VARP", -1}}, {195, {"DSTDEVP", 3}},
      {196, {"DVARP", 3}}, {197, {"TRUNC", -1}}, {198, {"ISLOGICAL", 1}}, {199, {"DCOUNTA", 3}},
      {212, {"ROUNDUP", 2}}, {213, {"ROUNDDOWN", 2}}, {216, {"RANK", -1}}, {219, {"ADDRESS", -1}},
      {220, {"DAYS360", -1}}, {221, {"TODAY", 0}}, {222, {"VDB", -1}}, {227, {"MEDIAN", -1}},
      {228, {"SUMPRODUCT", -1}}, {229, {"SINH", 1}}, {230, {"COSH", 1}}, {231, {"TANH", 1}},
      {232, {"ASINH", 1}}, {233, {"ACOSH", 1}}, {234, {"ATANH", 1}}, {235, {"DGET", 3}}, {244, {"INFO", 1}},
      {247, {"DB", -1}}, {252, {"FREQUENCY", 2}}, {261, {"ERROR.TYPE", 1}}, {269, {"AVEDEV", -1}},
      {270, {"BETADIST", -1}}, {271, {"GAMMALN", 1}}, {272, {"BETAINV", -1}}, {273, {"BINOMDIST", 4}},
      {274, {"CHIDIST", 2}}, {275, {"CHIINV", 2}}, {276, {"COMBIN", 2}}, {277, {"CONFIDENCE", 3}},
      {278, {"CRITBINOM", 3}}, {279, {"EVEN", 1}}, {280, {"EXPONDIST", 3}}, {281, {"FDIST", 3}},
      {282, {"FINV", 3}}, {283, {"FISHER", 1}}, {284, {"FISHERINV", 1}}, {285, {"FLOOR", 2}},
      {286, {"GAMMADIST", 4}}, {287, {"GAMMAINV", 3}}, {288, {"CEILING", 2}}, {289, {"HYPGEOMDIST", 4}},
      {290, {"LOGNORMDIST", 3}}, {291, {"LOGINV", 3}}, {292, {"NEGBINOMDIST", 3}}, {293, {"NORMDIST", 4}},
      {294, {"NORMSDIST", 1}}, {295, {"NORMINV", 3}}, {296, {"NORMSINV", 1}}, {297, {"STANDARDIZE", 3}},
      {298, {"ODD", 1}}, {299, {"PERMUT", 2}}, {300, {"POISSON", 3}}, {301, {"TDIST", 3}}, {302, {"WEIBULL", 4}},
      {303, {"SUMXMY2", 2}}, {304, {"SUMX2MY2", 2}}, {305, {"SUMX2PY2", 2}}, {306, {"CHITEST", 2}},
      {307, {"CORREL", 2}}, {308, {"COVAR", 2}}, {309, {"FORECAST", 3}}, {310, {"FTEST", 2}},
      {311, {"INTERCEPT", 2}}, {312, {"PEARSON", 2}}, {313, {"RSQ", 2}}, {314, {"STEYX", 2}},
      {315, {"SLOPE", 2}}, {316, {"TTEST", 4}}, {317, {"PROB", -1}}, {318, {"DEVSQ", -1}},
      {319, {"GEOMEAN", -1}}, {320, {"HARMEAN", -1}}, {321, {"SUMSQ", -1}}, {322, {"KURT", -1}},
      {323, {"SKEW", -1}}, {324, {"ZTEST", -1}}, {325, {"LARGE", 2}}, {326, {"SMALL", 2}},
      {327, {"QUARTILE", 2}}, {328, {"PERCENTILE", 2}}, {329, {"PERCENTRANK", -1}}, {330, {"MODE", -1}},
      {331, {"TRIMMEAN", 2}}, {332, {"TINV", 2}}, {336, {"CONCATENATE", -1}}, {337, {"POWER", 2}},
      {342, {"RADIANS", 1}}, {343, {"DEGREES", 1}}, {344, {"SUBTOTAL", -1}}, {345, {"SUMIF", -1}},
      {346, {"COUNTIF", 2}}, {347, {"COUNTBLANK", 1}}, {350, {"ISPMT", 4}}, {351, {"DATEDIF", 3}},
      {354, {"ROMAN", -1}}, {358, {"GETPIVOTDATA", -1}}, {359, {"HYPERLINK", -1}}, {360, {"PHONETIC", 1}},
      {361, {"AVERAGEA", -1}}, {362, {"MAXA", -1}}, {363, {"MINA", -1}}, {364, {"STDEVPA", -1}},
      {365, {"VARPA", -1}}, {366, {"STDEVA", -1}}, {367, {"VARA", -1}},
  };
  return table;
}

const char* biff_error(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
  }
  return "#VALUE!";
}

std::optional<ErrorKind> biff_error_kind(std::uint8_t code) { return error_kind_from_code(biff_error(code)); }

std::string col_letters(std::uint32_t col) {
  std::string s;
  for (std::uint32_t n = col + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

std::string quote_sheet(const std::string& name) {
  bool plain = !name.empty();
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) plain = false;
  if (plain && !std::isdigit(static_cast<unsigned char>(name[0]))) return name;
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

struct SharedFormula {
  std::uint32_t first_row, last_row, first_col, last_col;
  std::vector<std::uint8_t> rgce;
};

class XlsWorkbook final : public WorkbookImpl {
 public:
  std::vector<std::uint8_t> stream;
  bool biff8 = true;
  std::uint16_t codepage = 1252;
  bool date1904 = false;
  std::vector<std::string> names;      // worksheets offered to callers
  std::vector<std::uint32_t> offsets;  // stream offset of each offered sheet
  std::vector<std::string> all_sheets; // every BOUNDSHEET, for 3-D references
  std::vector<DateStyle> xf_is_date;
  std::unordered_map<std::uint16_t, DateStyle> format_is_date;
  std::vector<std::string> sst;
  std::vector<std::string> defined_names;
  struct Xti {
    std::uint16_t book, first, last;
  };
  std::vector<Xti> xti;
  std::vector<bool> supbook_internal;
  std::vector<std::vector<std::string>> extern_names;

  Format format() const override { return Format::Xls; }
  const std::vector<std::string>& sheet_names() const override { return names; }

  std::string read_unicode(Cursor& c, bool short_count) const {
    std::string out;
    if (!biff8) {
      std::size_t cch;
      if (short_count) {
        if (!c.has(1)) return out;
        cch = c.p[c.i++];
      } else {
        if (!c.has(2)) return out;
        cch = u16(c.p + c.i);
        c.i += 2;
      }
      cch = std::min(cch, c.n - c.i);
      out = decode_codepage(c.p + c.i, cch, codepage);
      c.i += cch;
      return out;
    }
    std::size_t cch;
    if (short_count) {
      if (!c.has(1)) return out;
      cch = c.p[c.i++];
    } else {
      if (!c.has(2)) return out;
      cch = u16(c.p + c.i);
      c.i += 2;
    }
    if (!c.has(1)) return out;
    std::uint8_t flags = c.p[c.i++];
    std::size_t runs = 0, ext = 0;
    if (flags & 0x08) {
      if (!c.has(2)) return out;
      runs = u16(c.p + c.i);
      c.i += 2;
    }
    if (flags & 0x04) {
      if (!c.has(4)) return out;
      ext = u32(c.p + c.i);
      c.i += 4;
    }
    const bool high = flags & 0x01;
    std::vector<std::uint16_t> units;
    for (std::size_t k = 0; k < cch && c.has(high ? 2 : 1); ++k) {
      units.push_back(high ? u16(c.p + c.i) : c.p[c.i]);
      c.i += high ? 2 : 1;
    }
    append_utf16(out, units.data(), units.size());
    c.i = std::min(c.n, c.i + runs * 4 + ext);
    return out;
  }

  std::expected<void, std::string> parse_globals() {
    Records records(stream, 0);
    Record r;
    if (!records.next(r) || (r.type != 0x0809 && r.type != 0x0409 && r.type != 0x0209 && r.type != 0x0009))
      return std::unexpected("поток книги xls не начинается с записи BOF");
    if (r.type != 0x0809) return std::unexpected("книги Excel старше версии 5.0 не поддерживаются");
    if (r.size >= 2) biff8 = u16(r.data) == 0x0600;
    std::vector<std::pair<std::string, std::uint32_t>> boundsheets;
    std::vector<std::uint8_t> boundsheet_types;
    while (records.next(r)) {
      switch (r.type) {
        case 0x000A: goto done;  // EOF of the globals
        case 0x002F: return std::unexpected(kEncryptedText);
        case 0x0042:
          if (r.size >= 2) codepage = u16(r.data);
          break;
        case 0x0022:
          if (r.size >= 2) date1904 = u16(r.data) == 1;
          break;
        case 0x041E: {  // FORMAT
          if (r.size < 3) break;
          Cursor c{r.data, r.size, 2};
          std::string code = read_unicode(c, !biff8);
          format_is_date[u16(r.data)] = date_style_of_code(code);
          break;
        }
        case 0x00E0: {  // XF
          if (r.size < 4) break;
          const std::uint16_t fmt_id = u16(r.data + 2);
          auto it = format_is_date.find(fmt_id);
          xf_is_date.push_back(it != format_is_date.end() ? it->second : builtin_date_style(fmt_id));
          break;
        }
        case 0x0085: {  // BOUNDSHEET
          if (r.size < 7) break;
          Cursor c{r.data, r.size, 6};
          std::string name = read_unicode(c, true);
          boundsheets.emplace_back(std::move(name), u32(r.data));
          boundsheet_types.push_back(r.data[5]);
          break;
        }
        case 0x00FC: {  // SST with its CONTINUE records
          Segments seg;
          seg.add(r.data, r.size);
          Record next;
          while (records.peek(next) && next.type == 0x003C) {
            records.next(next);
            seg.add(next.data, next.size);
          }
          std::uint32_t total, unique;
          if (!seg.u32v(total) || !seg.u32v(unique)) break;
          sst.reserve(std::min<std::uint32_t>(unique, 1'000'000));
          for (std::uint32_t k = 0; k < unique; ++k) {
            std::uint16_t cch;
            std::uint8_t flags;
            if (!seg.u16v(cch) || !seg.u8(flags)) break;
            std::uint16_t runs = 0;
            std::uint32_t ext = 0;
            if ((flags & 0x08) && !seg.u16v(runs)) break;
            if ((flags & 0x04) && !seg.u32v(ext)) break;
            std::string s;
            if (!seg.chars(cch, flags & 1, s)) {
              sst.push_back(std::move(s));
              break;
            }
            sst.push_back(std::move(s));
            if (!seg.skip(static_cast<std::uint64_t>(runs) * 4 + ext)) break;
          }
          break;
        }
        case 0x0017: {  // EXTERNSHEET
          if (!biff8 || r.size < 2) break;
          const std::uint16_t count = u16(r.data);
          for (std::uint16_t k = 0; k < count && 2u + 6u * (k + 1u) <= r.size; ++k) {
            const std::uint8_t* p = r.data + 2 + 6 * k;
            xti.push_back(Xti{u16(p), u16(p + 2), u16(p + 4)});
          }
          break;
        }
        case 0x01AE:  // SUPBOOK
          supbook_internal.push_back(r.size == 4 && u16(r.data + 2) == 0x0401);
          extern_names.emplace_back();
          break;
        case 0x0023: {  // EXTERNNAME
          if (extern_names.empty() || r.size < 7) break;
          Cursor c{r.data, r.size, 6};
          extern_names.back().push_back(read_unicode(c, true));
          break;
        }
        case 0x0018: {  // NAME
          if (r.size < 14) {
            defined_names.emplace_back("#NAME?");
            break;
          }
          const std::uint16_t grbit = u16(r.data);
          const std::uint8_t cch = r.data[3];
          std::string name;
          if (biff8) {
            Cursor c{r.data, r.size, 14};
            if (c.has(1)) {
              const bool high = c.p[c.i++] & 1;
              std::vector<std::uint16_t> units;
              for (std::uint8_t k = 0; k < cch && c.has(high ? 2 : 1); ++k) {
                units.push_back(high ? u16(c.p + c.i) : c.p[c.i]);
                c.i += high ? 2 : 1;
              }
              append_utf16(name, units.data(), units.size());
            }
          }
          if (grbit & 0x20) {
            static const char* builtin[] = {"Consolidate_Area", "Auto_Open", "Auto_Close", "Extract", "Database",
                                            "Criteria", "Print_Area", "Print_Titles", "Recorder", "Data_Form",
                                            "Auto_Activate", "Auto_Deactivate", "Sheet_Title", "_FilterDatabase"};
            unsigned char code = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
            name = code < 14 ? builtin[code] : "_builtin";
          }
          defined_names.push_back(std::move(name));
          break;
        }
        default:
          break;
      }
    }
  done:
    for (std::size_t k = 0; k < boundsheets.size(); ++k) {
      all_sheets.push_back(boundsheets[k].first);
      const std::uint8_t type = boundsheet_types[k];
      if (type == 0x00 || type == 0x01 || type == 0x02) {  // worksheet, macro sheet, chart
        names.push_back(boundsheets[k].first);
        offsets.push_back(type == 0x02 ? 0xFFFFFFFFu : boundsheets[k].second);
      }
    }
    return {};
  }

  Data number_data(double v, std::uint16_t xf) const {
    if (xf < xf_is_date.size() && xf_is_date[xf] != DateStyle::none)
      return SerialDateTime{v, date1904, xf_is_date[xf] == DateStyle::time_of_day};
    return v;
  }


  // Walks the sheet's records; the callbacks see values and formulas.
  template <class OnValue, class OnFormula>
  std::expected<void, std::string> walk(std::size_t sheet, OnValue on_value, OnFormula on_formula) {
    if (offsets[sheet] == 0xFFFFFFFFu) return {};  // a chart sheet has no cells
    if (offsets[sheet] >= stream.size()) return std::unexpected("запись листа за концом потока книги");
    Records records(stream, offsets[sheet]);
    Record r;
    if (!records.next(r) || r.type != 0x0809) return std::unexpected("лист не начинается с записи BOF");
    int depth = 1;
    bool pending_string = false;
    std::uint16_t pending_row = 0, pending_col = 0;
    while (depth > 0 && records.next(r)) {
      const std::uint8_t* d = r.data;
      switch (r.type) {
        case 0x0809:
          ++depth;
          break;
        case 0x000A:
          --depth;
          break;
        default:
          break;
      }
      if (depth != 1) continue;
      switch (r.type) {
        case 0x0203:  // NUMBER
          if (r.size >= 14) on_value(u16(d), u16(d + 2), number_data(f64(d + 6), u16(d + 4)));
          break;
        case 0x027E:  // RK
          if (r.size >= 10) on_value(u16(d), u16(d + 2), number_data(rk_number(u32(d + 6)), u16(d + 4)));
          break;
        case 0x00BD: {  // MULRK
          if (r.size < 6) break;
          const std::uint16_t row = u16(d);
          std::uint16_t col = u16(d + 2);
          for (std::size_t off = 4; off + 6 + 2 <= r.size; off += 6, ++col)
            on_value(row, col, number_data(rk_number(u32(d + off + 2)), u16(d + off)));
          break;
        }
        case 0x00FD:  // LABELSST
          if (r.size >= 10) {
            const std::uint32_t index = u32(d + 6);
            if (index < sst.size()) on_value(u16(d), u16(d + 2), Data(sst[index]));
          }
          break;
        case 0x0204:  // LABEL
        case 0x00D6: {  // RSTRING
          if (r.size < 8) break;
          Cursor c{d, r.size, 6};
          on_value(u16(d), u16(d + 2), Data(read_unicode(c, false)));
          break;
        }
        case 0x0205:  // BOOLERR
          if (r.size >= 8) {
            if (d[7]) {
              auto kind = biff_error_kind(d[6]);
              on_value(u16(d), u16(d + 2), kind ? Data(*kind) : Data(std::monostate{}));
            } else {
              on_value(u16(d), u16(d + 2), Data(d[6] != 0));
            }
          }
          break;
        case 0x0006: {  // FORMULA
          if (r.size < 22) break;
          const std::uint16_t row = u16(d), col = u16(d + 2);
          if (d[12] == 0xFF && d[13] == 0xFF) {
            switch (d[6]) {
              case 0:
                pending_string = true;
                pending_row = row;
                pending_col = col;
                break;
              case 1:
                on_value(row, col, Data(d[8] != 0));
                break;
              case 2: {
                auto kind = biff_error_kind(d[8]);
                on_value(row, col, kind ? Data(*kind) : Data(std::string()));
                break;
              }
              default:
                // An empty text, or a result of no kind we know: the formula's cell still counts.
                on_value(row, col, Data(std::string()));
                break;
            }
          } else {
            on_value(row, col, number_data(f64(d + 6), u16(d + 4)));
          }
          const std::uint16_t cce = u16(d + 20);
          if (22u + cce <= r.size) on_formula(row, col, d + 22, cce, records);
          break;
        }
        case 0x0207: {  // STRING: the text result of the formula before it
          if (!pending_string) break;
          pending_string = false;
          Cursor c{d, r.size, 0};
          std::string s = read_unicode(c, false);
          if (biff8) {
            // The text may continue in CONTINUE records.
            Record next;
            while (records.peek(next) && next.type == 0x003C) records.next(next);
          }
          on_value(pending_row, pending_col, Data(std::move(s)));
          break;
        }
        default:
          break;
      }
    }
    return {};
  }

  std::expected<void, std::string> read_values(std::size_t sheet, const CellSink& sink) override {
    return walk(
        sheet,
        [&](std::uint32_t row, std::uint32_t col, Data&& data) {
          if (!std::holds_alternative<std::monostate>(data)) sink(row, col, std::move(data));
        },
        [](std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint16_t, Records&) {});
  }

  std::expected<void, std::string> read_formulas(std::size_t sheet, const FormulaSink& sink) override {
    if (!biff8) return std::unexpected("формулы книг Excel 5.0/95 не читаются");
    std::map<std::pair<std::uint32_t, std::uint32_t>, SharedFormula> shared;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> pending;  // row, col, key row, key col
    auto result = walk(
        sheet, [](std::uint32_t, std::uint32_t, Data&&) {},
        [&](std::uint32_t row, std::uint32_t col, const std::uint8_t* rgce, std::uint16_t cce, Records& records) {
          // A shared or array formula follows the first FORMULA record of its range.
          Record next;
          if (records.peek(next) && (next.type == 0x04BC || next.type == 0x0221)) {
            records.next(next);
            SharedFormula f;
            const std::uint8_t* d = next.data;
            std::size_t body = next.type == 0x04BC ? 8 : 12;
            if (next.size >= body + 2) {
              f.first_row = u16(d);
              f.last_row = u16(d + 2);
              f.first_col = d[4];
              f.last_col = d[5];
              const std::uint16_t n = u16(d + body);
              if (body + 2 + n <= next.size) f.rgce.assign(d + body + 2, d + body + 2 + n);
              shared[{f.first_row, f.first_col}] = std::move(f);
            }
          }
          if (cce >= 5 && rgce[0] == 0x01) {
            pending.emplace_back(row, col, u16(rgce + 1), u16(rgce + 3));
            return;
          }
          if (cce > 0 && rgce[0] == 0x02) return;  // data table
          auto text = decompile(rgce, cce, row, col, false);
          if (!text.empty()) sink(row, col, std::move(text));
        });
    if (!result) return result;
    for (auto& [row, col, key_row, key_col] : pending) {
      auto it = shared.find({key_row, key_col});
      if (it == shared.end()) continue;
      auto text = decompile(it->second.rgce.data(), static_cast<std::uint16_t>(it->second.rgce.size()), row, col, true);
      if (!text.empty()) sink(row, col, std::move(text));
    }
    return {};
  }

  std::expected<std::vector<MergedRegion>, std::string> merged_regions(std::size_t) override {
    return std::vector<MergedRegion>{};
  }

  std::string sheet_prefix(std::uint16_t ixti) const {
    if (ixti >= xti.size()) return "#REF!";
    const Xti& x = xti[ixti];
    if (x.book < supbook_internal.size() && !supbook_internal[x.book]) return "[external]!";
    auto name = [&](std::uint16_t i) { return i < all_sheets.size() ? all_sheets[i] : std::string("#REF"); };
    if (x.first == 0xFFFE || x.first == 0xFFFF) return "#REF!";
    if (x.first == x.last) return quote_sheet(name(x.first)) + "!";
    return quote_sheet(name(x.first) + ":" + name(x.last)) + "!";
  }

  // Cell reference text; relative parts of shared formulas (RefN/AreaN) are offsets from (row, col).
  static std::string ref_text(std::uint16_t rw, std::uint16_t colfield, bool offsets, std::uint32_t row,
                              std::uint32_t col) {
    const bool col_rel = colfield & 0x4000;
    const bool row_rel = colfield & 0x8000;
    std::int64_t c = colfield & 0x3FFF;
    std::int64_t r = rw;
    if (offsets) {
      if (col_rel) c = (static_cast<std::int64_t>(col) + static_cast<std::int8_t>(colfield & 0xFF)) & 0xFF;
      if (row_rel) r = (static_cast<std::int64_t>(row) + static_cast<std::int16_t>(rw)) & 0xFFFF;
    }
    return fmt::format("{}{}{}{}", col_rel ? "" : "$", col_letters(static_cast<std::uint32_t>(c)), row_rel ? "" : "$",
                       r + 1);
  }

  std::string decompile(const std::uint8_t* p, std::uint16_t n, std::uint32_t row, std::uint32_t col,
                        bool offsets) const {
    std::vector<std::string> stack;
    std::size_t i = 0;
    auto pop = [&]() {
      if (stack.empty()) return std::string("?");
      std::string s = std::move(stack.back());
      stack.pop_back();
      return s;
    };
    auto binary = [&](const char* op) {
      std::string b = pop(), a = pop();
      stack.push_back(a + op + b);
    };
    auto call = [&](const std::string& name, std::size_t args) {
      std::vector<std::string> items(args);
      for (std::size_t k = args; k > 0; --k) items[k - 1] = pop();
      std::string s = name + "(";
      for (std::size_t k = 0; k < args; ++k) s += (k ? "," : "") + items[k];
      stack.push_back(s + ")");
    };
    while (i < n) {
      const std::uint8_t ptg = p[i++];
      const std::uint8_t base = ptg < 0x20 ? ptg : static_cast<std::uint8_t>((ptg & 0x1F) | 0x20);
      auto need = [&](std::size_t k) { return i + k <= n; };
      switch (base) {
        case 0x03: binary("+"); break;
        case 0x04: binary("-"); break;
        case 0x05: binary("*"); break;
        case 0x06: binary("/"); break;
        case 0x07: binary("^"); break;
        case 0x08: binary("&"); break;
        case 0x09: binary("<"); break;
        case 0x0A: binary("<="); break;
        case 0x0B: binary("="); break;
        case 0x0C: binary(">="); break;
        case 0x0D: binary(">"); break;
        case 0x0E: binary("<>"); break;
        case 0x0F: binary(" "); break;
        case 0x10: binary(","); break;
        case 0x11: binary(":"); break;
        case 0x12: stack.push_back("+" + pop()); break;
        case 0x13: stack.push_back("-" + pop()); break;
        case 0x14: stack.push_back(pop() + "%"); break;
        case 0x15: stack.push_back("(" + pop() + ")"); break;
        case 0x16: stack.emplace_back(""); break;
        case 0x17: {  // string constant
          if (!need(2)) return {};
          const std::uint8_t cch = p[i];
          const bool high = p[i + 1] & 1;
          i += 2;
          if (!need(static_cast<std::size_t>(cch) * (high ? 2 : 1))) return {};
          std::vector<std::uint16_t> units;
          for (std::uint8_t k = 0; k < cch; ++k) {
            units.push_back(high ? u16(p + i) : p[i]);
            i += high ? 2 : 1;
          }
          std::string s;
          append_utf16(s, units.data(), units.size());
          std::string quoted = "\"";
          for (char c : s) {
            if (c == '"') quoted += '"';
            quoted += c;
          }
          stack.push_back(quoted + "\"");
          break;
        }
        case 0x19: {  // attributes
          if (!need(3)) return {};
          const std::uint8_t grbit = p[i];
          if (grbit & 0x04) {
            const std::uint16_t cases = u16(p + i + 1);
            i += 3 + 2 * (static_cast<std::size_t>(cases) + 1);
          } else {
            i += 3;
          }
          if (grbit & 0x10) call("SUM", 1);
          break;
        }
        case 0x1C:
          if (!need(1)) return {};
          stack.emplace_back(biff_error(p[i++]));
          break;
        case 0x1D:
          if (!need(1)) return {};
          stack.emplace_back(p[i++] ? "TRUE" : "FALSE");
          break;
        case 0x1E:
          if (!need(2)) return {};
          stack.push_back(std::to_string(u16(p + i)));
          i += 2;
          break;
        case 0x1F: {
          if (!need(8)) return {};
          double v = f64(p + i);
          i += 8;
          stack.push_back(fmt::format("{}", v));
          break;
        }
        case 0x20:  // array constant: its values follow the formula; not rendered
          if (!need(7)) return {};
          i += 7;
          stack.emplace_back("{...}");
          break;
        case 0x21: {  // function with a fixed argument count
          if (!need(2)) return {};
          const std::uint16_t index = u16(p + i);
          i += 2;
          auto it = function_table().find(index);
          if (it == function_table().end() || it->second.args < 0) return {};
          call(it->second.name, static_cast<std::size_t>(it->second.args));
          break;
        }
        case 0x22: {  // function with a variable argument count
          if (!need(3)) return {};
          const std::size_t args = p[i] & 0x7F;
          const std::uint16_t index = u16(p + i + 1) & 0x7FFF;
          i += 3;
          if (index == 255) {
            // An add-in function: its name is the first argument.
            if (args == 0) return {};
            std::vector<std::string> items(args);
            for (std::size_t k = args; k > 0; --k) items[k - 1] = pop();
            std::string name = items[0];
            if (name.rfind("_xlfn.", 0) == 0) name = name.substr(6);
            std::string s = name + "(";
            for (std::size_t k = 1; k < args; ++k) s += (k > 1 ? "," : "") + items[k];
            stack.push_back(s + ")");
            break;
          }
          auto it = function_table().find(index);
          if (it == function_table().end()) return {};
          call(it->second.name, args);
          break;
        }
        case 0x23: {  // defined name
          if (!need(4)) return {};
          const std::uint32_t index = u16(p + i);
          i += 4;
          stack.push_back(index >= 1 && index <= defined_names.size() ? defined_names[index - 1] : "#NAME?");
          break;
        }
        case 0x24:
        case 0x2C: {  // reference
          if (!need(4)) return {};
          stack.push_back(ref_text(u16(p + i), u16(p + i + 2), base == 0x2C, row, col));
          i += 4;
          break;
        }
        case 0x25:
        case 0x2D: {  // area
          if (!need(8)) return {};
          const bool off = base == 0x2D;
          stack.push_back(ref_text(u16(p + i), u16(p + i + 4), off, row, col) + ":" +
                          ref_text(u16(p + i + 2), u16(p + i + 6), off, row, col));
          i += 8;
          break;
        }
        case 0x26:
        case 0x27:
        case 0x28:
        case 0x2E:
        case 0x2F:
          if (!need(6)) return {};
          i += 6;
          break;
        case 0x29:
          if (!need(2)) return {};
          i += 2;
          break;
        case 0x2A:
          if (!need(4)) return {};
          i += 4;
          stack.emplace_back("#REF!");
          break;
        case 0x2B:
          if (!need(8)) return {};
          i += 8;
          stack.emplace_back("#REF!");
          break;
        case 0x39: {  // external name (add-in functions among them)
          if (!need(6)) return {};
          const std::uint16_t ixti = u16(p + i);
          const std::uint16_t index = u16(p + i + 2);
          i += 6;
          std::string name = "#NAME?";
          if (ixti < xti.size() && xti[ixti].book < extern_names.size()) {
            const auto& list = extern_names[xti[ixti].book];
            if (index >= 1 && index <= list.size()) name = list[index - 1];
          }
          stack.push_back(name);
          break;
        }
        case 0x3A: {  // 3-D reference
          if (!need(6)) return {};
          stack.push_back(sheet_prefix(u16(p + i)) + ref_text(u16(p + i + 2), u16(p + i + 4), offsets, row, col));
          i += 6;
          break;
        }
        case 0x3B: {  // 3-D area
          if (!need(10)) return {};
          stack.push_back(sheet_prefix(u16(p + i)) + ref_text(u16(p + i + 2), u16(p + i + 6), offsets, row, col) +
                          ":" + ref_text(u16(p + i + 4), u16(p + i + 8), offsets, row, col));
          i += 10;
          break;
        }
        case 0x3C:
          if (!need(6)) return {};
          i += 6;
          stack.emplace_back("#REF!");
          break;
        case 0x3D:
          if (!need(10)) return {};
          i += 10;
          stack.emplace_back("#REF!");
          break;
        default:
          return {};  // a token this reader does not render
      }
    }
    if (stack.empty()) return {};
    return stack.back();
  }
};

}  // namespace

std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_xls(const std::filesystem::path& path) {
  Compound doc;
  {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    if (size > kMaxFileBytes) return std::unexpected("файл xls больше 1 ГБ");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{} (os error {})", std::generic_category().message(errno), errno));
    doc.file.resize(size);
    if (size > 0 && !in.read(reinterpret_cast<char*>(doc.file.data()), static_cast<std::streamsize>(size)))
      return std::unexpected("файл не читается до конца");
  }
  if (auto parsed = doc.parse(); !parsed) return std::unexpected(parsed.error());
  if (doc.find("EncryptedPackage") || doc.find("EncryptionInfo")) return std::unexpected(kEncryptedText);
  const Compound::Entry* entry = doc.find("Workbook");
  if (!entry) entry = doc.find("Book");
  if (!entry) return std::unexpected("в составном документе нет потока книги Excel");
  auto stream = doc.read(*entry);
  if (!stream) return std::unexpected(stream.error());
  auto book = std::make_unique<XlsWorkbook>();
  book->stream = std::move(*stream);
  doc.file.clear();
  doc.file.shrink_to_fit();
  if (auto r = book->parse_globals(); !r) return std::unexpected(r.error());
  return std::unique_ptr<WorkbookImpl>(std::move(book));
}

}  // namespace velora_tools::sheets
