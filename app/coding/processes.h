#pragma once
// The tracked coding processes: commands a conversation started (a terminal call, a delegated
// agent, a goal's verification). One registry for the program keeps at most 64 of them; each
// captures its standard output and error into the last 96,000 bytes, is killed with its whole
// tree at its time limit (a watcher looks every 250 ms, even when nobody asks), and can be read,
// waited for, listed and stopped only by the conversation that started it.
//
// Thread safety: every member may be called from any thread. Locks are taken in one order:
// the registry's, then a record's, then the record's output; none is held across a suspension.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/platform/process.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::coding {

inline constexpr std::size_t kCodingProcessLimit = 64;
inline constexpr std::size_t kCodingOutputLimit = 96'000;
inline constexpr std::uint64_t kCodingWaitLimitSeconds = 120;

inline constexpr std::string_view kUnknownProcess = "Unknown process ID.";
inline constexpr std::string_view kOtherConversation = "This process belongs to another conversation.";
inline constexpr std::string_view kTooManyProcesses =
    "Too many coding processes are running. Stop one before starting another.";

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// One line of standard output (trailing white space removed) to the text kept for it, or none.
using LineFilter = std::function<std::optional<std::string>(std::string_view line)>;

struct CodingProcessStart {
  platform::SpawnOptions process;          // program, arguments, folder, environment
  std::string conversation;
  std::uint64_t time_limit_seconds = 120;
  std::optional<std::string> input;        // written to standard input, which is then closed
  LineFilter filter;                       // empty: standard output is kept as it comes
};

class CodingProcesses {
 public:
  // `now` is the monotonic clock of starts, deadlines and elapsed times (the steady clock when empty).
  explicit CodingProcesses(SteadyNow now = {});
  ~CodingProcesses();
  CodingProcesses(const CodingProcesses&) = delete;
  CodingProcesses& operator=(const CodingProcesses&) = delete;

  // Starts and registers the process, with its watcher on `runtime`; the new id
  // "process-{pid}-{n}", or the refusal sentence.
  Result<std::string> start(AsyncRuntime& runtime, CodingProcessStart start) EXCLUDES(mu_);

  // {"process_id","running","exit_code","stopped","timed_out","elapsed_ms","output","next_offset","truncated"}:
  // the output from `offset` (counted in every byte ever received) on.
  Result<OrderedJson> output(std::string_view id, std::string_view conversation, std::uint64_t offset) EXCLUDES(mu_);

  // The output record from offset 0 once the process no longer runs or min(seconds, 120) passed.
  Task<Result<OrderedJson>> wait(std::string id, std::string conversation, std::uint64_t seconds) EXCLUDES(mu_);

  // Kills the tree of a running process; {"process_id","stopped":true} also when it had ended.
  Result<OrderedJson> stop(std::string_view id, std::string_view conversation) EXCLUDES(mu_);

  // {"process_id","running","exit_code"} of the conversation's processes, oldest start first.
  OrderedJson list(std::string_view conversation) EXCLUDES(mu_);

  // The output records of the conversation's processes among the `count` started last in the
  // whole registry, newest first, each with only the last 2000 characters of its output.
  std::vector<OrderedJson> report(std::string_view conversation, std::size_t count) EXCLUDES(mu_);

  // Stops every process of the conversation; how many stops succeeded.
  std::size_t stop_conversation(std::string_view conversation) EXCLUDES(mu_);

  struct Record;

 private:
  std::chrono::steady_clock::time_point now() const;
  Result<std::shared_ptr<Record>> find(std::string_view id, std::string_view conversation) EXCLUDES(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<Record>>> by_start() EXCLUDES(mu_);
  bool make_room() EXCLUDES(mu_);

  SteadyNow now_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Record>, std::less<>> records_ GUARDED_BY(mu_);
};

// The program's one registry.
CodingProcesses& coding_processes();

}  // namespace qv::coding
