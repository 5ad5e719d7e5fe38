/*
 * Decides which platform messages are taken in, runs their answers and sends stored replies again.
 * Opening a route records a start time in the connection's stored state, and admission compares
 * message times with it and with a list of ids already seen. Store access is handed to the
 * runtime's blocking runner and awaited. A shared set of running replies links answering with
 * replay, so that replay passes over a row whose own task is still at work.
 */
#include "app/channels/ingress/platform_run.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <set>
#include <utility>

#include "app/async/blocking.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/mutex.h"

namespace qv::channels {

namespace {

// A negative or non-integer value counts as absent, which makes since_baseline write a new one and
// admission skip the age test.
std::optional<std::uint64_t> stored_since(const OrderedJson& state) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find("since");
  if (it == state.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

class RunningReplies {
 public:
  void enter(std::string key) {
    qv::MutexLock lock(mu_);
    running_.insert(std::move(key));
  }
  void leave(const std::string& key) {
    qv::MutexLock lock(mu_);
    // Erases through the iterator so that one entry goes. Erasing by key would remove every copy,
    // and a message entered twice would look finished when its first task ended.
    if (auto it = running_.find(key); it != running_.end()) running_.erase(it);
  }
  bool has(const std::string& key) {
    qv::MutexLock lock(mu_);
    return running_.contains(key);
  }

 private:
  qv::Mutex mu_;
  // A multiset: a repeated message may be handed on twice while its first task still runs.
  std::multiset<std::string> running_ GUARDED_BY(mu_);
};

RunningReplies& running_replies(ChannelsState& state) { return state.adapters.get<RunningReplies>(); }

// The line break keeps the two parts apart: joined directly, "a1" with "2" and "a" with "12" would
// both give "a12".
std::string running_key(std::string_view connection_id, std::string_view message_key) {
  return fmt::format("{}\n{}", connection_id, message_key);
}

}  // namespace

// Writes the start time once; later starts find it and leave it alone, so messages sent while the
// program was down are not cut off by a newer baseline. A clock before 1970 is stored as 0.
Task<Result<void>> since_baseline(ChannelsState& state, std::string connection_id) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
  // The lambda holds references into this coroutine's frame, which is sound because the frame
  // waits for the work to end. The same holds for the other blocking jobs below.
  auto work = [&state, &connection_id, now]() -> Result<void> {
    auto loaded = load_connection_state(state.store, connection_id);
    if (!loaded) return std::move(loaded).error();
    OrderedJson value = loaded->is_object() ? std::move(*loaded) : OrderedJson::object();
    if (stored_since(value)) return ok();
    value["since"] = now;
    return save_connection_state(state.store, connection_id, value);
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(work));
}

Task<Result<OpenRoute>> open_baselined_route(ChannelsState& state, std::string connection_id,
                                             const ChannelSettings& settings) {
  auto route = co_await open_ingress_route(state, connection_id, false, settings);
  if (!route) co_return std::move(route).error();
  state.display.set_endpoint(connection_id, route->endpoint);
  // Without a baseline the route must not stay open, as old messages could then pass the age test.
  // The queue handle is let go and the route removed before the error is returned.
  if (auto since = co_await since_baseline(state, connection_id); !since) {
    route->queue.reset();
    co_await state.ingress.remove_route_async(connection_id);
    co_return std::move(since).error();
  }
  co_return std::move(route);
}

// Changes the state in memory only; the caller has to save it. True means the id was new and has
// been added to the list, while a refusal leaves the list as it was.
bool admit_platform_message(OrderedJson& state, std::string_view message_id, std::uint64_t message_time) {
  if (!state.is_object()) state = OrderedJson::object();
  if (auto since = stored_since(state)) {
    // The sum is held at the largest 64-bit value, since wrapping would turn a very late message
    // time into a tiny one and drop the message as old.
    const std::uint64_t latest = message_time > std::numeric_limits<std::uint64_t>::max() - kPlatformSinceTolerance
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : message_time + kPlatformSinceTolerance;
    if (*since > latest) return false;
  }
  OrderedJson seen = OrderedJson::array();
  if (auto it = state.find("seen"); it != state.end() && it->is_array()) seen = *it;
  for (const auto& id : seen)
    if (id.is_string() && id.get_ref<const std::string&>() == message_id) return false;
  seen.push_back(std::string(message_id));
  // Drops from the front, where the oldest ids are. One id over the bound removes exactly the
  // first, which could then be admitted again if it is not too old.
  if (seen.size() > kPlatformSeenIds) seen.erase(seen.begin(), seen.begin() + (seen.size() - kPlatformSeenIds));
  state["seen"] = std::move(seen);
  return true;
}

// Take is returned after the save succeeded, so an accepted id is already in the store when the
// answer starts. A failed load or save gives state_unavailable with its reason, which lets the
// caller tell a fault from a duplicate.
Task<PlatformAdmission> admit_platform_message(ChannelsState& state, std::string connection_id,
                                               std::string message_id, std::uint64_t message_time,
                                               std::function<void(OrderedJson&)> touch) {
  auto work = [&]() -> PlatformAdmission {
    auto loaded = load_connection_state(state.store, connection_id);
    if (!loaded) return {PlatformIntake::state_unavailable, loaded.error().message};
    OrderedJson value = std::move(*loaded);
    if (!admit_platform_message(value, message_id, message_time)) return {PlatformIntake::drop, {}};
    // Runs inside the blocking job, for admitted messages alone, and before the save, so its
    // changes are stored together with the new id.
    if (touch) touch(value);
    if (auto saved = save_connection_state(state.store, connection_id, value); !saved)
      return {PlatformIntake::state_unavailable, saved.error().message};
    return {PlatformIntake::take, {}};
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(work));
}

// Counts code points, not bytes, so a multi-byte character is not split: "abcde" with 2 gives
// "ab", "cd" and "e". Empty text gives no pieces, and 0 for chars gives the whole text as one
// piece.
std::vector<std::string> cut_in_pieces(std::string_view text, std::size_t chars) {
  std::vector<std::string> pieces;
  std::size_t start = 0, count = 0, at = 0;
  while (at < text.size()) {
    // At least one byte is consumed per round, so a reported size of 0 cannot stall the loop.
    at += std::max<std::size_t>(code_point_at(text, at).size, 1);
    if (++count == chars) {
      pieces.emplace_back(text.substr(start, at - start));
      start = at;
      count = 0;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

bool platform_reply_running(ChannelsState& state, std::string_view connection_id, std::string_view message_key) {
  return running_replies(state).has(running_key(connection_id, message_key));
}

Task<void> answer_platform_message(ChannelsState& state, ChannelConnection connection, std::string message_key,
                                   InboundMessage message, ReplySend send) {
  // Built before message_key is moved into the call below.
  const std::string key = running_key(connection.id, message_key);
  RunningReplies& running = running_replies(state);
  running.enter(key);
  // The destructor takes the key out on a normal end, on an exception and when the coroutine is
  // destroyed while suspended. A key left behind would make replay skip that row for as long as
  // the set lives.
  struct Leave {
    RunningReplies& running;
    std::string key;
    ~Leave() { running.leave(key); }
  } leave{running, key};
  co_await answer_inbound_message(state, std::move(connection), std::move(message_key), std::move(message),
                                  std::move(send));
}

// Goes through the pending rows one at a time, and ends quietly if they cannot be read. The
// failure_log text is a view used after suspensions, so it must outlive the task, and it is a
// format string that receives the error message as its one argument.
Task<void> replay_stored_replies(ChannelsState& state, std::string connection_id, ReplySend send,
                                 std::string_view failure_log) {
  auto list = [&state, &connection_id] { return outbox_pending(state.store, connection_id); };
  auto rows = co_await run_blocking_on(state.runtime(), std::move(list));
  if (!rows) co_return;
  for (OutboxRow& row : *rows) {
    // Its own task sends it (or leaves it for the next start).
    if (platform_reply_running(state, connection_id, row.message_key)) continue;
    auto sent = co_await send(row.reply_to, row.message);
    // A failure is logged once its row is gone, so a stop in between sends nothing again.
    auto remove = [&state, &connection_id, &row] { return outbox_delete(state.store, connection_id, row.message_key); };
    // The row is deleted whether or not the send worked, so a reply that fails here is not tried
    // again at the next start.
    auto removed = co_await run_blocking_on(state.runtime(), std::move(remove));
    if (!sent) append_app_log(fmt::format(fmt::runtime(failure_log), sent.error().message));
    if (!removed) append_app_log(fmt::format(fmt::runtime(failure_log), removed.error().message));
  }
}

}  // namespace qv::channels
