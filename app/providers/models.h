#pragma once
// Model lists: the provider model cache in `provider-models.json`, live reads of a
// provider's model-list endpoint (with paging), the lists the pickers show, and the key
// test of the settings window.
//
// Thread safety: what a read remembers lives in the `ProvidersState` it is given
// (app/providers/state.h); the rest is pure.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/ports.h"
#include "app/providers/providers.h"
#include "app/providers/transport.h"

namespace qv::platform {
class CredentialStore;
}

namespace qv::providers {

struct LiveModel {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> context;
  std::optional<bool> images;
  bool free = false;
  bool operator==(const LiveModel&) const = default;
};

struct CacheEntry {
  std::string fp;
  std::uint64_t at = 0;
  std::vector<LiveModel> models;
};

using ModelCacheMap = std::unordered_map<std::string, CacheEntry>;

inline constexpr std::size_t kModelCacheFileCap = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxModelsPerProvider = 5000;

std::filesystem::path model_cache_path();
// Parses the file's text; anything malformed gives an empty map.
ModelCacheMap parse_model_cache(std::string_view text);
std::string serialize_model_cache(const ModelCacheMap& map);
ModelCacheMap load_model_cache();
void save_model_cache(const ModelCacheMap& map);

inline constexpr std::string_view kModelListSecretEntry = "provider-models-fingerprint";

// ---- Picker entries ---------------------------------------------------------------------

struct ThinkingView {
  std::string mode;
  std::vector<std::string> efforts;
  std::optional<std::string> default_level;
};

struct ModelEntry {
  std::string id;
  std::string label;
  std::optional<ThinkingView> thinking;
};

std::optional<LiveModel> parse_live_model(const Json& value);
std::vector<LiveModel> parse_model_list(const Json& reply);
bool label_marks_free(std::string_view label);
std::vector<ModelEntry> roster_models(std::string_view provider);
std::vector<ModelEntry> fallback_model_list(std::string_view provider);
// The fixed model list of a coding-agent engine, its default (empty id) first.
std::vector<ModelEntry> cli_engine_models(std::string_view engine);
std::vector<ModelEntry> live_models_to_entries(std::string_view provider, const std::vector<LiveModel>& models);
void sort_free_first(std::vector<ModelEntry>& entries);
OrderedJson model_entries_json(const std::vector<ModelEntry>& entries);

struct ProvidersState;

struct ModelListIo {
  ProvidersState* state = nullptr;  // the cache and the read marks (required)
  ProviderTransport* transport = nullptr;
  platform::CredentialStore* credentials = nullptr;
  AsyncRuntime* runtime = nullptr;  // background refreshes run here; null: refresh inline
  const TimeSource* time = &system_time();  // the cache's age and the failures' back-off
  // The sign-in providers' own live lists. Null: the built-in list for every one.
  const AccountRequests* accounts = nullptr;
};

struct LiveReadParams {
  std::string provider;
  std::string base_url;
  std::string key;
  std::uint8_t dialect = kDialectOpenAi;
  std::string fingerprint;
};

Task<std::optional<std::vector<LiveModel>>> fetch_live_models(ModelListIo& io, LiveReadParams params);

// The models a picker offers for a provider id: council presets for "moa", the fixed list
// of a coding-agent engine, live lists of built-in providers and the custom gateway. Sign-in
// providers get their roster here (their live catalogues need the account's tokens).
Task<std::vector<ModelEntry>> fetch_provider_models(ModelListIo& io, const ProviderSettings& settings,
                                                    std::string provider);

// ---- Key test ---------------------------------------------------------------------------

struct KeyTestResult {
  bool ok = false;
  std::string outcome;
  std::optional<int> status;
  std::string label;
};
OrderedJson key_test_json(const KeyTestResult& r);  // {"ok","outcome","status","label"}
std::string key_test_url(std::string_view provider, bool bearer, std::string_view base_url);
std::string key_test_outcome_name(std::optional<int> status, bool timed_out);
// `window` is the label of the calling window.
Task<Result<KeyTestResult>> provider_key_test(ProviderTransport& transport, const ProviderSettings& settings,
                                              std::string_view window, std::string id, std::string key);

}  // namespace qv::providers
