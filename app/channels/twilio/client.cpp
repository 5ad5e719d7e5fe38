/*
 * Calls Twilio's REST API and checks the signature on requests that come in from Twilio. Settings
 * are first validated into a `TwilioSettings`, from which `account_call` builds the URL and login
 * of each call. GET and POST both end in `send_call`, and `twilio_read_response` turns the answer
 * into JSON or a failure sentence. Those sentences also steer the code:
 * `is_twilio_connection_error` knows a passing failure by its opening words, and `sms_send` uses
 * that to decide whether a refusal is final. Incoming requests take a separate path, where the
 * signature is recomputed from the URL and form body.
 */
#include "app/channels/twilio/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/ingress/request.h"
#include "app/channels/net/http_call.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::twilio {

namespace {

using namespace std::chrono_literals;

// Caps how much of Twilio's own error message is quoted in a failure.
constexpr std::size_t kShownChars = 160;
constexpr auto kRequestLimit = 30s;

bool digits_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the pairs in the order given, repeated names included, and serves as both the GET query
// and the POST body.
std::string query_string(const TwilioPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += http::form_encode_part(name) + "=" + http::form_encode_part(value);
  }
  return out;
}

// `path` brings its own leading slash, as in "/Messages.json". The Account SID is both a URL
// segment and the user name of the basic login.
http::HttpRequest account_call(const TwilioApi& api, const TwilioSettings& twilio, std::string method,
                               std::string_view path) {
  http::HttpRequest request{.method = std::move(method),
                            .url = fmt::format("{}/{}{}", api.accounts, twilio.account_sid, path)};
  request.headers.push_back({"Authorization", basic_auth_header(twilio.account_sid, twilio.auth_token)});
  request.total_timeout = kRequestLimit;
  return request;
}

Task<Result<Json>> send_call(http::HttpRequest request, http::HttpClientOptions options) {
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(http::unreachable(kTwilioUnreachable, answer));
  co_return twilio_read_response(answer->status, answer->body);
}

}  // namespace

const TwilioApi& twilio_api() {
  static const TwilioApi* api = [] {
    // Built once, on the first call, so a later change of the environment variable has no effect.
    // The object is never deleted and stays usable while the program shuts down.
    auto* made = new TwilioApi;
    if (const char* base = std::getenv("QUONVELLI_TWILIO_URL"); base != nullptr && *base != '\0') {
      std::string rest = base;
      while (rest.ends_with('/')) rest.pop_back();
      made->accounts = rest + "/2010-04-01/Accounts";
    }
    return made;
  }();
  return *api;
}

Result<std::string> sms_number(std::string_view text) {
  std::string number;
  // "+1 (555) 123-4567" becomes "+15551234567"; any other stray character stays in and fails the
  // digit check below.
  for (char c : text)
    if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') number.push_back(c);
  // `substr(1)` on an empty view would throw, hence the 0 for empty input. For the example above
  // this leaves 11 digits, within the 8 to 15 allowed.
  const std::string_view digits = std::string_view(number).substr(number.empty() ? 0 : 1);
  const bool e164 = number.starts_with('+') && digits.size() >= 8 && digits.size() <= 15 && digits_only(digits);
  if (!e164) return fail("Enter the Twilio number in international format, like +15551234567.");
  return number;
}

// Stops at the first failing field, so the person gets one sentence at a time.
Result<TwilioSettings> sms_settings(const ChannelSettings& settings) {
  auto sid = config_text(settings, "account_sid");
  if (!sid) return fail("Enter the Account SID.");
  // The size is compared first, which keeps `begin() + 2` inside the string. 34 characters are
  // "AC" and 32 hex digits.
  const bool shaped = sid->size() == 34 && sid->starts_with("AC") &&
                      std::all_of(sid->begin() + 2, sid->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!shaped) return fail("Enter the Account SID from the Twilio Console. It starts with AC and has 34 characters.");
  auto token = required_secret(settings, "auth_token");
  if (!token) return std::move(token).error();
  auto written = config_text(settings, "number");
  if (!written) return fail("Enter the Twilio number.");
  auto number = sms_number(*written);
  if (!number) return std::move(number).error();
  return TwilioSettings{std::move(*sid), trim(*token), std::move(*number)};
}

