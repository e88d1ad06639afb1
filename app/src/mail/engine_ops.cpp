// The mailbox operations over the session engine. Argument checks and message building happen
// before the session lock is taken; SMTP submission runs outside it so other mailbox work goes on
// while a message is on its way.

#include "velora_lib/integrations/mail/engine_ops.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "velora_lib/integrations/mail/smtp.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::integrations::mail::engine {

namespace trace = velora_tools::trace;
using Json = nlohmann::json;

nlohmann::ordered_json to_json(const FolderView& view) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = view.name;
  if (view.role) j["role"] = *view.role;
  j["total"] = view.total;
  j["unseen"] = view.unseen;
  return j;
}

nlohmann::ordered_json to_json(const MessageRow& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = row.id;
  j["folder"] = row.folder;
  if (row.date) j["date"] = *row.date;
  j["from"] = row.from;
  j["to"] = row.to;
  j["subject"] = row.subject;
  if (!row.snippet.empty()) j["snippet"] = row.snippet;
  j["has_attachments"] = row.has_attachments;
  j["unread"] = row.unread;
  j["flagged"] = row.flagged;
  return j;
}

nlohmann::ordered_json to_json(const SearchPage& page) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : page.messages) rows.push_back(to_json(r));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["messages"] = std::move(rows);
  j["folder"] = page.folder;
  j["total"] = page.total;
  j["truncated"] = page.truncated;
  return j;
}

namespace {

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<std::string> role_folder(const Live& live, profiles::FolderRole role) {
  for (const auto& f : live.folders) {
    if (f.role && *f.role == role) return f.raw;
  }
  return std::nullopt;
}

// The first `limit` characters of UTF-8 text (a continuation byte never starts a character).
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

struct SmtpOverrides {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::uint16_t>> servers;
};
SmtpOverrides& smtp_overrides() {
  static auto* o = new SmtpOverrides();
  return *o;
}

}  // namespace

