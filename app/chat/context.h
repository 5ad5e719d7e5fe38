#pragma once
// Keeping a turn's context within the model's window: the byte budget of a model, the kept
// recent tail and the cut point, trimming of older tool output and media, and compaction
// of the oldest messages into a model-written summary.
//
// Sizes are bytes of compact JSON; a token estimate is that size divided by 4.
//
// The budget, sizes and model limits themselves are the turn loop's (loop_parts.h).
//
// Thread safety: everything but `compact_turn_context` and `prune_thread_history` is pure;
// those two lock `Chat` themselves, one lock at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/chat/loop_parts.h"
#include "app/chat/round_view.h"
#include "app/providers/providers.h"
#include "app/providers/request_view.h"

namespace qv::providers {
struct ProviderIo;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct Chat;

using Messages = std::vector<OrderedJson>;

// Sizes of whole lists (`json_text_len` summed).
std::size_t messages_len(const Messages& messages);

// A turn's messages, each written once as compact JSON when it is added, so the budget, the
// trimming and the request body of every round never serialise the thread again. Read-only
// but for `push_back`; it reads as the plain list wherever one is taken.
class SizedMessages {
 public:
  SizedMessages() = default;
  explicit SizedMessages(Messages messages);
  // The kept ids point into this list's own messages: a copy would point into the original.
  SizedMessages(const SizedMessages&) = delete;
  SizedMessages& operator=(const SizedMessages&) = delete;
  SizedMessages(SizedMessages&&) = default;
  SizedMessages& operator=(SizedMessages&&) = default;

  void push_back(OrderedJson message);
  // Moves every message of `other` to the end, with its text and marks.
  void append(SizedMessages&& other);
  // Keeps the first `n` messages.
  void truncate(std::size_t n);
  // Moves messages [from, from + count) out, with their texts and marks; the rest close up.
  // Taking most of a list from its start moves only what stays.
  SizedMessages take(std::size_t from, std::size_t count);
  // Puts `message` in place of message `i`, found anew.
  void set(std::size_t i, OrderedJson message);

  const Messages& list() const { return messages_; }
  operator const Messages&() const { return messages_; }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const OrderedJson& operator[](std::size_t i) const { return messages_[i]; }
  // `json_text_len` of message `i`, and of them all.
  std::size_t bytes(std::size_t i) const { return marks_[i].text.size(); }
  std::size_t total_bytes() const { return total_; }
  // The compact text of message `i`; null when it cannot be written (invalid UTF-8). Valid
  // until the next `push_back`.
  const std::string* text(std::size_t i) const { return marks_[i].text.empty() ? nullptr : &marks_[i].text; }
  // `holds_image` of message `i`.
  bool image(std::size_t i) const { return marks_[i].image; }
  // Whether message `i` is or holds a tool call or result (see `pairs_tooling`).
  bool tooling(std::size_t i) const { return marks_[i].tooling; }
  // `providers::pair_ids` of message `i` (none for a message that is not tooling).
  const providers::PairIds& pairs(std::size_t i) const { return marks_[i].pairs; }

  // What was found of each message when it was added, so a walk over a long list asks only
  // of the few messages that matter to it.
  bool assistant(std::size_t i) const { return marks_[i].assistant; }
  // A user message that is not a tool result: what the person wrote.
  bool person(std::size_t i) const { return marks_[i].person; }
  // `is_tool_result` of message `i`.
  bool tool_result(std::size_t i) const { return marks_[i].tool_result; }
  // Whether the trimming may shrink message `i` in the chat-completions form (`plain_text`)
  // or the parts form.
  bool may_shrink(std::size_t i, bool plain_text) const {
    return plain_text ? marks_[i].shrinks_plain : marks_[i].shrinks_parts;
  }
  // The size of messages [from, to), and how many of them are assistant messages.
  std::size_t range_bytes(std::size_t from, std::size_t to) const { return before(to) - before(from); }
  std::size_t range_assistants(std::size_t from, std::size_t to) const {
    return assistants_before(to) - assistants_before(from);
  }
  // Indices, in order, of the messages in [from, to) that hold an image, are tooling, may
  // shrink in either form or cannot be written; every other message has none of those marks.
  std::pair<const std::size_t*, const std::size_t*> notable(std::size_t from, std::size_t to) const;