Result<std::string> voice_call_language(const ChannelSettings& settings) {
  auto language = config_text(settings, "language");
  if (!language) return std::string("en-US");
  // A primary language of 2 or 3 letters and up to two subtags of 2 to 8 letters or digits.
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  std::vector<std::string_view> parts;
  // Cuts at each dash and always yields at least one part, so `parts[0]` exists. "pt-BR" gives
  // "pt" and "BR"; "en-" gives "en" and an empty part, which the length check refuses.
  for (std::string_view rest = *language;;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  bool valid = parts.size() <= 3 && parts[0].size() >= 2 && parts[0].size() <= 3 &&
               std::all_of(parts[0].begin(), parts[0].end(), alpha);
  for (std::size_t i = 1; valid && i < parts.size(); ++i)
    valid = parts[i].size() >= 2 && parts[i].size() <= 8 && std::all_of(parts[i].begin(), parts[i].end(), alnum);
  if (!valid) return fail("Enter the Language as a code like en-US or pt-BR.");
  return std::move(*language);
}

// Has three outcomes: a failure for a malformed name, success without a value when no voice is
// set, and success with the name.
Result<std::optional<std::string>> voice_call_voice(const ChannelSettings& settings) {
  auto voice = config_text(settings, "voice");
  if (!voice) return std::optional<std::string>();
  const bool named = voice->size() <= 64 && std::all_of(voice->begin(), voice->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!named) return fail("Enter the Voice as a Twilio voice name like Polly.Camila, or leave it empty.");
  return std::optional<std::string>(std::move(*voice));
}

Result<Json> twilio_read_response(int status, std::string_view body) {
  const Json parsed = parse_json_or_discarded(body);
  // A body that is no JSON becomes null, so a success status with such a body still succeeds.
  // Callers have to check the shape before reading from it.
  const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
  // `is_twilio_connection_error` looks for the opening words "Twilio is busy"; reword them in both
  // places or a passing failure counts as final.
  if (status == 429 || status >= 500) return fail(fmt::format("{} (HTTP {}). Retrying.", "Twilio is busy", status));
  if (status == 401) return fail(std::string(kTwilioCredentialsRejected));
  if (http_success(status)) return value;
  const std::string message = value.is_object() && value.contains("message") && value["message"].is_string()
                                  ? value["message"].get<std::string>()
                                  : "request failed";
  return fail(fmt::format("Twilio refused the request (HTTP {}): {}", status, cut_chars(message, kShownChars)));
}

Task<Result<Json>> twilio_request(TwilioApi api, TwilioSettings twilio, std::string path, TwilioPairs pairs) {
  auto request = account_call(api, twilio, "GET", path);
  if (!pairs.empty()) request.url += "?" + query_string(pairs);
  // `api.options` may be moved here because `account_call` has already read what it needs from
  // `api`.
  co_return co_await send_call(std::move(request), std::move(api.options));
}

Task<Result<Json>> twilio_post_form(TwilioApi api, TwilioSettings twilio, std::string path, TwilioPairs pairs) {
  auto request = account_call(api, twilio, "POST", path);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = query_string(pairs);
  co_return co_await send_call(std::move(request), std::move(api.options));
}

Task<Result<std::string>> twilio_number_sid(TwilioApi api, TwilioSettings twilio) {
  TwilioPairs by_number;
  by_number.emplace_back("PhoneNumber", twilio.number);
  auto numbers = co_await twilio_request(api, twilio, "/IncomingPhoneNumbers.json", std::move(by_number));
  if (!numbers) co_return std::move(numbers).error();
  const Json::json_pointer sid("/incoming_phone_numbers/0/sid");
  // `at` throws on a missing path, so `contains` comes first. An empty number list ends here too,
  // as there is no element 0.
  if (!numbers->is_object() || !numbers->contains(sid) || !numbers->at(sid).is_string())
    co_return fail(fmt::format("This Twilio account has no number {}.", twilio.number));
  co_return numbers->at(sid).get<std::string>();
}

// Looks up the number's SID, then posts the changes to it; if the lookup fails, nothing has been
// changed.
Task<Result<void>> twilio_configure_number(TwilioApi api, TwilioSettings twilio, TwilioPairs pairs) {
  auto sid = co_await twilio_number_sid(api, twilio);
  if (!sid) co_return std::move(sid).error();
  auto changed = co_await twilio_post_form(api, twilio, fmt::format("/IncomingPhoneNumbers/{}.json", *sid), std::move(pairs));
  if (!changed) co_return std::move(changed).error();
  co_return ok();
}

// Sends the pieces one after another and stops at the first failure, when earlier pieces have
// already gone out. The failure is made through the piece it happened on.
Task<SendResult> sms_send(TwilioApi api, TwilioSettings twilio, std::string to, std::string text) {
  for (ReplyPiece& piece : placed_pieces(text, cut_in_pieces(text, kSmsPieceChars))) {
    TwilioPairs pairs;
    pairs.emplace_back("From", twilio.number);
    pairs.emplace_back("To", to);
    pairs.emplace_back("Body", std::move(piece.text));
    auto sent = co_await twilio_post_form(api, twilio, "/Messages.json", std::move(pairs));
    if (sent) continue;
    Error refused = std::move(sent).error();
    // HTTP 503 reads "Twilio is busy…" and is not final, while HTTP 400 reads "Twilio refused the
    // request…" and is. This has to be worked out before `refused` is moved into the `SendError`.
    const bool for_good = !is_twilio_connection_error(refused.message);
    co_return piece.failed(SendError(std::move(refused), 0, for_good));
  }
  co_return SendResult();
}

std::string twilio_signature(std::string_view auth_token, std::string_view url, TwilioPairs pairs) {
  // The signed text is the URL followed by every name and value in sorted order, without
  // separators: To=2 and From=1 append "From1To2". `pairs` is a copy, so the caller's order is
  // untouched.
  std::sort(pairs.begin(), pairs.end());
  std::string signed_text(url);
  for (const auto& [name, value] : pairs) signed_text += name + value;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), auth_token.data(), static_cast<int>(auth_token.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &mac_len);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

// Gives the same URL with its default port added or dropped. For https, "host/a" becomes
// "host:443/a" and the reverse, while "host:8443/a" has no twin because its port is a different
// one.
std::optional<std::string> twilio_default_port_twin(std::string_view url) {
  std::string_view scheme, port;
  if (url.starts_with("https://")) {
    scheme = "https://";
    port = "443";
  } else if (url.starts_with("http://")) {
    scheme = "http://";
    port = "80";
  } else {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(scheme.size());
  // With neither "/" nor "?" the search returns npos, and `min` turns that into the whole length.
  const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, end), tail = rest.substr(end);
  const std::string with_port = fmt::format(":{}", port);
  if (authority.ends_with(with_port))
    return fmt::format("{}{}{}", scheme, authority.substr(0, authority.size() - with_port.size()), tail);
  const auto colon = authority.rfind(':');
  // Only digits after the last colon count as a port, so the colons inside a bracketed IPv6 host
  // do not stop the default port from being added.
  if (colon != std::string_view::npos && digits_only(authority.substr(colon + 1))) return std::nullopt;
  return fmt::format("{}{}{}{}", scheme, authority, with_port, tail);
}

bool twilio_signature_valid(std::string_view auth_token, const IngressRequest& request) {
  auto header = request_header(request, "x-twilio-signature");
  const std::string presented = header ? trim(*header) : std::string();
  // HMAC also accepts an empty key and would still yield a value, so a missing token is refused
  // before anything is computed.
  if (presented.empty() || auth_token.empty()) return false;
  TwilioPairs pairs;
  // Form fields are signed only for a POST; for other methods the URL alone is signed, query
  // included.
  if (request.method == "POST") pairs = parse_form_pairs(request.body);
  if (constant_time_equal(twilio_signature(auth_token, request.url, pairs), presented)) return true;
  // The signer may have written the default port where this side did not, or the reverse, so the
  // other spelling gets a second try.
  auto twin = twilio_default_port_twin(request.url);
  return twin && constant_time_equal(twilio_signature(auth_token, *twin, std::move(pairs)), presented);
}

bool is_twilio_connection_error(std::string_view error) {
  return error.starts_with(kTwilioCredentialsRejected) || error.starts_with(kTwilioUnreachable) ||
         error.starts_with("Twilio is busy");
}

// A mark counts only for the generation it was made under: after `mark` with 3, asking with 4
// answers false.
bool TwilioNumberMarks::configured(std::string_view connection_id, std::uint64_t generation) const {
  qv::MutexLock lock(mu_);
  auto it = runners_.find(connection_id);
  return it != runners_.end() && it->second == generation;
}

void TwilioNumberMarks::mark(std::string_view connection_id, std::uint64_t generation) {
  qv::MutexLock lock(mu_);
  // Replaces an older generation, which leaves one entry per connection.
  runners_.insert_or_assign(std::string(connection_id), generation);
}

}  // namespace qv::channels::twilio
