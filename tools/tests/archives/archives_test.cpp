// The archive tools against real peers: 7-Zip tests every archive we write, unpacks 7z archives we
// then read, and archives with hostile names, links and lying sizes are built byte for byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/filetools_fixture.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_testing/lzma_dictionary.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/written_bytes.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/zip_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace vf = velora_tools::filesystem;
using filetools_test::FileToolsTest;
using filetools_test::slurp;
using filetools_test::spit;
using json = nlohmann::json;

int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Every regular file below `root`, relative path -> bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

// Every entry below `root`, folders and hidden ones included: relative path -> bytes ("/" for a folder).
std::map<std::string, std::string> everything(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("/") : slurp(e.path());
  }
  return out;
}

// The largest regular file below `root` whose name starts with ".velora-" or that lies in a folder
// so named: what an extraction of this program writes before the entry is in place.
std::uintmax_t largest_in_flight(const fs::path& root) {
  std::uintmax_t largest = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().string().find("/.velora-") == std::string::npos) continue;
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) largest = std::max(largest, it->file_size(size_ec));
  }
  return largest;
}

struct RawEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

// A ZIP written by libzip directly, for names and links no honest tool of ours would write.
void write_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << e.name;
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class ArchivesTest : public FileToolsTest {
 protected:
  // Builds an archive with the script below: "zip", the path, then its entries; or "7z", the path,
  // the entry's name and its size in MiB.
  void build(const std::vector<std::string>& words) {
    const fs::path script = at("make_archive.py");
    if (!fs::exists(script)) spit(script, kMakeArchive);
    std::string command = "/usr/bin/python3 " + quoted(script);
    for (const auto& w : words) command += " " + quoted(fs::path(w));
    ASSERT_EQ(run(command), 0) << command;
  }

  static constexpr const char* kMakeArchive = R"PY(# Archives for the unpacking suites, built byte for byte. A large entry of zeros is one deflated
# mebibyte repeated (its blocks end flushed on a byte boundary, and a back-reference into the copy
# before finds zeros all the same), so a gigabyte entry costs a few megabytes and no time.
#   zip OUT ENTRY...   ENTRY: name=text (stored), name!text (stored, wrong CRC), name@N (N MiB of zeros)
#   7z OUT NAME N      one entry of N MiB of zeros, deflated
#   7zheader OUT HEX   a 7z holding only the header HEX
#   7zsize IN OUT OLD NEW   IN with the number OLD in its (uncompressed) header made NEW
#   zipentries OUT PREFIX DESCRIPTOR ZIP64   first.txt, then big.bin of 8 MiB of zeros, deflated, after
#                       PREFIX bytes of a stub, with a data descriptor or ZIP64 fields as asked
import io, os, struct, sys, zipfile, zlib

MIB = 1 << 20

def zeros_deflated(mib):
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = co.compress(bytes(MIB)) + co.flush(zlib.Z_FULL_FLUSH)
    return chunk * mib + co.flush(zlib.Z_FINISH)

def gf2_times(mat, vec):
    out, i = 0, 0
    while vec:
        if vec & 1:
            out ^= mat[i]
        vec >>= 1
        i += 1
    return out

def gf2_square(mat):
    return [gf2_times(mat, mat[n]) for n in range(32)]

def crc_combine(crc1, crc2, len2):  # zlib's crc32_combine
    odd = [0xEDB88320] + [1 << (n - 1) for n in range(1, 32)]
    even = gf2_square(odd)
    odd = gf2_square(even)
    while True:
        even = gf2_square(odd)
        if len2 & 1:
            crc1 = gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = gf2_square(even)
        if len2 & 1:
            crc1 = gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2

def zeros_crc(mib):
    crc, size = 0, 0
    unit, unit_size = zlib.crc32(bytes(MIB)), MIB
    while mib:
        if mib & 1:
            crc = crc_combine(crc, unit, unit_size) if size else unit
            size += unit_size
        unit, unit_size = crc_combine(unit, unit, unit_size), unit_size * 2
        mib >>= 1
    return crc

def write_zip(out, specs):
    body, central = b"", b""
    for spec in specs:
        if "@" in spec:
            name, mib = spec.split("@")
            data, method, crc, size = zeros_deflated(int(mib)), 8, zeros_crc(int(mib)), int(mib) * MIB
        else:
            bad = "!" in spec and ("=" not in spec or spec.index("!") < spec.index("="))
            name, text = spec.split("!" if bad else "=", 1)
            data = text.encode()
            method, crc, size = 0, zlib.crc32(data) ^ (0xFFFFFFFF if bad else 0), len(data)
        raw = os.fsencode(name)  # the name's bytes as given, in any code page; no UTF-8 flag
        head = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, len(data), size, len(raw), 0)
        central += struct.pack("<IH", 0x02014B50, 20) + head + struct.pack("<HHHII", 0, 0, 0, 0, len(body)) + raw
        body += struct.pack("<I", 0x04034B50) + head + raw + data
    count = len(specs)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(body), 0)
    open(out, "wb").write(body + central + end)

def number(value):  # the 7z format's variable-length number
    return bytes([value]) if value < 0x80 else b"\xFF" + struct.pack("<Q", value)

def write_7z(out, name, mib):
    packed = zeros_deflated(mib)
    utf16 = name.encode("utf-16-le") + b"\0\0"
    header = (b"\x01\x04"                                               # header, main streams
              + b"\x06" + number(0) + number(1) + b"\x09" + number(len(packed)) + b"\x00"
              + b"\x07\x0B" + number(1) + b"\x00"                       # one folder, inline
              + number(1) + b"\x03\x04\x01\x08"                         # one coder: Deflate
              + b"\x0C" + number(mib * MIB) + b"\x00"
              + b"\x08\x00" + b"\x00"                                   # one stream per folder
              + b"\x05" + number(1)                                     # files
              + b"\x11" + number(1 + len(utf16)) + b"\x00" + utf16
              + b"\x00\x00")
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    signature = b"7z\xBC\xAF\x27\x1C\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
    open(out, "wb").write(signature + packed + header)

def write_7z_header(out, header_hex):  # a 7z of a header alone, its checksums right
    header = bytes.fromhex(header_hex)
    start = struct.pack("<QQI", 0, len(header), zlib.crc32(header))
    signature = b"7z\xBC\xAF\x27\x1C\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
    open(out, "wb").write(signature + header)

def wide_number(value, n):  # the 7z number in exactly n bytes, as a header may write it
    high = value >> (8 * (n - 1))
    assert high < (1 << (8 - n))
    return bytes([((0xFF << (9 - n)) & 0xFF) | high]) + value.to_bytes(n - 1, "little")

def patch_7z(src, out, change):  # the header changed, both checksums of the start made to match
    b = bytearray(open(src, "rb").read())
    offset, length = struct.unpack_from("<QQ", b, 12)
    at = 32 + offset
    header = change(bytes(b[at:at + length]))
    assert len(header) == length
    b[at:at + length] = header
    struct.pack_into("<I", b, 28, zlib.crc32(header))
    struct.pack_into("<I", b, 8, zlib.crc32(bytes(b[12:32])))
    open(out, "wb").write(b)

def new_size(old, new):
    def change(header):
        for n in (4, 5):
            if wide_number(old, n) in header:
                return header.replace(wide_number(old, n), wide_number(new, n), 1)
        raise SystemExit("no such size in the header")
    return change

class Forward(io.RawIOBase):  # a stream that cannot seek: the writer puts sizes after the data
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)

def zip_entries(out, prefix, descriptor, zip64):
    with open(out, "wb") as f:
        f.write(b"#!stub\n" * (prefix // 7) + b"#" * (prefix % 7))
        target = Forward(f) if descriptor else f
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("first.txt", b"kept")
            with z.open("big.bin", "w", force_zip64=zip64) as w:
                for _ in range(8):
                    w.write(bytes(MIB))

if sys.argv[1] == "zip":
    write_zip(sys.argv[2], sys.argv[3:])
elif sys.argv[1] == "7zsize":
    patch_7z(sys.argv[2], sys.argv[3], new_size(int(sys.argv[4]), int(sys.argv[5])))
elif sys.argv[1] == "zipentries":
    zip_entries(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5] == "1")
elif sys.argv[1] == "7zheader":
    write_7z_header(sys.argv[2], sys.argv[3])
else:
    write_7z(sys.argv[2], sys.argv[3], int(sys.argv[4]))
)PY";
};