 private:
  // What is known of one message, beside it: one list moves as one.
  struct Marks {
    std::string text;  // empty: not writable, size 0
    providers::PairIds pairs;
    std::size_t bytes_before = 0;       // of the messages before this one in the list
    std::size_t assistants_before = 0;  // the same count of assistant messages
    bool image = false;
    bool tooling = false;
    bool assistant = false;
    bool person = false;
    bool tool_result = false;
    bool shrinks_plain = false;
    bool shrinks_parts = false;
    bool notable() const { return image || tooling || shrinks_plain || shrinks_parts || text.empty(); }
  };
  std::size_t before(std::size_t i) const { return i < marks_.size() ? marks_[i].bytes_before : total_; }
  std::size_t assistants_before(std::size_t i) const {
    return i < marks_.size() ? marks_[i].assistants_before : assistants_;
  }
  Messages messages_;
  std::vector<Marks> marks_;
  std::vector<std::size_t> notable_;  // ascending
  std::size_t total_ = 0;
  std::size_t assistants_ = 0;
};

// The compact JSON size of a request view taken as one list, from the sizes of its
// messages: the size a message was given is kept while it is unchanged, and only the
// messages a step changed or added are measured again. The result is `json_text_len` of the
// view as a JSON array, byte for byte (0 when a message cannot be measured). The written
// texts given with the sizes are kept and forgotten the same way.
class ViewSizes {
 public:
  explicit ViewSizes(std::vector<std::size_t> sizes, std::vector<const std::string*> texts = {});
  // Message `i` was changed.
  void forget(std::size_t i);
  // The view was rebuilt; all of its messages are measured again.
  void forget_all();
  // A message was appended.
  void added();
  std::size_t list_bytes(const Messages& view) const;
  // The kept text of each message of `view`, null where there is none (all null when the
  // view no longer lines up with the sizes).
  std::vector<const std::string*> texts(const Messages& view) const;

