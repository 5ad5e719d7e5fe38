#pragma once
// Sign-in (account) providers: the stored grant of each sign-in, the sign-ins themselves
// (browser with PKCE and a loopback redirect, device codes), the token endpoint, and the
// one request path through which a chat request reaches an account's API.
//
// Everything outside the process (endpoints, client ids and secrets, callback ports) comes
// from `AccountConfig`; the clocks, the waits, the browser and the background tasks from
// `Accounts`, so tests aim it at loopback peers and drive time themselves.
//
// Thread safety: `SignInStates` keeps its map behind its own lock, held for one lookup or
// update and never across a wait. Everything else is stateless or read-only once built.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/runtime.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/providers/accounts/ports.h"
#include "app/settings/credentials.h"

namespace qv::providers {
class ProviderTransport;
struct ModelEntry;
}
namespace qv::http {
class HttpClient;
}

namespace qv::providers::accounts {

// ---- the stored grant ----

inline constexpr std::uint64_t kNeverExpires = UINT64_MAX;

struct Grant {
  std::string access;
  std::string refresh;
  std::uint64_t expires_at = 0;
  std::optional<std::string> account_id;
  std::optional<std::string> project_id;
  std::optional<std::string> client_id;
  std::optional<std::string> id_token;
  std::optional<std::string> subject;
  bool operator==(const Grant&) const = default;
};

// Compact, the eight keys in declaration order, absent fields as null.
std::string grant_json(const Grant& grant);
// An object in any key order (unknown keys ignored, none twice) or a list of the eight
// values; nothing but white space after it. Nullopt when it is not a grant.
std::optional<Grant> parse_grant(std::string_view text);

// The grant under "oauth-{provider}" in the credential store.
Result<Grant> load_oauth_grant(const settings::Credentials& credentials, std::string_view provider);
Result<void> save_account_grant(const settings::Credentials& credentials, std::string_view provider, const Grant& grant);

// ---- configuration ----

// A browser sign-in's fixed description.
struct BrowserSignInConfig {
  std::string client_id;
  std::string authorize_url;
  std::string token_url;
  std::string scope;
  std::string redirect_path;
  std::optional<std::string> client_secret;
  std::uint16_t port = 0;
  bool pkce = true;
};

struct DeviceSignInConfig {
  std::string token_url;
  std::string client_id;
  std::string device_authorization_url;
  std::string scope;
};

// Endpoints, client ids and secrets of the sign-in services and account APIs. The defaults
// are the built-in values; a secret is never logged.
struct AccountConfig {
  // Account APIs (request path).
  std::string copilot_api = "https://api.githubcopilot.com";
  std::string kimi_api = "https://api.kimi.com/coding/v1";
  std::string openai_api = "https://api.openai.com/v1";
  std::string xai_api = "https://api.x.ai/v1";
  std::string meta_api = "https://api.meta.ai/v1";
  std::string code_assist_production = "https://cloudcode-pa.googleapis.com";
  std::string code_assist_daily = "https://daily-cloudcode-pa.sandbox.googleapis.com";

  // Sign-in services.
  std::string github_login = "https://github.com";
  std::string meta_oidc = "https://auth.meta.ai";
  std::string meta_key_api = "https://api.meta.ai";
  std::string xai_auth = "https://auth.x.ai";
  std::string xai_domain = "x.ai";
  std::string kimi_auth = "https://auth.kimi.com";
  std::string openai_auth = "https://auth.openai.com";  // also the ID tokens' issuer
  std::string google_authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token = "https://oauth2.googleapis.com/token";
  // Cursor's service: its unary calls and agent runs.
  std::string cursor_api = "https://api2.cursor.sh";
  // Cursor's browser login page.
  std::string cursor_login = "https://cursor.com/loginDeepControl";

  // Client ids and secrets.
  std::string github_client_id;
  std::string muse_client_id;
  std::string xai_client_id;
  std::string kimi_client_id;
  std::string openai_client_id = "dynamic_agent_client";
  std::string gemini_cli_client_id;
  std::string gemini_cli_client_secret;
  std::string antigravity_client_id;
  std::string antigravity_client_secret;
  std::string cursor_client_id;

  // Loopback redirect ports of the browser sign-ins.
  std::uint16_t openai_port = 1455;
  std::uint16_t gemini_cli_port = 8085;
  std::uint16_t antigravity_port = 51121;

