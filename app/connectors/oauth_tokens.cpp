/*
 * Gets access tokens from an authorization server and keeps the stored ones fresh.
 * connector_oauth_token answers from the store while the token lasts; otherwise it refreshes under
 * the connection's token lock and saves only if nothing changed meanwhile. request_oauth_token
 * builds the form request and turns a valid answer into an updated record without saving it, so
 * each caller decides whether the result may still be stored. oauth_client and read_oauth_json
 * carry the network rules: a checked target, no redirects and a bounded answer.
 */
#include "app/connectors/oauth_tokens.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/connectors/oauth_sessions.h"
#include "app/core/base64.h"
#include "app/http/url.h"

namespace qv::connectors::oauth {
namespace {

constexpr std::string_view kNoResponse =
    "The OAuth token request failed. Credentials were omitted from diagnostics.";
constexpr std::string_view kSigningIn = "Finish connecting this account in the browser first.";

// Folds ASCII letters of text only, so "Bearer" and "BEARER" both match "bearer"; the second
// argument must already be lower case.
bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_value(name) + '=' + form_encode_value(value);
  }
  return out;
}

// Shared by the two response callbacks and the coroutine that started them, so the callbacks own
// what they write to.
struct Reading {
  // Empty until a response head arrives, which tells no answer at all from a bad one.
  std::optional<int> status;
  std::string body;
  bool too_large = false;
};

}  // namespace

std::string form_encode_value(std::string_view text) { return http::form_encode_part(text); }

Task<Result<std::unique_ptr<http::HttpClient>>> oauth_client(const OAuthNetwork& network, const http::Url& url) {
  auto target = co_await http::check_public_https_url(network, url);
  if (!target) co_return std::move(target).error();
  auto executor = co_await asio::this_coro::executor;
  // The client is built from the target that the address check returned, so check and connection
  // belong together; a client made for one URL should not serve another.
  co_return http::pinned_client(executor, network.client, *target);
}

Task<std::optional<Result<OrderedJson>>> read_oauth_json(http::HttpClient& client, http::HttpRequest request,
                                                         int* status_seen) {
  auto reading = std::make_shared<Reading>();
  // A redirect could carry the form, with its secrets, to an address that was not checked.
  // Unfollowed, a 3xx answer ends as an HTTP status failure below.
  request.follow_redirects = false;
  request.on_head = [reading](const http::HttpResponseHead& head) {
    reading->status = head.status;
    return head.status >= 200 && head.status <= 299;
  };
  request.on_body = [reading](std::string_view piece) {
    // Tested before appending, so the buffer never grows past the limit; a body of exactly the
    // limit is accepted.
    if (reading->body.size() + piece.size() > kMaxOAuthAnswerBytes) {
      reading->too_large = true;
      return false;
    }
    reading->body.append(piece);
    return true;
  };
  http::HttpResult result = co_await client.send(std::move(request));
  // The status and the size flag are examined before the transport result, so an answer stopped by
  // a callback gets its specific sentence and not the general read failure.
  if (!reading->status) co_return std::nullopt;
  const int status = *reading->status;
  if (status_seen != nullptr) *status_seen = status;
  if (status < 200 || status > 299)
    co_return fail(fmt::format("OAuth endpoint returned HTTP {}. Reconnect or review the client configuration.", status));
  if (reading->too_large) co_return fail("The OAuth endpoint response was too large.");
  if (!result) co_return fail("Could not read the OAuth endpoint response.");
  OrderedJson parsed = parse_ordered_json_or_discarded(reading->body);
  if (parsed.is_discarded()) co_return fail("The OAuth endpoint returned invalid JSON.");
  co_return parsed;
}

