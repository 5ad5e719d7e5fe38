/*
 * Keeps a channel connection running by reading its settings, handing them to the provider's
 * transport and deciding from the outcome whether to run again at once, wait and retry, or end.
 * The transport answers through its result and through flags on the pass object, which is new for
 * each attempt, while the retry delay lives across attempts. The loop ends when the connection can
 * no longer be read as enabled, when a clean run asks for it, or when a failure matches a stop
 * condition.
 */
#include "app/channels/runner/frame.h"

#include <optional>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reply_turn.h"
#include "app/core/log.h"

namespace qv::channels {

namespace {

// Uses the same service as the backoff sleep, so a substituted clock governs both.
std::chrono::steady_clock::time_point steady_now(const ChannelsState& state) {
  return state.services.time->steady();
}

// The enabled connection and its secrets; none once it is gone or disabled.
std::optional<EnabledConnection> read_pass_start(ChannelsState& state, const RunnerContext& context) {
  auto listed = list_channel_connections(state);
  if (!listed) return std::nullopt;
  auto connection = take_connection_by_id(*listed, context.connection_id);
  if (!connection || !connection->enabled) return std::nullopt;
  ChannelSettings settings =
      load_channel_secrets(state.credentials(), connection->id, context.provider, connection->config);
  return EnabledConnection{std::move(*connection), std::move(settings)};
}

}  // namespace

// The store and the Secret Service block, so they are read on the blocking pool and the
// runtime's I/O threads stay free for the other connections.
Task<std::optional<EnabledConnection>> read_enabled_connection(ChannelsState& state, const RunnerContext& context) {
  AsyncRuntime* runtime = context.runtime ? context.runtime : state.runtime();
  // Without a runtime there is no pool, and the read blocks the calling thread.
  if (runtime == nullptr) co_return read_pass_start(state, context);
  // Capturing references works because this coroutine stays suspended, with its caller awaiting
  // it, until the read returns.
  auto read = [&state, &context] { return read_pass_start(state, context); };
  co_return co_await runtime->run_blocking(std::move(read));
}

namespace {

// The parameters are taken by value: they live in the coroutine's frame for the whole loop, and
// each pass refers to this `context`. References could dangle once the lambda in framed_runner
// returns.
Task<void> connection_loop(RunnerFrame frame, TransportRun run, RunnerContext context) {
  ChannelsState& state = *context.channels;
  std::uint64_t delay = kFirstBackoffSeconds;
  for (;;) {
    // Read afresh every pass, so a changed setting takes effect on the next attempt.
    std::optional<EnabledConnection> start = co_await read_enabled_connection(state, context);
    if (!start) co_return;

    TransportPass pass{.state = state, .context = context, .connection = std::move(start->connection),
                       .settings = std::move(start->settings)};
    const auto started = steady_now(state);
    Result<void> outcome = co_await run(pass);
    if (outcome) {
      if (pass.finished || frame.after_clean == AfterCleanRun::stop) co_return;
      if (frame.after_clean == AfterCleanRun::again_from_two) delay = kFirstBackoffSeconds;
      // No wait follows a clean run. After failures that waited 2 and 4 seconds the delay is 8:
      // `again` keeps it for the next failure, `again_from_two` makes it 2.
      continue;
    }
    const std::string error = outcome.error().message;
    append_app_log(fmt::format(fmt::runtime(frame.failure_log), error));
    // Strictly longer: a run of exactly the limit keeps the grown delay.
    const bool long_run = frame.long_run_reset && steady_now(state) - started > *frame.long_run_reset;
    const bool stops = pass.stop_after_failure || stop_rule_matches(frame.stop_when, error);
    // The error is left out only when the loop goes on, the run was long and the frame keeps the
    // status for long runs.
    if (stops || !long_run || !frame.long_run_keeps_status) set_channel_status(state, context.connection_id, error);
    if (stops) co_return;
    // Reset before the wait, so this failure already waits 2 seconds and the next one 4.
    if (long_run || pass.backoff_reset) delay = kFirstBackoffSeconds;
    co_await reconnect_backoff(state, delay);
  }
}

}  // namespace

// The first matching test decides. An empty rule matches nothing, but an empty `text` matches
// every error under starts_with and contains.
bool stop_rule_matches(const std::vector<StopTest>& rule, std::string_view error) {
  for (const auto& test : rule) {
    switch (test.kind) {
      case StopTest::Kind::starts_with:
        if (error.starts_with(test.text)) return true;
        break;
      case StopTest::Kind::is_exactly:
        if (error == test.text) return true;
        break;
      case StopTest::Kind::contains:
        if (error.find(test.text) != std::string_view::npos) return true;
        break;
    }
  }
  return false;
}

ChannelRunner framed_runner(RunnerFrame frame, TransportRun run) {
  return [frame = std::move(frame), run = std::move(run)](RunnerContext context) -> Task<void> {
    return connection_loop(frame, run, std::move(context));
  };
}

Task<void> reconnect_backoff(ChannelsState& state, std::uint64_t& delay) {
  const std::chrono::seconds wait{delay};
  co_await state.services.time->sleep(wait);
  // Doubled after the sleep, so the caller's value is always the next wait: 32 becomes 64, cut to
  // 60, and stays there.
  delay = std::min(delay * 2, kLongestBackoffSeconds);
}

void mark_connected(ChannelsState& state, std::string_view connection_id) {
  state.status.report_if(connection_id, kStatusConnected, [](const std::optional<std::string>& current) {
    return !shows_companion_failure(current);
  });
}

}  // namespace qv::channels
