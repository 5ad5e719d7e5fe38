// The sign-in configuration, the sign-in state map and the services' defaults.

#include <fmt/format.h>

#include <cstdlib>

#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/providers/accounts/accounts.h"
#include "app/core/mutex.h"

#ifndef QV_ACCOUNT_CLIENT_IDS
#define QV_GITHUB_CLIENT_ID ""
#define QV_MUSE_CLIENT_ID ""
#define QV_XAI_CLIENT_ID ""
#define QV_KIMI_CLIENT_ID ""
#define QV_GEMINI_CLI_CLIENT_ID ""
#define QV_GEMINI_CLI_CLIENT_SECRET ""
#define QV_ANTIGRAVITY_CLIENT_ID ""
#define QV_ANTIGRAVITY_CLIENT_SECRET ""
#endif
#ifndef QV_CURSOR_CLIENT_ID
#define QV_CURSOR_CLIENT_ID ""
#endif

namespace qv::providers::accounts {

namespace {

constexpr std::string_view kGoogleScope = "https://www.googleapis.com/auth/";

std::string google_scopes(bool all) {
  std::vector<std::string> scopes;
  for (std::string_view s : {"cloud-platform", "userinfo.email", "userinfo.profile", "cclog", "experimentsandconfigs"})
    scopes.push_back(fmt::format("{}{}", kGoogleScope, s));
  if (!all) scopes.resize(3);
  return fmt::format("{}", fmt::join(scopes, " "));
}

struct TextField {
  std::string_view key;
  std::string AccountConfig::*field;
};
constexpr TextField kTextFields[] = {
    {"copilot_api", &AccountConfig::copilot_api},
    {"kimi_api", &AccountConfig::kimi_api},
    {"openai_api", &AccountConfig::openai_api},
    {"xai_api", &AccountConfig::xai_api},
    {"meta_api", &AccountConfig::meta_api},
    {"code_assist_production", &AccountConfig::code_assist_production},
    {"code_assist_daily", &AccountConfig::code_assist_daily},
    {"github_login", &AccountConfig::github_login},
    {"meta_oidc", &AccountConfig::meta_oidc},
    {"meta_key_api", &AccountConfig::meta_key_api},
    {"xai_auth", &AccountConfig::xai_auth},
    {"xai_domain", &AccountConfig::xai_domain},
    {"kimi_auth", &AccountConfig::kimi_auth},
    {"openai_auth", &AccountConfig::openai_auth},
    {"google_authorize", &AccountConfig::google_authorize},
    {"google_token", &AccountConfig::google_token},
    {"cursor_api", &AccountConfig::cursor_api},
    {"cursor_login", &AccountConfig::cursor_login},
    {"github_client_id", &AccountConfig::github_client_id},
    {"muse_client_id", &AccountConfig::muse_client_id},
    {"xai_client_id", &AccountConfig::xai_client_id},
    {"kimi_client_id", &AccountConfig::kimi_client_id},
    {"openai_client_id", &AccountConfig::openai_client_id},
    {"gemini_cli_client_id", &AccountConfig::gemini_cli_client_id},
    {"gemini_cli_client_secret", &AccountConfig::gemini_cli_client_secret},
    {"antigravity_client_id", &AccountConfig::antigravity_client_id},
    {"antigravity_client_secret", &AccountConfig::antigravity_client_secret},
    {"cursor_client_id", &AccountConfig::cursor_client_id},
};
struct PortField {
  std::string_view key;
  std::uint16_t AccountConfig::*field;
};
constexpr PortField kPortFields[] = {{"openai_port", &AccountConfig::openai_port},
                                     {"gemini_cli_port", &AccountConfig::gemini_cli_port},
                                     {"antigravity_port", &AccountConfig::antigravity_port}};
struct WaitField {
  std::string_view key;
  std::chrono::milliseconds AccountConfig::*field;
};
constexpr WaitField kWaitFields[] = {{"callback_wait_ms", &AccountConfig::callback_wait},
                                     {"callback_read_ms", &AccountConfig::callback_read}};

}  // namespace

AccountConfig default_account_config() {
  AccountConfig c;
  c.github_client_id = QV_GITHUB_CLIENT_ID;
  c.muse_client_id = QV_MUSE_CLIENT_ID;
  c.xai_client_id = QV_XAI_CLIENT_ID;
  c.kimi_client_id = QV_KIMI_CLIENT_ID;
  c.gemini_cli_client_id = QV_GEMINI_CLI_CLIENT_ID;
  c.gemini_cli_client_secret = QV_GEMINI_CLI_CLIENT_SECRET;
  c.antigravity_client_id = QV_ANTIGRAVITY_CLIENT_ID;
  c.antigravity_client_secret = QV_ANTIGRAVITY_CLIENT_SECRET;
  c.cursor_client_id = QV_CURSOR_CLIENT_ID;
  for (const char* name : {"GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_PROJECT_ID"}) {
    // A value that is not valid Unicode counts as unset.
    if (const char* v = std::getenv(name); v != nullptr && is_valid_utf8(v)) {
      c.google_cloud_project = std::string(v);
      break;
    }
  }
  return c;
}

Result<AccountConfig> apply_account_overrides(AccountConfig base, const Json& overrides) {
  if (!overrides.is_object()) return fail("The account configuration must be a JSON object.");
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    const std::string& key = it.key();
    bool known = false;
    for (const auto& f : kTextFields)
      if (f.key == key) {
        if (!it->is_string()) return fail(fmt::format("The account setting {} must be a text.", key));
        base.*(f.field) = it->get<std::string>();
        known = true;
      }
    for (const auto& f : kPortFields)
      if (f.key == key) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535)
          return fail(fmt::format("The account setting {} must be a port number.", key));
        base.*(f.field) = static_cast<std::uint16_t>(it->get<std::uint64_t>());
        known = true;
      }
    for (const auto& f : kWaitFields)
      if (f.key == key) {
        if (!it->is_number_unsigned()) return fail(fmt::format("The account setting {} must be a number.", key));
        base.*(f.field) = std::chrono::milliseconds(it->get<std::uint64_t>());
        known = true;
      }
    if (!known) return fail(fmt::format("Unknown account setting {}.", key));
  }
  return base;
}

