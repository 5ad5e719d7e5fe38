#pragma once
// The pieces of the turn loop that decide without talking to anyone: short stop, pause and
// continue words, the loop guard, context sizes, images by model, file-editing tools by
// model family, the output cap and time limit of a round, and the judging of one answer.
//
// Thread safety: pure, except the image-refusal set and the run counter, which are
// process-wide and safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/image_signature.h"
#include "app/core/json.h"
#include "app/tools/tool_list.h"
#include "app/core/mutex.h"
#include "app/core/shared_json.h"
#include "app/providers/dialect.h"
#include "app/providers/providers.h"
#include "app/providers/state.h"

namespace qv::chat {

// ---- Short commands ---------------------------------------------------------------------

inline constexpr std::uint8_t kShortStop = 0;
inline constexpr std::uint8_t kShortPause = 1;
inline constexpr std::uint8_t kShortContinue = 2;
inline constexpr std::uint8_t kShortNone = 255;

// 0 stop, 1 pause, 2 continue, 255 no command. Texts of more than 32 characters are none.
std::uint8_t classify_short_command(std::string_view text);

// ---- Loop guard -------------------------------------------------------------------------

struct TurnTracker {
  std::optional<std::pair<std::string, std::string>> last_call;
  std::chrono::steady_clock::time_point started;
  std::map<std::string, std::uint32_t, std::less<>> calls_per_tool;
  std::uint32_t identical_streak = 0;
  std::uint32_t same_call_failures = 0;
  std::uint32_t consecutive_failures = 0;
  bool reminded = false;
  bool timed = true;
};

TurnTracker new_turn_tracker(std::chrono::steady_clock::time_point now, bool timed);

enum class GuardVerdictKind : std::uint8_t { kContinue, kRemind, kStop };
struct GuardVerdict {
  GuardVerdictKind kind = GuardVerdictKind::kContinue;
  std::string text;
};

// `now` is the monotonic clock at the check.
GuardVerdict loop_guard_check(TurnTracker& tracker, std::string_view name, std::string_view arguments, bool failed,
                              std::chrono::steady_clock::time_point now);

// ---- Context budget ---------------------------------------------------------------------

struct ContextBudget {
  std::uint64_t trim_threshold_bytes = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t item_cap_bytes = 0;
  std::uint64_t tail_min_assistant = 2;
  std::uint64_t tail_min_bytes = 0;
  std::uint64_t summary_input_bytes = 0;
  bool operator==(const ContextBudget&) const = default;
};

// The sizes for a window of `window` tokens (none or 0: 128,000).
ContextBudget context_budget_for_window(std::optional<std::uint64_t> window);
// The model's window from the roster, else from the cached model list.
ContextBudget context_budget(std::string_view provider, std::string_view model, providers::ModelCache& models);

// Bytes of the value as compact JSON; 0 when it cannot be written.
std::uint64_t json_text_len(const Json& value);
std::uint64_t json_text_len(const OrderedJson& value);

// ---- Model limits -----------------------------------------------------------------------

std::optional<std::uint64_t> model_max_output_tokens(std::string_view provider, std::string_view model);
std::optional<std::uint64_t> model_context_window(std::string_view provider, std::string_view model,
                                                  providers::ModelCache& models);

// The output-token cap of a round. `request_bytes` is the serialized messages, system text
// and tool list.
std::uint32_t output_token_cap(std::optional<std::uint64_t> output_limit, std::optional<std::uint64_t> context_window,
                               std::uint64_t request_bytes, bool max_tokens_refused, std::uint32_t floor);
// The body's "max_tokens" when it is a whole number from 0: read from text it is unsigned,
// set by the request code it may be signed.
std::optional<std::uint64_t> body_max_tokens(const OrderedJson& body);
// Seconds the call may take: max_tokens / 100 + 90 (130 without a number), at least 300
// with the hosted web search, at most 600.
std::uint64_t call_time_limit_secs(std::optional<std::uint64_t> max_tokens, bool hosted_web_search);

// ---- Images -----------------------------------------------------------------------------

// The models that refused an image, as "{provider}|{model}"; the program's chat services
// keep one for every turn until exit.
//
// Thread safety: every member may be called from any thread.
class ImageRefusals {
 public:
  void remember(std::string_view provider, std::string_view model);
  bool refused(std::string_view provider, std::string_view model) const;

 private:
  mutable qv::Mutex mu_;
  std::set<std::string, std::less<>> refused_ GUARDED_BY(mu_);
};

// Whether the model takes image input; false for a model in `refusals`.
bool model_accepts_images(std::string_view provider, std::string_view model, const ImageRefusals& refusals,
                          providers::ModelCache& models);
bool image_part_kind(const Json& part);
// Replaces every image part (also nested in tool results) with a text part; gives how many.
std::size_t withhold_images(OrderedJson& value, const std::string& replacement);
// Whether the message or list holds an image part at any depth.
bool holds_image(const OrderedJson& value);

// ---- Tools and requests -----------------------------------------------------------------

// Drops the file-editing tools a model family is not offered, by the edits each listed tool
// declares (a patch text for the GPT-5 families, the whole-file and in-place edits for the
// rest); keeps the order of the rest. A tool the list does not hold edits nothing.
void filter_edit_tools_for_model(SharedJsonList& tools, const qv::tools::ToolList* list, std::string_view model);
// Whether `filter_edit_tools_for_model` would drop any of the tools.
bool edit_tools_filtered_for_model(const SharedJsonList& tools, const qv::tools::ToolList* list, std::string_view model);
std::optional<std::string> tool_definition_name(const OrderedJson& definition);
bool is_known_anthropic_endpoint(const providers::ResolvedEngine& engine);
// "{pid}-{n}", n from the process's id sequence (`next_id_number`).
std::string process_unique_id();
std::string replace_dashes(std::string_view text);

// ---- Judging one answer -----------------------------------------------------------------

using providers::AnswerJudgement;
using providers::AnswerKind;


}  // namespace qv::chat
