// Keys, endpoint URLs and the fixed request headers of both dialects.

#include <fmt/format.h>

#include "app/core/random.h"
#include "app/platform/credentials.h"
#include "app/providers/internal.h"
#include "app/providers/providers.h"
#include "app/settings/stored_keys.h"

namespace qv::providers {

namespace {
// Settles which credential an engine uses and turns engine, key and optional session into request
// headers. A key name made of this prefix and a provider id links the parts: it marks account
// providers, which get an empty key here, and it finds the built-in row that may allow a missing
// key. An empty key is therefore a valid result that chat_request_headers has to handle. The
// gateway test on the base URL decides whether a session must exist before headers can be built.
constexpr std::string_view kAccountPrefix = "provider-";
constexpr std::string_view kZenPrefixes[] = {"/inference/go/", "/zen/go/"};
}  // namespace

bool is_account_provider(std::string_view p) {
  return p == "cursor" || p == "openai-codex" || p == "google-antigravity" || p == "muse-code" || p == "xai-oauth" ||
         p == "kimi-code" || p == "github-copilot" || p == "google-gemini-cli";
}

bool is_account_provider_key(std::string_view key_name) {
  // The prefix has nine characters, so a size above 8 keeps the second substr in range; a bare
  // "provider-" leaves an empty id, which matches no account provider.
  return key_name.size() > 8 && key_name.substr(0, kAccountPrefix.size()) == kAccountPrefix &&
         is_account_provider(key_name.substr(kAccountPrefix.size()));
}

ResolvedEngine with_minimal_effort(const ResolvedEngine& engine) {
  ResolvedEngine copy = engine;
  copy.reasoning = resolve_reasoning_effort(engine.provider, engine.model, "minimal");
  return copy;
}

std::optional<std::string> stored_provider_key(platform::CredentialStore& store, std::string_view name) {
  const auto read = [&store](std::string_view entry) -> std::optional<std::string> {
    auto value = store.read(entry);
    // A failed read, an absent entry and an empty value all count as no key, so each lets the
    // lookup go on to the older entry name.
    if (!value.ok() || !value.value() || value.value()->empty()) return std::nullopt;
    return std::move(*value.value());
  };
  if (auto key = read(name)) return key;
  if (auto older = settings::stored_key_entry_name(name)) return read(*older);
  return std::nullopt;
}

Result<std::string> provider_api_key(const ResolvedEngine& engine, platform::CredentialStore& store) {
  if (is_cli_engine(engine.provider)) return std::string();
  if (is_account_provider_key(engine.key_name)) return std::string();
  std::optional<std::string> stored = stored_provider_key(store, engine.key_name);
  bool keyless = false;
  // A keyless provider still uses a stored key if there is one; the flag turns a missing key from
  // a failure into an empty string.
  if (engine.key_name.substr(0, kAccountPrefix.size()) == kAccountPrefix)
    if (auto row = builtin_provider(std::string_view(engine.key_name).substr(kAccountPrefix.size()))) keyless = row->keyless;
  if (!stored && !keyless) return fail(fmt::format("No API key for {}. Open Settings to add one.", engine.label));
  return stored ? std::move(*stored) : std::string();
}

std::string opencode_openai_base_url() { return fmt::format("{}/inference/openai/v1", kOpencodeHost); }

bool is_zen_gateway_url(std::string_view base_url) {
  // Both prefixes end in a slash, so the path /zen/go/v1 matches while /zen/go alone does not.
  for (auto path : kZenPrefixes) {
    std::string prefix = fmt::format("{}{}", kOpencodeHost, path);
    if (base_url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool is_opencode_zen(const ResolvedEngine& engine) {
  return engine.provider == "opencode-zen" && engine.base_url == opencode_openai_base_url();
}

std::string make_gateway_session_id() { return random_hex(16); }

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The Anthropic form adds the version itself, so "base/" gives "base/v1/messages"; the OpenAI form
// adds none, so "base/v1/" gives "base/v1/chat/completions".
std::string provider_endpoint_url(bool openai_compatible, std::string_view base_url) {
  return trim_trailing_slashes(base_url) + (openai_compatible ? "/chat/completions" : "/v1/messages");
}

std::string anthropic_beta_value(const std::optional<ReasoningChoice>& reasoning) {
  if (reasoning && (reasoning->mode == ThinkingMode::anthropic_adaptive || reasoning->mode == ThinkingMode::anthropic_budget_effort))
    return "server-side-fallback-2026-07-01,effort-2025-11-24";
  return "server-side-fallback-2026-07-01";
}

Result<HeaderList> chat_request_headers(const ResolvedEngine& engine, std::string_view key,
                                        const std::optional<std::string>& session) {
  HeaderList h;
  h.emplace_back("content-type", "application/json");
  if (engine.dialect == kDialectAnthropic) {
    h.emplace_back("x-api-key", std::string(key));
    h.emplace_back("anthropic-version", "2023-06-01");
    h.emplace_back("anthropic-beta", anthropic_beta_value(engine.reasoning));
  } else if (!key.empty()) {
    // An empty key leaves the header out, so a keyless provider is not sent a Bearer with nothing
    // after it.
    h.emplace_back("authorization", fmt::format("Bearer {}", key));
  }
  if (is_zen_gateway_url(engine.base_url)) {
    if (!session) return fail("OpenCode Go session is unavailable.");
    h.emplace_back("x-opencode-session", *session);
    h.emplace_back("user-agent", "Quonvelli");
  }
  return h;
}

}  // namespace qv::providers