// Works on its own copy of the record and changes it only after every check has passed, so a
// failure yields no half-updated credential.
Task<Result<Stored>> request_oauth_token(FormPairs pairs, Stored record, const OAuthNetwork& network, Clock clock) {
  auto url = check_oauth_endpoint(record.config.token_url);
  if (!url) co_return std::move(url).error();
  auto client = co_await oauth_client(network, *url);
  if (!client) co_return std::move(client).error();

  pairs.emplace_back("client_id", record.client_id);
  if (!record.config.resource.empty()) pairs.emplace_back("resource", record.config.resource);
  http::HttpRequest request;
  request.method = "POST";
  request.url = url->text;
  request.headers = {{"accept", "application/json"}};
  const std::string& auth = record.config.token_auth;
  if (auth == "body" || auth == "basic") {
    if (record.client_secret.empty()) co_return fail("Enter the OAuth client secret in Settings first.");
    if (auth == "body") {
      pairs.emplace_back("client_secret", record.client_secret);
    } else {
      // Both halves are form-encoded before they are joined, as OAuth asks for Basic client
      // authentication, so a ":" within the ID is not taken for the separator.
      const std::string user_pass =
          form_encode_value(record.client_id) + ':' + form_encode_value(record.client_secret);
      request.headers.push_back({"authorization", "Basic " + base64_encode(user_pass)});
      // The client is already named in the header, so its form pair is dropped and the credentials
      // travel in one place.
      std::erase_if(pairs, [](const auto& pair) { return pair.first == "client_id"; });
    }
  }
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = form_encode(pairs);
  request.total_timeout = kOAuthRequestLimit;
  request.connect_timeout = kOAuthRequestLimit;

  auto answer = co_await read_oauth_json(**client, std::move(request));
  if (!answer) co_return fail(std::string(kNoResponse));
  if (!*answer) co_return std::move(*answer).error();
  const OrderedJson& json = **answer;
  // Catches an error object sent with a success status; other statuses were refused while reading.
  if (json.is_object() && json.contains("error"))
    co_return fail(
        "The authorization server rejected the token request. Reconnect or review its scopes and client settings.");
  auto member = [&json](const char* key) -> const OrderedJson* {
    if (!json.is_object()) return nullptr;
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  const OrderedJson* type = member("token_type");
  if (type == nullptr || !type->is_string() || !lower_equals(type->get_ref<const std::string&>(), "bearer"))
    co_return fail("The authorization server did not issue a Bearer token.");
  const OrderedJson* access = member("access_token");
  const std::string* access_text = access != nullptr && access->is_string() ? &access->get_ref<const std::string&>() : nullptr;
  // A line break is refused because the token is meant for an HTTP header value, where it would
  // end the line.
  if (access_text == nullptr || access_text->empty() || access_text->size() > kMaxTokenBytes ||
      access_text->find_first_of("\r\n") != std::string::npos)
    co_return fail("The authorization server returned no usable access token.");
  // The old refresh token stays unless the answer brings a new string, because servers may leave
  // it out when it has not changed.
  std::string refresh = record.refresh;
  if (const OrderedJson* given = member("refresh_token"); given != nullptr && given->is_string())
    refresh = given->get<std::string>();
  if (refresh.size() > kMaxTokenBytes) co_return fail("The refresh credential is too large.");
  std::uint64_t expires_at = kNoExpiry;
  if (const OrderedJson* lifetime = member("expires_in")) {
    // Accepts only a non-negative JSON integer; 3600 passes, while "3600", -1 and 1.5 are refused.
    if (!lifetime->is_number_unsigned()) co_return fail("The authorization server returned an invalid token lifetime.");
    // The lifetime is capped before the addition, so a huge value cannot wrap the sum. With the
    // clock at 5000000 ms and an uncapped lifetime of 3600, the token expires at second 8600.
    expires_at = clock.now_ms() / 1000 + std::min(lifetime->get<std::uint64_t>(), kMaxTokenLifetimeSecs);
  }
  record.access = *access_text;
  record.refresh = std::move(refresh);
  record.expires_at = expires_at;
  co_return record;
}

Task<Result<std::string>> connector_oauth_token(ApiConnection connection, TokenServices services) {
  if (auto unchanged = check_connection_unchanged(connection); !unchanged) co_return std::move(unchanged).error();
  if (!connection.oauth) co_return fail("Configure OAuth in Settings first.");
  const Config& config = *connection.oauth;
  if (auto valid = validate_oauth_config(config); !valid) co_return std::move(valid).error();
  // Answers at once during a sign-in, without queueing for the token lock; the check is repeated
  // below because one may start during that wait.
  if (sign_in_running(connection.id)) co_return fail(std::string(kSigningIn));

  auto lock = connection_token_lock(connection.id);
  // Callers for one connection pass one by one: the first refreshes, and those behind it load the
  // token it saved.
  TokenLockHold hold = co_await lock->acquire();
  // Read before the credential is loaded, so a disconnect from here on shows as a different number
  // when the new token is about to be saved.
  const std::uint64_t revision = oauth_revision(connection.id);
  auto stored = load_stored_credential(services.store, connection.id, config);
  if (!stored) co_return std::move(stored).error();
  const std::uint64_t now = services.clock.now_ms() / 1000;
  // A token within the margin of its end counts as expired, so the caller is not handed one that
  // runs out on the way.
  if (!stored->access.empty() && stored->expires_at > now + kRefreshMarginSecs) co_return stored->access;
  if (sign_in_running(connection.id)) co_return fail(std::string(kSigningIn));

  FormPairs pairs;
  // A stored refresh token is preferred whatever the grant. Without one, only client credentials
  // can get a token unattended; the other grant needs the user again.
  if (!stored->refresh.empty()) {
    pairs = {{"grant_type", "refresh_token"}, {"refresh_token", stored->refresh}};
  } else if (config.grant == "client_credentials") {
    std::string scope;
    for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    pairs = {{"grant_type", "client_credentials"}, {"scope", std::move(scope)}};
  } else {
    co_return fail("Connect this OAuth account in Settings first.");
  }
  Stored record = std::move(stored).value();
  auto fresh = co_await request_oauth_token(std::move(pairs), std::move(record), services.network, services.clock);
  if (!fresh) co_return std::move(fresh).error();
  if (auto unchanged = check_connection_unchanged(connection); !unchanged) co_return std::move(unchanged).error();
  // Held over both the comparison and the save, so a bump cannot fall between them and have its
  // disconnect undone by this write.
  Revisions revisions;
  if (revisions.read(connection.id) != revision)
    co_return fail("OAuth was disconnected or changed while refreshing. No credential was saved.");
  if (auto saved = save_stored_credential(services.store, connection.id, *fresh); !saved)
    co_return std::move(saved).error();
  co_return fresh->access;
}

}  // namespace qv::connectors::oauth
