/*
 * Turns a ClickClack connection's settings into a server address, a bot identity, a workspace and
 * a token. Settings hold either a bot token, which is used directly, or a one-time setup code,
 * which is first parsed and then exchanged for a token. Calls that carry a token go through
 * clickclack_request, which maps HTTP answers to errors, while the claim posts on its own because
 * no token exists yet. The settings check tries a token against the server but never spends a
 * setup code; clickclack_claim does that and stores the result before returning it.
 */
#include "app/channels/clickclack/clickclack.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/net/http_call.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/platform/sha256.h"

namespace qv::channels::clickclack {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClaimPath = "/api/bot-setup-codes/claim";

// A "127." name is local only as an IPv4 literal: 127.evil.example is someone else's server.
bool loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

bool local_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.ends_with(".localhost") || loopback_ipv4(host);
}

bool same_text_ignoring_case(const OrderedJson& value, std::string_view text) {
  return value.is_string() && ascii_lower(value.get<std::string>()) == ascii_lower(text);
}

// These statuses are blamed on the code itself, so the user is told to create a new one. Others,
// such as 500, are reported by number, since the code may still be good.
bool claim_refused(int status) {
  for (int refused : {400, 401, 403, 404, 409, 410, 422})
    if (status == refused) return true;
  return false;
}

}  // namespace

Result<std::string> clickclack_server_url(std::string_view text) {
  std::string url = without_trailing_slashes(trim(text));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("Enter the Server URL starting with https://.");
  const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
  // API paths are appended to this text, so after a '?' or '#' they would land in the query or
  // fragment and never reach the server as a path.
  if (rest.empty() || rest.front() == '/' || rest.find_first_of("?# ") != std::string_view::npos)
    return fail("Enter the Server URL as https://host.");
  return url;
}

// After "://" up to '/', after the last '@', inside brackets or before ':'.
std::string clickclack_host(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto end = rest.find(']');
    rest = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return ascii_lower(rest);
}

// Only parses the setting; nothing is sent. No setup code gives an empty optional, a malformed one
// gives an error, so callers must test both levels.
Result<std::optional<ClickClackSetup>> clickclack_claim_setup_code(const ChannelSettings& settings) {
  auto secret = secret_text(settings, "setup_code");
  if (!secret) return std::optional<ClickClackSetup>();
  const std::string text = trim(*secret);
  ClickClackSetup setup;
  std::string code;
  // With a '#', the text is a setup link: the code follows the first '#' and the server address
  // precedes it, so the url setting is not consulted.
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    code = text.substr(hash + 1);
    const std::string link = without_trailing_slashes(text.substr(0, hash));
    if (link.ends_with(kClaimPath)) {
      auto url = clickclack_server_url(std::string_view(link).substr(0, link.size() - kClaimPath.size()));
      if (!url) return std::move(url).error();
      setup.url = std::move(*url);
      setup.claim_url = link;
    } else {
      auto url = clickclack_server_url(link);
      if (!url) return std::move(url).error();
      setup.url = std::move(*url);
      setup.claim_url = setup.url + std::string(kClaimPath);
    }
  } else {
    code = text;
    // A bare code says nothing about its server, so here the url setting is required.
    auto configured = config_text(settings, "url");
    if (!configured) return fail("Enter the Server URL for this setup code.");
    auto url = clickclack_server_url(*configured);
    if (!url) return std::move(url).error();
    setup.url = std::move(*url);
    setup.claim_url = setup.url + std::string(kClaimPath);
  }
  constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Spaces and dashes are dropped and letters raised, so "abcd-efgh-jkmn" becomes "ABCDEFGHJKMN",
  // the form that is sent and later hashed.
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    setup.code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  // The alphabet lacks I, L, O and U. Such letters are refused, not mapped to similar digits.
  if (setup.code.size() != 12 || setup.code.find_first_not_of(kCrockford) != std::string::npos)
    return fail(fmt::format("{} Paste the code as XXXX-XXXX-XXXX or the whole setup link.", kClickClackBadCode));
  // Over plain http the code would cross the network readable, so that is accepted only for a
  // server on this machine.
  if (setup.url.starts_with("http://") && !local_host(clickclack_host(setup.url)))
    return fail("ClickClack setup codes need https:// unless the server runs on this computer.");
  return std::optional<ClickClackSetup>(std::move(setup));
}

// The url setting wins over the address inside a setup link. A malformed setup code is therefore
// noticed here only when url is not set.
Result<std::string> clickclack_base_url(const ChannelSettings& settings) {
  if (auto url = config_text(settings, "url")) return clickclack_server_url(*url);
  auto setup = clickclack_claim_setup_code(settings);
  if (!setup) return std::move(setup).error();
  if (!*setup) return fail("Enter the Server URL.");
  return (*setup)->url;
}