TEST_F(ArchivesTest, CreatedArchivesPass7zTestAndUnpackToTheSameBytes) {
  make("src/Docs/a.txt", "alpha");
  make("src/Docs/sub/Отчёт.txt", std::string(300000, 'x') + "tail");
  fs::create_directories(at("src/Docs/empty"));
  fs::create_symlink(at("src/Docs/a.txt"), at("src/Docs/link.txt"));
  make("src/report.pdf", std::string("%PDF\0\x01\x02", 7));
  const fs::path zip = at("out/pack.zip");
  auto made = vf::create_archive({{"destination", zip.string()},
                                  {"paths", {at("src/Docs").string(), at("src/report.pdf").string()}}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->backup_id);
  EXPECT_EQ(run("7z t -bd " + quoted(zip) + " >/dev/null"), 0);

  // Entry names: the folder's own name first, no folder entries, no link.
  auto package = velora_tools::zip::Package::open(zip);
  ASSERT_TRUE(package);
  std::set<std::string> names;
  const auto entries = package->entries();
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    names.insert(e.name);
    EXPECT_EQ(e.method, 8) << e.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"Docs/a.txt", "Docs/sub/Отчёт.txt", "report.pdf"}));

  auto unpacked = vf::extract_archive({{"path", zip.string()}, {"destination", at("back").string()}});
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ((*unpacked)["files_written"], 3);
  EXPECT_EQ(tree(at("back")), (std::map<std::string, std::string>{{"Docs/a.txt", "alpha"},
                                                                  {"Docs/sub/Отчёт.txt", slurp(at("src/Docs/sub/Отчёт.txt"))},
                                                                  {"report.pdf", slurp(at("src/report.pdf"))}}));

  // Again over the same file: the old archive goes to the backup store.
  auto again = vf::create_archive({{"destination", zip.string()}, {"paths", json::array()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->backup_id);
  EXPECT_EQ(run("7z t -bd " + quoted(zip) + " >/dev/null"), 0);

  EXPECT_EQ(vf::create_archive({{"destination", zip.string()}, {"paths", "x"}}).error(), "Нужен массив paths");
  EXPECT_EQ(vf::create_archive({{"destination", zip.string()}, {"paths", {at("nothing").string()}}}).error(),
            "Источник не найден: " + at("nothing").string());
  EXPECT_EQ(vf::create_archive({{"destination", zip.string()}, {"paths", {at("src/report.pdf").string(), 5}}}).error(),
            "paths должен содержать строки");
  // The entries before the failure stay readable.
  EXPECT_EQ(run("7z t -bd " + quoted(zip) + " >/dev/null"), 0);
}

// Archive programs read the DOS time as the local time of the machine that unpacks. A made archive
// holds this machine's local time there, and the moment itself in the extended timestamp (0x5455),
// which unzip reads first: made in Moscow, it lists the Moscow time, and a file unpacked in Moscow
// or in New York carries the moment it was packed. Before, the DOS time held the UTC calendar time,
// three hours in the past for every reader in Moscow.
TEST_F(ArchivesTest, EntryTimesReadAsTheTrueTimeInEveryZone) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  make("tz/a.txt", "x");
  const auto zip = at("tz.zip");
  const time_t before = std::time(nullptr);
  ASSERT_TRUE(vf::create_archive({{"destination", zip.string()}, {"paths", {at("tz/a.txt").string()}}}));
  const time_t after = std::time(nullptr);
  // The Moscow calendar time of every second the call may have taken, as unzip lists it.
  std::vector<std::string> moscow;
  for (time_t t = before - 2; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    moscow.emplace_back(stamp);
  }
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  const auto listing = at("tz.txt");
  ASSERT_EQ(run("TZ=Europe/Moscow unzip -l " + quoted(zip) + " > " + quoted(listing)), 0);
  std::ifstream in(listing);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(std::any_of(moscow.begin(), moscow.end(), [&](const std::string& s) { return text.find(s) != std::string::npos; }))
      << text;
  for (const char* zone : {"Europe/Moscow", "America/New_York"}) {
    SCOPED_TRACE(zone);
    const fs::path into = at(std::string("unpacked-") + (zone[0] == 'E' ? "msk" : "nyc"));
    ASSERT_EQ(run(std::string("TZ=") + zone + " unzip -q -o " + quoted(zip) + " -d " + quoted(into)), 0);
    struct stat st {};
    ASSERT_EQ(::stat((into / "a.txt").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before - 1);
    EXPECT_LE(st.st_mtime, after);
  }
}

TEST_F(ArchivesTest, ManyEntriesAreWrittenWithZip64AndReadBack) {
#if defined(__SANITIZE_ADDRESS__)
  // 65,600 files take minutes under the sanitizers; the release suite runs this case.
  GTEST_SKIP() << "heavy case: run in the release build";
#endif
  // Past 65,535 entries the end record needs the ZIP64 form.
  const fs::path src = at("many");
  fs::create_directories(src);
  constexpr int kFiles = 65600;
  for (int i = 0; i < kFiles; ++i) spit(src / std::to_string(i), std::to_string(i));
  const fs::path zip = at("many.zip");
  ASSERT_TRUE(vf::create_archive({{"destination", zip.string()}, {"paths", {src.string()}}}));
  EXPECT_EQ(run("7z t -bd " + quoted(zip) + " >/dev/null"), 0);
  auto out = vf::extract_zip(zip, at("many-back"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], kFiles);
  EXPECT_EQ(slurp(at("many-back/many/65599")), "65599");
}

TEST_F(ArchivesTest, EntryNamesAreMadeSafeOrRefused) {
  struct Case {
    std::string name;
    std::string written;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"../evil.txt", ""}, {"a/../../b", ""}, {"C:/x.txt", ""}, {"./", ""},
      // Refused under the name as stored, backslashes and all.
      {"..\\evil.txt", ""}, {"dir\\..\\..\\evil.txt", ""}, {"Отчёт\\..\\..\\b", ""},
      {"/etc/hosts", "etc/hosts"}, {"./a//b.txt", "a/b.txt"}, {"dir\\file.txt", "dir/file.txt"},
  };
  for (const auto& c : cases) {
    const fs::path zip = at("names.zip"), dest = at("dest-" + std::to_string(&c - cases.data()));
    write_zip(zip, {{"ok.txt", "fine"}, {c.name, "payload"}});
    auto out = vf::extract_archive({{"path", zip.string()}, {"destination", dest.string()}});
    if (c.written.empty()) {
      ASSERT_FALSE(out) << c.name;
      // ok.txt is in place already, and the answer says so.
      EXPECT_EQ(out.error(), "Небезопасный путь в архиве: " + c.name +
                                 ". Распаковка прервана на этой ошибке; уже распакованные файлы (1) остались в " +
                                 dest.string());
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      EXPECT_EQ(slurp(dest / c.written), "payload") << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(at("evil.txt")));
  EXPECT_FALSE(fs::exists(home.path() / "b"));
}

TEST_F(ArchivesTest, LinksNeverLeadOutsideTheDestination) {
  const fs::path outside = at("outside");
  fs::create_directories(outside);
  const fs::path dest = at("dest");

  // A link entry, inside or out, becomes a plain file holding its text; the other entries unpack.
  struct {
    const char* archive;
    const char* target;
  } links[] = {{"link-out.zip", "../outside"}, {"link-abs.zip", "/etc"}, {"link-in.zip", "d"}};
  for (const auto& c : links) {
    const fs::path into = at(std::string("into-") + c.archive);
    write_zip(at(c.archive), {{"d/", ""}, {"a.txt", "one"}, {"up", c.target, true}, {"d/b.txt", "two"}});
    auto out = vf::extract_archive({{"path", at(c.archive).string()}, {"destination", into.string()}});
    ASSERT_TRUE(out) << c.archive << ": " << out.error();
    EXPECT_EQ((*out)["files_written"], 3) << c.archive;
    EXPECT_FALSE(fs::is_symlink(into / "up")) << c.archive;
    EXPECT_EQ(slurp(into / "up"), c.target);
    EXPECT_EQ(slurp(into / "a.txt"), "one");
    EXPECT_EQ(slurp(into / "d" / "b.txt"), "two");
  }

  // An entry under a link's name finds a plain file there, never the link's target.
  write_zip(at("link-under.zip"), {{"d/", ""}, {"l", "../outside", true}, {"l/x.txt", "through"}});
  auto out = vf::extract_archive({{"path", at("link-under.zip").string()}, {"destination", dest.string()}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(fs::is_empty(outside));

  // A link already in the destination is never followed.
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, dest / "planted");
  write_zip(at("plain.zip"), {{"planted/x.txt", "through"}});
  out = vf::extract_archive({{"path", at("plain.zip").string()}, {"destination", dest.string()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Небезопасный путь в архиве: planted/x.txt");
  EXPECT_TRUE(fs::is_empty(outside));
}

// Which headers of a ZIP declare_size rewrites: the local header before each entry's data, the
// entry's record in the central directory, or both.
enum class Headers { local, directory, both };

// Rewrites the uncompressed-size fields of those headers to `size` (of the entry named `only`
// when one is named): the archive then lies about how much it inflates to.
void declare_size(const fs::path& zip, std::uint32_t size, Headers which = Headers::both, std::string_view only = {}) {
  std::string bytes = slurp(zip);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto named = [&](std::size_t length_at, std::size_t name_at) {
    const std::size_t length = static_cast<unsigned char>(bytes[length_at]) | static_cast<unsigned char>(bytes[length_at + 1]) << 8;
    return only.empty() || std::string_view(bytes).substr(name_at, length) == only;
  };
  for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
    if (which != Headers::directory && bytes.compare(i, 4, std::string("PK\x03\x04", 4)) == 0 && named(i + 26, i + 30))
      put32(i + 22, size);
    if (which != Headers::local && bytes.compare(i, 4, std::string("PK\x01\x02", 4)) == 0 && named(i + 28, i + 46))
      put32(i + 24, size);
  }
  spit(zip, bytes);
}

// The worker's part run in this process, as a worker runs it: what the unpacking writes counts
// among this process's writes.
struct UnpackHere {
  UnpackHere() { velora_tools::reader_worker::test_hooks::set_in_process(true); }
  ~UnpackHere() { velora_tools::reader_worker::test_hooks::set_in_process(false); }
  UnpackHere(const UnpackHere&) = delete;
  UnpackHere& operator=(const UnpackHere&) = delete;
};

TEST_F(ArchivesTest, BombsStopAtTheLimitWithTheirMessage) {
  const vf::UnpackLimits small{10, 100'000};
  // Declared sizes beyond the budget: refused before anything is written.
  write_zip(at("big.zip"), {{"a.bin", std::string(60'000, 'a')}, {"b.bin", std::string(60'000, 'b')}});
  auto out = vf::extract_zip(at("big.zip"), at("d1"), small);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("больше 100 000 байт"), std::string::npos) << out.error();
  EXPECT_NE(out.error().find(" Ничего не распаковано."), std::string::npos);
  EXPECT_TRUE(tree(at("d1")).empty());

  // A small declared size that inflates past it: stopped at its declared size (long before the
  // budget), the half-written file gone, the entry before it kept and the answer saying so.
  write_zip(at("bomb.zip"), {{"first.txt", "kept"}, {"bomb.bin", std::string(2'000'000, '\0')}});
  declare_size(at("bomb.zip"), 4);
  EXPECT_LT(fs::file_size(at("bomb.zip")), 10'000u);
  out = vf::extract_zip(at("bomb.zip"), at("d2"), small);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), vf::damaged_entry_error(at("bomb.zip"), "bomb.bin", 4) +
                             ". Распаковка прервана на этой ошибке; уже распакованные файлы (1) остались в " +
                             at("d2").string());
  EXPECT_EQ(tree(at("d2")), (std::map<std::string, std::string>{{"first.txt", "kept"}}));

  // Too many entries.
  std::vector<RawEntry> many;
  for (int i = 0; i < 11; ++i) many.push_back({std::to_string(i), "x"});
  write_zip(at("many.zip"), many);
  out = vf::extract_zip(at("many.zip"), at("d3"), small);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), vf::too_many_entries_error(10, 11));
  EXPECT_NE(vf::too_many_entries_error(200000, 200001).find("больше 200 000 записей (в нём 200 001)"), std::string::npos);
  EXPECT_NE(vf::too_large_error(vf::kUnpackBudget, std::nullopt).find("больше 20 ГБ"), std::string::npos);
  EXPECT_EQ(vf::grouped(1234567), "1 234 567");
  EXPECT_EQ(vf::grouped(999), "999");
}

TEST_F(ArchivesTest, AnEntryInflatingPastItsDeclaredSizeWritesNoMoreAndIsCalledDamaged) {
  // One entry of 8 MiB of zeros (a few KB deflated) whose both headers declare 4 000 bytes: the
  // class of a 1 MB archive inflating to a gigabyte, scaled down. Nothing past 4 000 bytes may
  // reach the disk, and nothing of it may stay.
  constexpr std::uint32_t kDeclared = 4'000;
  write_zip(at("lying.zip"), {{"отчёт.bin", std::string(8u << 20, '\0')}});
  declare_size(at("lying.zip"), kDeclared);
  ASSERT_LT(fs::file_size(at("lying.zip")), 64'000u);
  const fs::path dest = at("out");
  UnpackHere here;
  const std::uint64_t before = velora_testing::written_bytes();
  ASSERT_GT(before, 0u) << "the kernel does not count this process's writes";
  auto out = vf::extract_archive({{"path", at("lying.zip").string()}, {"destination", dest.string()}});
  const std::uint64_t written = velora_testing::written_bytes() - before;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), vf::damaged_entry_error(at("lying.zip"), "отчёт.bin", kDeclared));
  EXPECT_EQ(out.error(), "Архив " + at("lying.zip").string() +
                             " повреждён: запись «отчёт.bin» разворачивается больше, чем объявлено в архиве (4 000 "
                             "байт), и не распакована");
  // The entry's own bytes and the ledger line of its temporary, no more.
  EXPECT_LE(written, kDeclared + 16'384u);
  ASSERT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest)) << fs::directory_iterator(dest)->path();

  // The same entry declared truly unpacks byte for byte.
  write_zip(at("honest.zip"), {{"отчёт.bin", std::string(8u << 20, '\0')}, {"b.txt", "b"}});
  out = vf::extract_archive({{"path", at("honest.zip").string()}, {"destination", at("honest").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(tree(at("honest")), (std::map<std::string, std::string>{{"b.txt", "b"}, {"отчёт.bin", std::string(8u << 20, '\0')}}));
}

// The central directory and an entry's own header each declare its size, and the reader takes
// the header's. When they disagree, whichever is the smaller, nothing past it reaches the disk:
// the entry is not written and the archive is called damaged by it, while the entries before it
// stay. A data descriptor, ZIP64 fields and a stub before the archive put the same sizes and
// offsets elsewhere and unpack as ever.
TEST_F(ArchivesTest, ZipHeadersThatDisagreeOnASizeAreCutAtTheSmallerAndCalledDamaged) {
  constexpr std::uint32_t kDeclared = 4'000;
  const std::string big(8u << 20, '\0');
  struct Case {
    const char* name;
    std::optional<Headers> lie;  // none: honest
    int prefix = 0;
    bool descriptor = false, zip64 = false;
  };
  const Case cases[] = {
      {"honest", std::nullopt},
      {"the directory declares less", Headers::directory},
      {"the local header declares less", Headers::local},
      {"both declare less", Headers::both},
      {"a data descriptor", std::nullopt, 0, true},
      {"a data descriptor, the directory declares less", Headers::directory, 0, true},
      {"ZIP64 fields", std::nullopt, 0, false, true},
      {"ZIP64 fields, the directory declares less", Headers::directory, 0, false, true},
      {"a stub before the archive", std::nullopt, 1000},
      {"a stub before the archive, the directory declares less", Headers::directory, 1000},
  };
  UnpackHere here;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = at("sizes.zip"), dest = at("sizes-" + std::to_string(&c - cases));
    build({"zipentries", zip.string(), std::to_string(c.prefix), c.descriptor ? "1" : "0", c.zip64 ? "1" : "0"});
    if (c.lie) declare_size(zip, kDeclared, *c.lie, "big.bin");
    const std::uint64_t before = velora_testing::written_bytes();
    auto out = vf::extract_archive({{"path", zip.string()}, {"destination", dest.string()}});
    const std::uint64_t written = velora_testing::written_bytes() - before;
    if (!c.lie) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"first.txt", "kept"}, {"big.bin", big}}));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), vf::damaged_entry_error(zip, "big.bin", kDeclared) +
                               ". Распаковка прервана на этой ошибке; уже распакованные файлы (1) остались в " +
                               dest.string());
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"first.txt", "kept"}}));
    EXPECT_TRUE(everything(dest).size() == 1) << testing::PrintToString(everything(dest));
    // first.txt, the entry's bytes up to the smaller size at most, and the ledger's lines.
    EXPECT_LE(written, kDeclared + 16'384u);
  }
}