  // How long a browser sign-in waits for its redirect, and one read of a connection.
  std::chrono::milliseconds callback_wait{300'000};
  std::chrono::milliseconds callback_read{10'000};
  // Most bytes read of any sign-in or token answer.
  std::size_t answer_cap = 1u << 20;

  // The Google Cloud project named in the environment (GOOGLE_CLOUD_PROJECT, else
  // GOOGLE_CLOUD_PROJECT_ID) when the defaults were read; none: the account's own.
  std::optional<std::string> google_cloud_project;
};

// The build's defaults, with the client ids and secrets the build was configured with.
AccountConfig default_account_config();
// `base` with the keys of `overrides` (the field names above, ports as numbers, waits in
// milliseconds) replacing its values; an unknown key or a wrong type is an error.
Result<AccountConfig> apply_account_overrides(AccountConfig base, const Json& overrides);

std::optional<BrowserSignInConfig> browser_sign_in_config(std::string_view provider, const AccountConfig& config);

// ---- sign-in state ----

// Per provider: pending (no text), failed (its text), or no entry.
class SignInStates {
 public:
  // False when the provider is pending; otherwise it is pending from now on.
  bool begin(std::string_view provider) EXCLUDES(mu_);
  void set_error(std::string_view provider, std::string error) EXCLUDES(mu_);
  void clear(std::string_view provider) EXCLUDES(mu_);
  // nullopt: no entry; an empty optional inside: pending.
  std::optional<std::optional<std::string>> get(std::string_view provider) const EXCLUDES(mu_);

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> map_ GUARDED_BY(mu_);
};

// ---- the services ----

// What the account code reaches outside itself. Built once by the program (managed state)
// or a test, and shared with the background tasks of the sign-ins.
struct Accounts {
  AccountConfig config = default_account_config();
  SignInStates states;
  std::shared_ptr<ProviderTransport> transport;
  // Cursor's calls and agent runs (connect and read limits of their own); empty: unreachable.
  std::shared_ptr<http::HttpClient> cursor_http;
  settings::Credentials credentials;
  // This computer's OAuth host identity; null: "Host identifier lock is unavailable.".
  const HostIdentity* host = nullptr;
  // The clock of grants and sign-ins, and the waits of sign-ins and of Cursor's agent runs.
  const TimeSource* time = &system_time();
  // Opens an address in the browser; null: nothing opens (the command still answers it).
  const BrowserOpener* browser = nullptr;
  // Runs a sign-in's background task and Cursor's agent runs' tasks; required for both.
  AsyncRuntime* runtime = nullptr;

  std::uint64_t now() const;  // Unix seconds
  Task<void> wait(std::chrono::milliseconds d) const;
  void spawn(Task<void> task) const;
};

// ---- token endpoint ----

using Form = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const Form& form);

Task<Result<OrderedJson>> exchange_oauth_token(const Accounts& accounts, std::string url, Form form);
Result<Grant> parse_token_response(const OrderedJson& answer, std::string fallback_refresh,
                                   std::optional<std::string> project_id, std::uint64_t now_secs);

// The stored grant with a fresh access token: refreshed at the provider's token endpoint
// and saved again once 60 seconds or less remain.
Task<Result<Grant>> refresh_account_token(const Accounts& accounts, std::string provider);

// Unix seconds at which a JWT access token should count as expired: its "exp" less 300
// seconds (0 below that), or `now_secs` plus an hour when the token carries no readable "exp".
std::uint64_t token_expiry_from_jwt(std::string_view token, std::uint64_t now_secs);

// What a provider-hosted web tool needs of a sign-in: the fresh token, the Google project,
// the base of the account's API and the sign-in's own request headers.
struct AccountAccess {
  std::string access;
  std::optional<std::string> project_id;
  std::string base_url;
  std::vector<std::pair<std::string, std::string>> headers;
};
// The stored grant refreshed as `refresh_account_token` does, with the rest for `provider`.
Task<Result<AccountAccess>> account_access(const Accounts& accounts, std::string provider);

// ---- sign-ins ----

// Ends a sign-in: stores the grant, or logs and records the failure.
void finish_oauth_login(Accounts& accounts, std::string_view provider, Result<Grant> result);

struct SignInStart {
  std::string url;
  std::optional<std::string> code;  // the user code of a device sign-in
};
// The body of `oauth_login` after the window check.
Task<Result<SignInStart>> start_sign_in(std::shared_ptr<Accounts> accounts, std::string provider);

// {"connected","pending","error"} of a provider, or "Unknown OAuth provider.".
Result<OrderedJson> oauth_account_status(const Accounts& accounts, std::string_view provider);

// The client id a device-code sign-in of `provider` sends (empty when the build has none), or
// nothing for a provider that signs in otherwise; read without any request.
std::optional<std::string> device_code_client_id(const AccountConfig& config, std::string_view provider);
Task<Result<DeviceSignInConfig>> start_device_code_sign_in(const Accounts& accounts, std::string provider);

// Cursor's browser sign-in: asks Cursor's poll endpoint whether the sign-in of `uuid` has
// finished, backing off from 1 s towards 10 s while it is pending, for at most 150 polls or
// until 3 failures in a row; ends with `finish_oauth_login` for "cursor". The verifier and
// the tokens never reach a log line or an error text.
Task<void> poll_cursor_login(std::shared_ptr<Accounts> accounts, std::string uuid, std::string verifier);

// The picker rows of a sign-in's own live catalogue, read with the refreshed token: Cursor's
// models with their effort choices, and the models an OpenAI account lists. None for the
// other providers, and when the sign-in or the catalogue gives nothing, so the picker keeps
// its built-in list.
Task<std::optional<std::vector<ModelEntry>>> account_model_list(std::shared_ptr<Accounts> accounts,
                                                                std::string provider);

// ---- the account request path ----

// Sends a chat-completions request through the account's own API and dialect; the reply
// has the chat-completions shape.
Task<Result<OrderedJson>> send_account_provider_request(std::shared_ptr<Accounts> accounts, std::string provider,
                                                        OrderedJson body);
// The copy every route sends: no "quonvelli_" keys in the messages, a model that is not blank.
Result<OrderedJson> prepare_account_request(const OrderedJson& body);
// The Anthropic messages body of a chat-completions body.
OrderedJson anthropic_messages_body(const OrderedJson& body);
// Kimi's request headers, or the host identity's error.
Result<std::vector<std::pair<std::string, std::string>>> kimi_request_headers(const Accounts& accounts);
// The Kimi device id: the host identity's hex digits after its last colon.
std::string kimi_device_id(std::string_view host_id);

}  // namespace qv::providers::accounts