// Fingerprint of the settings a claim depends on; changing the token or workspace leaves it the
// same. The newline keeps "ab" plus "c" distinct from "a" plus "bc", and a missing value counts as
// empty.
std::string clickclack_setup(const ChannelSettings& settings) {
  return platform::sha256_hex(fmt::format("{}\n{}", config_text(settings, "url").value_or(""),
                                          secret_text(settings, "setup_code").value_or("")));
}

// The base must have no trailing slash and the path must start with one, because they are simply
// joined.
Task<Result<OrderedJson, SendError>> clickclack_request(std::string base, std::string path, std::string token,
                                                        std::string method, std::optional<OrderedJson> body) {
  http::HttpRequest request{.method = method, .url = base + path};
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return SendError(fail(http::unreachable("Could not reach this ClickClack server.", answer)));
  // A rejected token is the connection's trouble, never this request's.
  if (answer->status == 401 || (answer->status == 403 && path == "/api/me"))
    co_return SendError(fail(fmt::format("{} Create a new token in ClickClack.", kClickClackBadToken)),
                        answer->status, false);
  // Parsed before the status is judged, because error answers may carry a message too. An
  // unreadable body fails a successful answer but only costs a failed one its detail.
  const OrderedJson parsed = parse_ordered_json_or_discarded(answer->body);
  if (http_success(answer->status)) {
    if (parsed.is_discarded()) co_return fail("ClickClack sent an unreadable answer.");
    co_return parsed;
  }
  std::string detail;
  if (parsed.is_object() && parsed.contains("error")) {
    const OrderedJson& error = parsed["error"];
    if (error.is_string()) detail = error.get<std::string>();
    else if (error.is_object() && error.contains("message") && error["message"].is_string())
      detail = error["message"].get<std::string>();
  }
  // The detail is capped at 160 characters. When there is none, trim removes the space left after
  // the status.
  co_return SendError(fail(trim(fmt::format("ClickClack answered {} {}", answer->status, cut_chars(detail, 160)))),
                      answer->status);
}

Task<Result<ClickClackBot>> clickclack_me(std::string base, std::string token) {
  auto me = co_await clickclack_request(std::move(base), "/api/me", std::move(token), "GET", std::nullopt);
  if (!me) co_return std::move(me).error();
  // Accepts the user either wrapped in a "user" object or as the whole answer.
  const OrderedJson& user = me->is_object() && me->contains("user") ? (*me)["user"] : *me;
  if (!user.is_object() || !user.contains("id") || !user["id"].is_string() || user["id"].get<std::string>().empty())
    co_return fail("ClickClack did not identify this bot.");
  ClickClackBot bot{.id = user["id"].get<std::string>(), .handle = {}};
  // The handle is optional and stays empty when absent; lower-casing it here lets later
  // comparisons ignore case.
  if (user.contains("handle") && user["handle"].is_string()) bot.handle = ascii_lower(user["handle"].get<std::string>());
  co_return bot;
}

Task<Result<std::string>> clickclack_workspace(std::string base, std::string token,
                                               std::optional<std::string> setting) {
  // A setting that already looks like an id is returned without asking the server, so its
  // existence is not confirmed here.
  if (setting && setting->starts_with("wsp_")) co_return *setting;
  auto listed = co_await clickclack_request(std::move(base), "/api/workspaces", std::move(token), "GET", std::nullopt);
  if (!listed) co_return std::move(listed).error();
  // An answer of another shape counts as an empty list and ends in one of the messages below.
  const OrderedJson spaces = listed->is_object() && listed->contains("workspaces") && (*listed)["workspaces"].is_array()
                                 ? (*listed)["workspaces"]
                                 : OrderedJson::array();
  if (setting) {
    for (const auto& w : spaces) {
      if (!w.is_object()) continue;
      bool matched = false;
      // The setting may be a slug, a name or an id in any letter case; the first workspace that
      // matches decides.
      for (const char* key : {"slug", "name", "id"})
        if (w.contains(key) && same_text_ignoring_case(w[key], *setting)) matched = true;
      if (!matched) continue;
      if (w.contains("id") && w["id"].is_string()) co_return w["id"].get<std::string>();
      break;
    }
    co_return fail(fmt::format("This bot is not in a workspace called {}.", *setting));
  }
  // Without a setting the choice must be unambiguous: exactly one workspace is taken, none or
  // several is an error.
  if (spaces.empty()) co_return fail("This bot is not in any workspace yet.");
  if (spaces.size() > 1) co_return fail("This bot is in several workspaces. Enter the Workspace.");
  if (!spaces[0].is_object() || !spaces[0].contains("id") || !spaces[0]["id"].is_string())
    co_return fail("ClickClack sent a workspace without an id.");
  co_return spaces[0]["id"].get<std::string>();
}

