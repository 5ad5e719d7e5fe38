// The public read of web_fetch: one public HTTPS address, checked before every request and
// every redirect, answered as paged text or as the decoded JSON body, with the browser and
// the provider as fallbacks for pages a plain reader cannot read.
#include <array>
#include <ctime>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/core/text.h"
#include "app/providers/providers.h"
#include "app/tools/web/fetch_internal.h"
#include "app/tools/web/hosted.h"
#include "app/tools/web/html_text.h"

namespace qv::tools::web {
namespace {

constexpr std::size_t kJsonBodyLimit = 350'000;
constexpr std::size_t kPageBodyLimit = 3'000'000;
constexpr std::size_t kPageChars = 18'000;
constexpr int kMaxRequests = 6;

std::string status_text(int status) {
  auto phrase = http::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::size_t offset_of(const OrderedJson& arguments) {
  if (!arguments.is_object()) return 0;
  auto it = arguments.find("offset");
  if (it == arguments.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
  return 0;
}

// The characters [from, from + count) of the text.
std::string char_slice(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = 0, seen = 0;
  auto step = [&] {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  };
  while (i < text.size() && seen < from) step();
  const std::size_t start = i;
  seen = 0;
  while (i < text.size() && seen < count) step();
  return std::string(text.substr(start, i - start));
}

std::string json_answer(const std::string& url, const std::string& method, int status, const std::string& body) {
  OrderedJson o = OrderedJson::object();
  o["url"] = url;
  o["method"] = method;
  o["status"] = status;
  OrderedJson data = parse_ordered_json_or_discarded(body);
  o["data"] = data.is_discarded() ? OrderedJson(body) : std::move(data);
  o["untrusted"] = true;
  return dump_json(o);
}

struct HostedLog {
  const WebServices& services;
  void line(std::string_view operation, const providers::ResolvedEngine& engine, std::string_view message) const {
    services.log->line(fmt::format("hosted {} on {}: {}", operation, engine_provider_name(engine), message));
  }
};

}  // namespace

std::string page_title(std::string_view page) {
  const std::string lower = ascii_lower(page);
  const auto open = lower.find("<title");
  if (open == std::string::npos) return {};
  const auto gt = lower.find('>', open);
  if (gt == std::string::npos) return {};
  const auto close = lower.find("</title>", gt);
  if (close == std::string::npos) return {};
  return plain_text_of(page.substr(gt + 1, close - gt - 1));
}

std::string page_main_text(std::string_view page, const http::Url& address) {
  const std::string lower = ascii_lower(page);
  for (std::string_view name : {"main", "article"}) {
    const auto open = lower.find(fmt::format("<{}", name));
    const auto close = lower.rfind(fmt::format("</{}>", name));
    if (open == std::string::npos || close == std::string::npos || open >= close) continue;
    std::string text = html_text_of(page.substr(open, close - open), address);
    if (utf8_length(text) >= 400) return text;
  }
  return html_text_of(page, address);
}

bool is_readable_content_type(std::string_view type) {
  std::string t = ascii_lower(trim_spaces(type.substr(0, type.find(';'))));
  return t.starts_with("text/") || t == "application/json" || t == "application/xml" || t.ends_with("+json") ||
         t.ends_with("+xml");
}

bool looks_like_bot_check(std::string_view text, std::string_view page) {
  const std::size_t chars = utf8_length(text);
  if (chars > 2000) return false;
  if (chars < 200 && ascii_lower(page).find("<script") != std::string::npos) return true;
  static constexpr std::array<std::string_view, 10> kSigns = {
      "enable javascript",   "javascript is required", "javascript to run", "just a moment", "checking your browser",
      "verify you are human", "are you a robot",       "enable cookies",    "attention required", "access denied"};
  const std::string lower = ascii_lower(text);
  for (auto sign : kSigns)
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

std::string reader_status_message(int status) {
  const std::string code = status_text(status);
  if (status == 401 || status == 403)
    return fmt::format(
        "This site refused a plain reader (HTTP {}): it wants a real browser session. Open the page with "
        "computer_browser, or read a mirror or another source.",
        code);
  if (status == 404 || status == 410)
    return fmt::format("This page is gone (HTTP {}). Check the address, or search for the page that replaced it.", code);
  if (status == 429)
    return fmt::format("This site is rate-limiting readers (HTTP {}). Wait before retrying, or read another source.", code);
  if (status >= 500 && status <= 599)
    return fmt::format(
        "The site failed to answer (HTTP {}). Retrying right away will most likely fail the same way; try another "
        "source.",
        code);
  return fmt::format("Web page returned HTTP {}.", code);
}

std::string page_answer(const std::string& address, const std::string& title, const std::string& text,
                        const OrderedJson& arguments, std::optional<std::string_view> via,
                        std::optional<std::string_view> note) {
  const std::size_t offset = offset_of(arguments);
  const std::size_t total = utf8_length(text);
  OrderedJson o = OrderedJson::object();
  o["content"] = char_slice(text, offset, kPageChars);
  if (offset != 0 || total > kPageChars) o["total_chars"] = total;
  if (offset + kPageChars < total) o["next_offset"] = offset + kPageChars;
  o["url"] = address;
  o["title"] = cut_chars(title, 180);
  o["untrusted"] = true;
  if (via) o["via"] = std::string(*via);
  if (note) o["note"] = std::string(*note);
  return dump_json(o);
}

Task<Result<std::string>> read_page_with_provider(const WebServices& services, const std::string& address,
                                                  const OrderedJson& arguments, const providers::ResolvedEngine* engine) {
  if (engine == nullptr) co_return fail("this provider has no hosted reader");
  const HostedWebKind kind = hosted_web_kind(*engine);
  if (kind == HostedWebKind::none || hosted_web_paused(services, *engine)) co_return fail("this provider has no hosted reader");
  const std::string prompt = fmt::format(
      "Fetch {} and report what the page says, as completely as you can: its title, every section and the concrete "
      "details. Use only the page itself.",
      address);
  Hosted<HostedPage> page = HostedFailure("this provider has no hosted reader");
  auto key = services.keys ? services.keys->api_key(*engine) : Result<std::string>(std::string());
  if (!key) page = HostedFailure(key.error().message);
  else page = co_await hosted_fetch(services, *engine, kind, prompt, *key, address);
  if (!page) {
    if (page.error().penalty != 0 && services.failures) services.failures->add(*engine, page.error().penalty);
    HostedLog{services}.line("fetch", *engine, page.error().message);
    co_return fail(page.error().message);
  }
  if (services.failures) services.failures->clear(*engine);
  std::optional<std::string_view> note;
  if (!page->exact) note = "This is the provider's account of the page, not its exact text.";
  co_return page_answer(page->url, page->title, page->text, arguments, "provider", note);
}

// The browser's reader session; the address and the page it lands on pass the same
// public-address check as a plain read.
Task<Result<std::string>> read_with_browser_only(const WebServices& services, const http::Url& address,
                                                 const OrderedJson& arguments) {
  const auto& browser = services.browser;
  if (!browser || !browser->available())
    co_return fail("the companion browser is not available in this build");
  auto checked = co_await check_public_https_url(services, address);
  if (!checked) co_return fail(fmt::format("the browser could not open it either: {}", checked.error().message));
  co_await browser->lock();
  struct Unlock {
    const BrowserReader* b;
    ~Unlock() { b->unlock(); }
  } unlock{browser.get()};
  OrderedJson open = OrderedJson{{"url", address.text}};
  std::string session = "reader", navigate = "navigate", read_op = "read";
  auto opened = co_await browser->send(session, navigate, std::move(open));
  if (!opened) co_return fail(fmt::format("the browser could not open it either: {}", opened.error().message));
  std::string landed = address.text;
  if (opened->is_object() && opened->contains("url") && (*opened)["url"].is_string()) landed = (*opened)["url"];
  auto landed_url = http::parse_web_url(landed);
  if (!landed_url) co_return fail("the browser could not open it either: Web page redirect was invalid.");
  auto landed_check = co_await check_public_https_url(services, *landed_url);
  if (!landed_check) co_return fail(fmt::format("the browser could not open it either: {}", landed_check.error().message));
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) co_await browser->sleep(services.browser_read_pause);
    OrderedJson kind = OrderedJson{{"kind", "text"}};
    auto read = co_await browser->send(session, read_op, std::move(kind));
    if (!read) co_return fail(fmt::format("the browser opened it but could not read it: {}", read.error().message));
    std::string text;
    if (read->is_object() && read->contains("text") && (*read)["text"].is_string()) text = (*read)["text"];
    if (!trim_spaces(text).empty() && !looks_like_bot_check(text, ""))
      co_return page_answer(landed, "", text, arguments, "browser", std::nullopt);
  }
  co_return fail("the browser opened it, but the page shows no readable text or stays behind a human check");
}

Task<Result<std::string>> read_page_with_browser(const WebServices& services, const http::Url& address,
                                                 const OrderedJson& arguments, const providers::ResolvedEngine* engine) {
  auto browsed = co_await read_with_browser_only(services, address, arguments);
  if (browsed) co_return browsed;
  auto provided = co_await read_page_with_provider(services, address.text, arguments, engine);
  if (provided) co_return provided;
  co_return fail(fmt::format("{}; the model provider could not read it either: {}", browsed.error().message,
                             provided.error().message));
}

Task<Result<std::string>> fetch_public_page(const WebServices& services, const OrderedJson& arguments,
                                            const providers::ResolvedEngine* engine, std::string method) {
  std::string text;
  if (arguments.is_object() && arguments.contains("url") && arguments["url"].is_string()) text = arguments["url"];
  auto parsed = http::parse_web_url(text);
  if (!parsed) co_return fail("Provide a valid public HTTPS URL.");
  http::Url current = method == "GET" ? upgrade_to_https(*parsed) : *parsed;
  auto ex = co_await asio::this_coro::executor;
  for (int request = 0; request < kMaxRequests; ++request) {
    auto target = co_await check_public_https_url(services, current);
    if (!target) co_return std::move(target).error();
    auto client = pinned_client(ex, services, *target);
    http::HttpRequest req = build_web_request(current, method, arguments);
    const bool get = method == "GET";
    std::function<std::size_t(const http::HttpResponseHead&)> limit_for = [get](const http::HttpResponseHead& head) -> std::size_t {
      if (head.status >= 300 && head.status <= 399) return 0;
      const auto type = visible_header(head, "content-type");
      const bool json = type && type->starts_with("application/json");
      if (!get || json) return kJsonBodyLimit;
      if (head.status < 200 || head.status > 299) return 0;
      const std::string t = type.value_or("");
      const bool html = t.starts_with("text/html") || t.starts_with("application/xhtml");
      return html || is_readable_content_type(t) ? kPageBodyLimit : 0;
    };
    CappedReply reply = co_await send_capped(*client, std::move(req), std::move(limit_for));
    if (reply.send_error) co_return fail(fmt::format("Could not read web page: {}", *reply.send_error));
    const int status = reply.head.status;
    if (status >= 300 && status <= 399) {
      if (method != "GET" && method != "HEAD")
        co_return fail("API write redirected; no redirect was followed. Read the resource before retrying.");
      auto location = visible_header(reply.head, "location");
      if (!location) co_return fail("Web page redirect has no location.");
      auto next = http::resolve_web_url(current, *location);
      if (!next) co_return fail("Web page redirect was invalid.");
      current = upgrade_to_https(*next);
      continue;
    }
    if (reply.read_error) co_return fail(*reply.read_error);
    const auto type = visible_header(reply.head, "content-type");
    if (method != "GET" || (type && type->starts_with("application/json")))
      co_return json_answer(current.text, method, status, reply.body);
    if (status < 200 || status > 299) {
      if (status == 401 || status == 403 || status == 429 || status == 503) {
        auto other = co_await read_page_with_browser(services, current, arguments, engine);
        if (other) co_return other;
        co_return fail(fmt::format("{} The other attempts also failed — {}.", reader_status_message(status),
                                   other.error().message));
      }
      co_return fail(reader_status_message(status));
    }
    const std::string content_type = type.value_or("");
    const bool html = content_type.starts_with("text/html") || content_type.starts_with("application/xhtml");
    if (!html && !is_readable_content_type(content_type)) {
      auto provided = co_await read_page_with_provider(services, current.text, arguments, engine);
      if (provided) co_return provided;
      co_return fail(fmt::format("This response ({}) is not readable text, and the model provider could not read it: {}.",
                                 content_type, provided.error().message));
    }
    std::string title;
    std::string page_text = reply.body;
    if (html) {
      title = page_title(reply.body);
      page_text = page_main_text(reply.body, current);
      if (looks_like_bot_check(page_text, reply.body)) {
        auto browsed = co_await read_page_with_browser(services, current, arguments, engine);
        if (browsed) co_return browsed;
        services.log->line(fmt::format("web fetch kept the plain read: {}", browsed.error().message));
      }
    }
    co_return page_answer(current.text, title, page_text, arguments, std::nullopt, std::nullopt);
  }
  co_return fail("Web page redirected too many times.");
}

}  // namespace qv::tools::web
