#pragma once
// Model providers: the built-in provider table, provider names and endpoints, the engine
// of a companion's turn, reasoning effort, and the request headers of both wire dialects.
// Requests, streams and one-shot questions are in chat.h; usage receipts in usage.h;
// model lists and the key test in models.h; reply reading in reply_reading.h.
//
// Thread safety: every function here is pure or reads constant data, except the test-only
// base-URL overrides, which take their own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::platform {
class CredentialStore;
}

namespace qv::providers {

inline constexpr std::uint8_t kDialectAnthropic = 0;
inline constexpr std::uint8_t kDialectOpenAi = 1;

// One row of the built-in provider table.
struct ProviderInfo {
  std::string_view id;
  std::string_view display_name;
  std::uint8_t dialect = kDialectOpenAi;
  bool keyless = false;
  std::string_view base_url;  // no trailing slash; empty for rows without an endpoint
  std::string_view default_model;
  std::optional<std::string_view> note;  // why the provider cannot be used directly
  std::optional<std::string_view> key_env;
  std::string_view color;
};

// The row with exactly this id (byte for byte), or nullopt. "custom" is not a row.
std::optional<ProviderInfo> builtin_provider(std::string_view id);
// The 94 rows in table order.
std::span<const ProviderInfo> builtin_provider_rows();

inline constexpr std::string_view kNeutralColor = "#8C8C8C";

// Display name and colour: "Custom gateway" for "custom", the row's for a known id, the
// id itself for anything else.
std::pair<std::string, std::string> provider_names(std::string_view id);

// ---- Reasoning effort -------------------------------------------------------------------

// How a model takes its thinking: the roster's "effort", "budget", "anthropic-adaptive" and
// "anthropic-budget-effort".
enum class ThinkingMode : std::uint8_t { effort, budget, anthropic_adaptive, anthropic_budget_effort };

struct ReasoningChoice {
  std::string effort;                   // as the provider expects it
  std::optional<std::uint32_t> budget;  // budget and anthropic_budget_effort only
  ThinkingMode mode = ThinkingMode::effort;
  bool operator==(const ReasoningChoice&) const = default;
};

struct ThinkingSpec {
  ThinkingMode mode = ThinkingMode::effort;
  std::vector<std::string> efforts;
  std::vector<std::pair<std::string, std::string>> effort_map;      // later keys replace earlier
  std::vector<std::pair<std::string, std::uint32_t>> effort_budgets;
  std::optional<std::string> default_level;
};

// The built-in roster's "providers" object (parsed once, then shared).
const Json& chat_model_roster();
std::optional<ThinkingSpec> parse_thinking_spec(const Json* slot);
std::optional<ReasoningChoice> resolve_reasoning_effort(std::string_view provider, std::string_view model,
                                                        std::string_view requested);
std::string_view thinking_mode_name(ThinkingMode mode);

// ---- Engines ----------------------------------------------------------------------------

// ---- Council ----------------------------------------------------------------------------
// The council settings as engine choice reads them (the `moa` record of settings.json).

struct CouncilSlot {
  std::string provider, model, effort;
  bool enabled = true;
};

struct CouncilPreset {
  bool enabled = true;
  std::string fanout = "userTurn";
  std::uint32_t every_n = 3;
  CouncilSlot aggregator;
  std::optional<double> aggregator_temperature;
  std::vector<CouncilSlot> reference_models;
  std::optional<std::uint64_t> reference_timeout_secs;
  std::optional<double> reference_temperature;
};

struct CouncilSettings {
  std::string default_preset = "default";
  std::string privacy_filter;
  std::map<std::string, CouncilPreset> presets;  // ordered by name
};

// The settings this area reads (camelCase keys of settings.json in comments).
struct ProviderSettings {
  std::string custom_base_url;                        // customBaseUrl
  std::string custom_model;                           // customModel
  std::string custom_dialect = "openAI";              // customDialect: "openAI" or "anthropic"
  std::map<std::string, std::string> provider_models;  // providerModels
  std::string model;                                  // model (older setting, anthropic only)
  CouncilSettings moa;                                // moa
  // Built-in rows whose base URL points elsewhere (tests aim them at a loopback peer);
  // settings.json has no such key, so the program's settings leave it empty.
  std::map<std::string, std::string, std::less<>> base_url_overrides;
};

// The row as `builtin_provider` gives it, with its base URL overridden as `settings` say.
// The row's texts stay valid as long as `settings` does.
std::optional<ProviderInfo> builtin_provider(std::string_view id, const ProviderSettings& settings);

struct CouncilPlan;

// The engine of one turn.
struct ResolvedEngine {
  std::string label;
  std::string provider;
  std::string base_url;
  std::string key_name;  // "provider-{id}"; empty for coding-agent engines
  std::string model;
  std::optional<ReasoningChoice> reasoning;
  std::uint8_t dialect = kDialectAnthropic;
  std::shared_ptr<const CouncilPlan> council;  // shared by every copy of a council engine
  bool openai_compatible() const { return dialect == kDialectOpenAi; }
};

enum class CouncilCadence : std::uint8_t { kUserTurn = 0, kPerIteration = 1, kEveryN = 2 };

struct CouncilReference {
  CouncilSlot slot;
  std::string label, accent;
  std::optional<ResolvedEngine> engine;  // absent when unreachable
  std::string error;                     // why it is unreachable
};

struct CouncilPlan {
  std::optional<double> reference_temperature;
  std::optional<double> speaker_temperature;
  std::string preset_name;
  CouncilSlot speaker;
  std::string speaker_label, speaker_accent;
  std::vector<CouncilReference> references;
  CouncilCadence cadence = CouncilCadence::kUserTurn;
  std::uint32_t every_n = 0;
  std::uint64_t reference_timeout_secs = 90;
  std::uint32_t word = 0;  // left to the council runner
  std::uint8_t privacy = 0;  // 0 off, 1 display, 2 full
};

// Provider endpoint for an id under the settings ("custom" or a built-in row).
Result<ResolvedEngine> resolve_custom_provider(std::string_view id, const ProviderSettings& settings);
// The same with `model` chosen for this one call (the caller's settings stay unchanged).
Result<ResolvedEngine> resolve_model_engine(std::string_view id, std::string_view model,
                                            const ProviderSettings& settings);

// The companion fields engine choice reads.
struct CompanionEngineChoice {
  std::string provider;
  std::string model;
  std::string effort;
};

// Who looks for a coding-agent engine's program (with `coding::find_cli_program`, the one
// search every run of it uses).
enum class CliProgramCheck {
  here,     // engine choice refuses a program that is not installed
  its_run,  // the caller's run looks for it and says in its own words that it is missing
};

// The engine of a companion's turn: the council ("moa"), a coding-agent program or a
// provider model.
Result<ResolvedEngine> resolve_companion_engine(const CompanionEngineChoice& companion,
                                                const ProviderSettings& settings,
                                                CliProgramCheck check = CliProgramCheck::here);

// ---- Endpoints, keys and headers --------------------------------------------------------

bool is_cli_engine(std::string_view provider);
// Sign-in (account) providers whose tokens stand in for a key.
bool is_account_provider(std::string_view provider);
bool is_account_provider_key(std::string_view key_name);
ResolvedEngine with_minimal_effort(const ResolvedEngine& engine);

// The key to send: empty means none. Fails with the missing-key sentence.
Result<std::string> provider_api_key(const ResolvedEngine& engine, platform::CredentialStore& store);

// The opencode gateway. Its host is a setting of the implementation.
inline constexpr std::string_view kOpencodeHost = "https://opencode.ai";
std::string opencode_openai_base_url();
bool is_zen_gateway_url(std::string_view base_url);
bool is_opencode_zen(const ResolvedEngine& engine);
// 32 lower-case hex digits, made once per request run for gateway subscription URLs.
std::string make_gateway_session_id();

std::string trim_trailing_slashes(std::string_view url);
std::string provider_endpoint_url(bool openai_compatible, std::string_view base_url);
std::string anthropic_beta_value(const std::optional<ReasoningChoice>& reasoning);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The fixed headers of a chat request, in order, with the gateway headers when needed.
Result<HeaderList> chat_request_headers(const ResolvedEngine& engine, std::string_view key,
                                        const std::optional<std::string>& session);

}  // namespace qv::providers
