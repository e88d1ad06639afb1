// Folder roles and search criteria: pure functions over text, checked against tables of cases.

#include <gtest/gtest.h>

#include "velora_lib/integrations/mail/profiles.hpp"
#include "velora_lib/integrations/mail/search.hpp"

namespace {

using velora_lib::integrations::mail::profiles::FolderRole;
namespace profiles = velora_lib::integrations::mail::profiles;
namespace search = velora_lib::integrations::mail::search;
using Role = std::optional<FolderRole>;

TEST(FolderRoles, RoleWordsTypedByPeople) {
  const std::vector<std::pair<std::string, Role>> cases{
      {"  \\Trash  ", FolderRole::Trash}, {"ЧЕРНОВИКИ", FolderRole::Drafts}, {"Draft", FolderRole::Drafts},
      {"\\\\inbox", FolderRole::Inbox},   {"Входящие", FolderRole::Inbox},   {"удалённые", FolderRole::Trash},
      {"удаленные", FolderRole::Trash},   {"СПАМ", FolderRole::Junk},        {"Архив", FolderRole::Archive},
      {"Sent Items", std::nullopt},       {"", std::nullopt},                {"Отправленные ", FolderRole::Sent}};
  for (const auto& [text, want] : cases) EXPECT_EQ(FolderRole::parse(text), want) << text;
}

TEST(FolderRoles, SpecialUseAttributes) {
  const std::vector<std::pair<std::string, Role>> cases{
      {"Junk", FolderRole::Junk},     {"\\Junk", FolderRole::Junk},    {"\\Sent", FolderRole::Sent},
      {"\\DRAFTS", FolderRole::Drafts}, {"\\Archive", FolderRole::Archive}, {"\\All", std::nullopt},
      {"\\Flagged", std::nullopt},    {" \\Sent", std::nullopt},       {"\\Inbox", std::nullopt},
      {"\\HasChildren", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(profiles::role_from_attribute(text), want) << text;
}

TEST(FolderRoles, NamesJudgedByTheirLastPiece) {
  const std::vector<std::pair<std::string, Role>> cases{
      {"INBOX/Sent Items", FolderRole::Sent}, {"Work/Spam", FolderRole::Junk},  {"INBOX.Корзина", FolderRole::Trash},
      {"Trash/", FolderRole::Trash},          {"Archive.2023", std::nullopt},   {"Draft", std::nullopt},
      {"Входящие", FolderRole::Inbox},        {"a|Junk E-mail", FolderRole::Junk}, {"/", std::nullopt},
      {"Удалённые", FolderRole::Trash},       {"удаленные", FolderRole::Trash}, {"\\Trash", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(profiles::role_from_name(text), want) << text;
}

TEST(FolderRoles, Words) {
  EXPECT_EQ(FolderRole(FolderRole::Inbox).word(), "inbox");
  EXPECT_EQ(FolderRole(FolderRole::Archive).word(), "archive");
}

TEST(SearchCriteria, Build) {
  struct Case {
    search::Filters filters;
    std::string want;
  };
  search::Filters nothing;
  search::Filters ivan;
  ivan.sender = "Иван";
  ivan.unread = true;
  search::Filters invoice;
  invoice.subject = "Invoice";
  invoice.flagged = false;
  search::Filters blank;
  blank.subject = "   ";
  search::Filters hostile;
  hostile.text = "a\"b\\c\r\nUID STORE 1:* +FLAGS (\\Deleted)";
  search::Filters dates;
  dates.recipient = "boss@example.com";
  dates.since = "2026-09-01";
  dates.before = "01.10.2026";
  dates.unread = false;
  dates.flagged = true;
  const std::vector<Case> cases{
      {nothing, "ALL"},
      {ivan, "CHARSET UTF-8 FROM \"Иван\" UNSEEN"},
      {invoice, "SUBJECT \"Invoice\" UNFLAGGED"},
      {blank, "ALL"},
      {hostile, "TEXT \"a\\\"b\\\\cUID STORE 1:* +FLAGS (\\\\Deleted)\""},
      {dates, "TO \"boss@example.com\" SINCE 1-Sep-2026 BEFORE 1-Oct-2026 SEEN FLAGGED"},
  };
  for (const auto& c : cases) {
    auto got = search::build(c.filters);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->text.find_first_of("\r\n"), std::string::npos);
  }
  search::Filters attachments;
  attachments.has_attachments = true;
  EXPECT_TRUE(search::build(attachments)->attachments_only);
}

TEST(SearchCriteria, AnUnreadableBeforeFailsTheWholeSearch) {
  search::Filters f;
  f.since = "2026-09-01";
  f.before = "вчера";
  auto got = search::build(f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Дату «вчера» не разобрать: пишите 2026-09-01 или 01.09.2026");
}

TEST(SearchCriteria, ImapDates) {
  const std::vector<std::pair<std::string, std::string>> good{
      {"2026-9-1", "1-Sep-2026"},    {"01.09.2026", "1-Sep-2026"}, {"1-sep-2026", "1-Sep-2026"},
      {"01-SEP-2026", "1-Sep-2026"}, {"31-Feb-2026", "31-Feb-2026"}, {" 2026-12-31 ", "31-Dec-2026"},
      {"1970-01-01", "1-Jan-1970"},  {"2100-1-1", "1-Jan-2100"},   {"+2026-+9-1", "1-Sep-2026"}};
  for (const auto& [in, want] : good) {
    auto got = search::imap_date(in);
    ASSERT_TRUE(got) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
  const std::vector<std::string> bad{"01-09-2026", "2026/09/01", "1969-12-31", "2101-01-01", "2026-13-01",
                                     "2026-09-00", "2026-09",    "yesterday",  "сегодня",    "",
                                     "2026- 9-01", "99999999999-1-1", "1.2",   "2026-09-0x"};
  for (const auto& in : bad) {
    auto got = search::imap_date(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error(), "Дату «" + in + "» не разобрать: пишите 2026-09-01 или 01.09.2026");
  }
}

}  // namespace
