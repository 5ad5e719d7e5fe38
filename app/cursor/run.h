#pragma once
// One Cursor agent run: three tasks and the handle that owns them.
//  - the stream task holds the RunSSE call open, answers the service's requests for blobs,
//    context and tool lists, refuses what this client does not support, and turns the rest
//    into events;
//  - the append task sends every client message, strictly one after the other, as
//    BidiAppend calls numbered 0, 1, 2, ...;
//  - the heartbeat task queues a heartbeat every 5 s.
//
// Thread safety: a `CursorRun` has one owner at a time (a collecting request or the parked
// runs); it is moved, never shared. Its tasks share nothing with it but the two queues, which
// are safe from any thread. Dropping the handle stops the tasks and closes the queues.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/cursor/connect.h"
#include "app/cursor/run_messages.h"
#include "app/cursor/run_request.h"

namespace qv::cursor {

inline constexpr std::chrono::milliseconds kHeartbeatEvery{5'000};

struct TextDelta {
  std::string text;
};
struct ToolCallEvent {
  std::string exec_id;
  std::string call_id;
  OrderedJson call;
  std::uint64_t exec_number = 0;
};
struct ExpectedCalls {
  std::uint64_t count = 0;
};
struct UsageEvent {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
struct Refused {
  std::uint32_t kind = 0;
  std::string description;
};
struct OwnStep {
  std::uint32_t kind = 0;
};
struct Finished {
  std::optional<std::string> error;
};

using CursorEvent = std::variant<TextDelta, ToolCallEvent, ExpectedCalls, UsageEvent, Refused, OwnStep, Finished>;

struct RunQueues;

class CursorRun {
 public:
  CursorRun() = default;
  CursorRun(CursorRun&&) noexcept = default;
  CursorRun& operator=(CursorRun&& other) noexcept;
  ~CursorRun();

  // What the next wait gave: an event, the closed queue, or the end of `limit`.
  struct Next {
    enum class Kind { event, closed, timed_out } kind = Kind::closed;
    std::optional<CursorEvent> event;
  };
  // The next event; with a limit, at most that long (through the service's waits).
  Task<Next> next_event(std::optional<std::chrono::milliseconds> limit);
  // Queues an encoded ClientMessage; false when the queue is closed.
  bool queue(std::string client_message);

  std::optional<std::uint64_t> expected_calls;
  std::string model_id;
  std::vector<PendingCursorCall> pending;
  std::set<std::string> seen_user_texts;

 private:
  friend Task<Result<CursorRun>> start_cursor_run(CursorService service, std::string access_token,
                                                  CursorRunRequest request, std::string model_id);
  void stop();
  CursorService service_;
  std::shared_ptr<RunQueues> queues_;
};

// Starts the three tasks (through `service.spawn`) and queues the run start as append 0.
Task<Result<CursorRun>> start_cursor_run(CursorService service, std::string access_token, CursorRunRequest request,
                                         std::string model_id);

}  // namespace qv::cursor