// Spends the code, so a second call with the same one can be refused. Success is returned only
// once the token and state are stored.
Task<Result<ClickClackClaim>> clickclack_claim(ChannelsState& state, std::string connection_id, ClickClackSetup setup) {
  http::HttpRequest request{.method = "POST", .url = setup.claim_url};
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = OrderedJson{{"code", setup.code}}.dump();
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach this ClickClack server to claim the setup code.", answer));
  if (claim_refused(answer->status))
    co_return fail(fmt::format("{} It may be used or expired: create a new one in ClickClack.", kClickClackBadCode));
  if (!http_success(answer->status)) co_return fail(fmt::format("ClickClack answered {} to the setup code.", answer->status));
  const OrderedJson body = parse_ordered_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail("ClickClack sent an unreadable setup answer.");
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
      body["token"].get<std::string>().empty())
    co_return fail("ClickClack's setup answer has no token.");
  // The setup address is the default API base, replaced only if the answer names another on the
  // same host.
  ClickClackClaim claim{.token = body["token"].get<std::string>(), .api_base = setup.url, .workspace = std::nullopt};
  if (body.contains("api_base_url") && body["api_base_url"].is_string()) {
    auto api = clickclack_server_url(body["api_base_url"].get<std::string>());
    if (!api) co_return std::move(api).error();
    // A claim answer must not send the token on to another machine.
    if (clickclack_host(*api) != clickclack_host(setup.url)) co_return fail("ClickClack's setup answer points to another server.");
    claim.api_base = std::move(*api);
  }
  if (body.contains("workspace") && body["workspace"].is_object() && body["workspace"].contains("id") &&
      body["workspace"]["id"].is_string())
    claim.workspace = body["workspace"]["id"].get<std::string>();
  // Runs off the coroutine because the stores block. Capturing by reference works since the
  // coroutine's frame stays alive while it awaits. The token is stored first, so a state holding
  // this code's hash implies its token was saved.
  auto keep = [&state, &connection_id, &claim, &setup]() -> Result<void> {
    if (auto stored = store_channel_secret(state.credentials(), connection_id, "_session", claim.token); !stored)
      return stored;
    // Starts from the existing state so that its other keys survive the save.
    auto loaded = load_connection_state(state.store, connection_id);
    OrderedJson json = loaded && loaded->is_object() ? *loaded : OrderedJson::object();
    // Only the hash is kept, enough to recognise the code again without storing it.
    json["code"] = platform::sha256_hex(setup.code);
    json["api_base"] = claim.api_base;
    // An explicit null overwrites a workspace left by an earlier claim.
    json["claimed_workspace"] = claim.workspace ? OrderedJson(*claim.workspace) : OrderedJson(nullptr);
    return save_connection_state(state.store, connection_id, json);
  };
  if (auto kept = co_await run_blocking_on(state.runtime(), std::move(keep)); !kept) co_return std::move(kept).error();
  append_app_log("ClickClack setup code claimed");
  co_return claim;
}

void ClickClackSessions::put(const std::string& key, std::string base, std::string token) {
  MutexLock lock(mu_);
  entries_[key] = {std::move(base), std::move(token)};
}

// Returns a copy, because a reference into the map could be changed by put once the lock is
// released.
std::optional<std::pair<std::string, std::string>> ClickClackSessions::find(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

ClickClackSessions& clickclack_sessions(ChannelsState& state) { return state.adapters.get<ClickClackSessions>(); }

// With a token, the address, identity and workspace are each tried in turn, and the first failure
// is the answer. The setup code is considered only when there is no token.
Task<Result<void>> check_clickclack_settings(ChannelSettings settings) {
  if (auto token = secret_text(settings, "token")) {
    auto base = clickclack_base_url(settings);
    if (!base) co_return std::move(base).error();
    auto me = co_await clickclack_me(*base, *token);
    if (!me) co_return std::move(me).error();
    auto workspace = co_await clickclack_workspace(*base, *token, config_text(settings, "workspace"));
    if (!workspace) co_return std::move(workspace).error();
    co_return ok();
  }
  auto setup = clickclack_claim_setup_code(settings);
  if (!setup) co_return std::move(setup).error();
  if (!*setup) co_return fail("Enter the Bot token or a Setup code.");
  // Only whether the server answers: the code stays unclaimed for the connection's own start.
  http::HttpRequest request{.method = "GET", .url = (*setup)->claim_url};
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  // Any HTTP status passes, even 404 or 405 for this GET; only a failure to get an answer is an
  // error.
  if (!answer) co_return fail(http::unreachable("Could not reach this ClickClack server.", answer));
  co_return ok();
}

}  // namespace qv::channels::clickclack
