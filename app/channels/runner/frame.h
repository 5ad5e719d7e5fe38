#pragma once
// The frame every channel runner shares: re-read the connection and its settings before
// each attempt (on the blocking pool: the store and the Secret Service block), run the provider's transport, log and show a failure, stop on the errors
// only the person can fix, and otherwise retry after a doubling wait (2, 4, 8, 16, 32,
// then 60 seconds). A provider gives its `RunnerFrame` and its transport run; the frame
// becomes the provider's entry in the runner catalogue.
//
// Thread safety: one frame runs per connection on the runtime's workers; it shares only
// the channel state's registries, which keep their own locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::uint64_t kFirstBackoffSeconds = 2;
inline constexpr std::uint64_t kLongestBackoffSeconds = 60;

// What the frame does after a run that ended without an error.
enum class AfterCleanRun {
  again_from_two,  // delay := 2, then again at once
  again,           // again at once, the delay kept
  stop,
};

// One test of a stop rule on a failed run's text.
struct StopTest {
  enum class Kind { starts_with, is_exactly, contains } kind;
  std::string_view text;
};

bool stop_rule_matches(const std::vector<StopTest>& rule, std::string_view error);

struct RunnerFrame {
  // The log line of a failed run, "{}" standing for its error text; a line without "{}" is
  // written as it stands (the status alone gives the reason).
  std::string_view failure_log;
  std::vector<StopTest> stop_when;  // empty: never stop on an error
  // When set, a failed run that lasted longer than this starts the delay at 2 again.
  std::optional<std::chrono::seconds> long_run_reset;
  AfterCleanRun after_clean = AfterCleanRun::stop;
  // A failed run longer than `long_run_reset` leaves the status as the run left it
  // ("Connected"); only a shorter run, or a stop, shows the error.
  bool long_run_keeps_status = false;
};

// What one transport run is given: the channel state, the connection and its settings as
// read for this pass.
struct TransportPass {
  ChannelsState& state;
  const RunnerContext& context;
  ChannelConnection connection;
  ChannelSettings settings;
  // Set by a run that ended cleanly and leaves nothing to retry (a setting is missing).
  bool finished = false;
  // Set by a run whose failure only the person can fix: the frame shows it and stops.
  bool stop_after_failure = false;
  // Set by a run that got far enough that its failure waits 2 seconds again.
  bool backoff_reset = false;
};

// The connection with its settings read afresh, while it exists and is enabled; none once it
// is gone, disabled or cannot be read. Read on the blocking pool.
struct EnabledConnection {
  ChannelConnection connection;
  ChannelSettings settings;
};
Task<std::optional<EnabledConnection>> read_enabled_connection(ChannelsState& state, const RunnerContext& context);

// A whole sentence for the person on failure.
using TransportRun = std::function<Task<Result<void>>(TransportPass&)>;

// The runner of a provider: the connection loop around its transport.
ChannelRunner framed_runner(RunnerFrame frame, TransportRun run);

// Waits `delay` whole seconds (the services' sleep when set), then doubles it up to 60.
Task<void> reconnect_backoff(ChannelsState& state, std::uint64_t& delay);

// Sets "Connected" unless a failed companion reply is showing.
void mark_connected(ChannelsState& state, std::string_view connection_id);

}  // namespace qv::channels
