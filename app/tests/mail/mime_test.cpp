// Reading and building messages. Built messages are parsed back by Python's email package (an
// independent parser) as well as by our own reader; reading runs over fixtures in the charsets and
// shapes real mail comes in.

#include <gtest/gtest.h>

#include <iconv.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velora_base/base64.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_testing/mail_peers.hpp"

namespace {

namespace mime = velora_lib::integrations::mail::mime;
using velora_testing::mail::fresh_dir;
using velora_testing::mail::read_file;

// Python's email package reading the bytes: subject, addresses, Bcc, body text, attachments.
nlohmann::json python_reads(const std::string& bytes) {
  auto dir = fresh_dir("velora-mime-");
  std::ofstream(dir / "m.eml", std::ios::binary) << bytes;
  std::ofstream(dir / "read.py") << R"(
import email, email.policy, json, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
body = m.get_body(preferencelist=('plain',))
print(json.dumps({
  'subject': str(m['subject']), 'from': str(m['from']), 'to': str(m['to'] or ''), 'cc': str(m['cc'] or ''),
  'names': [a.display_name for f in ('from', 'to', 'cc') if m[f] for a in m[f].addresses],
  'bcc': m['bcc'] is not None, 'in_reply_to': str(m['in-reply-to'] or ''), 'references': str(m['references'] or ''),
  'body': body.get_content() if body else None,
  'body_cte': body['content-transfer-encoding'] if body else None,
  'attachments': [[a.get_filename(), a.get_content_type(), len(a.get_payload(decode=True))] for a in m.iter_attachments()],
  'defects': len(m.defects)}, ensure_ascii=False))
)";
  std::string cmd = "/usr/bin/python3 " + (dir / "read.py").string() + " " + (dir / "m.eml").string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::filesystem::remove_all(dir);
  return nlohmann::json::parse(out);
}

// `utf8` in `charset` (through iconv, as the other program's own encoder would have it).
std::string in_charset(const std::string& utf8, const std::string& charset) {
  if (charset == "utf-8") return utf8;
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* o = out.data();
  std::size_t in_left = utf8.size(), out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// A header text in encoded words the way mail programs write a long one: the text in `charset`
// cut every `chunk` bytes at a character's end, each piece a word of its own (base64 with its
// padding, or Q).
std::vector<std::string> encoded_words(const std::string& utf8, const std::string& charset, char encoding,
                                       std::size_t chunk) {
  const std::string bytes = in_charset(utf8, charset);
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t end = std::min(bytes.size(), pos + chunk);
    while (charset == "utf-8" && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) ++end;
    std::string piece = bytes.substr(pos, end - pos), text;
    if (encoding == 'B') {
      text = velora_base::base64::encode(piece);
    } else {
      for (unsigned char c : piece) {
        if (c == ' ') text += '_';
        else if (std::isalnum(c) && c < 0x80) text += static_cast<char>(c);
        else text += fmt::format("={:02X}", c);
      }
    }
    out.push_back(fmt::format("=?{}?{}?{}?=", charset, encoding, text));
    pos = end;
  }
  return out;
}

// The same words joined by `gap` (a fold or a space).
std::string encoded(const std::string& utf8, const std::string& charset, char encoding, std::size_t chunk,
                    const std::string& gap) {
  std::string out;
  for (const auto& word : encoded_words(utf8, charset, encoding, chunk)) {
    if (!out.empty()) out += gap;
    out += word;
  }
  return out;
}

mime::Draft base_draft() {
  mime::Draft d;
  d.from = "me@example.test";
  d.recipients = {"\"Иван Петров\" <ivan@example.test>"};
  d.subject = "  Отчёт за квартал  ";
  d.body = "Строка один\r\nСтрока два";
  return d;
}

TEST(MimeBuild, IndependentParserReadsWhatWeBuild) {
  auto dir = fresh_dir("velora-mime-att-");
  std::ofstream(dir / "Отчёт.PDF", std::ios::binary) << std::string("%PDF\0\x01\xff", 7);
  std::ofstream(dir / "notes.md") << "# заметки";
  auto d = base_draft();
  d.from_name = "Я Сам";
  d.cc = {"cc@example.test"};
  d.bcc = {"Тайный <hidden@example.test>"};
  d.in_reply_to = " abc@host ";
  d.references = {"r1@host", "r2@host"};
  d.attachments = {dir / "Отчёт.PDF", dir / "notes.md"};
  auto built = mime::build(d);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->envelope.from, "me@example.test");
  EXPECT_EQ(built->envelope.to, (std::vector<std::string>{"ivan@example.test", "cc@example.test", "hidden@example.test"}));
  EXPECT_EQ(built->bytes.find("hidden"), std::string::npos);
  // Its own Message-ID on the sender's domain, so the saved draft and the sent copy thread alike.
  const auto id = mime::headers(built->bytes).message_id;
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->ends_with("@example.test")) << *id;
  EXPECT_NE(mime::headers(mime::build(d)->bytes).message_id, id);
  // 7-bit on the wire: no 8BITMIME is assumed; Cyrillic header words are UTF-8.
  for (unsigned char c : built->bytes) ASSERT_LT(c, 0x80);
  EXPECT_EQ(built->bytes.find("iso-8859-5"), std::string::npos) << built->bytes.substr(0, 900);
  EXPECT_EQ(built->bytes.find("ISO-8859-5"), std::string::npos);

  auto py = python_reads(built->bytes);
  EXPECT_EQ(py["subject"], "Отчёт за квартал");
  EXPECT_EQ(py["from"], "Я Сам <me@example.test>");
  EXPECT_EQ(py["to"], "Иван Петров <ivan@example.test>");
  EXPECT_EQ(py["cc"], "cc@example.test");
  EXPECT_EQ(py["bcc"], false);
  EXPECT_EQ(py["in_reply_to"], "<abc@host>");
  EXPECT_EQ(py["references"], "<r1@host> <r2@host>");
  EXPECT_EQ(py["body"], "Строка один\nСтрока два");
  EXPECT_NE(py["body_cte"], "8bit");
  EXPECT_EQ(py["attachments"], (nlohmann::json{{"Отчёт.PDF", "application/pdf", 7}, {"notes.md", "text/plain", 16}}));
  EXPECT_EQ(py["defects"], 0);

  auto ours = mime::read(built->bytes, 1000);
  EXPECT_EQ(ours.headers.subject, "Отчёт за квартал");
  EXPECT_EQ(ours.headers.in_reply_to, "abc@host");
  EXPECT_EQ(ours.headers.references, (std::vector<std::string>{"r1@host", "r2@host"}));
  EXPECT_EQ(ours.text, "Строка один\nСтрока два");
  ASSERT_EQ(ours.attachments.size(), 2u);
  EXPECT_EQ(ours.attachments[0].name, "Отчёт.PDF");
  EXPECT_EQ(ours.attachments[0].size, 7u);
  auto a = mime::attachment(built->bytes, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, std::string("%PDF\0\x01\xff", 7));
  std::filesystem::remove_all(dir);
}

