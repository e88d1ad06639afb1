// The fallback search provider: the service's plain-HTML results page, posted to over libcurl and
// read with a tag scanner of our own (no HTML library: the page structure we need is small).
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/gateway_tools.hpp"
#include "velora_lib/vision.hpp"
#include "velora_lib/web_search.hpp"

namespace velora_lib::web_search {
namespace text = velora_base::text;

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (is_alnum(char(c)) || c == '-' || c == '_' || c == '.' || c == '*') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> first_param(std::string_view query, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    const std::size_t eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    if (name == wanted) return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    pos = amp + 1;
  }
  return std::nullopt;
}

std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
}

const std::array<std::pair<std::string_view, char32_t>, 24> kEntities{{
    {"lt", U'<'},         {"gt", U'>'},         {"amp", U'&'},        {"quot", U'"'},       {"apos", U'\''},
    {"nbsp", 0x00A0},     {"bull", 0x2022},     {"copy", 0x00A9},     {"euro", 0x20AC},     {"reg", 0x00AE},
    {"deg", 0x00B0},      {"hellip", 0x2026},   {"laquo", 0x00AB},    {"raquo", 0x00BB},    {"ndash", 0x2013},
    {"mdash", 0x2014},    {"lsquo", 0x2018},    {"rsquo", 0x2019},    {"ldquo", 0x201C},    {"rdquo", 0x201D},
    {"bdquo", 0x201E},    {"trade", 0x2122},    {"times", 0x00D7},    {"middot", 0x00B7},
}};

std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * base + std::uint64_t(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return char32_t(value);
}

const std::array<std::string_view, 7> kSpacedTags{"p", "div", "td", "th", "tr", "li", "br"};

}  // namespace

// ---- scanner ----

std::vector<Tag> scan_tags(std::string_view page) {
  std::vector<Tag> tags;
  std::size_t pos = 0;
  while ((pos = page.find('<', pos)) != std::string_view::npos) {
    const std::size_t after = pos + 1;
    if (page.substr(after, 3) == "!--") {
      const std::size_t close = page.find("-->", after);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    std::size_t name_end = after;
    while (name_end < page.size() && is_alnum(page[name_end])) ++name_end;
    if (name_end == after || !is_alpha(page[after])) {
      pos = after;
      continue;
    }
    if (name_end >= page.size()) break;
    std::size_t i = name_end;
    char quote = 0;
    for (; i < page.size(); ++i) {
      const char c = page[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= page.size()) break;
    tags.push_back(Tag{page.substr(after, name_end - after), page.substr(name_end, i - name_end), i + 1});
    pos = i + 1;
  }
  return tags;
}

std::optional<std::string> Tag::attr(std::string_view attrs, std::string_view wanted) {
  std::size_t i = 0;
  const std::size_t n = attrs.size();
  while (i < n) {
    while (i < n && (is_ascii_space(attrs[i]) || attrs[i] == '/')) ++i;
    if (i >= n) break;
    const std::size_t name_start = i;
    while (i < n && !is_ascii_space(attrs[i]) && attrs[i] != '/' && attrs[i] != '=') ++i;
    const std::string_view name = attrs.substr(name_start, i - name_start);
    std::size_t j = i;
    while (j < n && is_ascii_space(attrs[j])) ++j;
    std::string_view value;
    if (j < n && attrs[j] == '=') {
      ++j;
      while (j < n && is_ascii_space(attrs[j])) ++j;
      if (j < n && (attrs[j] == '"' || attrs[j] == '\'')) {
        const char q = attrs[j];
        const std::size_t close = attrs.find(q, j + 1);
        const std::size_t end = close == std::string_view::npos ? n : close;
        value = attrs.substr(j + 1, end - j - 1);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        std::size_t end = j;
        while (end < n && !is_ascii_space(attrs[end])) ++end;
        value = attrs.substr(j, end - j);
        i = end;
      }
    }
    if (!name.empty() && iequals(name, wanted)) return std::string(value);
    if (name.empty() && i == name_start) ++i;  // a lone "=": step over it
  }
  return std::nullopt;
}

bool Tag::has_class(std::string_view attrs, std::string_view cls) {
  const std::string value = attr(attrs, "class").value_or("");
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && is_ascii_space(value[pos])) ++pos;
    std::size_t end = pos;
    while (end < value.size() && !is_ascii_space(value[end])) ++end;
    if (end > pos && std::string_view(value).substr(pos, end - pos) == cls) return true;
    pos = end;
  }
  return false;
}

