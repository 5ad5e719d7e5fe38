// The sign-in command's body, the end of every sign-in and the status of a provider.

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/providers.h"

namespace qv::providers::accounts {

void finish_oauth_login(Accounts& accounts, std::string_view provider, Result<Grant> result) {
  if (result) {
    auto saved = save_account_grant(accounts.credentials, provider, *result);
    if (saved) {
      accounts.states.clear(provider);
      return;
    }
    result = std::move(saved).error();
  }
  append_app_log(fmt::format("OAuth login for {} failed", provider));
  accounts.states.set_error(provider, result.error().message);
}

Result<OrderedJson> oauth_account_status(const Accounts& accounts, std::string_view provider) {
  if (!is_account_provider(provider)) return fail("Unknown OAuth provider.");
  auto entry = accounts.states.get(provider);
  const bool connected = load_oauth_grant(accounts.credentials, provider).ok();
  OrderedJson status = OrderedJson::object();
  status["connected"] = connected;
  status["pending"] = entry.has_value() && !entry->has_value();
  status["error"] = entry && *entry ? OrderedJson(**entry) : OrderedJson(nullptr);
  return status;
}

namespace {

// The built-in client ids come from the build; without one the service can only refuse the
// sign-in, so it is not started.
Error no_client_id(std::string_view provider) {
  return fail(fmt::format("This build of Quonvelli has no client id for the {} sign-in.",
                          provider_names(provider).first));
}

Task<Result<SignInStart>> start_kind(std::shared_ptr<Accounts> accounts, std::string provider) {
  if (auto browser = browser_sign_in_config(provider, accounts->config)) {
    if (browser->client_id.empty()) co_return no_client_id(provider);
    co_return co_await start_browser_sign_in(accounts, provider, std::move(*browser));
  }
  if (provider == "cursor") co_return co_await start_cursor_sign_in(accounts);
  // Before any request: xAI's sign-in reads its discovery document first.
  if (device_code_client_id(accounts->config, provider).value_or("").empty()) co_return no_client_id(provider);
  auto config = co_await start_device_code_sign_in(*accounts, provider);
  if (!config) co_return std::move(config).error();
  auto code = co_await request_device_code(*accounts, provider, *config);
  if (!code) co_return std::move(code).error();
  SignInStart start{code->verification_url, code->user_code};
  accounts->spawn(poll_device_token(accounts, provider, std::move(*config), std::move(*code)));
  if (accounts->browser) accounts->browser->open_url(start.url);
  co_return start;
}

}  // namespace

Task<Result<SignInStart>> start_sign_in(std::shared_ptr<Accounts> accounts, std::string provider) {
  if (!is_account_provider(provider)) co_return fail("Unknown OAuth provider.");
  if (!accounts->states.begin(provider)) co_return fail("This login is already in progress.");
  auto started = co_await start_kind(accounts, provider);
  if (!started) {
    accounts->states.set_error(provider, started.error().message);
    co_return std::move(started).error();
  }
  co_return std::move(*started);
}

}  // namespace qv::providers::accounts
