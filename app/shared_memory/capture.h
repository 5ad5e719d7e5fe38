#pragma once
// Live capture: one finished exchange of a harness (the person's prompt and the reply)
// becomes one more revision of that conversation's live source, which the source sync turns
// into memories. Companion turns, background tasks, subagents and coding agents' turn ends
// all come in through `shared_memory_observe_turn`.
//
// Thread safety: `observe_live_turn` blocks (store lock in short steps, embedding waits
// without it); `shared_memory_observe_turn` only snapshots the consent and hands the work to
// the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

inline constexpr std::string_view kOutsideCompanionProject =
    "Select an authorized companion memory project before collecting companion context.";
inline constexpr std::string_view kFutureCapture = "A future event cannot be captured as past memory.";

// One finished exchange as a caller hands it over.
struct ObservedTurn {
  std::string harness_id;  // "quonvelli" for the program's own companions
  std::string folder;      // the conversation's working folder; it selects the project grant
  std::string session_id;  // the conversation, thread or agent session
  std::string prompt;
  std::string reply;
  std::uint64_t consent_revision = 0;  // the store's consent revision when the turn began
};

// What the capture itself gets: the exchange plus the moment it was handed over.
struct LiveCapture {
  ObservedTurn turn;
  std::uint64_t generation = 0;  // the runtime's generation at the hand-over
  std::int64_t captured_at = 0;  // Unix ms (or seconds, below 100,000,000,000)
};

// The capture, start to end, on the calling (blocking) thread. A changed generation stops it
// silently; a prompt that must not be remembered stores nothing; any other failure is
// audited twice ("observe" and "extract"). The status goes to the settings window after
// everything but the silent stop. Returns the failure for the tests; callers drop it.
Result<void> observe_live_turn(Runtime& runtime, ipc::EventSink* events, const LiveCapture& capture);

// Hands a finished exchange to `observe_live_turn` on the blocking pool and returns at once,
// when the consent lets the harness contribute what it extracts; otherwise does nothing.
// The runtime and the sink must outlive the async runtime's blocking pool.
void shared_memory_observe_turn(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, ObservedTurn turn);

// A companion turn of the program's own harness: observed under the project of the
// program's own conversations, and only when the consent revision the turn noted at its
// start is still the store's. Returns at once.
void observe_companion_turn(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, std::string session_id,
                            std::string prompt, std::string reply, std::uint64_t noted_revision);

}  // namespace qv::shared_memory
