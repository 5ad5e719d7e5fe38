/*
 * Takes a saved connection from its checks to either a settled token request or an opened browser
 * page. connector_oauth_login registers the attempt through start_sign_in on the blocking pool,
 * then follows the grant: client_credentials requests the token and records the end itself, while
 * authorization_code binds the loopback port, obtains a client ID if needed, builds the page
 * address and hands everything to the callback task. The attempt token is compared again before
 * each step that saves or hands over, because a cancellation can remove the entry during any wait.
 * A failure after registration must go through abandon, or the connection would stay marked as
 * signing in.
 */
#include "app/connectors/oauth_sign_in.h"

#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/sockets.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/http/url.h"
#include "app/platform/browser.h"

namespace qv::connectors::oauth {
namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kCancelled = "OAuth sign-in was cancelled.";
constexpr std::size_t kMaxClientIdBytes = 500;

std::string joined_scopes(const Config& config) {
  std::string out;
  // The separator is added only once something is there: "read" and "write" give "read write", and
  // no scopes give an empty string.
  for (const auto& scope : config.scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

// What the start found: the connection as it was, its settings' credential and the attempt.
struct Started {
  ApiConnection snapshot;
  Stored stored;
  std::string attempt;
  std::shared_ptr<StopSignal> cancel;
};

// Ends a registered sign-in that failed before its callback task took over: the entry goes
// and its text becomes the last sign-in error, unless another sign-in holds the entry now.
void abandon(std::string_view id, std::string_view attempt, std::string text) {
  SignIns sign_ins;
  const auto registered = sign_ins.attempt(id);
  if (!registered || *registered != attempt) return;
  sign_ins.remove(id);
  // Written while the guard is still held, so a new sign-in cannot register and clear the old
  // error before this text lands.
  set_sign_in_error(id, std::move(text));
}

// The checks and the registration of the sign-in, in their order; `abandon` is already done
// for a failure after the registration.
Result<Started> start_sign_in(const std::string& id, const settings::Credentials& store) {
  auto found = find_connector(id);
  if (!found) return std::move(found).error();
  // Compares the connection with a second lookup of itself, which mainly serves to refuse one that
  // is disabled or does not use "oauth".
  if (auto unchanged = check_connection_unchanged(*found); !unchanged) return std::move(unchanged).error();
  if (!found->oauth) return fail("Configure OAuth first.");
  if (auto valid = validate_oauth_config(*found->oauth); !valid) return std::move(valid).error();
  Started started{std::move(found).value(), {}, random_url_token(), std::make_shared<StopSignal>()};
  {
    auto change = begin_credential_change(id);
    if (!change) return std::move(change).error();
    SignIns sign_ins;
    // The check and the insert share one guard, so of two simultaneous starts only one registers;
    // insert alone would replace the other's entry.
    if (sign_ins.contains(id)) return fail("This connection is already signing in.");
    sign_ins.insert(id, SignIn{started.attempt, started.cancel});
  }
  clear_sign_in_error(id);
  auto stored = load_stored_credential(store, id, *started.snapshot.oauth);
  if (!stored) {
    // The entry exists since the block above, so this failure has to remove it; the earlier
    // returns had nothing to undo.
    abandon(id, started.attempt, stored.error().message);
    return std::move(stored).error();
  }
  started.stored = std::move(stored).value();
  return started;
}

// Keeps a registered client for this sign-in while it still holds the entry.
Result<void> keep_registered_client(const Started& started, const Stored& registered,
                                    const settings::Credentials& store) {
  if (auto unchanged = check_connection_unchanged(started.snapshot); !unchanged) return std::move(unchanged).error();
  // Held through the save, so a cancellation cannot slip in between the attempt check and the
  // write.
  SignIns sign_ins;
  const auto attempt = sign_ins.attempt(started.snapshot.id);
  if (!attempt || *attempt != started.attempt) return fail(std::string(kCancelled));
  return save_stored_credential(store, started.snapshot.id, registered);
}

Task<Result<Stored>> register_client(const Started& started, const std::string& redirect_uri,
                                     const SignInServices& services) {
  const Config& config = *started.snapshot.oauth;
  auto url = check_oauth_endpoint(config.registration_url);
  if (!url) co_return std::move(url).error();
  auto client = co_await oauth_client(services.network, *url);
  if (!client) co_return std::move(client).error();
  http::HttpRequest request;
  request.method = "POST";
  request.url = url->text;
  request.headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
  request.body = registration_body(config, redirect_uri).dump();
  request.total_timeout = kOAuthRequestLimit;
  request.connect_timeout = kOAuthRequestLimit;
  auto answer = co_await read_oauth_json(**client, std::move(request));
  // An empty optional means that no response head arrived. The next line handles the other
  // failures, such as a refused status or invalid JSON, which carry their own sentence.
  if (!answer) co_return fail("OAuth client registration failed.");
  if (!*answer) co_return std::move(*answer).error();
  const OrderedJson& json = **answer;
  // A non-null id also proves that the answer is an object, which the lookup of "client_secret"
  // further down relies on.
  const OrderedJson* id = json.is_object() && json.contains("client_id") ? &json["client_id"] : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxClientIdBytes)
    co_return fail("OAuth registration did not issue a usable client ID.");
  Stored registered = started.stored;
  registered.client_id = id->get<std::string>();
  const auto secret = json.find("client_secret");
  // A missing or non-string secret is stored as empty, which also replaces any secret the earlier
  // record had, so an old secret is never paired with the new client ID.
  registered.client_secret = secret != json.end() && secret->is_string() ? secret->get<std::string>() : std::string();
  // Remembered with the client because redirect_port takes the port from it at the next sign-in.
  registered.redirect_uri = redirect_uri;
  // The captured references point into this coroutine's frame, which stays alive while the
  // blocking step is awaited.
  auto keep = [&started, &registered, store = services.store] { return keep_registered_client(started, registered, store); };
  auto kept = co_await run_blocking_on(services.runtime, std::move(keep));
  if (!kept) co_return std::move(kept).error();
  co_return registered;
}

// A client ID that is stored but absent from the settings belongs to a redirect address kept with
// it, so that address's port is used again. For example, a stored redirect on port 50123 wins over
// the configured port. Without a readable port there, the configured one applies.
std::uint16_t redirect_port(const Config& config, const Stored& stored) {
  if (config.client_id.empty() && !stored.client_id.empty()) {
    if (auto url = http::parse_web_url(stored.redirect_uri); url && url->port)
      return static_cast<std::uint16_t>(*url->port);
  }
  return config.redirect_port;
}

Task<Result<void>> client_credentials(Started started, const SignInServices& services) {
  FormPairs pairs{{"grant_type", "client_credentials"}, {"scope", joined_scopes(*started.snapshot.oauth)}};
  Task<Result<Stored>> request = request_oauth_token(std::move(pairs), started.stored, services.network, services.clock);
  auto token = co_await std::move(request);
  std::variant<Stored, std::string> outcome = std::string();
  if (token)
    outcome = std::move(token).value();
  else
    outcome = token.error().message;
  // A token failure travels as the outcome's text and is recorded as the last sign-in error, which
  // is why this path answers ok either way and needs no abandon.
  auto finish = [&started, &outcome, end = SignInEnd{&services.store, services.events}] {
    finish_connector_sign_in(started.snapshot, started.attempt, std::move(outcome), end);
  };
  co_await run_blocking_on(services.runtime, std::move(finish));
  co_return ok();
}

// The authorization-code path up to the opened browser; a failure is answered after
// `abandon` by the caller.
Task<Result<void>> authorization_code(Started started, const SignInServices& services) {
  const Config& config = *started.snapshot.oauth;
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_unique<tcp::acceptor>(executor);
  // Bound to the loopback address only, so other machines cannot reach the callback.
  const tcp::endpoint at(asio::ip::address_v4::loopback(), redirect_port(config, started.stored));
  if (open_listener(*listener, at)) co_return fail("The OAuth callback port is unavailable.");
  boost::system::error_code ec;
  // Read back after binding because port 0 lets the system pick a free one; the redirect address
  // must name the port actually in use.
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return fail("Could not bind the OAuth callback.");
  const std::string redirect = fmt::format("http://{}:{}/oauth/callback", local.address().to_string(), local.port());

  Stored stored = started.stored;
  // Registration comes after the bind because the service has to be told the final redirect
  // address.
  if (stored.client_id.empty()) {
    Task<Result<Stored>> registering = register_client(started, redirect, services);
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::move(registered).error();
    stored = std::move(registered).value();
  }
  // The state and the verifier are drawn separately: the state goes into the page address, while
  // only the verifier's hash does. The verifier itself is kept for the callback task.
  const std::string state = random_url_token();
  const std::string verifier = random_url_token();
  const AuthorizationRequest authorization{stored.client_id, redirect, state, pkce_challenge(verifier)};
  auto address = authorization_url(config, authorization);
  if (!address) co_return std::move(address).error();
  {
    // The registration request may have taken a while, so the attempt is checked again before a
    // page is opened. A cancellation after this block still reaches the callback task through the
    // shared cancel signal.
    SignIns sign_ins;
    const auto attempt = sign_ins.attempt(started.snapshot.id);
    if (!attempt || *attempt != started.attempt) co_return fail(std::string(kCancelled));
  }
  CallbackContext context{started.snapshot, started.attempt, started.cancel, std::move(listener), state, verifier,
                          redirect, std::move(stored), services.store, services.events, services.network,
                          services.clock, services.sleep, services.runtime};
  // Spawned before the browser is asked to open, so the listener already has its owner when the
  // redirect comes in.
  services.runtime->spawn(serve_oauth_callback(std::move(context)), "connector sign-in callback");
  if (services.browser != nullptr)
    services.browser->open(*address);
  else
    platform::open_in_default_browser(*address);
  co_return ok();
}

}  // namespace

std::string random_url_token() { return base64url_encode(random_bytes(32)); }

// The digest is encoded from its 32 raw bytes, not from hex text, as S256 requires; this gives 43
// characters without padding.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> authorization_url(const Config& config, const AuthorizationRequest& request) {
  auto url = check_oauth_endpoint(config.authorization_url);
  if (!url) return std::move(url).error();
  FormPairs pairs{{"response_type", "code"},      {"client_id", request.client_id},
                  {"redirect_uri", request.redirect_uri}, {"scope", joined_scopes(config)},
                  {"state", request.state},        {"code_challenge", request.challenge},
                  {"code_challenge_method", "S256"}};
  if (!config.resource.empty()) pairs.emplace_back("resource", config.resource);
  std::string out = url->text;
  // An address ending in "/authorize" gets "?", one ending in "/authorize?a=1" gets "&", and one
  // ending in a bare "?" gets nothing more.
  if (!out.ends_with('?')) out += url->query.empty() ? '?' : '&';
  return out + http::form_encode(pairs);
}