TEST_F(ArchivesTest, ZstdAndBzip2EntriesUnpackByteExact) {
  // Python's zipfile writes the bzip2 entry; the zstd entry is added by hand (method 93).
  const fs::path zip = at("methods.zip");
  const std::string script = R"PY(
import sys, zipfile, zlib, struct, subprocess
path = sys.argv[1]
text = b"".join(b"line %d of the sample\n" % i for i in range(5000))
with zipfile.ZipFile(path, "w") as z:
    z.writestr(zipfile.ZipInfo("b.txt"), text, compress_type=zipfile.ZIP_BZIP2)
data = subprocess.run(["zstd", "-q", "-c"], input=text, capture_output=True, check=True).stdout
raw = open(path, "rb").read()
eocd = raw.rfind(b"PK\x05\x06")
cd_size, cd_off = struct.unpack("<II", raw[eocd+12:eocd+20])
count = struct.unpack("<H", raw[eocd+10:eocd+12])[0]
name = b"z.txt"
crc = zlib.crc32(text) & 0xffffffff
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 63, 0, 93, 0, 0, crc, len(data), len(text), len(name), 0) + name + data
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 63, 63, 0, 93, 0, 0, crc, len(data), len(text), len(name), 0, 0, 0, 0, 0, cd_off) + name
body = raw[:cd_off] + local
cd = raw[cd_off:cd_off+cd_size]
# the existing central entry keeps its offset; the new one points at the new local header
central = central[:42] + struct.pack("<I", cd_off) + central[46:]
new_cd_off = len(body)
new_cd = cd + central
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count+1, count+1, len(new_cd), new_cd_off, 0)
open(path, "wb").write(body + new_cd + end)
open(path + ".expected", "wb").write(text)
)PY";
  spit(at("make.py"), script);
  ASSERT_EQ(run("/usr/bin/python3 " + quoted(at("make.py")) + " " + quoted(zip)), 0);
  const std::string expected = slurp(zip.string() + ".expected");
  auto out = vf::extract_archive({{"path", zip.string()}, {"destination", at("d").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(slurp(at("d/b.txt")), expected);
  EXPECT_EQ(slurp(at("d/z.txt")), expected);
}

// Letters and blanks that compress as text does, the same for every run.
std::string text_of(std::size_t size) {
  std::string out(size, ' ');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    if (x % 7) c = static_cast<char>('a' + x % 26);
  }
  return out;
}

// A 7z keeps each entry's size and checksum in its header. One whose size was changed there (the
// header's own checksums made to match, as a tool that rewrites the header would), smaller or
// larger, does not match them: the archive is called damaged by that entry, and nothing reaches
// the destination. The same archive untouched unpacks byte for byte.
TEST_F(ArchivesTest, A7zWhoseHeaderLiesAboutASizeIsCalledDamagedByTheEntry) {
  constexpr int kSize = 3'000'000;
  const std::string text = text_of(kSize);
  make("src/отчёт.txt", text);
  ASSERT_EQ(run("cd " + quoted(at("src")) + " && 7z a -bd -mx1 -mhc=off " + quoted(at("packed.7z")) + " отчёт.txt >/dev/null"), 0);
  for (const int declared : {0, 1'000'000, 5'000'000}) {
    SCOPED_TRACE(declared);
    fs::path archive = at("packed.7z");
    if (declared) {
      archive = at("lying-" + std::to_string(declared) + ".7z");
      build({"7zsize", at("packed.7z").string(), archive.string(), std::to_string(kSize), std::to_string(declared)});
    }
    const fs::path dest = at("d-" + std::to_string(declared));
    auto out = vf::extract_archive({{"path", archive.string()}, {"destination", dest.string()}});
    if (!declared) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"отчёт.txt", text}}));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), vf::damaged_data_error(archive, "отчёт.txt"));
    EXPECT_TRUE(fs::is_empty(dest)) << testing::PrintToString(everything(dest));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Its workers have no address-space limit (the sanitizer's shadow takes terabytes of it): a
// dictionary that is declared but never filled fits in them.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// An LZMA entry is unpacked with the dictionary its archive declares, and a few hundred bytes may
// declare 1.5 GiB. The unpacking runs in the reader worker, whose address space cannot hold that:
// the archive is refused by name, saying why, and the program's own memory stays where it was.
// Each archive as 7-Zip packed it, with the dictionary it chose, unpacks byte for byte.
TEST_F(ArchivesTest, LzmaEntriesDeclaringAHugeDictionaryAreRefusedInTheWorker) {
  constexpr std::uint64_t kHuge = 1536ull << 20;
  const std::string text = text_of(1 << 20);
  make("src/t.txt", text);
  struct Case {
    const char* name;
    const char* pack;  // 7-Zip's switches
    bool huge;         // the same archive declaring kHuge is refused
  };
  const Case cases[] = {
      {"a.zip", "-tzip -mm=LZMA", true},
      {"lzma.7z", "-m0=lzma -mhc=off", true},
      {"lzma2.7z", "-m0=lzma2 -mhc=off", true},
      {"plain.7z", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path packed = at(std::string("packed-") + c.name), dest = at(std::string("d-") + c.name);
    ASSERT_EQ(run("cd " + quoted(at("src")) + " && 7z a -bd " + c.pack + " " + quoted(packed) + " t.txt >/dev/null"), 0);
    auto out = vf::extract_archive({{"path", packed.string()}, {"destination", dest.string()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"t.txt", text}}));
    if (!c.huge) continue;

    const fs::path huge = at(c.name);
    fs::copy_file(packed, huge);
    ASSERT_TRUE(velora_testing::declare_lzma_dictionary(huge, kHuge));
    ASSERT_LT(fs::file_size(huge), 1u << 20);
    const fs::path refused = at(std::string("r-") + c.name);
    velora_testing::PeakFromNow peak;
    out = vf::extract_archive({{"path", huge.string()}, {"destination", refused.string()}});
    const long rise_mib = peak.rise_kib() / 1024;
    if (kSanitized && out) {
      EXPECT_EQ(tree(refused), (std::map<std::string, std::string>{{"t.txt", text}}));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("Архив " + huge.string() + " не распакован: для распаковки записи «t.txt» нужно больше " +
                                        std::to_string(velora_tools::reader_worker::kAddressSpace >> 20) + " МБ памяти"))
        << out.error();
    EXPECT_TRUE(fs::is_empty(refused)) << testing::PrintToString(everything(refused));
    if (!kSanitized) {
      EXPECT_LT(rise_mib, 64) << "the program took the dictionary";
    }
  }
}

// What the reader says of an archive reaches the person in Russian, naming the archive and the
// entry: an encrypted entry, one packed in a way it does not know, a file that is no archive.
TEST_F(ArchivesTest, TheReadersFailuresAreSaidInRussian) {
  make("src/a.txt", "secret words");
  ASSERT_EQ(run("cd " + quoted(at("src")) + " && zip -q -P secret " + quoted(at("encrypted.zip")) + " a.txt"), 0);
  write_zip(at("method.zip"), {{"a.txt", "packed some other way"}});
  {
    // Method 97 (WavPack) in the local header and in the directory.
    std::string bytes = slurp(at("method.zip"));
    for (const auto& [signature, at_method] : {std::pair{std::string("PK\x03\x04", 4), 8}, {std::string("PK\x01\x02", 4), 10}})
      for (auto i = bytes.find(signature); i != std::string::npos; i = bytes.find(signature, i + 4)) bytes[i + at_method] = 97;
    spit(at("method.zip"), bytes);
  }
  make("text.zip", "just words, no archive");
  make("text.7z", "just words, no archive");
  const auto shown = [&](const char* name) { return at(name).string(); };
  const std::pair<const char*, std::string> cases[] = {
      {"encrypted.zip", "Архив " + shown("encrypted.zip") +
                            " не распакован: запись «a.txt» зашифрована, а распаковка с паролем не поддерживается"},
      {"method.zip", "Архив " + shown("method.zip") +
                         " не распакован: запись «a.txt» сжата способом, который распаковка не поддерживает"},
      {"text.zip", "Архив " + shown("text.zip") +
                       " повреждён: в конце файла нет оглавления ZIP — это не ZIP-архив или он оборван"},
      {"text.7z", "Архив " + shown("text.7z") + " повреждён и не читается"},
  };
  for (const auto& [name, sentence] : cases) {
    SCOPED_TRACE(name);
    const fs::path dest = at(std::string("d-") + name);
    auto out = vf::extract_archive({{"path", at(name).string()}, {"destination", dest.string()}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), sentence);
    EXPECT_TRUE(fs::is_empty(dest)) << testing::PrintToString(everything(dest));
  }
}

TEST_F(ArchivesTest, SevenZipArchivesGoThroughStagingAndReplacementsAreBackedUp) {
  make("src/top/a.txt", "one");
  make("src/top/deep/b.txt", std::string(100000, 'b'));
  const fs::path archive = at("pack.7z");
  ASSERT_EQ(run("cd " + quoted(at("src")) + " && 7z a -bd " + quoted(archive) + " top >/dev/null"), 0);
  make("dest/top/a.txt", "old");
  auto out = vf::extract_archive({{"path", archive.string()}, {"destination", at("dest").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], 2);
  EXPECT_EQ((*out)["replaced_total"], 1);
  EXPECT_EQ((*out)["replaced"].size(), 1u);
  EXPECT_EQ(tree(at("dest")), (std::map<std::string, std::string>{{"top/a.txt", "one"},
                                                                   {"top/deep/b.txt", std::string(100000, 'b')}}));
  for (const auto& e : fs::directory_iterator(at("dest")))
    EXPECT_EQ(e.path().filename().string().rfind(".velora-extract-", 0), std::string::npos);

  // The entry limit of 7z counts folders too; nothing reaches the destination, no staging stays.
  auto staging = vf::staging_dir(at("dest2"));
  ASSERT_TRUE(staging);
  auto refused = vf::extract_7z(archive, *staging, {2, vf::kUnpackBudget});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vf::too_many_entries_error(2, std::nullopt));
}

TEST_F(ArchivesTest, SevenZipLinkEntriesCannotRedirectLaterEntries) {
  // 7-Zip stores a link and then a file under the link's name (added from another folder).
  for (const auto& [target, refused] : std::vector<std::pair<std::string, std::string>>{
           {"sub", "l/x.txt"}, {"../../outside", "l"}}) {
    fs::remove_all(at("A"));
    fs::remove_all(at("B"));
    fs::remove(at("l.7z"));
    fs::create_directories(at("A"));
    fs::create_symlink(target, at("A/l"));
    make("B/l/x.txt", "through");
    ASSERT_EQ(run("cd " + quoted(at("A")) + " && 7z a -bd " + quoted(at("l.7z")) + " l >/dev/null"), 0);
    ASSERT_EQ(run("cd " + quoted(at("B")) + " && 7z a -bd " + quoted(at("l.7z")) + " l/x.txt >/dev/null"), 0);
    auto out = vf::extract_archive({{"path", at("l.7z").string()}, {"destination", at("d7").string()}});
    ASSERT_FALSE(out) << target;
    // The 7z reader's refusal is one of its failures, framed as they all are.
    EXPECT_EQ(out.error(), "Не удалось распаковать 7z: Небезопасный путь в архиве: " + refused);
    EXPECT_TRUE(fs::is_empty(at("d7"))) << target;  // no staging folder left, nothing written
  }
}

TEST_F(ArchivesTest, OldCyrillicEntryNamesAreDecoded) {
  const std::string cp866("\x8e\xe2\xe7\xf1\xe2.txt", 9);    // Отчёт.txt in IBM866
  const std::string cp1251("\xce\xf2\xf7\xb8\xf2.txt", 9);   // Отчёт.txt in Windows-1251
  EXPECT_EQ(vf::decode_entry_name(cp866), "Отчёт.txt");
  EXPECT_EQ(vf::decode_entry_name(cp1251), "Отчёт.txt");
  EXPECT_EQ(vf::decode_entry_name("Отчёт.txt"), "Отчёт.txt");
  write_zip(at("dos.zip"), {{"dos/" + cp866, "866"}, {"win/" + cp1251, "1251"}});
  auto out = vf::extract_archive({{"path", at("dos.zip").string()}, {"destination", at("dn").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(slurp(at("dn/dos/Отчёт.txt")), "866");
  EXPECT_EQ(slurp(at("dn/win/Отчёт.txt")), "1251");
}

// UTF-8 text in a single-byte Cyrillic code page, by its decoding table.
std::string encoded(std::string_view utf8, velora_tools::documents::Codec codec) {
  std::map<std::string, char> bytes;
  for (int b = 255; b >= 0; --b) bytes[velora_tools::documents::decode_as(std::string(1, char(b)), codec)] = char(b);
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = (utf8[i] & 0x80) == 0 ? 1 : (utf8[i] & 0xE0) == 0xC0 ? 2 : 3;
    out += bytes.at(std::string(utf8.substr(i, n)));
    i += n;
  }
  return out;
}

// Office file names as people give them: lower case, capitalised and upper case, with «№», ё,
// numbers, dates and folders.
std::vector<std::string> office_names() {
  const std::vector<std::string> words = {
      "акт", "счёт", "счет", "договор", "приказ", "справка", "отчёт", "письмо", "заявление", "смета",
      "накладная", "протокол", "доверенность", "план", "график", "реестр", "ведомость", "табель", "фото", "скан",
      "копия", "прайс", "сверка", "расчёт", "баланс", "налог", "бланк", "сроки", "тарифы", "итоги",
      "выписка", "анкета", "устав", "претензия", "платёжка", "шаблон", "образец", "остатки", "продажи", "закупки"};
  const std::vector<std::string> tails = {"", " №117", "_001", " от 12.03.2024", " поставки", "_сверки №5",
                                          " за май", "-2 копия", " ООО Ромашка", " №17"};
  const std::vector<std::string> extensions = {".DOC", ".pdf", ".JPG", ".xlsx", ".txt", ".XLS", ".docx"};
  const auto capital = [](const std::string& w, int style) {
    if (style == 0) return w;
    std::u32string u;
    for (std::size_t i = 0; i < w.size(); i += 2) u += char32_t(((w[i] & 0x1F) << 6) | (w[i + 1] & 0x3F));
    for (std::size_t k = 0; k < (style == 1 ? 1 : u.size()); ++k) {
      if (u[k] >= U'а' && u[k] <= U'я') u[k] -= 0x20;
      if (u[k] == U'ё') u[k] = U'Ё';
    }
    std::string out;
    for (char32_t c : u) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    return out;
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; names.size() < 300; ++i) {
    const int style = int(i % 5 == 0 ? 2 : i % 2);
    std::string name = capital(words[i % words.size()], style) + tails[(i / 3) % tails.size()] +
                       extensions[(i / 7) % extensions.size()];
    if (i % 11 == 0) name = "Документы/" + name;
    names.push_back(name);
  }
  for (auto extra : {"акт №117.DOC", "фото_001.JPG", "счёт №17.pdf", "список.PDF", "резюме.XLS", "сверка.zip"})
    names.push_back(extra);
  return names;
}

TEST_F(ArchivesTest, OfficeNamesFromBothCodePagesReadWhole) {
  namespace docs = velora_tools::documents;
  for (const auto codec : {docs::Codec::windows1251, docs::Codec::ibm866}) {
    std::vector<std::string> wrong;
    for (const auto& name : office_names()) {
      // Not marked UTF-8, as those archivers store names, which IBM866 «список» is all the same.
      const std::string bytes = encoded(name, codec);
      if (const std::string read = vf::decode_entry_name(bytes, false); read != name) wrong.push_back(name + " → " + read);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
  }
  // Through the whole extraction, as an archiver without the UTF-8 flag stores them.
  build({"zip", at("win.zip").string(), encoded("акт №117.DOC", docs::Codec::windows1251) + "=a",
         encoded("Сканы/фото_001.JPG", docs::Codec::windows1251) + "=f",
         encoded("счёт №17.pdf", docs::Codec::ibm866) + "=s", encoded("список.txt", docs::Codec::ibm866) + "=l"});
  auto out = vf::extract_archive({{"path", at("win.zip").string()}, {"destination", at("wn").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(tree(at("wn")), (std::map<std::string, std::string>{
                                {"акт №117.DOC", "a"}, {"Сканы/фото_001.JPG", "f"}, {"счёт №17.pdf", "s"},
                                {"список.txt", "l"}}));
  // Marked UTF-8, the same bytes are what they say; and genuine names of other scripts stay as written.
  EXPECT_EQ(vf::decode_entry_name(encoded("список", docs::Codec::ibm866)), "\u1BE8\u1BAA");
  for (const char* name : {"报告.pdf", "写真_001.jpg", "Отчёт.docx", "Résumé.pdf", "日本語のファイル.txt"})
    EXPECT_EQ(vf::decode_entry_name(name, false), name);
}

// The peak address space of a child that unpacks `archive`, grown beyond what it had, and the answer.
std::pair<std::uint64_t, std::string> unpacked_in_child(const fs::path& archive, const fs::path& staging) {
  const auto peak = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0ull;
  };
  int out[2];
  if (::pipe(out) != 0) return {0, "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::uint64_t before = peak();
    auto r = vf::extract_7z(archive, staging);
    const std::string text = std::to_string(peak() - before) + "\n" + (r ? std::string("ok") : r.error());
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string text = velora_base::read_all(out[0]).value_or(std::string());
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return {0, "the child gave no answer: " + text};
  return {std::stoull(text.substr(0, nl)), text.substr(nl + 1)};
}

// Headers of a few dozen bytes that declare tables of millions of entries: refused before the 7z
// reader maps gigabytes for them, in a sentence; an ordinary 7z beside them still unpacks.
TEST_F(ArchivesTest, A7zHeaderDeclaringHugeTablesIsRefusedWithinBoundedMemory) {
  const std::string hundred_million = "e5ffe0f5";  // 99,999,999 in the format's numbers
  struct Case {
    std::string name, header;
  };
  for (const auto& c : std::vector<Case>{
           {"substreams", "01040600030900000000070b03000101000101000101000c01010100080d" + hundred_million +
                              hundred_million + hundred_million + "000000"},
           {"pack streams", "01040600" + hundred_million + "09000000"},
           {"folders", "0104070b" + hundred_million + "0001010000000000"},
           {"files", "0105" + hundred_million + "0000"}}) {
    SCOPED_TRACE(c.name);
    const fs::path archive = at("hostile.7z");
    build({"7zheader", archive.string(), c.header});
    fs::create_directories(at("stage"));
    const auto [grown, answer] = unpacked_in_child(archive, at("stage"));
    EXPECT_LT(grown, 256ull << 20);
    EXPECT_EQ(answer.rfind("Не удалось распаковать 7z: архив повреждён — его заголовок объявляет больше ", 0), 0u) << answer;
    auto out = vf::extract_archive({{"path", archive.string()}, {"destination", at("hd").string()}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), answer);
    EXPECT_TRUE(fs::is_empty(at("hd")));
  }
  build({"7z", at("plain.7z").string(), "zeros.bin", "1"});
  const auto [grown, answer] = unpacked_in_child(at("plain.7z"), at("stage2"));
  EXPECT_EQ(answer, "ok");
  EXPECT_LT(grown, 256ull << 20);
}

TEST_F(ArchivesTest, EmptyFoldersOfA7zAreCreatedAsForZip) {
  make("src/top/a.txt", "one");
  fs::create_directories(at("src/top/empty/inner"));
  ASSERT_EQ(run("cd " + quoted(at("src")) + " && 7z a -bd " + quoted(at("f.7z")) + " top >/dev/null"), 0);
  auto out = vf::extract_archive({{"path", at("f.7z").string()}, {"destination", at("d").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], 1);
  EXPECT_TRUE(fs::is_directory(at("d/top/empty/inner")));
  EXPECT_EQ(slurp(at("d/top/a.txt")), "one");
}

TEST_F(ArchivesTest, FormatsByExtensionAndRarUnpackersInTurn) {
  make("x.tar.gz", "whatever");
  auto out = vf::extract_archive({{"path", at("x.tar.gz").string()}, {"destination", at("d").string()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Формат архива .gz не поддерживается: ZIP, 7z и RAR (через установленный unar или 7-Zip)");
  EXPECT_TRUE(fs::is_directory(at("d")));
  EXPECT_EQ(vf::extract_archive({{"path", at("missing.zip").string()}, {"destination", at("d").string()}}).error(),
            "Архив не найден: " + at("missing.zip").string());

  make("a.RAR", "Rar!");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // No unpacker at all.
  fs::create_directories(at("bin-empty"));
  ::setenv("PATH", at("bin-empty").c_str(), 1);
  out = vf::extract_archive({{"path", at("a.RAR").string()}, {"destination", at("r1").string()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "RAR-архив нечем распаковать: на компьютере нет 7-Zip с поддержкой RAR и нет unar. "
                         "Установите unar (пакет Debian unar, install_program с id \"unar\") или попросите прислать "
                         "архив в ZIP");
  EXPECT_TRUE(fs::is_empty(at("r1")));

  // A 7-Zip that cannot open RAR hands over to unar.
  make("bin/7za", "#!/bin/sh\necho 'Can not open the file as archive' >&2\nexit 2\n");
  make("bin/unar", "#!/bin/sh\n/bin/mkdir -p \"$3/inner\" && printf unpacked > \"$3/inner/f.txt\"\n");
  fs::permissions(at("bin/7za"), fs::perms::owner_all);
  fs::permissions(at("bin/unar"), fs::perms::owner_all);
  ::setenv("PATH", at("bin").c_str(), 1);
  out = vf::extract_archive({{"path", at("a.RAR").string()}, {"destination", at("r2").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(tree(at("r2")), (std::map<std::string, std::string>{{"inner/f.txt", "unpacked"}}));

  // Only failing unpackers: the last failure, stdout when stderr is empty.
  make("bin/unar", "#!/bin/sh\necho '  broken header '\nexit 1\n");
  fs::permissions(at("bin/unar"), fs::perms::owner_all);
  out = vf::extract_archive({{"path", at("a.RAR").string()}, {"destination", at("r3").string()}});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Распаковщик завершился с ошибкой: broken header");
  EXPECT_TRUE(fs::is_empty(at("r3")));
}

// A RAR bomb through the outside unpacker: refused from the archive's own listing, stopped by the
// size of what lands in the staging folder when the listing lies, and stopped by a cancel or the
// time limit; nothing is left in the destination in any case. The archive is a 7z under a .rar
// name (Debian's 7-Zip reads it by its content), the lying and the slow unpackers are stand-ins.
TEST_F(ArchivesTest, RarUnpackingKeepsToTheLimitsAndStops) {
  const vf::UnpackLimits small{.entries = 1000, .bytes = 16u << 20, .unpack_time = std::chrono::seconds(600)};
  make("zeros/zeros.bin", "");
  ASSERT_EQ(run("/usr/bin/head -c 41943040 /dev/zero > " + quoted(at("zeros/zeros.bin"))), 0);
  ASSERT_EQ(run("cd " + quoted(at("zeros")) + " && 7z a -t7z -bd -bb0 " + quoted(at("bomb.rar")) +
                " zeros.bin > /dev/null"),
            0);
  const std::string too_large = vf::too_large_error(small.bytes, std::nullopt);
  auto out = vf::extract_with_external_tool(at("bomb.rar"), at("listed"), nullptr, small);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), too_large);
  EXPECT_TRUE(fs::is_empty(at("listed")));

  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", at("lying").c_str(), 1);
  // Lists one byte, writes 40 MB.
  make("lying/7z",
       "#!/bin/sh\nif [ \"$1\" = l ]; then printf -- '----------\\nPath = a\\nSize = 1\\n'; exit 0; fi\n"
       "/usr/bin/head -c 41943040 /dev/zero > \"${3#-o}/a\"\n");
  fs::permissions(at("lying/7z"), fs::perms::owner_all);
  out = vf::extract_with_external_tool(at("bomb.rar"), at("watched"), nullptr, small);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), too_large);
  EXPECT_TRUE(fs::is_empty(at("watched")));

  // Never ends on its own.
  ::setenv("PATH", at("slow").c_str(), 1);
  make("slow/7z", "#!/bin/sh\n[ \"$1\" = l ] && exit 0\n: > " + quoted(at("started")) + "\n/bin/sleep 60\n");
  fs::permissions(at("slow/7z"), fs::perms::owner_all);
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("rar");
  std::thread stop([&] {
    for (int i = 0; i < 3000 && !fs::exists(at("started")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.cancel("rar");
  });
  const auto began = std::chrono::steady_clock::now();
  out = vf::extract_with_external_tool(at("bomb.rar"), at("stopped"), guard, small);
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Выполнение остановлено пользователем");
  EXPECT_TRUE(fs::is_empty(at("stopped")));

  const vf::UnpackLimits brief{.unpack_time = std::chrono::seconds(1)};
  out = vf::extract_with_external_tool(at("bomb.rar"), at("timed"), nullptr, brief);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Распаковщик не уложился в 1 с и был остановлен; ничего не распаковано");
  EXPECT_TRUE(fs::is_empty(at("timed")));
}

// Hidden temporaries of this program's writers left in `folder`, staging folders among them.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".velora-write-") || name.starts_with(".velora-extract-")) out.push_back(name);
  }
  return out;
}

// The extraction in a child process, its answer (or "ok") written to `answer`. `file_limit`: the
// largest file the child may write, as a full disk would stop it (0: no limit).
pid_t extract_in_child(const fs::path& archive, const fs::path& destination, const fs::path& answer,
                       rlim_t file_limit) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (file_limit) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    rlimit limit{file_limit, file_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  auto out = vf::extract_archive({{"path", archive.string()}, {"destination", destination.string()}});
  FILE* f = std::fopen(answer.c_str(), "w");
  if (f) {
    const std::string text = out ? std::string("ok") : out.error();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ::_exit(0);
}

TEST_F(ArchivesTest, AnEntryThatCannotBeWrittenWholeLeavesTheOldFileAndSaysSo) {
  std::string big(400'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  write_zip(at("update.zip"), {{"small.txt", "new small"}, {"report.bin", big}});
  make("dest/report.bin", "the old report");
  const fs::path answer = at("answer.txt");
  const pid_t pid = extract_in_child(at("update.zip"), at("dest"), answer, 100'000);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = slurp(answer);
  const std::string lead = "Файл " + at("dest/report.bin").string() + " не распакован: ";
  EXPECT_TRUE(text.starts_with(lead)) << text;
  EXPECT_TRUE(text.ends_with(". Прежняя версия файла осталась на месте. Распаковка прервана на этой ошибке; уже "
                            "распакованные файлы (1) остались в " + at("dest").string()))
      << text;
  EXPECT_EQ(slurp(at("dest/report.bin")), "the old report");
  EXPECT_EQ(slurp(at("dest/small.txt")), "new small");
  EXPECT_TRUE(temporaries_in(at("dest")).empty());
}

TEST_F(ArchivesTest, AKilledExtractionLeavesNoTornFileAndTheNextStartSweepsItsStagingFolder) {
  // Large enough that the write is still running when the kill comes; zeros keep the archive small.
  write_zip(at("big.zip"), {{"data.bin", std::string(96u << 20, '\0')}});
  make("dest/data.bin", "old data");
  const pid_t pid = extract_in_child(at("big.zip"), at("dest"), at("answer.txt"), 0);
  // The kill comes once the staged file has some bytes (or the child is done first); its worker
  // ends with it.
  bool killed = false;
  for (int i = 0; i < 20'000 && !killed; ++i) {
    if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) break;
    if (largest_in_flight(at("dest")) > 0) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Never a torn file: the old one, or the whole new one when the child finished first.
  const std::string now = slurp(at("dest/data.bin"));
  EXPECT_TRUE(now == "old data" || now == std::string(96u << 20, '\0')) << now.size();
  if (!killed) GTEST_SKIP() << "the extraction finished before the kill";
  ASSERT_EQ(now, "old data");
  ASSERT_EQ(temporaries_in(at("dest")).size(), 1u);
  velora_tools::sweep_recorded_temporaries();
  EXPECT_TRUE(temporaries_in(at("dest")).empty());
  EXPECT_EQ(slurp(at("dest/data.bin")), "old data");
}

TEST_F(ArchivesTest, TheStartUpSweepTakesOnlyTemporariesOfProcessesThatAreGone) {
  // A temporary whose writer died, one of a writer still running (this process), and a file of the
  // user's that merely looks alike but was never entered.
  const fs::path dead = make("a/.velora-write-00000000deadbeef.tmp", "left by a killed run");
  const fs::path live = make("b/.velora-write-00000000cafecafe.tmp", "being written");
  const fs::path users = make("c/.velora-write-mine.tmp", "the user's own");
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto* record = new velora_tools::TemporaryRecord;  // never closed: the process dies mid-write
    record->enter(dead);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  velora_tools::TemporaryRecord mine;
  mine.enter(live);
  velora_tools::sweep_recorded_temporaries();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(users));
  mine.close();
  velora_tools::sweep_recorded_temporaries();
  EXPECT_TRUE(fs::exists(live));  // a closed entry is the writer's word that the file is its own business
}

// A stop during unpacking is honoured between blocks of data: a gigabyte entry of zeros stopped a
// few megabytes in ends at once with the stop's answer, and the destination is as it was: the files
// the call made are gone (with their folders), a file it replaced has its old version back.
TEST_F(ArchivesTest, AStopEndsTheUnpackingAndTakesBackWhatItWrote) {
  build({"zip", at("big.zip").string(), "small.txt=new small", "new/fresh.txt=fresh", "big.bin@3072"});
  build({"7z", at("big.7z").string(), "big.bin", "6144"});
  const auto stop_during = [&](const std::string& archive) {
    SCOPED_TRACE(archive);
    const fs::path dest = at("dest-" + archive);
    make("dest-" + archive + "/small.txt", "old small");
    const auto before = everything(dest);
    velora_tools::cancel::CancelState state;
    auto guard = state.register_call(archive);
    std::atomic<bool> answered{false};
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    std::thread stopper([&] {
      // The stop comes once the big entry is being written, long before its end.
      while (!answered && largest_in_flight(dest) < (4u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (answered) return;
      stopped_at = std::chrono::steady_clock::now();
      state.cancel(archive);
    });
    auto out = vf::extract_archive({{"path", at(archive).string()}, {"destination", dest.string()}}, guard);
    const auto now = std::chrono::steady_clock::now();
    answered = true;
    stopper.join();
    ASSERT_FALSE(out) << out->dump();
    EXPECT_EQ(out.error(), "Выполнение остановлено пользователем");
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(now - *stopped_at, std::chrono::seconds(10));
    EXPECT_EQ(everything(dest), before);
  };
  stop_during("big.zip");
  stop_during("big.7z");
}

// A stop that comes while the unpacked files are moved into place takes back what was moved: a
// file the archive added is gone again, one it replaced has its old version back, and the folders
// it made are gone; the answer is the stop's.
TEST_F(ArchivesTest, AStopWhileTheFilesAreMovedIntoPlaceTakesThemBack) {
  build({"zip", at("pack.zip").string(), "a.txt=new a", "b.txt=new b", "sub/c.txt=new c", "sub/d.txt=new d"});
  make("dest/b.txt", "old b");
  make("dest/sub/d.txt", "old d");
  const auto before = everything(at("dest"));
  for (const std::uint64_t stop_after : {1, 3, 4}) {
    SCOPED_TRACE(stop_after);
    velora_tools::cancel::CancelState state;
    auto guard = state.register_call("moving");
    vf::test_hooks::set_after_move([&](std::uint64_t moved) {
      if (moved == stop_after) state.cancel("moving");
    });
    auto out = vf::extract_archive({{"path", at("pack.zip").string()}, {"destination", at("dest").string()}}, guard);
    vf::test_hooks::set_after_move(nullptr);
    ASSERT_FALSE(out) << out->dump();
    EXPECT_EQ(out.error(), "Выполнение остановлено пользователем");
    EXPECT_EQ(everything(at("dest")), before);
  }
}

// Bytes that do not compress, so packing them takes a while: a file of `mib` MiB.
void write_noise(const fs::path& path, std::size_t mib) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::vector<std::uint64_t> block(1 << 14);
  for (std::size_t i = 0; i < mib * 8; ++i) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// A file of the folder whose name says it is being written: ours or the ZIP library's beside it.
std::optional<fs::path> temporary_in(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".velora-write-") || name.find(".tmp.") != std::string::npos) return it->path();
  }
  return std::nullopt;
}

// A stop while create_archive compresses (a call registered in the dispatcher's cancel registry,
// stopped once the archive's data is being written) ends it between blocks: the answer is the
// stop's, the file that stood at the destination is as it was, no temporary is left beside it and
// the backup store took nothing. Today the whole archive took the old file's place after the stop.
TEST_F(ArchivesTest, AStopWhilePackingLeavesTheDestinationAsItWas) {
  write_noise(at("src/noise.bin"), 64);
  make("src/small.txt", "small");
  const fs::path dest = make("out/archive.zip", "the archive from before");
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("pack-1");
  std::atomic<bool> answered{false};
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  std::thread stopper([&] {
    const auto writing = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(at("out"), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".tmp.") != std::string::npos && it->file_size(ec) > (1u << 20))
          return true;
      return false;
    };
    while (!answered && !writing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (answered) return;
    stopped_at = std::chrono::steady_clock::now();
    state.cancel("pack-1");
  });
  auto answer = velora_tools::dispatch::dispatch(
      "create_archive", {{"destination", dest.string()}, {"paths", {at("src").string()}}}, guard);
  const auto ended = std::chrono::steady_clock::now();
  answered = true;
  stopper.join();
  ASSERT_TRUE(stopped_at) << "the archive was finished before the stop";
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer) << (*answer)->to_json();
  EXPECT_EQ(answer->error(), "Выполнение остановлено пользователем");
  std::cout << "stopped after " << std::chrono::duration_cast<std::chrono::milliseconds>(ended - *stopped_at).count()
            << " ms\n";
  EXPECT_EQ(slurp(dest), "the archive from before");
  EXPECT_EQ(temporary_in(at("out")), std::nullopt);
  EXPECT_FALSE(fs::exists(store() / "journal.jsonl"));
}

// An archiver fed from a pipe records the pipe's type with the data it read: such an entry is a
// file. An entry that puts nothing in the destination (a link) is named in the answer.
TEST_F(ArchivesTest, EntriesOfOtherTypesWithDataAreFilesAndLeftOutOnesAreNamed) {
  ASSERT_EQ(run("cd " + quoted(work()) + " && printf data | 7z a -bd -si'piped.txt' piped.7z >/dev/null"), 0);
  auto out = vf::extract_archive({{"path", at("piped.7z").string()}, {"destination", at("d1").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], 1);
  EXPECT_FALSE(out->contains("skipped"));
  EXPECT_EQ(tree(at("d1")), (std::map<std::string, std::string>{{"piped.txt", "data"}}));

  make("src/a.txt", "a");
  fs::create_symlink("a.txt", at("src/link"));
  ASSERT_EQ(run("cd " + quoted(at("src")) + " && 7z a -bd " + quoted(at("links.7z")) + " a.txt link >/dev/null"), 0);
  out = vf::extract_archive({{"path", at("links.7z").string()}, {"destination", at("d2").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], 1);
  EXPECT_EQ((*out)["skipped"], json::array({"link"}));
  EXPECT_EQ((*out)["skipped_total"], 1);
  EXPECT_EQ(tree(at("d2")), (std::map<std::string, std::string>{{"a.txt", "a"}}));

  // A link an outside unpacker leaves in the staging folder is named the same way.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  make("bin/unar", "#!/bin/sh\nprintf x > \"$3/f.txt\" && /bin/ln -s f.txt \"$3/l\"\n");
  fs::permissions(at("bin/unar"), fs::perms::owner_all);
  make("a.rar", "Rar!");
  ::setenv("PATH", at("bin").c_str(), 1);
  out = vf::extract_archive({{"path", at("a.rar").string()}, {"destination", at("d3").string()}});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], 1);
  EXPECT_EQ((*out)["skipped"], json::array({"l"}));
}

// "files_written" counts the files in the destination, once each; a failure after some files were
// written says they stay, and one before any does not.
TEST_F(ArchivesTest, ZipCountsEachFileOnceAndAFailurePartWaySaysWhatStays) {
  build({"zip", at("twice.zip").string(), "a.txt=one", "./a.txt=two", "b.txt=b"});
  auto out = vf::extract_archive({{"path", at("twice.zip").string()}, {"destination", at("d1").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["files_written"], 2);
  // The second copy is unpacked over the first before either is in place: nothing of the
  // person's was replaced, so the backup store takes nothing.
  EXPECT_EQ((*out)["replaced_total"], 0);
  EXPECT_EQ(tree(at("d1")), (std::map<std::string, std::string>{{"a.txt", "two"}, {"b.txt", "b"}}));

  build({"zip", at("late.zip").string(), "ok.txt=fine", "bad.txt!broken"});
  out = vf::extract_archive({{"path", at("late.zip").string()}, {"destination", at("d2").string()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), vf::damaged_data_error(at("late.zip"), "bad.txt") +
                             ". Распаковка прервана на этой ошибке; уже распакованные файлы (1) остались в " +
                             at("d2").string());
  EXPECT_EQ(tree(at("d2")), (std::map<std::string, std::string>{{"ok.txt", "fine"}}));

  build({"zip", at("early.zip").string(), "bad.txt!broken", "ok.txt=fine"});
  out = vf::extract_archive({{"path", at("early.zip").string()}, {"destination", at("d3").string()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().find("Распаковка прервана"), std::string::npos) << out.error();
  EXPECT_TRUE(tree(at("d3")).empty());
}

TEST_F(ArchivesTest, TheDispatcherReachesBothTools) {
  make("src/a.txt", "a");
  auto zip = velora_tools::dispatch::dispatch(
      "create_archive", {{"destination", at("t.zip").string()}, {"paths", {at("src").string()}}}, nullptr);
  ASSERT_TRUE(zip && *zip);
  EXPECT_EQ((*zip)->to_json()["artifacts"][0]["kind"], "file");
  auto back = velora_tools::dispatch::dispatch(
      "extract_archive", {{"path", at("t.zip").string()}, {"destination", at("t").string()}}, nullptr);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->to_json()["artifacts"][0]["kind"], "folder");
  EXPECT_EQ(slurp(at("t/src/a.txt")), "a");
}

}  // namespace
