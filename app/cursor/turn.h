#pragma once
// A Cursor run seen by the chat turn loop as one chat completion per step: the events up to
// the point where the model waits for tool results (or ends) become a reply; a run that waits
// is parked, and the next request that carries the results of exactly its pending calls
// answers them inside the same run. A parked run nobody resumes is dropped after 900 s.
//
// Thread safety: `ParkedCursorRuns` keeps its map behind its own lock, held only to insert,
// search and take, never across a wait. A run has one owner: a collecting request or the map.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/cursor/model_entry.h"
#include "app/cursor/run.h"

namespace qv::cursor {

inline constexpr std::chrono::milliseconds kParkedRunLifetime{900'000};
inline constexpr std::chrono::milliseconds kQuietAfterToolCall{1'000};

struct CursorStep {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;  // input, output
  std::string text;
  std::vector<std::string> segments;
  std::vector<OrderedJson> tool_calls;
  bool finished = false;
};

// Read from the end of a chat request: the user texts after the tool results (newest first)
// and each result by sanitised call id.
struct CursorPendingResults {
  std::vector<std::string> user_texts;
  std::map<std::string, std::string> results;
};

class ParkedCursorRuns {
 public:
  // Parks the run under the next id (the first is 1).
  std::uint64_t park(CursorRun run) EXCLUDES(mu_);
  std::optional<CursorRun> take(std::uint64_t id) EXCLUDES(mu_);
  // Takes out a run of this model whose pending call ids are exactly the results' keys.
  std::optional<CursorRun> find(const std::string& model_id, const CursorPendingResults& results) EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

 private:
  mutable qv::Mutex mu_;
  std::map<std::uint64_t, CursorRun> runs_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> next_id_{1};
};

// The process's parked runs; never destroyed, so a run parked at exit is not torn down
// after the runtime it lives on.
ParkedCursorRuns& parked_cursor_runs();

// Collects one step of the run's events, updating its expected count and pending calls.
Task<Result<CursorStep>> cursor_step_report(CursorRun& run, const CursorService& service);

// The chat-completion reply of a step; the run is parked (waiting for tool results, expiring
// after 900 s) or dropped.
Result<OrderedJson> cursor_run_reply(CursorRun run, CursorStep step, ParkedCursorRuns& parked,
                                     const CursorService& service);

std::optional<CursorPendingResults> cursor_pending_results(const OrderedJson& request);

// One turn: resumes the parked run the request answers, else starts a new run.
Task<Result<OrderedJson>> send_cursor_request(CursorService service, ParkedCursorRuns& parked, std::string access_token,
                                              OrderedJson request, CursorModelEntry entry, std::string model_id);

}  // namespace qv::cursor