OrderedJson registration_body(const Config& config, std::string_view redirect_uri) {
  OrderedJson body = OrderedJson::object();
  body["client_name"] = "Quonvelli";
  body["redirect_uris"] = OrderedJson::array({std::string(redirect_uri)});
  body["grant_types"] = OrderedJson::array({"authorization_code", "refresh_token"});
  body["response_types"] = OrderedJson::array({"code"});
  // Every setting other than "basic" and "body" registers a public client that sends no secret.
  body["token_endpoint_auth_method"] = config.token_auth == "basic"  ? "client_secret_basic"
                                       : config.token_auth == "body" ? "client_secret_post"
                                                                     : "none";
  return body;
}

Task<Result<void>> connector_oauth_login(std::string id, SignInServices services) {
  auto start = [&id, store = services.store] { return start_sign_in(id, store); };
  auto started = co_await run_blocking_on(services.runtime, std::move(start));
  if (!started) co_return std::move(started).error();
  // Copied before started is moved into either path, since abandon needs it afterwards.
  const std::string attempt = started->attempt;
  if (started->snapshot.oauth->grant == "client_credentials") {
    Task<Result<void>> settled = client_credentials(std::move(started).value(), services);
    co_return co_await std::move(settled);
  }
  Task<Result<void>> opening = authorization_code(std::move(started).value(), services);
  auto opened = co_await std::move(opening);
  // If the attempt was cancelled meanwhile, abandon finds no matching entry and records no error,
  // but the caller still gets the failure.
  if (!opened) abandon(id, attempt, opened.error().message);
  co_return opened;
}

}  // namespace qv::connectors::oauth