std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    const std::size_t semi = s.substr(amp + 1, 12).find(';');
    std::optional<char32_t> cp;
    if (semi != std::string_view::npos && semi >= 1) {
      const std::string_view name = s.substr(amp + 1, semi);
      for (const auto& [entity, ch] : kEntities) {
        if (entity == name) cp = ch;
      }
      if (!cp) cp = numeric_reference(name);
      if (cp) {
        text::append_utf8(out, *cp);
        pos = amp + 1 + semi + 1;
        continue;
      }
    }
    out += '&';
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> inner_text(std::string_view page, const Tag& tag) {
  std::size_t pos = tag.end;
  std::size_t close = std::string_view::npos;
  while ((pos = page.find("</", pos)) != std::string_view::npos) {
    const std::size_t name_at = pos + 2;
    if (name_at + tag.name.size() < page.size() && iequals(page.substr(name_at, tag.name.size()), tag.name)) {
      const char next = page[name_at + tag.name.size()];
      if (is_ascii_space(next) || next == '>') {
        close = pos;
        break;
      }
    }
    pos += 2;
  }
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = page.substr(tag.end, close - tag.end);
  std::string stripped;
  std::size_t i = 0;
  while (i < inner.size()) {
    const std::size_t lt = inner.find('<', i);
    if (lt == std::string_view::npos) {
      stripped.append(inner.substr(i));
      break;
    }
    const std::size_t gt = inner.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      stripped.append(inner.substr(i));
      break;
    }
    stripped.append(inner.substr(i, lt - i));
    std::string_view name = inner.substr(lt + 1, gt - lt - 1);
    while (!name.empty() && name[0] == '/') name.remove_prefix(1);
    std::size_t end = 0;
    while (end < name.size() && !is_ascii_space(name[end]) && name[end] != '/') ++end;
    name = name.substr(0, end);
    if (std::any_of(kSpacedTags.begin(), kSpacedTags.end(), [&](std::string_view t) { return iequals(name, t); })) {
      stripped += ' ';
    }
    i = gt + 1;
  }
  return velora_tools::web_search::collapse_space(decode_entities(stripped));
}

std::string domain(std::string_view url) {
  std::string_view rest = url;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  if (const auto cut = rest.find_first_of("/?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && colon != 0) {
    const std::string_view port = rest.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), is_digit)) rest = rest.substr(0, colon);
  }
  return text::lower(rest);
}

// ---- the provider ----

DuckDuckGo::DuckDuckGo(std::string endpoint) : endpoint_(std::move(endpoint)) {
  global_init();
  UrlHandle u;
  if (u.h && curl_url_set(u.h, CURLUPART_URL, endpoint_.c_str(), 0) == CURLUE_OK) {
    const std::string scheme = u.get(CURLUPART_SCHEME).value_or("https");
    const std::string host = text::ascii_lower(u.get(CURLUPART_HOST).value_or(""));
    const auto port = u.get(CURLUPART_PORT);
    origin_ = scheme + "://" + host + (port ? ":" + *port : "") + "/";
    const auto dot = host.find('.');
    domain_ = dot == std::string::npos ? host : host.substr(dot + 1);
  }
}

bool DuckDuckGo::own_host(std::string_view host) const {
  if (domain_.empty()) return false;
  const std::string h = text::ascii_lower(host);
  if (h == domain_) return true;
  return h.size() > domain_.size() + 1 && h.ends_with(domain_) && h[h.size() - domain_.size() - 1] == '.';
}

std::expected<Fetched, std::string> DuckDuckGo::fetch_duckduckgo(const std::string& query,
                                                                 const std::function<bool()>& stop) const {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return std::unexpected(std::string("HTTP-клиент не создан: libcurl не выделил обработчик"));

  struct Sink {
    std::string body;
    bool too_big = false;
  } sink;
  auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    if (s->body.size() + size * count > kMaxPageBytes) {
      s->too_big = true;
      return 0;
    }
    s->body.append(data, size * count);
    return size * count;
  };
  const std::string form = "q=" + form_encode(query) + "&kl=ru-ru";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: text/html,application/xhtml+xml");
  headers = curl_slist_append(headers, "Accept-Language: ru-RU,ru;q=0.9");
  headers = curl_slist_append(headers, ("Referer: " + origin_).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  std::array<char, CURL_ERROR_SIZE> error{};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(form.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_multi_add_handle(multi.get(), h);

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      break;
    }
    if (stop && stop()) {
      curl_multi_remove_handle(multi.get(), h);
      return std::unexpected(std::string(velora_tools::web_search::kStopText));
    }
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), h);
  if (result != CURLE_OK) {
    if (sink.too_big) return std::unexpected(fmt::format("ошибка сети: страница больше {} МБ", kMaxPageBytes >> 20));
    if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("таймаут"));
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY) {
      return std::unexpected(std::string("нет связи"));
    }
    return std::unexpected(fmt::format("ошибка сети: {}", error[0] ? error.data() : curl_easy_strerror(result)));
  }
  return Fetched{status, text::repair_utf8(sink.body)};
}

std::expected<std::vector<json>, std::string> DuckDuckGo::read_duckduckgo(long status, std::string_view body,
                                                                          std::uint32_t count) const {
  if (status == 202) return std::unexpected(fmt::format("{} (HTTP 202)", "проверка на робота"));
  if (status != 200) return std::unexpected(fmt::format("HTTP {}", status));
  auto hits = parse_duckduckgo(body, count);
  if (hits.empty() && body.find("anomaly") != std::string_view::npos) return std::unexpected(std::string("проверка на робота"));
  return hits;
}

