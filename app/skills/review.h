#pragma once
// Skill review: a model reads one companion's captured lessons, skills, skill usage and
// recent conversation, and answers a plan of operations that create or patch skills. Here
// the plan and outcome formats, the learning store's lesson and run bookkeeping, the prompt
// with its fingerprint, applying the operations and the review run itself.
//
// Thread safety: no state between calls; the lesson reads go through the given library's
// connection, every other store step opens its own. The one-review-per-companion guard is the
// library's (`SkillLibrary::reviews`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::skills {

class SkillLibrary;

struct Experience {
  std::string cue, lesson, evidence, confidence, verdict;
  bool operator==(const Experience&) const = default;
};

struct ReplacePair {
  std::string find, replacement;
};

struct ReviewOperation {
  enum class Kind { create, patch, unsupported } kind = Kind::unsupported;
  std::string name, description, body;  // create
  std::string id;                       // patch
  std::vector<ReplacePair> replace;
  std::optional<std::string> patch_description, patch_body, append, prepend;
  std::string message;  // unsupported
};

struct ReviewPlan {
  std::vector<ReviewOperation> operations;
  std::optional<Experience> experience;
  bool no_entry = false;
};

struct Outcome {
  std::vector<std::string> created, updated, skipped;
  std::optional<Experience> experience;
  bool no_entry = false;
  bool cached = false;
  std::vector<std::string> proposed;
  bool operator==(const Outcome&) const = default;
};

Result<ReviewPlan> read_review_plan(std::string_view reply);
OrderedJson outcome_json(const Outcome& outcome);
std::string write_review_outcome_json(const Outcome& outcome);
Result<Outcome> read_cached_outcome(std::string_view text);
std::string review_run_summary(const Outcome& outcome);
std::string name_slug(std::string_view text);

// ---- lessons and runs ----

struct PendingSignal {
  std::int64_t id = 0;
  std::string kind, text;
  std::int64_t created_at = 0;
};
Result<std::vector<PendingSignal>> pending_skill_signals(SkillLibrary& library, std::string_view companion_id);
bool has_pending_skill_signals(SkillLibrary& library, std::string_view companion_id);
Result<void> record_skill_signal(Db& db, std::string_view companion_id, std::string_view conversation_id,
                                 std::string_view kind, std::string_view text, std::uint64_t now_ms);

// ---- the review ----

struct ReviewTurn {
  std::string role, text;
};

struct ReviewInput {
  std::string companion_id, companion_name, conversation_id;
  std::vector<ReviewTurn> turns;
  std::string trigger_kind = "manual";  // or "conversation"
  std::optional<std::string> request;
};

// Bookkeeping of one review; statement errors are ignored.
void bump_signal_attempts(Db& db, std::string_view companion_id, const std::vector<std::int64_t>& ids,
                          std::uint64_t now_ms);
void mark_signals_applied(Db& db, std::string_view companion_id, const std::vector<std::int64_t>& ids,
                          std::uint64_t now_ms);
void record_skill_run(Db& db, const ReviewInput& input, std::string_view status, const Outcome& outcome,
                      std::string_view fingerprint, std::uint64_t input_tokens, std::uint64_t output_tokens,
                      std::uint64_t now_ms);

struct ReviewPrompt {
  std::string system, user, fingerprint;
  std::vector<std::int64_t> signal_ids;
};
Result<ReviewPrompt> build_review_prompt(SkillLibrary& library, const ReviewInput& input, std::uint64_t now_ms);

// `auto_save`: the skillLearningMode is "auto", so new skills are saved; otherwise they are
// proposed. Patches are saved in every mode.
Result<Outcome> apply_review_operations(SkillLibrary& library, std::string_view companion_id,
                                        const std::vector<ReviewOperation>& operations,
                                        std::optional<Experience> experience, bool auto_save, std::uint64_t now_ms);

struct GeneratedText {
  std::string text;
  std::uint64_t input_tokens = 0, output_tokens = 0;
};
// One model request with the system and user texts; the program's is `model_generate`.
using ReviewGenerate = std::function<Task<Result<GeneratedText>>(std::string system, std::string user)>;

// `library` outlives the review. The store work runs on `runtime`'s blocking pool (null: in place).
Task<Result<Outcome>> skill_review(SkillLibrary& library, ReviewGenerate generate, ReviewInput input, bool auto_save,
                                   AsyncRuntime* runtime = nullptr);

}  // namespace qv::skills
