#pragma once
// The council step of a turn whose engine is a council: before a provider call the voices of
// the preset may be asked, all at once and each under its own time limit, for private advice
// on the conversation so far. Their answers become one reference text that the speaker gets
// as the last user content of its request; the consultation is shown through `moa-progress`
// and stored once per turn as the council record.
//
// Thread safety: a step runs inside its turn's task; the voices' requests run beside it on
// the same executor and hand their results over under one lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/chat/append.h"
#include "app/core/json.h"
#include "app/providers/providers.h"

namespace qv::providers {
struct ProviderIo;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct Chat;

inline constexpr std::string_view kVoicePrompt =
    "You are one voice in a Mixture of Agents council. Read the conversation and give the acting model concise, "
    "high-signal guidance for its next step. Focus on what to do next, tool strategy, risks, contradictions, and "
    "anything the conversation implies but does not state. Do not address the user. Do not ask questions. Your answer "
    "is private advice, not a reply.";
inline constexpr std::string_view kAdvisoryPrompt =
    "Give your advisory now. Do not answer the user directly unless that is the only useful thing to say.";

// Kept for the whole turn on a council engine.
struct CouncilTurnState {
  std::string last_user_text;
  std::optional<std::string> reference;
  std::uint32_t repeats = 0;  // steps since the user text last changed, saturating
  bool record_stored = false;
};

struct VoiceResult {
  std::string provider, model, label, accent;
  std::string status;  // "ok", "empty" or "failed"
  std::uint64_t ms = 0;
  std::uint64_t tokens_in = 0, tokens_out = 0;
  std::optional<std::string> error;
  std::string text;
  bool usable() const;
};

// What the step needs of its turn.
struct CouncilTurn {
  providers::ProviderIo* io = nullptr;
  Chat* chat = nullptr;              // null: no record is stored
  ipc::EventSink* events = nullptr;  // null: no progress
  std::string thread_key, conversation_id, run_id;
  std::uint64_t round = 0;
  std::shared_ptr<StopSignal> stop;  // null: never stopped
  bool reports_progress = true;
  const TimeSource* time = &system_time();
  AsyncRuntime* runtime = nullptr;  // runs the record's store work on its blocking pool; null: in place
};

struct CouncilOutcome {
  bool stopped = false;
  std::optional<std::string> reference;  // the text to hand to the speaker
};

// The conversation the voices read, from the speaker's request messages (oldest first).
std::vector<OrderedJson> council_transcript(const std::vector<OrderedJson>& messages);

// The notes of the usable voices (then the unavailable ones) under the council's heading;
// none without a usable result.
std::optional<std::string> council_reference_text(const providers::CouncilPlan& council,
                                                  const std::vector<VoiceResult>& results);

// Adds the text to the end of the speaker's request by its dialect; a blank text is not added.
void attach_reference_text(std::vector<OrderedJson>& messages, bool openai_compatible, std::string_view text);

// Asks the voices when the cadence says so, or reuses the turn's reference text.
Task<CouncilOutcome> consult_council(CouncilTurnState& state, const providers::CouncilPlan& council,
                                     const std::vector<OrderedJson>& messages, const CouncilTurn& turn);

}  // namespace qv::chat