std::vector<json> DuckDuckGo::parse_duckduckgo(std::string_view page, std::uint32_t count) const {
  const auto tags = scan_tags(page);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (iequals(tags[i].name, "div") && Tag::has_class(tags[i].attrs, "result")) starts.push_back(i);
  }
  std::vector<json> hits;
  for (std::size_t b = 0; b < starts.size() && hits.size() < count; ++b) {
    const Tag& div = tags[starts[b]];
    const std::size_t first = starts[b] + 1;
    const std::size_t last = b + 1 < starts.size() ? starts[b + 1] : tags.size();
    // Advertisements carry a class beginning with "result--ad".
    const std::string classes = Tag::attr(div.attrs, "class").value_or("");
    bool ad = false;
    for (const auto& cls : velora_tools::web_search::words(classes)) ad = ad || cls.starts_with("result--ad");
    if (ad || first >= last) continue;

    const Tag* link = nullptr;
    for (std::size_t i = first; i < last && !link; ++i) {
      if (iequals(tags[i].name, "a") && Tag::has_class(tags[i].attrs, "result__a")) link = &tags[i];
    }
    if (!link) continue;
    const auto raw_href = Tag::attr(link->attrs, "href");
    if (!raw_href) continue;
    const std::string href(text::trim(decode_entities(*raw_href)));
    UrlHandle resolved;
    if (!resolved.h || curl_url_set(resolved.h, CURLUPART_URL, endpoint_.c_str(), 0) != CURLUE_OK ||
        curl_url_set(resolved.h, CURLUPART_URL, href.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      continue;
    }
    std::string candidate;
    const auto host = resolved.get(CURLUPART_HOST);
    if (host && own_host(*host)) {
      const std::string path = resolved.get(CURLUPART_PATH).value_or("");
      if (!path.starts_with("/l/")) continue;
      const auto target = first_param(resolved.get(CURLUPART_QUERY).value_or(""), "uddg");
      if (!target) continue;
      candidate = *target;
    } else if (href.starts_with("http://") || href.starts_with("https://")) {
      candidate = href;
    } else {
      auto full = resolved.get(CURLUPART_URL);
      if (!full) continue;
      candidate = *full;
    }
    UrlHandle parsed;
    if (!parsed.h || curl_url_set(parsed.h, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      continue;
    }
    const std::string scheme = scheme_of(candidate);
    if (scheme != "http" && scheme != "https") continue;
    const auto target_host = parsed.get(CURLUPART_HOST);
    if (!target_host || target_host->empty() || own_host(*target_host)) continue;

    const auto title = inner_text(page, *link);
    if (!title || title->empty()) continue;
    std::string snippet;
    for (std::size_t i = first; i < last; ++i) {
      if (Tag::has_class(tags[i].attrs, "result__snippet")) {
        snippet = inner_text(page, tags[i]).value_or("");
        break;
      }
    }
    json hit = {{"title", text::repair_utf8(*title)},
                {"url", text::repair_utf8(candidate)},
                {"domain", text::repair_utf8(domain(candidate))},
                {"snippet", text::repair_utf8(snippet)}};
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::expected<std::vector<json>, std::string> DuckDuckGo::find(const std::string& query, std::uint32_t count,
                                                               const CancelGuard* guard) const {
  using Outcome = std::expected<std::vector<json>, std::string>;
  auto outcome = vision::race<Outcome>(guard, [&](const std::function<bool()>& stop) -> Outcome {
    auto fetched = fetch_duckduckgo(query, stop);
    if (!fetched) return std::unexpected(fetched.error());
    return read_duckduckgo(fetched->status, fetched->body, count);
  });
  if (!outcome) return std::unexpected(std::string(velora_tools::web_search::kStopText));
  return std::move(*outcome);
}

// ---- entry ----

std::expected<json, std::string> execute_with(state::Registry& app, const velora_tools::web_search::Fallback& fallback,
                                              const json& args, const CancelGuard* guard,
                                              const std::optional<std::string>& task_id,
                                              const std::optional<std::string>& call_id) {
  auto state = app.try_get<backend::BackendState>();
  std::optional<backend::BackendGateway> gateway;
  if (state) gateway.emplace(state);
  return velora_tools::web_search::execute(gateway ? &*gateway : nullptr, &fallback, args, guard, task_id, call_id);
}

std::expected<json, std::string> execute(state::Registry& app, const json& args, const CancelGuard* guard,
                                         const std::optional<std::string>& task_id,
                                         const std::optional<std::string>& call_id) {
  static const DuckDuckGo provider;
  return execute_with(app, provider, args, guard, task_id, call_id);
}

}  // namespace velora_lib::web_search
