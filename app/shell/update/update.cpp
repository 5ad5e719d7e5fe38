/*
 * Fetches the version document, compares it with the program's own version and sends an event when
 * there is something new to announce. `check_for_update` does one whole check: callbacks gather
 * the response, `read_document` turns it into an offer, and `LastUpdate` decides whether the offer
 * was already announced. The other functions start that check from a task or a blocking thread, or
 * pace checks through an `UpdateSchedule`. `LastUpdate` is the state that several checks may
 * share, so it has its own lock.
 */
#include "app/shell/update/update.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::shell::update {

namespace {

// The limits act differently: a longer version rejects the whole document, a longer address is
// replaced by the site's, and longer notes are cut.
constexpr std::size_t kMaxVersionBytes = 32;
constexpr std::size_t kMaxUrlBytes = 299;
constexpr std::size_t kMaxNotesChars = 280;

std::uint64_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t v = 0;
  // `from_chars` stops at the first non-digit without an error, so the end is compared too: "12a"
  // gives 0, not 12.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  return ec == std::errc() && end == piece.data() + piece.size() ? v : 0;
}

// Drops control characters (U+0000-U+001F, U+007F-U+009F) and keeps at most 280 others.
// The text is valid UTF-8: it comes from the JSON parser.
std::string clean_notes(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kMaxNotesChars;) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 85 is dropped and C2 A0 is kept. The
    // length test keeps `i + 1` inside the text.
    bool control = lead < 0x20 || lead == 0x7F ||
                   (lead == 0xC2 && len == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (!control) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

// `site` ends in "/", so the prefix covers the full host name and a longer host that starts the
// same does not match.
bool url_on_site(const std::string& url, std::string_view site) {
  return url.size() <= kMaxUrlBytes && url.starts_with(site) && url.find_first_of("\"<> ") == std::string::npos;
}

// The code with its standard words, as every other status text of the program names it.
std::string status_text(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// What the version document offers, if it names a newer version.
std::optional<UpdateInfo> read_document(const Json& doc, const UpdateCheckContext& context) {
  if (!doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return std::nullopt;
  std::string published = trim(version->get<std::string>());
  if (published.empty() || published.size() > kMaxVersionBytes) return std::nullopt;
  if (!is_newer_version(parse_version(published), parse_version(context.own_version))) return std::nullopt;

  UpdateInfo info;
  info.version = std::move(published);
  auto url = doc.find("url");
  info.url = context.site_url;
  if (url != doc.end() && url->is_string() && url_on_site(url->get<std::string>(), context.site_url))
    info.url = url->get<std::string>();
  auto notes = doc.find("notes");
  if (notes != doc.end() && notes->is_string()) info.notes = clean_notes(notes->get<std::string>());
  return info;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  std::string trimmed = trim(text);
  std::string_view rest(trimmed);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  ParsedVersion out;
  // Cut at the first dash before splitting, so " v1.2.0-rc.1" gives parts 1, 2, 0 and the dot
  // after "rc" adds none.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    out.prerelease = true;
    rest = rest.substr(0, dash);
  }
  for (;;) {
    auto dot = rest.find('.');
    out.parts.push_back(piece_value(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer_version(const ParsedVersion& published, const ParsedVersion& own) {
  std::size_t n = std::max<std::size_t>({published.parts.size(), own.parts.size(), 3});
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t a = i < published.parts.size() ? published.parts[i] : 0;
    std::uint64_t b = i < own.parts.size() ? own.parts[i] : 0;
    if (a != b) return a > b;
  }
  // Reached with equal numbers: 1.2.0 is newer than 1.2.0-rc, but 1.2.0-rc2 is not newer than
  // 1.2.0-rc1.
  return own.prerelease && !published.prerelease;
}

OrderedJson update_info_json(const UpdateInfo& info) {
  return OrderedJson{{"version", info.version}, {"url", info.url}, {"notes", info.notes}};
}

bool LastUpdate::replace(const std::optional<UpdateInfo>& found) {
  qv::MutexLock lock(mu_);
  // The whole offer is compared, so changed notes for the same version are announced again.
  // Comparing and storing under one lock lets two checks that find the same offer at once announce
  // it a single time.
  bool announce = found && last_ != found;
  last_ = found;
  return announce;
}

std::optional<UpdateInfo> LastUpdate::get() const {
  qv::MutexLock lock(mu_);
  return last_;
}

Task<Result<void>> check_for_update(const UpdateCheckContext& context) {
  http::HttpClientOptions options = context.client;
  options.user_agent = std::string(kUpdateUserAgent);
  http::HttpClient client(co_await asio::this_coro::executor, std::move(options));

  // The body is taken piece by piece and the transfer stops as soon as it passes the limit,
  // whatever length the server announced.
  struct Reading {
    std::optional<int> status;
    std::string body;
    bool too_large = false;
  };
  // Shared by the callbacks, which move away with the request, and by the code after the wait.
  auto reading = std::make_shared<Reading>();
  http::HttpRequest request;
  request.url = context.site_url + "version.json";
  request.total_timeout = context.timeout;
  request.on_head = [reading](const http::HttpResponseHead& head) {
    reading->status = head.status;
    return head.status >= 200 && head.status <= 299;  // another status needs no body
  };
  request.on_body = [reading](std::string_view piece) {
    // Tested before appending, so the body never exceeds 16,384 bytes; exactly that many still
    // pass.
    if (reading->body.size() + piece.size() > kVersionDocumentLimit) {
      reading->too_large = true;
      return false;
    }
    reading->body.append(piece);
    return true;
  };
  http::HttpResult result = co_await client.send(std::move(request));

  // The status and size tests come before `result`, so a refused status or size is reported as
  // such even when `send` itself returns an error.
  if (reading->status && (*reading->status < 200 || *reading->status > 299))
    co_return fail(fmt::format("version.json answered {}", status_text(*reading->status)));
  if (reading->too_large) co_return fail("version.json is too large");
  if (!result) co_return std::move(result).error();

  auto doc = parse_json(reading->body, "version document");
  if (!doc) co_return std::move(doc).error();

  std::optional<UpdateInfo> found = read_document(*doc, context);
  const bool announce = context.last ? context.last->replace(found) : found.has_value();
  if (announce) {
    log_line("ui  update: version {} is available", found->version);
    if (context.events) context.events->emit_all("update-available", update_info_json(*found));
  }
  co_return ok();
}

Task<void> update_check_task(UpdateCheckContext context) {
  auto result = co_await check_for_update(context);
  if (!result) log_line("ui  update check: {}", result.error().message);
}

Result<void> run_update_check_blocking(AsyncRuntime& runtime, const UpdateCheckContext& context) {
  // The wait blocks, so the calling thread must not be one the executor needs. Returning after the
  // check has ended also keeps the coroutine's reference to `context` valid.
  auto future = asio::co_spawn(runtime.executor(), check_for_update(context), asio::use_future);
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("The update check stopped unexpectedly: {}", e.what()));
  }
}

void run_update_schedule(UpdateSchedule& schedule) {
  if (!schedule.sleep(kFirstUpdateCheckDelay)) return;
  for (;;) {
    if (!schedule.checks_enabled()) {
      if (!schedule.sleep(kUpdateCheckOffInterval)) return;
      continue;
    }
    auto result = schedule.check();
    // A failure does not shorten the wait: the next attempt comes a day later.
    if (!result) log_line("ui  update check: {}", result.error().message);
    if (!schedule.sleep(kUpdateCheckInterval)) return;
  }
}

}  // namespace qv::shell::update
