#pragma once
// The private shared-memory store: opening `shared-memory.db` at start (schema, migrations,
// meta checks, consent policy, retention purge) and the `Runtime` that holds the result for
// the life of the process.
//
// Thread safety: the open store lives inside `Runtime` behind one lock; every use of the
// connection goes through `Runtime::with_store`, which holds that lock for the whole call.
// Never wait on anything else inside it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/clock.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/platform/sha256.h"

namespace qv::shared_memory {

// The program's own companions, as one harness.
inline constexpr std::string_view kOwnHarness = "quonvelli";

inline constexpr int kSchemaVersion = 5;

// Every failure of the store's own SQL is this one sentence; the engine's text is dropped.
inline constexpr std::string_view kStoreError =
    "The private shared memory store could not complete this operation.";
Error store_error();

// The store's connection: the common one, opened without following a link at the path and
// with its own busy timeout, plus the one-value reads the store makes.
class StoreDb : public Db {
 public:
  explicit StoreDb(Db db) : Db(std::move(db)) {}
  // The text of the first column of a one-row query; nullopt for "no row".
  Result<std::optional<std::string>> read_text(std::string_view sql);
  // The integer of the first column of a one-row query; 0 for "no row".
  Result<std::int64_t> read_int(std::string_view sql);
};
// Must name the model the front end's embedding worker loads; a change drops all vectors.
inline constexpr std::string_view kVectorModel =
    "Xenova/paraphrase-multilingual-MiniLM-L12-v2@2c4055b12046f11709e9df2c122e59ffbdc2f900:q8:mean:normalized:384";
inline constexpr std::string_view kExtractorRevision = "2026-11-16-purpose-subjects";

inline constexpr std::string_view kDirectoryError = "Could not create the private shared memory directory.";
inline constexpr std::string_view kSymlinkError = "The shared memory database must not be a symbolic link.";
inline constexpr std::string_view kNewerVersionError = "This shared memory store requires a newer version of Quonvelli.";
inline constexpr std::string_view kPolicyError =
    "The private shared memory policy is unreadable; no collection was started.";
inline constexpr std::string_view kConsentError =
    "The private consent revision is unreadable; no collection was started.";

struct HarnessPermission {
  bool enabled = false;
  bool read_sessions = false;
  bool import_history = false;
  bool extract_memories = false;
  bool contribute = false;
  bool query = false;
  bool share = false;
  std::vector<std::string> roots;
  bool operator==(const HarnessPermission&) const = default;
};

struct ProjectPermission {
  std::string id;
  std::string root;
  std::string organization;
  std::vector<std::string> harness_ids;
  std::vector<std::string> share_with;
  bool operator==(const ProjectPermission&) const = default;
};

// The consent policy; the defaults are "nothing granted".
struct Preferences {
  bool enabled = false;
  bool discovery = false;
  bool extraction = false;
  bool conversation_facts = false;
  bool transcript_context = false;
  bool sharing = false;
  bool injection = false;
  bool background_sync = false;
  bool paused = false;
  bool semantic_model = false;
  std::uint32_t retention_days = 90;
  std::string companion_project;
  bool auto_projects = false;
  bool all_harnesses = false;
  std::map<std::string, HarnessPermission> harnesses;
  std::vector<ProjectPermission> projects;
  bool operator==(const Preferences&) const = default;
};

// Reads the policy document: keys in any order, unknown keys ignored, a missing key takes
// its default; a wrong type or a key given twice in one object fails.
Result<Preferences> preferences_visitor(std::string_view document);

// One harness as the settings page shows it.
struct HarnessInfo {
  std::string id;
  std::string name;
  bool detected = false;
  bool compatible = false;
  bool supported = false;
  bool enabled = false;
  bool connected = false;
  bool sync_active = false;
  std::optional<std::string> version;
  std::vector<std::string> locations;
  std::vector<std::string> sources;
  std::optional<std::int64_t> last_sync;
  std::uint64_t sessions = 0;
  std::uint64_t memories = 0;
  std::optional<std::string> error;
  std::string note;
  bool operator==(const HarnessInfo&) const = default;
};

// Reads a stored harness list: a JSON array of harness objects with every key but
// `version`, `lastSync` and `error`; unknown keys are skipped. Fails with "missing field
// `{}`" or "duplicate field `{}`" (or a type complaint).
Result<std::vector<HarnessInfo>> read_harness_info_list(std::string_view document);

// False when some object of the JSON text names a key twice (or the text is no JSON).
bool json_keys_unique(std::string_view text);

// The open store.
struct SharedStore {
  Preferences preferences;
  std::vector<HarnessInfo> discovered;  // the last installation discovery
  StoreDb connection;
  std::uint64_t revision = 0;  // consent revision, below 2^53
  std::set<std::string> syncing;
};

// Opens `shared-memory.db` in the data folder, creating and migrating it. Never raises; the
// failure is one sentence for the user. `clock` dates the retention purge.
Result<SharedStore> open_shared_memory_store(const Clock& clock = {});

// ---- Store operations used by the opening ----

// Deletes memories without an origin, realigns drifted memories with their newest origin
// and renumbers the affected subjects. Runs inside the caller's transaction.
Result<void> prune_shared_memories(Db& db);
// The same for the memories the caller's transaction touched: memories nothing else touched
// keep their origins and so have nothing to prune. `renumbered`, when set, is told each chain
// it wrote (project, organization, and the ids with their active flags in chain order).
using RenumberedChain = std::function<void(const std::string& project, const std::string& organization,
                                           const std::vector<std::pair<std::int64_t, bool>>& chain)>;
Result<void> prune_touched_memories(Db& db, const std::set<std::int64_t>& touched,
                                    const RenumberedChain& renumbered = {});

// With `enabled`, deletes memories unused and unindexed for `retention_days` and those past
// their expiry. Does nothing otherwise.
Result<void> purge_expired_shared_memories(Db& db, std::uint32_t retention_days, bool enabled,
                                           std::uint64_t now_ms);

// Moves memories still keyed by the old digest subjects to their purpose subjects and
// renumbers the touched chains. Runs inside the caller's transaction.
Result<void> refresh_memory_subjects(Db& db);

// Renumbers the version chain of one subject: oldest source first, the newest active. With
// `written`, the ids of the chain and the active flag each got, in chain order.
Result<void> rechain_subject(Db& db, std::string_view project_id, std::string_view organization,
                             std::string_view subject,
                             std::vector<std::pair<std::int64_t, bool>>* written = nullptr);

// Appends one audit row dated `now_ms` and keeps the newest 200. Runs inside the caller's
// lock and transaction.
Result<void> shared_audit_log(Db& db, std::string_view harness_id, std::string_view operation, std::string_view status,
                              std::string_view detail, std::uint64_t now_ms);

// ---- Subject keys ----
// (The label of a subject is the marker label of the extractor: "decisions", "architecture",
// "preferences", "procedures", "outcomes" or "task-state".)

// The first `limit` words of `text`, split at every character that is neither a letter
// nor a digit, lower-cased.
std::vector<std::string> normalized_words(std::string_view text, std::size_t limit);
// The first 128 normalized words joined by single blanks.
std::string normalized_form(std::string_view text);
// The subject key of a statement under `label`.
std::string subject_for(std::string_view label, std::string_view text);
// The normalized head and tail of an assertion ("name is value"), or none.
std::optional<std::pair<std::string, std::string>> split_assertion(std::string_view text);
// The normalized words through the canonical-word table; dropped words leave no gap.
std::vector<std::string> canonical_words(std::string_view text);
// Mixed-case words and the words inside backtick pairs, lower-cased.
std::set<std::string> distinctive_names(std::string_view text);
// The words that hold a digit or are a marker word ("not", "before", ...).
std::set<std::string> marker_words(const std::vector<std::string>& words);
// The words without "database" beside a name and without "application" before "data".
std::vector<std::string> filter_subject_words(const std::vector<std::string>& words,
                                              const std::set<std::string>& names);
// The name before the first storage verb ("store", "run", ...) of the words: a distinctive
// name ahead of it, else the word right before it; none without such a verb.
std::optional<std::string> key_before_verb(const std::vector<std::string>& words, const std::set<std::string>& names);
using platform::sha256_hex;
// The digest key older extraction rules gave every statement: label, ":", SHA-256 of the
// normalized form in lower-case hex.
std::string legacy_subject(std::string_view label, std::string_view text);

}  // namespace qv::shared_memory