std::vector<std::uint32_t> fetch_window(const std::vector<std::uint32_t>& uids, std::size_t offset, std::size_t limit,
                                        bool attachments_only) {
  if (offset >= uids.size()) return {};
  std::size_t n = attachments_only ? std::min<std::size_t>(limit > kWindowCap / 4 ? kWindowCap : limit * 4, kWindowCap)
                                   : limit;
  if (n == 0) n = 1;
  n = std::min(n, kWindowCap);
  auto end = offset + std::min(n, uids.size() - offset);
  return {uids.begin() + static_cast<std::ptrdiff_t>(offset), uids.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::expected<std::vector<FolderView>, std::string> folders(const Account& account) {
  return run_on_session<std::vector<FolderView>>(account, [](Live& live) -> std::expected<std::vector<FolderView>, std::string> {
    std::vector<FolderView> out;
    for (const auto& f : live.folders) {
      if (!f.selectable) continue;
      FolderView v{f.name, std::nullopt, 0, 0};
      if (f.role) v.role = std::string(f.role->word());
      // A folder the server refuses to count still belongs in the list; a lost connection is
      // no refusal, and zero counts for it would tell the user the mailbox is empty.
      auto c = imap::counts(live.session, f.raw);
      if (c) {
        v.total = c->first;
        v.unseen = c->second;
      } else if (live.session.broken() || is_transport_failure(c.error())) {
        return std::unexpected(c.error());
      }
      out.push_back(std::move(v));
    }
    return out;
  });
}

std::expected<SearchPage, std::string> search(const Account& account, const std::optional<std::string>& folder,
                                              const search::Filters& filters, std::size_t offset, std::size_t limit) {
  auto criteria = search::build(filters);
  if (!criteria) return std::unexpected(criteria.error());
  return run_on_session<SearchPage>(account, [&](Live& live) -> std::expected<SearchPage, std::string> {
    auto raw = live.resolve_folder(folder);
    if (!raw) return std::unexpected(raw.error());
    if (auto s = live.select(*raw); !s) return std::unexpected(s.error());
    auto uids = imap::search(live.session, criteria->text);
    if (!uids) return std::unexpected(uids.error());
    SearchPage page;
    page.folder = display_name_of(live.folders, *raw);
    page.total = static_cast<std::uint32_t>(uids->size());
    auto window = fetch_window(*uids, offset, limit, criteria->attachments_only);
    if (!window.empty()) {
      auto headers = imap::headers(live.session, window);
      if (!headers) return std::unexpected(headers.error());
      // A letter of HTML alone previews as its HTML's text, read far enough to reach past its head,
      // as does a plain part that previews as nothing beside an HTML one: the message reads as its
      // HTML, and so does its preview.
      std::vector<imap::Header> plain_parts, html_parts;
      for (const auto& h : *headers) (h.text_is_html ? html_parts : plain_parts).push_back(h);
      // A failed fetch of the text openings only costs the snippets.
      auto openings = imap::snippets(live.session, plain_parts);
      std::map<std::uint32_t, std::string> previews;
      for (const auto& h : plain_parts) {
        auto it = openings.find(h.uid);
        if (it == openings.end()) continue;
        auto preview = mime::snippet(it->second, h.text_charset, h.text_encoding, kSnippetLimit);
        if (preview.empty() && h.html_part) {
          imap::Header html;
          html.uid = h.uid;
          html.text_section = h.html_part->section;
          html.text_charset = h.html_part->charset;
          html.text_encoding = h.html_part->encoding;
          html_parts.push_back(std::move(html));
        }
        previews.emplace(h.uid, std::move(preview));
      }
      if (!html_parts.empty()) {
        const auto html_openings = imap::snippets(live.session, html_parts, imap::kHtmlOpeningBytes);
        for (const auto& h : html_parts) {
          if (auto it = html_openings.find(h.uid); it != html_openings.end()) {
            previews[h.uid] = mime::snippet(it->second, h.text_charset, h.text_encoding, kSnippetLimit, true);
          }
        }
      }
      // Headers come in the window's order; the position in the window is what paging counts.
      std::size_t position = 0;
      for (const auto& h : *headers) {
        if (page.messages.size() >= limit) break;
        while (position < window.size() && window[position] != h.uid) ++position;
        page.scanned = std::min(position + 1, window.size());
        if (criteria->attachments_only && !h.has_attachment) continue;
        auto parsed = mime::headers(h.header);
        MessageRow row;
        row.id = std::to_string(h.uid);
        row.folder = page.folder;
        row.date = parsed.date ? parsed.date : h.date;
        row.from = parsed.from;
        row.to = parsed.to;
        row.subject = parsed.subject;
        if (auto it = previews.find(h.uid); it != previews.end()) row.snippet = std::move(it->second);
        row.has_attachments = h.has_attachment;
        row.unread = !has_flag(h.flags, "\\Seen");
        row.flagged = has_flag(h.flags, "\\Flagged");
        page.messages.push_back(std::move(row));
      }
    }
    // A window the server answered in full counts whole, matches or not; a page cut at the
    // limit counts up to its last row.
    if (page.messages.size() < limit) page.scanned = window.size();
    page.truncated = offset + page.scanned < page.total;
    return page;
  });
}

std::expected<std::pair<mime::ReadMessage, std::string>, std::string> read(const Account& account,
                                                                           const std::optional<std::string>& folder,
                                                                           std::uint32_t uid, std::size_t text_limit) {
  using R = std::pair<mime::ReadMessage, std::string>;
  return run_on_session<R>(account, [&](Live& live) -> std::expected<R, std::string> {
    auto raw = live.resolve_folder(folder);
    if (!raw) return std::unexpected(raw.error());
    if (auto s = live.select(*raw); !s) return std::unexpected(s.error());
    auto bytes = imap::body(live.session, uid);
    if (!bytes) return std::unexpected(bytes.error());
    return R{mime::read(*bytes, text_limit), display_name_of(live.folders, *raw)};
  });
}

std::expected<std::size_t, std::string> flag(const Account& account, const std::optional<std::string>& folder,
                                             const std::vector<std::uint32_t>& uids, std::optional<bool> seen,
                                             std::optional<bool> flagged) {
  if (uids.empty()) return std::unexpected("Нужен непустой список ids");
  if (!seen && !flagged) return std::unexpected("Нужен хотя бы один признак: seen или flagged");
  return run_on_session<std::size_t>(account, [&](Live& live) -> std::expected<std::size_t, std::string> {
    auto raw = live.resolve_folder(folder);
    if (!raw) return std::unexpected(raw.error());
    if (auto s = live.select(*raw); !s) return std::unexpected(s.error());
    if (seen) {
      if (auto r = imap::store_flag(live.session, uids, "\\Seen", *seen); !r) return std::unexpected(r.error());
    }
    if (flagged) {
      if (auto r = imap::store_flag(live.session, uids, "\\Flagged", *flagged); !r) return std::unexpected(r.error());
    }
    return uids.size();
  });
}

std::expected<std::pair<std::size_t, std::string>, std::string> move_messages(
    const Account& account, const std::optional<std::string>& folder, const std::vector<std::uint32_t>& uids,
    const std::string& destination) {
  using R = std::pair<std::size_t, std::string>;
  if (uids.empty()) return std::unexpected("Нужен непустой список ids");
  return run_on_session<R>(account, [&](Live& live) -> std::expected<R, std::string> {
    auto source = live.resolve_folder(folder);
    if (!source) return std::unexpected(source.error());
    auto target = live.resolve_folder(destination.empty() ? std::nullopt : std::optional<std::string>(destination));
    if (!target) return std::unexpected(target.error());
    if (*source == *target) return std::unexpected("Письма уже в этой папке");
    if (auto s = live.select(*source); !s) return std::unexpected(s.error());
    if (auto m = imap::move_to(live.session, uids, *target); !m) return std::unexpected(m.error());
    return R{uids.size(), display_name_of(live.folders, *target)};
  });
}

std::expected<mime::Attachment, std::string> attachment(const Account& account,
                                                        const std::optional<std::string>& folder, std::uint32_t uid,
                                                        std::size_t index) {
  return run_on_session<mime::Attachment>(account, [&](Live& live) -> std::expected<mime::Attachment, std::string> {
    auto raw = live.resolve_folder(folder);
    if (!raw) return std::unexpected(raw.error());
    if (auto s = live.select(*raw); !s) return std::unexpected(s.error());
    auto bytes = imap::body(live.session, uid);
    if (!bytes) return std::unexpected(bytes.error());
    return mime::attachment(*bytes, index);
  });
}

std::expected<DraftResult, std::string> draft(const Account& account, const mime::Draft& message) {
  auto built = mime::build(message);
  if (!built) return std::unexpected(built.error());
  std::string bytes = message.bcc.empty() ? built->bytes : mime::with_bcc(built->bytes, message.bcc);
  std::vector<std::string> shown = message.recipients;
  shown.insert(shown.end(), message.cc.begin(), message.cc.end());
  std::string preview =
      fmt::format("Кому: {}\nТема: {}\n\n{}", join(shown, ", "), message.subject, first_chars(message.body, 200));
  return run_on_session<DraftResult>(account, [&](Live& live) -> std::expected<DraftResult, std::string> {
    auto target = role_folder(live, profiles::FolderRole::Drafts);
    if (!target) {
      auto named = live.resolve_folder(std::string("Черновики"));
      if (!named) return std::unexpected(kNoDrafts);
      target = *named;
    }
    auto uid = imap::append(live.session, *target, bytes, {"\\Draft", "\\Seen"});
    if (!uid) return std::unexpected(uid.error());
    live.selected.reset();
    return DraftResult{display_name_of(live.folders, *target), preview, *uid};
  });
}

std::expected<SendResult, std::string> send(const Account& account, std::optional<std::uint32_t> draft_uid,
                                            const std::optional<mime::Draft>& message) {
  mime::BuiltMessage built;
  if (draft_uid) {
    auto raw = run_on_session<std::string>(account, [&](Live& live) -> std::expected<std::string, std::string> {
      auto drafts = role_folder(live, profiles::FolderRole::Drafts);
      if (!drafts) return std::unexpected(kNoDrafts);
      if (auto s = live.select(*drafts); !s) return std::unexpected(s.error());
      return imap::body(live.session, *draft_uid);
    });
    if (!raw) return std::unexpected(raw.error());
    auto ready = mime::envelope_from_draft(*raw, account.address);
    if (!ready) return std::unexpected(ready.error());
    built.bytes = std::move(ready->message);
    built.envelope = std::move(ready->envelope);
  } else if (!message) {
    return std::unexpected("Нужен draft_id или поля письма (recipients, subject, body)");
  } else {
    auto b = mime::build(*message);
    if (!b) return std::unexpected(b.error());
    built = std::move(*b);
  }

  std::string host;
  std::uint16_t port = 465;
  bool built_in = false;
  if (account.server) {
    host = account.server->smtp_host;
    port = account.server->smtp_port;
  } else if (auto fixed = provider_smtp_host(account.provider)) {
    built_in = true;
    host = *fixed;
    auto& o = smtp_overrides();
    std::lock_guard lock(o.mu);
    if (auto it = o.servers.find(account.provider); it != o.servers.end()) {
      host = it->second.first;
      port = it->second.second;
    }
  } else {
    return std::unexpected(fmt::format("provider_error: провайдер «{}» не поддерживается", account.provider));
  }

  SendResult result;
  result.recipients = built.envelope.to;
  if (auto sent = smtp::send(host, port, account.address, account.secret, account.password_auth, built); !sent) {
    return std::unexpected(sent.error());
  }
  result.message_id = mime::headers(built.bytes).message_id;

  // The message is out: filing can only be reported, never turn the send into a failure, and it
  // gets a short time of its own so the answer reaches the caller before the page gives up.
  auto filed = run_on_session_raw(account, [&](Live& live) -> std::optional<std::string> {
    if (!built_in) {
      if (auto sent_folder = role_folder(live, profiles::FolderRole::Sent)) {
        auto a = imap::append(live.session, *sent_folder, built.bytes, {"\\Seen"});
        if (!a) return a.error();
        result.saved_to_sent = true;
      }
    }
    if (draft_uid) {
      auto drafts = role_folder(live, profiles::FolderRole::Drafts);
      auto trash = role_folder(live, profiles::FolderRole::Trash);
      if (drafts && trash) {
        if (auto s = live.select(*drafts); !s) return s.error();
        if (auto m = imap::move_to(live.session, {*draft_uid}, *trash); !m) return m.error();
        result.draft_removed = true;
        live.selected.reset();
      }
    }
    return std::nullopt;
  }, kFilingLimit);
  if (filed) trace::note("mail", fmt::format("после отправки: {}", *filed));
  return result;
}

void set_provider_smtp_for_tests(const std::string& provider, const std::string& host, std::uint16_t port) {
  auto& o = smtp_overrides();
  std::lock_guard lock(o.mu);
  if (host.empty()) o.servers.erase(provider);
  else o.servers[provider] = {host, port};
}

}  // namespace velora_lib::integrations::mail::engine
