// Cursor's sign-in: the browser login it polls for, the refresh of its grant, and the expiry
// read from its access tokens. Addresses carrying the verifier, and every token, stay out of
// log lines and error texts.

#include <fmt/format.h>

#include <algorithm>

#include "app/core/random.h"
#include "app/core/json_members.h"
#include "app/cursor/catalogue.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/base64url.h"
#include "app/providers/responses/responses.h"

namespace qv::providers::accounts {

namespace {

constexpr std::size_t kMaxPolls = 150;
constexpr int kFailuresInARow = 3;
constexpr double kFirstDelayMs = 1000;
constexpr double kLongestDelayMs = 10'000;
constexpr double kBackOff = 1.2;

bool is_success(int status) { return status >= 200 && status <= 299; }

// One poll: the finished sign-in's grant, an error that ends the sign-in, or, as none with
// `pending` set, a sign-in not finished yet; none without `pending` is a failed poll.
struct PollAnswer {
  std::optional<Result<Grant>> outcome;
  bool pending = false;
};

Task<PollAnswer> poll_once(const Accounts& accounts, const std::string& uuid, const std::string& verifier) {
  OutboundRequest req = account_request(
      accounts, "GET",
      fmt::format("{}/auth/poll?uuid={}&verifier={}", accounts.config.cursor_api, form_component(uuid),
                  form_component(verifier)));
  req.total_timeout = kCursorClientLimit;
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return PollAnswer{};
  if (answer->status == 404) co_return PollAnswer{std::nullopt, true};
  if (!is_success(answer->status)) co_return PollAnswer{};
  const OrderedJson body = parse_ordered_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return PollAnswer{Result<Grant>(fail("Cursor returned an invalid sign-in answer."))};
  auto access = optional_string_member(body, "accessToken");
  if (!access || access->empty()) co_return PollAnswer{Result<Grant>(fail("Cursor did not issue an access token."))};
  Grant grant;
  grant.access = std::move(*access);
  grant.refresh = optional_string_member(body, "refreshToken").value_or("");
  grant.expires_at = token_expiry_from_jwt(grant.access, accounts.now());
  co_return PollAnswer{Result<Grant>(std::move(grant))};
}

Task<Result<Grant>> cursor_login_outcome(const Accounts& accounts, std::string uuid, std::string verifier) {
  if (!accounts.transport) co_return fail("Model providers cannot be reached from this build.");
  double delay = kFirstDelayMs;
  int failures = 0;
  for (std::size_t polls = 0;; ++polls) {
    if (polls == kMaxPolls) co_return fail("Cursor sign-in timed out. Start it again.");
    const std::chrono::milliseconds wait(static_cast<std::int64_t>(delay));
    co_await accounts.wait(wait);
    PollAnswer answer = co_await poll_once(accounts, uuid, verifier);
    if (answer.outcome) co_return std::move(*answer.outcome);
    if (answer.pending) {
      delay = std::min(delay * kBackOff, kLongestDelayMs);
      failures = 0;
      continue;
    }
    if (++failures == kFailuresInARow) co_return fail("Cursor sign-in failed. Start it again.");
  }
}

}  // namespace

std::uint64_t token_expiry_from_jwt(std::string_view token, std::uint64_t now_secs) {
  const std::uint64_t fallback = now_secs > kNeverExpires - 3600 ? kNeverExpires : now_secs + 3600;
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return fallback;
  std::string_view payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  const auto bytes = base64url_decode(payload);
  if (!bytes) return fallback;
  const Json claims = parse_json_or_discarded(*bytes);
  if (!claims.is_object()) return fallback;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_unsigned()) return fallback;
  const std::uint64_t at = exp->get<std::uint64_t>();
  return at < 300 ? 0 : at - 300;
}

Task<Result<Grant>> refresh_cursor_grant(const Accounts& accounts, Grant grant) {
  OutboundRequest req = account_request(accounts, "POST", accounts.config.cursor_api + "/oauth/token");
  req.total_timeout = kCursorClientLimit;
  req.headers = {{"content-type", "application/json"}};
  OrderedJson body = OrderedJson::object();
  body["grant_type"] = "refresh_token";
  body["client_id"] = accounts.config.cursor_client_id;
  body["refresh_token"] = grant.refresh;
  req.body = dump_json(body);
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return std::move(answer).error();
  if (!is_success(answer->status))
    co_return fail(fmt::format("Cursor token refresh failed ({}). Reconnect in Settings.",
                               responses::status_and_reason(answer->status)));
  const OrderedJson reply = parse_ordered_json_or_discarded(answer->body);
  if (reply.is_discarded()) co_return fail("Cursor returned an invalid token answer.");
  auto access = optional_string_member(reply, "access_token");
  const bool logout = reply.is_object() && reply.contains("shouldLogout") && reply["shouldLogout"] == true;
  if (!access || access->empty() || logout) co_return fail("Cursor ended this session. Reconnect in Settings.");
  Grant fresh = grant;
  fresh.access = std::move(*access);
  if (auto refresh = optional_string_member(reply, "refresh_token")) fresh.refresh = std::move(*refresh);
  fresh.expires_at = token_expiry_from_jwt(fresh.access, accounts.now());
  CO_RETURN_IF_ERROR(save_account_grant(accounts.credentials, "cursor", fresh));
  co_return fresh;
}

Task<void> poll_cursor_login(std::shared_ptr<Accounts> accounts, std::string uuid, std::string verifier) {
  auto outcome = co_await cursor_login_outcome(*accounts, std::move(uuid), std::move(verifier));
  finish_oauth_login(*accounts, "cursor", std::move(outcome));
}

Task<Result<SignInStart>> start_cursor_sign_in(std::shared_ptr<Accounts> accounts) {
  std::string uuid = random_uuid_v4();
  // 96 random bytes: 128 characters of base64url.
  std::string verifier = base64url_encode(random_bytes(96));
  const std::string challenge = base64url_encode(sha256_bytes(verifier));
  SignInStart start{fmt::format("{}?challenge={}&uuid={}&mode=login&redirectTarget=cli", accounts->config.cursor_login,
                                challenge, uuid),
                    std::nullopt};
  accounts->spawn(poll_cursor_login(accounts, std::move(uuid), std::move(verifier)));
  if (accounts->browser) accounts->browser->open_url(start.url);
  co_return start;
}

}  // namespace qv::providers::accounts