std::optional<BrowserSignInConfig> browser_sign_in_config(std::string_view provider, const AccountConfig& c) {
  BrowserSignInConfig b;
  if (provider == "google-antigravity") {
    b = {c.antigravity_client_id, c.google_authorize, c.google_token, google_scopes(true), "/oauth-callback",
         c.antigravity_client_secret, c.antigravity_port, true};
  } else if (provider == "google-gemini-cli") {
    b = {c.gemini_cli_client_id, c.google_authorize, c.google_token, google_scopes(false), "/oauth2callback",
         c.gemini_cli_client_secret, c.gemini_cli_port, true};
  } else if (provider == "openai-codex") {
    b = {c.openai_client_id,
         c.openai_auth + "/api/accounts/authorize",
         c.openai_auth + "/api/accounts/oauth/token",
         "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct",
         "/auth/callback",
         std::nullopt,
         c.openai_port,
         true};
  } else {
    return std::nullopt;
  }
  if (b.client_secret && b.client_secret->empty()) b.client_secret.reset();
  return b;
}

bool SignInStates::begin(std::string_view provider) {
  qv::MutexLock lock(mu_);
  auto it = map_.find(provider);
  if (it != map_.end() && !it->second) return false;
  map_[std::string(provider)] = std::nullopt;
  return true;
}

void SignInStates::set_error(std::string_view provider, std::string error) {
  qv::MutexLock lock(mu_);
  map_[std::string(provider)] = std::move(error);
}

void SignInStates::clear(std::string_view provider) {
  qv::MutexLock lock(mu_);
  if (auto it = map_.find(provider); it != map_.end()) map_.erase(it);
}

std::optional<std::optional<std::string>> SignInStates::get(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = map_.find(provider);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t Accounts::now() const { return time->unix_ms() / 1000; }

Task<void> Accounts::wait(std::chrono::milliseconds d) const { co_await time->sleep(d); }

void Accounts::spawn(Task<void> task) const { runtime->spawn(std::move(task), "provider sign-in"); }

}  // namespace qv::providers::accounts