 private:
  std::vector<std::optional<std::size_t>> sizes_;
  std::vector<const std::string*> texts_;  // lines up with `sizes_`
};

std::size_t leading_system_count(const Messages& messages);
// Role "tool", or a content list holding a "tool_result" part.
bool is_tool_result(const OrderedJson& message);
std::size_t recent_tail_start(const Messages& messages, std::size_t min_assistant, std::size_t min_bytes);
std::size_t compaction_cut_point(const Messages& messages, std::size_t start, std::size_t tail);
// The range [start, end) to fold; `head` is how many messages the previous summary covers.
std::optional<std::pair<std::size_t, std::size_t>> compaction_range(const Messages& messages,
                                                                    std::size_t min_assistant,
                                                                    std::size_t min_bytes, std::size_t head);
// The same with the sizes the list already holds.
std::optional<std::pair<std::size_t, std::size_t>> compaction_range(const SizedMessages& messages,
                                                                    std::size_t min_assistant,
                                                                    std::size_t min_bytes, std::size_t head);

// A thread's context summary: its text and how many messages after the system message it
// covers.
struct Summary {
  std::string text;
  std::size_t covered = 0;
};

struct TrimResult {
  Messages messages;
  std::vector<std::size_t> sizes;  // `json_text_len` of each of `messages`
  // With a `SizedMessages` input: the kept text of each message taken over unchanged, null
  // for what the trimming made; valid while the input is unchanged. All null otherwise.
  std::vector<const std::string*> texts;
  std::size_t tool_outputs_elided = 0;
  std::size_t media_elided = 0;
  std::size_t bytes_saved = 0;
  std::size_t size = 0;
  bool summary_inserted = false;
};

// `plain_text` selects the chat-completions form (role "tool" messages, "image_url" parts);
// otherwise the parts form.
TrimResult trim_provider_messages(const Messages& messages, bool plain_text, const std::optional<Summary>& summary,
                                  const ContextBudget& budget);
// The same result, measuring only what the trimming changed.
TrimResult trim_provider_messages(const SizedMessages& messages, bool plain_text,
                                  const std::optional<Summary>& summary, const ContextBudget& budget);
// The same trimming as a round's view: the messages taken over unchanged are shared, not
// copied. `messages` must outlive the view.
struct TrimmedView {
  RoundView view;
  std::size_t tool_outputs_elided = 0;
  std::size_t media_elided = 0;
  std::size_t bytes_saved = 0;
  std::size_t size = 0;
  bool summary_inserted = false;
};
TrimmedView trim_round_view(const SizedMessages& messages, bool plain_text, const std::optional<Summary>& summary,
                            const ContextBudget& budget);
// `trim_provider_messages(...).size` without copying the list.
std::size_t trimmed_size(const SizedMessages& messages, bool plain_text, const std::optional<Summary>& summary,
                         const ContextBudget& budget);

// The text that stands for an elided tool output.
std::string elided_tool_output_text(std::size_t size, const std::optional<std::string>& id, const OrderedJson& content);

// Image parts ("image", "image_url", "input_image"), also nested in "content" members.
bool has_image_part(const OrderedJson& value);
void replace_image_parts(OrderedJson& value, std::string_view replacement, std::size_t& count);

OrderedJson user_text_message(bool plain_text, std::string_view text);

// Cuts a text to `n` code points, adding "…" when it was longer.
std::string cut_with_ellipsis(std::string_view text, std::size_t n);

// ---- Compaction ----

enum class TranscriptLevel : std::uint8_t { full = 0, short_tools = 1, no_tools = 2, said_only = 3 };
std::string render_events(const Messages& messages, std::size_t begin, std::size_t end, TranscriptLevel level);
// The transcript of [begin, end) within `limit` bytes, at the first level that fits.
std::string compaction_transcript(const Messages& messages, std::size_t begin, std::size_t end, std::size_t limit);

extern const std::string_view kCompactionSystemText;

// Asks the model for a summary. The asker is `model_generate` of the program; tests give
// their own.
using SummaryAsker = std::function<Task<Result<std::string>>(const providers::ResolvedEngine& engine,
                                                             std::string system, std::string user,
                                                             std::uint32_t max_tokens)>;
SummaryAsker model_summary_asker(providers::ProviderIo& io);

// `models` must outlive the summary.
Task<std::optional<Summary>> compact_conversation(const SummaryAsker& ask, const providers::ResolvedEngine& engine,
                                                  providers::ModelCache& models, const Messages& messages,
                                                  const std::optional<Summary>& previous);

struct CompactionContext {
  Chat* chat = nullptr;
  providers::ModelCache* models = nullptr;  // the cached model lists (required)
  ipc::EventSink* events = nullptr;  // null: no progress events
  std::string thread_key;
  std::string conversation_id;
  providers::ResolvedEngine engine;
  std::string run_id;
  std::uint64_t round = 0;
  bool quiet = false;  // a background task's turn reports no progress
  std::vector<std::string>* notes = nullptr;
  const TimeSource* time = &system_time();
  // Writes the marker on its blocking pool, off the I/O threads; null: in place.
  AsyncRuntime* runtime = nullptr;
};

inline constexpr std::string_view kCompactedNote =
    "Your context was compacted to fit the model window; the older events are a summary now and the request above "
    "is your objective. Continue the current task from the existing transcript, preserving completed work. If an "
    "action was interrupted, inspect its state before deciding whether to retry it. Do not restart the task or "
    "repeat completed actions.";

// Folds the oldest messages of a running turn into a summary, with progress, the marker
// message and the note; none when nothing is to fold or no summary came.
Task<std::optional<Summary>> compact_turn_context(CompactionContext& context, const SummaryAsker& ask,
                                                  const Messages& messages, const std::optional<Summary>& previous,
                                                  std::optional<Summary> ready);

// Removes trailing acknowledgements, compaction and council entries and then the newest
// remaining message from the thread's cached history (a failed turn's own message).
void prune_thread_history(Chat& chat, std::string_view thread_key);

}  // namespace qv::chat
