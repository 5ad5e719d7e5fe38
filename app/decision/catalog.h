#pragma once
// The decision model catalogue: the small models a decision route may name. It is the
// built-in list, compiled in as JSON text, or, when `decision-models.json` in the data
// folder holds a usable list, the built-in `typesafe` rows followed by the saved rows.
// A `DecisionCatalog` parses it again only when the saved file's path, size or
// modification time changes; the program owns one as managed state, tests build their own.
//
// Thread safety: every function and every `DecisionCatalog` member may be called from any
// thread at once. A catalogue's last parse sits behind its own lock, held only to read or
// replace it, never while the file is read.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mutex.h"
#include "app/settings/settings.h"

namespace qv::decision {

// One row; identified by the exact (provider, model) pair.
struct DecisionModel {
  std::string provider;  // "openrouter" or "typesafe"
  std::string model;
  std::string name;
  std::optional<std::string> input_price;
  std::optional<std::string> output_price;
  std::vector<std::string> input_modalities;
  bool available = false;
  bool operator==(const DecisionModel&) const = default;
};

inline constexpr std::size_t kCatalogFileLimit = 2'097'152;
inline constexpr std::size_t kMaxCatalogRows = 1'024;

// The built-in list, in its order.
std::vector<DecisionModel> builtin_decision_models();

// data folder / decision-models.json
std::filesystem::path decision_catalog_path();

// The services' API hosts. They are constants: a key is only ever sent to them. Tests
// replace them with a loopback origin (`loopback_decision_hosts`), nothing else can.
struct DecisionHosts {
  std::string openrouter = "https://openrouter.ai";
  std::string typesafe = "https://api.typesafe.ai";
};

// Both hosts as "http://127.0.0.1:{port}" when `origin` is exactly such an origin.
std::optional<DecisionHosts> loopback_decision_hosts(std::string_view origin);

// The endpoint of a decision provider, compared exactly; none for any other id.
std::optional<std::string> decision_endpoint(std::string_view provider, const DecisionHosts& hosts = {});

// OpenRouter's listing of decision models.
std::string decision_listing_url(const DecisionHosts& hosts = {});

// Every byte an ASCII letter or digit or one of "-_.:/~"; the empty text passes.
bool valid_model_id(std::string_view id);

// The row constraints: a provider with an endpoint, a model id of 1 to 200 valid bytes, a
// printable name of 1 to 300 bytes, input kinds holding "text" (at most 8, known kinds
// only) and prices that are finite non-negative decimals of at most 40 bytes.
bool decision_model_valid(const DecisionModel& row);

// The JSON array form, compact, keys in row order, absent prices as null.
std::string write_decision_catalog_json(const std::vector<DecisionModel>& rows);

// Reads the JSON array form; none when the text is not such an array (a repeated key, a
// value of the wrong type, a missing required key, trailing text). Rows are not validated.
std::optional<std::vector<DecisionModel>> read_decision_catalog_json(std::string_view text);

// The catalogue as the settings repair compares it (what `settings::load_settings` takes),
// shared and read-only: it stays valid while held, whatever later reads find.
using CatalogRefs = std::shared_ptr<const std::vector<settings::DecisionModelRef>>;

namespace detail {
// The saved file as last seen: its path, size and modification time.
struct CatalogStamp {
  std::filesystem::path path;
  bool present = false;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const CatalogStamp&) const = default;
};
struct CatalogSnapshot;
}  // namespace detail

// The effective catalogue and its last parse. Two catalogues share nothing.
class DecisionCatalog {
 public:
  DecisionCatalog() = default;
  DecisionCatalog(const DecisionCatalog&) = delete;
  DecisionCatalog& operator=(const DecisionCatalog&) = delete;

  // The effective catalogue; never fails.
  std::vector<DecisionModel> rows() const EXCLUDES(mu_);
  // The same as (provider, model) pairs. While the file stays as it was, every call answers
  // the same shared copy.
  CatalogRefs refs() const EXCLUDES(mu_);

 private:
  std::shared_ptr<const detail::CatalogSnapshot> snapshot() const EXCLUDES(mu_);

  mutable qv::Mutex mu_;
  // The saved file as it was when `parsed_` was made; none before the first cached parse.
  mutable std::optional<detail::CatalogStamp> stamp_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const detail::CatalogSnapshot> parsed_ GUARDED_BY(mu_);
};

}  // namespace qv::decision
