#pragma once
// Helpers the account files share; not for other areas.

#include <chrono>
#include <string>
#include <string_view>

#include "app/cursor/connect.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/transport.h"

namespace qv::providers::accounts {

inline constexpr std::chrono::milliseconds kAccountClientLimit{90'000};

struct HttpAnswer {
  int status = 0;
  std::string body;  // decoded as UTF-8, invalid sequences replaced
};

// Form-urlencoding of one name or value ("+" for a space).
std::string form_component(std::string_view text);

// A request through the 90-second client, its answer capped at the configured size.
OutboundRequest account_request(const Accounts& accounts, std::string method, std::string url);
// The answer, or the transport's own text.
Task<Result<HttpAnswer>> fetch_answer(const Accounts& accounts, OutboundRequest request);
// The answer read as JSON whatever its status, or the transport's or reader's text.
Task<Result<OrderedJson>> fetch_json(const Accounts& accounts, OutboundRequest request);

// Device sign-ins.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t interval = 5;
  std::uint64_t lifetime = 900;
};
Task<Result<DeviceCode>> request_device_code(const Accounts& accounts, std::string provider, DeviceSignInConfig config);
Task<void> poll_device_token(std::shared_ptr<Accounts> accounts, std::string provider, DeviceSignInConfig config,
                             DeviceCode code);

// Cursor: its service as this account reaches it (the configured base, the account's waits
// and tasks, the application log), its client's limit, the refresh of its grant, and the
// start of its sign-in.
cursor::CursorService cursor_service(const Accounts& accounts);
inline constexpr std::chrono::milliseconds kCursorClientLimit{30'000};
Task<Result<Grant>> refresh_cursor_grant(const Accounts& accounts, Grant grant);
Task<Result<SignInStart>> start_cursor_sign_in(std::shared_ptr<Accounts> accounts);

// Browser sign-ins.
Task<Result<SignInStart>> start_browser_sign_in(std::shared_ptr<Accounts> accounts, std::string provider,
                                                BrowserSignInConfig config);

// Account checks at sign-in.
Task<Result<std::pair<std::string, std::string>>> check_openai_account(const Accounts& accounts,
                                                                       const OrderedJson& answer,
                                                                       std::string client_id, std::string nonce,
                                                                       std::optional<Grant> previous);
Task<Result<std::string>> verify_openai_id_token(const Accounts& accounts, std::string token, std::string client_id,
                                                 std::string nonce);
bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature);
bool scope_has_chatgpt_tokens(std::string_view scope);
Task<Result<std::string>> discover_code_assist_project(const Accounts& accounts, std::string provider,
                                                       std::string access_token);


}  // namespace qv::providers::accounts