// One recipient text may name several people: each keeps its own address and its own name.
TEST(MimeBuild, SeveralAddressesInOneRecipientText) {
  auto d = base_draft();
  d.recipients = {"Анна Смирнова <anna@example.test>, \"Петров, Борис\" <boris@example.test>; cc2@example.test"};
  auto built = mime::build(d);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->envelope.to,
            (std::vector<std::string>{"anna@example.test", "boris@example.test", "cc2@example.test"}));
  auto py = python_reads(built->bytes);
  EXPECT_EQ(py["to"], "Анна Смирнова <anna@example.test>, \"Петров, Борис\" <boris@example.test>, cc2@example.test");
}

TEST(MimeBuild, RefusalsAndTheirTexts) {
  struct Case {
    std::function<void(mime::Draft&)> change;
    std::string want;
  };
  auto dir = fresh_dir("velora-mime-big-");
  {
    std::ofstream big(dir / "big.bin", std::ios::binary);
    big.seekp(mime::kAttachmentLimit);
    big.put('x');
  }
  const std::vector<Case> cases{
      {[](mime::Draft& d) { d.recipients.clear(); d.from = "not an address"; }, "Нужен хотя бы один адресат в recipients"},
      {[](mime::Draft& d) { d.recipients = {"ivan.example.test"}; }, "Адрес «ivan.example.test» не похож на почтовый"},
      {[](mime::Draft& d) { d.from = "me@"; }, "Адрес «me@» не похож на почтовый"},
      // Header injection through hostile values is refused, not cleaned up.
      {[](mime::Draft& d) { d.bcc = {"a@example.test\r\nTo: victim@example.test"}; },
       "Адрес «a@example.test\r\nTo: victim@example.test» не похож на почтовый"},
      {[](mime::Draft& d) { d.recipients = {"Evil\nBcc: x@example.test <a@example.test>"}; },
       "Адрес «Evil\nBcc: x@example.test <a@example.test>» не похож на почтовый"},
      {[](mime::Draft& d) { d.cc = {"a@exa\tmple.test"}; }, "Адрес «a@exa\tmple.test» не похож на почтовый"},
      {[](mime::Draft& d) { d.in_reply_to = "id@host>\r\nBcc: x@example.test"; },
       "Идентификатор письма «id@host>\r\nBcc: x@example.test» недопустим: в нём управляющие символы или скобки"},
      {[](mime::Draft& d) { d.references = {"ok@host", "x\ny@host"}; },
       "Идентификатор письма «x\ny@host» недопустим: в нём управляющие символы или скобки"},
      {[&](mime::Draft& d) { d.attachments = {dir / "big.bin"}; },
       "Вложение «big.bin» больше 50 МБ: столько по почте не отправить"},
      {[&](mime::Draft& d) { d.attachments = {dir / "missing.pdf"}; },
       "Вложение не прочитать (" + (dir / "missing.pdf").string() + "): No such file or directory"},
      {[&](mime::Draft& d) { d.attachments = {dir / ".."}; }, "У файла нет имени: " + (dir / "..").string()},
  };
  for (const auto& c : cases) {
    auto d = base_draft();
    c.change(d);
    auto r = mime::build(d);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  // Exactly the limit is accepted.
  std::filesystem::resize_file(dir / "big.bin", mime::kAttachmentLimit);
  auto d = base_draft();
  d.attachments = {dir / "big.bin"};
  EXPECT_TRUE(mime::build(d));
  std::filesystem::remove_all(dir);
}

TEST(MimeBuild, SubjectLineBreaksBecomeSpacesAndBlankSubjectStays) {
  auto d = base_draft();
  d.subject = "Счёт\r\nBcc: x@example.test";
  auto built = mime::build(d);
  ASSERT_TRUE(built);
  EXPECT_EQ(python_reads(built->bytes)["subject"], "Счёт  Bcc: x@example.test");
  EXPECT_EQ(python_reads(built->bytes)["bcc"], false);
  d.subject = "   ";
  built = mime::build(d);
  ASSERT_TRUE(built);
  EXPECT_NE(built->bytes.find("Subject:"), std::string::npos);
}

// Names written as quoted strings keep their inner quotes; subjects that hold text shaped like an
// encoded word go out encoded, so every reader (and our own Sent copy) shows that text as typed.
TEST(MimeBuild, QuotedNamesAndWordLikeSubjectsReadBackAsWritten) {
  auto d = base_draft();
  d.recipients = {"\"Пётр \\\"Снабжение\\\"\" <petr@example.com>", "\"Bob \\\\ Co\" <bob@example.com>",
                  "\"Иван <a@b.c>"};
  const std::vector<std::string> subjects{
      "Счёт №5 =?utf-8?B?fake?=", "Invoice =?utf-8?Q?x?= total",
      "=?utf-8?B?0JDQutGC?= " + std::string(60, 'x') + " Очень длинная тема письма про акт сверки за третий квартал"};
  for (const auto& subject : subjects) {
    d.subject = subject;
    auto built = mime::build(d);
    ASSERT_TRUE(built) << built.error();
    for (std::size_t i = 0; i < built->bytes.size(); ++i) {
      ASSERT_LT(static_cast<unsigned char>(built->bytes[i]), 0x80);
      if (built->bytes[i] == '\n') {
        ASSERT_EQ(built->bytes[i - 1], '\r') << built->bytes.substr(0, 600);
      }
    }
    auto py = python_reads(built->bytes);
    EXPECT_EQ(py["subject"], subject);
    EXPECT_EQ(py["defects"], 0);
    EXPECT_EQ(py["names"], (nlohmann::json{"", "Пётр \"Снабжение\"", "Bob \\ Co", "Иван"}));
    EXPECT_EQ(mime::headers(built->bytes).subject, subject);
    EXPECT_EQ(mime::headers(built->bytes).to[0], "Пётр \"Снабжение\" <petr@example.com>");
  }
  // Our own copy of a long subject, cut by GMime into padded words, reads back whole.
  d.subject = "Очень длинная тема письма про акт сверки за третий квартал двадцать пятого года";
  auto built = mime::build(d);
  ASSERT_TRUE(built);
  EXPECT_EQ(mime::headers(built->bytes).subject, d.subject);
  EXPECT_EQ(mime::reply_subject(mime::read(built->bytes, 100).headers.subject), "Re: " + d.subject);
}

TEST(MimeBuild, AttachmentTypesByExtension) {
  auto dir = fresh_dir("velora-mime-types-");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Report.PDF", "application/pdf"}, {"photo.JPEG", "image/jpeg"}, {"notes.md", "text/plain"},
      {"archive.tar.gz", "application/octet-stream"}, {".profile", "application/octet-stream"},
      {"t.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
  auto d = base_draft();
  for (const auto& [name, type] : cases) {
    std::ofstream(dir / name) << "x";
    d.attachments.push_back(dir / name);
  }
  auto built = mime::build(d);
  ASSERT_TRUE(built) << built.error();
  auto py = python_reads(built->bytes);
  ASSERT_EQ(py["attachments"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(py["attachments"][i][0], cases[i].first);
    EXPECT_EQ(py["attachments"][i][1], cases[i].second);
  }
  std::filesystem::remove_all(dir);
}

TEST(MimeDrafts, BccKeptInTheDraftAndDroppedForSending) {
  EXPECT_EQ(mime::with_bcc("X: y\r\n", {}), "X: y\r\n");
  EXPECT_EQ(mime::with_bcc("X: y\r\n", {"a@example.test", "Имя <b@example.test>"}),
            "Bcc: a@example.test, Имя <b@example.test>\r\nX: y\r\n");
  EXPECT_EQ(mime::with_bcc("X\r\n", {"a@b.c\r\nTo: z@evil"}), "Bcc: a@b.c  To: z@evil\r\nX\r\n");

  const std::string draft =
      "From: me@example.test\r\nTo: A <A@Example.test>\r\nBcc: hidden@example.test,\r\n second@example.test\r\n"
      "Subject: =?utf-8?B?0KLQtdGB0YI=?=\r\nBCC: a@example.test\r\nBcc-Copy: keep\r\nCc: c@example.test\r\n\r\n"
      "Body line\r\nBcc: this is body text\r\n";
  auto r = mime::envelope_from_draft(draft, "me@example.test");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->envelope.from, "me@example.test");
  EXPECT_EQ(r->envelope.to,
            (std::vector<std::string>{"A@Example.test", "c@example.test", "hidden@example.test", "second@example.test"}));
  EXPECT_EQ(r->message,
            "From: me@example.test\r\nTo: A <A@Example.test>\r\nSubject: =?utf-8?B?0KLQtdGB0YI=?=\r\nBcc-Copy: "
            "keep\r\nCc: c@example.test\r\n\r\nBody line\r\nBcc: this is body text\r\n");

  auto lf = mime::envelope_from_draft("To: x@example.test\nBcc: y@example.test\n\nbody\n", "me@example.test");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->message, "To: x@example.test\n\nbody\n");

  // An attachment sent as raw 8-bit bytes leaves exactly as the draft holds it, bytes that are not
  // UTF-8 included.
  static constexpr char kRaw[] = "\xff\xd8\xff\xe0\x00\x10JFIF\xc0\xc1\r\n\x80";
  const std::string bytes(kRaw, sizeof kRaw - 1);
  const std::string eight_bit =
      "To: x@example.test\r\nBcc: y@example.test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
      "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n" + bytes + "\r\n--b--\r\n";
  auto binary = mime::envelope_from_draft(eight_bit, "me@example.test");
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(binary->message, eight_bit.substr(0, 20) + eight_bit.substr(eight_bit.find("MIME-Version")));

  EXPECT_EQ(mime::envelope_from_draft("Subject: none\r\n\r\nx", "me@example.test").error(),
            "В черновике нет адресатов: отправлять некому");
  EXPECT_EQ(mime::envelope_from_draft("To: x@example.test\r\n\r\nx", "me").error(), "Адрес ящика «me» не похож на почтовый");
}

// ---- reading ----

const std::string kAlternative =
    "From: =?utf-8?B?0JjQstCw0L0=?= <ivan@example.test>\r\nTo: a@example.test, Group: b@example.test, "
    "Nameless <>;\r\nCc: c1@example.test\r\nCc: C2 <c2@example.test>\r\nSubject: =?koi8-r?B?8NLJ18XU?= "
    "=?utf-8?Q?_=D0=BC=D0=B8=D1=80?=\r\nDate: Tue, 01 Sep 2026 10:00:00 +0300\r\nMessage-ID: <m1@host>\r\n"
    "In-Reply-To: <p1@host> <p2@host>\r\nReferences: <r1@host>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=windows-1251\r\n"
    "Content-Transfer-Encoding: 8bit\r\n\r\n\xcf\xf0\xe8\xe2\xe5\xf2  \r\n\r\n\r\n\r\n\r\n    \xec\xe8\xf0\r\n--b\r\n"
    "Content-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n";

TEST(MimeRead, HeadersBodiesAndCharsets) {
  auto m = mime::read(kAlternative, 200000);
  EXPECT_EQ(m.headers.from, "Иван <ivan@example.test>");
  EXPECT_EQ(m.headers.from_address, "ivan@example.test");
  EXPECT_EQ(m.headers.subject, "Привет мир");
  EXPECT_EQ(m.headers.to, (std::vector<std::string>{"a@example.test", "b@example.test"}));
  EXPECT_EQ(m.headers.cc, (std::vector<std::string>{"c1@example.test", "C2 <c2@example.test>"}));
  EXPECT_EQ(m.headers.date, "2026-09-01T10:00:00+03:00");
  EXPECT_EQ(m.headers.message_id, "m1@host");
  EXPECT_EQ(m.headers.in_reply_to, "p1@host");
  EXPECT_EQ(m.headers.references, std::vector<std::string>{"r1@host"});
  EXPECT_EQ(m.text, "Привет\n\n\n    мир");
  EXPECT_FALSE(m.truncated);
  EXPECT_TRUE(m.attachments.empty());

  const std::string koi =
      "Subject: x\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "8NLJ18XU\r\n";
  EXPECT_EQ(mime::read(koi, 100).text, "Привет");

  const std::string html_only =
      "Subject: h\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><head><title>T</title><style>p{}</style>"
      "</head><body><script>alert(1)</script><p>Первый   абзац</p><div>Второй<br>третий</div>"
      "<ul><li>один</li><li>два</li></ul></body></html>";
  EXPECT_EQ(mime::read(html_only, 1000).text, "Первый абзац\n\nВторой\nтретий\n\nодин\n\nдва");
}

// The body a person sees where the plain part is empty (some mailers and web forms send it so
// beside the letter in HTML) or filled.
TEST(MimeRead, AnEmptyPlainPartGivesWayToTheHtml) {
  const auto alternative = [](const std::string& plain) {
    return "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + plain + "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Счёт&nbsp;№ 5 оплачен.</p><p>Спасибо!</p>\r\n--b--\r\n";
  };
  const struct {
    const char* what;
    std::string plain;
    std::string text;
  } cases[] = {
      {"no plain text at all", "", "Счёт\u00a0№ 5 оплачен.\n\nСпасибо!"},
      {"an empty line", "\r\n", "Счёт\u00a0№ 5 оплачен.\n\nСпасибо!"},
      {"white space only", "  \t\r\n\u00a0\r\n\r\n", "Счёт\u00a0№ 5 оплачен.\n\nСпасибо!"},
      {"a filled plain part", "Счёт № 5 оплачен (текст).\r\n", "Счёт № 5 оплачен (текст)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mime::read(alternative(c.plain), 1000).text, c.text);
  }
  // An empty plain part with nothing beside it is an empty letter.
  EXPECT_EQ(mime::read("Subject: s\r\nContent-Type: text/plain\r\n\r\n  \r\n", 1000).text, "");
}

// format=flowed as the clients that cut long lines write it (RFC 3676); the texts are the letter as
// its writer typed it.
TEST(MimeRead, FlowedTextReadsAsItWasWritten) {
  const auto message = [](const std::string& type, const std::string& body, const std::string& encoding = "8bit") {
    return "Subject: f\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: " + encoding +
           "\r\n\r\n" + body;
  };
  const struct {
    const char* what;
    std::string type;
    std::string body;
    std::string text;
    std::string encoding = "8bit";
  } cases[] = {
      {"DelSp=yes, cut inside words and at spaces", "text/plain; charset=utf-8; format=flowed; delsp=yes",
       "Прошу прислать специ \r\nфикацию до пятницы,  \r\nиначе поставка сдвинется.\r\n\r\nС уважением,\r\nИван\r\n",
       "Прошу прислать спецификацию до пятницы, иначе поставка сдвинется.\n\nС уважением,\nИван"},
      {"parameters in any case", "text/plain; charset=utf-8; Format=Flowed; DelSp=Yes", "Догово \r\nр подписан.\r\n",
       "Договор подписан."},
      {"DelSp=yes in quoted-printable", "text/plain; charset=us-ascii; format=flowed; delsp=yes",
       "Please send the speci=20\r\nfication by Friday.\r\n", "Please send the specification by Friday.", "quoted-printable"},
      {"flowed without DelSp keeps the space of the break", "text/plain; charset=utf-8; format=flowed",
       "Слово за \r\nсловом \r\nскладывается фраза.\r\nНовая строка.\r\n", "Слово за словом складывается фраза.\nНовая строка."},
      {"space-stuffing undone", "text/plain; charset=utf-8; format=flowed",
       " From the start.\r\n >not a quote\r\n  indented\r\n", "From the start.\n>not a quote\n indented"},
      {"quotes keep their depth", "text/plain; charset=utf-8; format=flowed; delsp=yes",
       ">>Старое  \r\n>>письмо.\r\n>Ответ  \r\n>на него.\r\n>Конец цитаты  \r\nМой текст.\r\n",
       ">> Старое письмо.\n> Ответ на него.\n> Конец цитаты\nМой текст."},
      {"the signature separator stands alone", "text/plain; charset=utf-8; format=flowed",
       "До встречи \r\n-- \r\nИван \r\nПетров\r\n", "До встречи\n--\nИван Петров"},
      {"not flowed: the lines as written", "text/plain; charset=utf-8",
       "Строка один \r\nстрока два\r\n>>цитата \r\n", "Строка один\nстрока два\n>>цитата"},
      {"another format is not flowed", "text/plain; charset=utf-8; format=fixed; delsp=yes", "специ \r\nфикацию\r\n",
       "специ\nфикацию"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mime::read(message(c.type, c.body, c.encoding), 1000).text, c.text);
  }
  // The plain part of an alternative is read the same way.
  const std::string alternative =
      "Subject: a\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
      "charset=utf-8; format=flowed; delsp=yes\r\n\r\nспеци \r\nфикация\r\n--b\r\nContent-Type: text/html\r\n\r\n"
      "<p>спецификация</p>\r\n--b--\r\n";
  EXPECT_EQ(mime::read(alternative, 1000).text, "спецификация");
}

TEST(MimeRead, AttachmentsNamesAndExtraction) {
  const std::string m =
      "Subject: a\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--x\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"../=?utf-8?B?0L7RgtGH0ZHRgj8=?=.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--x\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/\r\n"
      "--x\r\nContent-Type: Application/ZIP\r\n\r\nzz\r\n"
      "--x\r\nContent-Type: application/pdf; name=\"good.pdf\"\r\nContent-Disposition: attachment; "
      "filename*=utf-8''%FF%FE.pdf\r\n\r\nx\r\n"
      "--x\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--x--\r\n";
  auto r = mime::read(m, 100);
  EXPECT_EQ(r.text, "body");
  ASSERT_EQ(r.attachments.size(), 5u);
  EXPECT_EQ(r.attachments[0].name, "_отчёт_.pdf");
  EXPECT_EQ(r.attachments[0].size, 4u);
  EXPECT_EQ(r.attachments[0].mime, "application/pdf");
  EXPECT_EQ(r.attachments[1].name, "вложение-2.jpg");
  EXPECT_EQ(r.attachments[2].name, "вложение-3.bin");
  EXPECT_EQ(r.attachments[2].mime, "application/zip");
  EXPECT_EQ(r.attachments[3].name, "вложение-4.pdf");
  EXPECT_EQ(r.attachments[4].mime, "message/rfc822");
  EXPECT_EQ(r.attachments[4].index, 5u);

  auto first = mime::attachment(m, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "%PDF");
  EXPECT_EQ(mime::attachment(m, 0).error(), "В письме 5 вложений; index — номер от 1 до 5");
  EXPECT_EQ(mime::attachment(m, 6).error(), "В письме 5 вложений; index — номер от 1 до 5");
  EXPECT_EQ(mime::attachment(kAlternative, 1).error(), "В письме нет вложений");
  EXPECT_EQ(mime::attachment("", 1).error(), "Письмо не удалось разобрать: MIME повреждён");
}

// Long subjects, names and file names as mail programs split them into encoded words: each word is
// decoded on its own (a padded base64 word ends only itself), the space between words goes, and a
// word that is not well formed stays as written.
TEST(MimeRead, SplitEncodedWordsReadWhole) {
  const std::string subject = "Акт сверки за третий квартал";
  const std::string b64 = velora_base::base64::encode(subject);
  struct Case {
    std::string header;
    std::string want;
  };
  const std::vector<Case> cases{
      {"=?utf-8?B?0JDQutGCINGB0LLQtdGA0LrQuCDQt9CwIA==?= =?utf-8?B?0YLRgNC10YLQuNC5INC60LLQsNGA0YLQsNC7?=", subject},
      {encoded(subject, "utf-8", 'B', 16, "\r\n "), subject},
      {encoded(subject, "utf-8", 'B', 23, " "), subject},
      {encoded(subject, "utf-8", 'Q', 9, "\r\n\t"), subject},
      {encoded(subject, "windows-1251", 'B', 7, "\r\n "), subject},
      {encoded(subject, "koi8-r", 'Q', 5, " "), subject},
      {"Re: " + encoded(subject, "utf-8", 'B', 20, "\r\n ") + " [#42]", "Re: " + subject + " [#42]"},
      // Words cut in the middle of a character: the bytes of adjacent words are one text.
      {"=?utf-8?B?" + velora_base::base64::encode(subject.substr(0, 3)) + "?=\r\n =?UTF-8?B?" +
           velora_base::base64::encode(subject.substr(3)) + "?=",
       subject},
      // One word folded in the middle of its encoded text, as some old mailers fold a long subject.
      {"=?UTF-8?B?" + b64.substr(0, 24) + "\r\n " + b64.substr(24) + "?=", subject},
      {"Re: =?UTF-8?B?" + b64.substr(0, 12) + "\r\n\t" + b64.substr(12, 20) + "\r\n " + b64.substr(32) + "?= [#42]",
       "Re: " + subject + " [#42]"},
      {"=?UTF-8?B?" + b64.substr(0, 24) + "\r\n " + b64.substr(24) + "?=\r\n =?utf-8?B?INC40YLQvtCz?=", subject + " итог"},
      {"Акт сверки\r\n за третий квартал", subject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string block = "Subject: " + c.header + "\r\nFrom: a@example.test\r\n\r\n";
    EXPECT_EQ(mime::read(block + "body\r\n", 100).headers.subject, c.want);
    EXPECT_EQ(mime::headers(block).subject, c.want);  // the header block alone, as search fetches it
    EXPECT_EQ(python_reads(block + "body\r\n")["subject"], c.want);
  }
  // Malformed words are text; a bad word between good ones keeps its spaces.
  const std::vector<Case> malformed{
      {"=?utf-8?B?0JDQ!?= x", "=?utf-8?B?0JDQ!?= x"},
      {"=?x-no-such-charset?B?0JA=?= =?utf-8?B?0JA=?=", "=?x-no-such-charset?B?0JA=?= А"},
      {"=?utf-8?B?0JA=?= =?utf-8?X?0JA=?= =?utf-8?Q?=D0=91?=", "А =?utf-8?X?0JA=?= Б"},
      {"=?utf-8?Q?=D0?= end", "\xEF\xBF\xBD end"},
      {"a =?utf-8?B?0JA=?=b", "a Аb"},
      // White space inside a word where no fold stood is no writer's fold: the text stays as written.
      {"=?utf-8?B?0JDQ utGC?= x", "=?utf-8?B?0JDQ utGC?= x"},
      // A fold inside the charset's name is no word.
      {"=?utf\r\n -8?B?0JA=?=", "=?utf -8?B?0JA=?="},
  };
  for (const auto& c : malformed) {
    EXPECT_EQ(mime::headers("Subject: " + c.header + "\r\n\r\n").subject, c.want) << c.header;
  }
  // A Q word folded inside: the fold's white space is the writer's, not the text's, which spells its
  // own spaces "_" (Python keeps the fold's blank as a second space there).
  EXPECT_EQ(mime::headers("Subject: =?UTF-8?Q?=D0=90=D0=BA=D1=82_=D1=81=D0=B2=D0=B5=D1=80=D0=BA=D0=B8_\r\n"
                          " =D0=B7=D0=B0?=\r\n\r\n").subject,
            "Акт сверки за");

  const std::string name = "Пётр Снабженцев", file = "Акт сверки за 3 квартал.pdf";
  const std::string m =
      "From: " + encoded(name, "utf-8", 'B', 10, "\r\n ") + " <petr@example.com>\r\n"
      "To: \"" + encoded(name, "utf-8", 'B', 10, " ") + "\" <p2@example.com>, plain@example.com\r\n"
      "Cc: " + encoded("Анна", "utf-8", 'Q', 2, " ") + " <anna@example.com>\r\nCc: c2@example.com\r\n"
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n"
      "--x\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--x\r\nContent-Type: application/pdf;\r\n name=\"" + encoded(file, "utf-8", 'B', 24, "\r\n ") + "\"\r\n"
      "Content-Disposition: attachment;\r\n filename=\"" + encoded(file, "utf-8", 'B', 24, "\r\n ") + "\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--x\r\nContent-Type: application/pdf;\r\n name=\"" + encoded(file, "windows-1251", 'Q', 12, "\r\n ") + "\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      // One word folded inside its encoded text.
      "--x\r\nContent-Type: application/pdf;\r\n name=\"=?UTF-8?B?" + velora_base::base64::encode(file).substr(0, 20) + "\r\n " +
      velora_base::base64::encode(file).substr(20) + "?=\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--x--\r\n";
  auto r = mime::read(m, 100);
  EXPECT_EQ(r.headers.from, name + " <petr@example.com>");
  EXPECT_EQ(r.headers.to, (std::vector<std::string>{name + " <p2@example.com>", "plain@example.com"}));
  EXPECT_EQ(r.headers.cc, (std::vector<std::string>{"Анна <anna@example.com>", "c2@example.com"}));
  ASSERT_EQ(r.attachments.size(), 3u);
  EXPECT_EQ(r.attachments[0].name, file);
  EXPECT_EQ(r.attachments[1].name, file);
  EXPECT_EQ(r.attachments[2].name, file);
  EXPECT_EQ(mime::attachment(m, 1)->name, file);
  EXPECT_EQ(python_reads(m)["attachments"][0][0], file);
}

// Attachment names in RFC 2231 continuations whose pieces are encoded words, as some mail
// programs and webmails write a long name: the continuations are joined first, then the words of
// the joined value decoded, whatever their charset, also where one word runs over two pieces.
// Names written the ordinary ways read as before.
TEST(MimeRead, NamesInContinuationsOfEncodedWordsReadWhole) {
  const std::string contract = "Договор поставки №45 от 01.09.2026.docx", invoice = "Счёт на оплату №8.pdf",
                    act = "Акт сверки за сентябрь.xlsx";
  // Continuations, one piece each, folded onto lines of their own.
  const auto pieces = [](const std::string& key, const std::vector<std::string>& values, bool extended = false) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += fmt::format(";\r\n {}*{}{}=", key, i, extended ? "*" : "");
      out += extended ? values[i] : "\"" + values[i] + "\"";
    }
    return out;
  };
  const std::string one_word = encoded_words(contract, "utf-8", 'B', 200).front();
  const std::string cut = one_word.substr(0, one_word.size() / 2 + 3);
  struct Case {
    std::string disposition, type, want;
    bool python_too = true;  // Python's email reads it right as well
  };
  const std::vector<Case> cases{
      {"attachment" + pieces("filename", encoded_words(contract, "utf-8", 'B', 21)), "application/octet-stream",
       contract},
      {"attachment", "application/octet-stream" + pieces("name", encoded_words(contract, "utf-8", 'B', 30)), contract},
      {"attachment" + pieces("filename", encoded_words(invoice, "windows-1251", 'Q', 6)), "application/pdf", invoice},
      {"attachment" + pieces("filename", encoded_words(act, "koi8-r", 'B', 9)), "application/vnd.ms-excel", act},
      // One word cut in two by the continuations.
      {"attachment" + pieces("filename", {cut, one_word.substr(cut.size())}), "application/octet-stream", contract,
       false},
      // The ordinary forms: percent-encoded RFC 2231 in one piece and in continuations, and a
      // quoted encoded word.
      {"attachment; filename*=koi8-r''%E1%CB%D4%20%D3%D7%C5%D2%CB%C9.pdf", "application/pdf", "Акт сверки.pdf"},
      {"attachment" + pieces("filename", {"windows-1251''%D1%F7%B8%F2%20%ED%E0", "%20%EE%EF%EB%E0%F2%F3%20%B98.pdf"}, true),
       "application/pdf", invoice},
      {"attachment" + pieces("filename", {"UTF-8''%D0%90%D0%BA%D1%82%20", "%D1%81%D0%B2%D0%B5%D1%80%D0%BA%D0%B8.pdf"}, true),
       "application/pdf", "Акт сверки.pdf"},
      {"attachment; filename=\"" + encoded(contract, "utf-8", 'B', 200, "") + "\"", "application/octet-stream", contract},
      // Bytes that do not fit the charset named (Windows-1251 labelled UTF-8) give the attachment's
      // own name on every desktop, never a reading by the desktop's locale (which the mail library
      // falls back to: Latin-1 letters for these).
      {"attachment; filename*=utf-8''%C0%EA%F2%20%F1%E2%E5%F0%EA%E8.pdf", "application/pdf", "вложение-1.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition + " | " + c.type);
    const std::string m =
        "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n"
        "--x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n--x\r\nContent-Type: " + c.type +
        "\r\nContent-Disposition: " + c.disposition + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--x--\r\n";
    const auto r = mime::read(m, 100);
    ASSERT_EQ(r.attachments.size(), 1u);
    EXPECT_EQ(r.attachments[0].name, c.want);
    EXPECT_EQ(mime::attachment(m, 1)->name, c.want);
    if (c.python_too) {
      EXPECT_EQ(python_reads(m)["attachments"][0][0], c.want);
    }
  }
}

// Mail whose text carries no charset label, as old scripts, accounting exports and some webmails
// send it: 8-bit Cyrillic in a body and a Subject with no label, a message with no MIME headers
// at all, HTML whose charset is named only in <meta>. The text, the subject and the search
// preview (given what the server's body structure says of such a part: us-ascii, or nothing)
// read as written; labelled mail reads by its label as before.
TEST(MimeRead, UnlabelledCyrillicTextReadsAsWritten) {
  const std::string text = "Выгрузка из учётной системы: 12 документов.\r\nСверьте, пожалуйста, остатки.",
                    subject = "Счёт на оплату №8", name = "Бухгалтерия";
  const std::string want_text = "Выгрузка из учётной системы: 12 документов.\nСверьте, пожалуйста, остатки.",
                    want_preview = "Выгрузка из учётной системы: 12 документов. Сверьте, пожалуйста, остатки.";
  struct Case {
    std::string label, charset;
    bool mime_headers;
    std::string type;  // "plain", "html meta", "html http-equiv"
  };
  const std::vector<Case> cases{
      {"koi8-r text/plain without charset", "koi8-r", true, "plain"},
      {"windows-1251 text/plain without charset", "windows-1251", true, "plain"},
      {"windows-1251 without MIME headers", "windows-1251", false, "plain"},
      {"koi8-r without MIME headers", "koi8-r", false, "plain"},
      {"utf-8 text/plain without charset", "utf-8", true, "plain"},
      {"windows-1251 html with <meta charset>", "windows-1251", true, "html meta"},
      {"koi8-r html with <meta http-equiv>", "koi8-r", true, "html http-equiv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // «№» is not in KOI8-R: an old KOI8-R script wrote «N».
    const std::string subj = c.charset == "koi8-r" ? "Счёт на оплату N8" : subject;
    std::string body = in_charset(text, c.charset);
    std::string content_type = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n";
    if (c.type != "plain") {
      const std::string meta = c.type == "html meta"
                                   ? "<meta charset=\"" + c.charset + "\">"
                                   : "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + c.charset + "\">";
      body = "<html><head>" + meta + "<title>x</title></head><body><p>" +
             in_charset("Выгрузка из учётной системы: 12 документов.", c.charset) + "</p><p>" +
             in_charset("Сверьте, пожалуйста, остатки.", c.charset) + "</p></body></html>";
      content_type = "Content-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n";
    }
    const std::string m = "From: " + in_charset(name, c.charset) + " <buh@example.test>\r\nTo: user@example.test\r\n"
                          "Subject: " + in_charset(subj, c.charset) + "\r\nDate: Mon, 7 Sep 2026 10:00:00 +0300\r\n" +
                          (c.mime_headers ? "MIME-Version: 1.0\r\n" + content_type : std::string()) + "\r\n" + body + "\r\n";
    const auto r = mime::read(m, 1000);
    EXPECT_EQ(r.headers.subject, subj);
    EXPECT_EQ(mime::headers(m.substr(0, m.find("\r\n\r\n") + 4)).subject, subj);
    EXPECT_EQ(r.headers.from, name + " <buh@example.test>");
    if (c.type == "plain") {
      EXPECT_EQ(r.text, want_text);
      for (const std::optional<std::string_view> charset : {std::optional<std::string_view>("us-ascii"),
                                                            std::optional<std::string_view>()}) {
        EXPECT_EQ(mime::snippet(body, charset, "8bit", 200), want_preview) << charset.value_or("(none)");
      }
    } else {
      EXPECT_EQ(r.text, "Выгрузка из учётной системы: 12 документов.\n\nСверьте, пожалуйста, остатки.");
      const auto preview = mime::snippet(body, "us-ascii", "8bit", 200);
      EXPECT_NE(preview.find("Выгрузка из учётной системы: 12 документов."), std::string::npos) << preview;
    }
  }
  // The preview's opening is cut at 1,024 bytes, in the middle of a character: the rest is still
  // the UTF-8 it was.
  std::string long_utf8;
  while (long_utf8.size() < 1100) long_utf8 += "Сверка остатков ";
  const std::string opening = long_utf8.substr(0, 1023);
  const auto cut_preview = mime::snippet(opening, "us-ascii", "8bit", 200);
  EXPECT_TRUE(cut_preview.starts_with("Сверка остатков Сверка")) << cut_preview;
  // Labelled mail reads by its label, also where a guess would have read it otherwise.
  const std::string koi_body = in_charset("Привет", "koi8-r");
  EXPECT_EQ(mime::snippet(koi_body, "koi8-r", "8bit", 200), "Привет");
  EXPECT_EQ(mime::read("Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xe9\r\n", 100).text, "café");
  EXPECT_EQ(mime::read("Subject: x\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<meta charset=\"windows-1251\"><p>Привет</p>",
                       100).text, "Привет");
  // A label iconv does not know is no label.
  EXPECT_EQ(mime::read("Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=unknown-8bit\r\n\r\n" +
                       in_charset("Счёт оплачен", "windows-1251") + "\r\n", 100).text, "Счёт оплачен");
  // Unlabelled ASCII stays ASCII.
  EXPECT_EQ(mime::read("Subject: plain\r\n\r\nJust ASCII\r\n", 100).text, "Just ASCII");
  EXPECT_EQ(mime::snippet("Just ASCII", "us-ascii", "7bit", 200), "Just ASCII");
}

TEST(MimeRead, UnparsableBytesGiveEmptyRecords) {
  for (std::string bad : {std::string(), std::string("\0\0\0", 3)}) {
    auto r = mime::read(bad, 100);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.truncated);
    EXPECT_TRUE(r.attachments.empty());
    EXPECT_EQ(mime::headers(bad).subject, "");
    EXPECT_EQ(mime::snippet(bad, std::nullopt, std::nullopt, 200), "");
  }
  // Cut anywhere, a message still reads without failing.
  for (std::size_t cut = 0; cut < kAlternative.size(); cut += 7) (void)mime::read(kAlternative.substr(0, cut), 100);
}

TEST(MimeRead, TextHelpers) {
  const std::vector<std::pair<std::string, std::string>> normalize{
      {"a\r\n\r\n\r\n\r\n\r\nb", "a\n\n\nb"}, {"a\rb", "a\nb"}, {"  x \t\n   \ny", "x\n\ny"},
      {"\n\n  indented\n", "indented"}, {"a\n    b  ", "a\n    b"}};
  for (const auto& [in, want] : normalize) EXPECT_EQ(mime::normalize_text(in), want);

  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "ж";
  auto [c, cut] = mime::clip(cyr, 200);
  EXPECT_TRUE(cut);
  EXPECT_EQ(c.size(), 400u);
  EXPECT_EQ(mime::clip(std::string(200000, 'a'), 200000).second, false);
  EXPECT_EQ(mime::clip(std::string(200001, 'a'), 200000).first.size(), 200000u);

  const std::vector<std::pair<std::string, std::string>> names{
      {"../отчёт?.pdf", "_отчёт_.pdf"}, {" . . ", "вложение"}, {"a:b*c|d\x01.txt", "a_b_c_d_.txt"},
      {std::string(150, 'n'), std::string(120, 'n')},
      // Direction overrides that would show "exe.pdf" as something else are dropped.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"}, {"\u2067a\u2069\u200Fb.txt", "ab.txt"}};
  for (const auto& [in, want] : names) EXPECT_EQ(mime::sanitize_name(in), want);
  // Long names in wide scripts are cut by bytes, keeping the extension, so the saved name (with
  // its date and id) and the temporary sibling of the write both stay within 255 bytes.
  for (const std::string letter : {"ж", "字", "😀"}) {
    std::string name;
    for (int i = 0; i < 119; ++i) name += letter;
    auto safe = mime::sanitize_name(name + ".pdf");
    EXPECT_LE(safe.size(), mime::kNameBytes) << letter;
    EXPECT_TRUE(safe.ends_with(".pdf")) << safe;
    EXPECT_TRUE(safe.starts_with(letter + letter)) << safe;
    EXPECT_LE(std::string("2026-03-05_4294967295_").size() + safe.size() + 32, 255u);
  }

  EXPECT_EQ(mime::bare_address("Иван <a@b.c>"), "a@b.c");
  EXPECT_EQ(mime::bare_address(" a@b.c "), "a@b.c");
  EXPECT_EQ(mime::bare_address("<x@y> and <z@w>"), "z@w");
  EXPECT_EQ(mime::bare_address("> odd <"), "> odd <");
}

TEST(MimeRead, Snippets) {
  std::string long_text;
  for (int i = 0; i < 50; ++i) long_text += "слово\r\n\r\n   ";
  auto s = mime::snippet(long_text, "utf-8", "8bit", 200);
  EXPECT_TRUE(s.ends_with("…"));
  EXPECT_EQ(mime::clip(s, 1000).first, s);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(mime::snippet("=D0=9F=D1=80=D0=B8", "  ", "quoted-printable", 200), "При");
  EXPECT_EQ(mime::snippet("\xcf\xf0\xe8", "windows-1251", " ", 200), "При");
  EXPECT_EQ(mime::snippet("0J/RgNC4", std::nullopt, "base64", 200), "При");
  EXPECT_EQ(mime::snippet("short", std::nullopt, std::nullopt, 200), "short");
}

TEST(MimeReply, SubjectRecipientsAndQuote) {
  const std::vector<std::pair<std::string, std::string>> subjects{
      {"", "Re:"}, {"  RE: x ", "RE: x"}, {"re:x", "re:x"}, {"Ответ: x", "Re: Ответ: x"}, {"Re : x", "Re: Re : x"}};
  for (const auto& [in, want] : subjects) EXPECT_EQ(mime::reply_subject(in), want);

  mime::ReadMessage m;
  m.headers.from = "N <sender@example.test>";
  m.headers.from_address = "sender@example.test";
  m.headers.to = {"ME@example.test", "c@example.test"};
  m.headers.cc = {"Sender@Example.test", "C@EXAMPLE.TEST", "d@example.test"};
  auto [to, cc] = mime::reply_recipients(m, "me@example.test", true);
  EXPECT_EQ(to, std::vector<std::string>{"sender@example.test"});
  EXPECT_EQ(cc, (std::vector<std::string>{"c@example.test", "d@example.test"}));
  EXPECT_TRUE(mime::reply_recipients(m, "me@example.test", false).second.empty());

  m.headers.date = "2026-09-01T10:00:00+03:00";
  m.text = "one\n\nthree";
  EXPECT_EQ(mime::quote(m, "Ответ"), "Ответ\n\n2026-09-01, N <sender@example.test> писал:\n> one\n> \n> three\n");
  mime::ReadMessage empty;
  EXPECT_EQ(mime::quote(empty, "x"), "x\n\nавтор письма писал:\n");
  std::string many;
  for (int i = 1; i <= 250; ++i) many += std::to_string(i) + "\n";
  m.text = many;
  auto q = mime::quote(m, "");
  EXPECT_NE(q.find("> 200\n"), std::string::npos);
  EXPECT_EQ(q.find("> 201"), std::string::npos);
}

}  // namespace
