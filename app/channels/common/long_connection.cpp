/*
 * Holds what long-lived socket runners share: a background reader feeding an inbox, the answering
 * of one message, the refusal of repeated ids, and waiting on the service clock. The reader
 * coroutine pushes messages and finally the socket's failure, while the runner pops them with a
 * time limit, so it can do timed work between messages. Remembered ids live in the channel state
 * and so outlast a single connection attempt.
 */
#include "app/channels/common/long_connection.h"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "app/async/race.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/registries.h"
#include "app/core/log.h"

namespace qv::channels {

namespace {

Task<void> read_socket(std::shared_ptr<ChannelSocket> socket, std::shared_ptr<SocketInbox::Inbox> inbox) {
  while (true) {
    auto message = co_await socket->read(std::chrono::steady_clock::time_point::max());
    // Must be noted before the move below. The failure itself is pushed as the last item, so the
    // runner learns why the socket ended; a refused push means the inbox was closed.
    const bool ended = !message;
    if (!co_await inbox->push(std::move(message)) || ended) co_return;
  }
}

Task<void> close_socket(std::shared_ptr<ChannelSocket> socket) { co_await socket->close(); }

}  // namespace

// A failed turn or send is logged and shown as the channel's status, not returned, so one bad
// message does not end the runner's loop.
Task<void> answer_queued_message(ChannelsState& state, const ChannelConnection& connection, std::string_view platform,
                                 InboundMessage message, QueuedReplySend send) {
  const auto failed = [&](std::string_view error) {
    append_app_log(fmt::format("{} channel turn failed: {}", platform, error));
    set_channel_status(state, connection.id, kMessageFailedStatus);
  };
  auto outcome = co_await handle_channel_message(state, connection, std::move(message));
  if (!outcome) {
    failed(outcome.error().message);
    co_return;
  }
  // The turn succeeded but produced nothing to send.
  if (!*outcome) co_return;
  auto sent = co_await send(std::move(**outcome));
  if (!sent) failed(sent.error().message);
}

// The oldest id makes room once the list is full, after which it would be admitted again. A repeat
// does not move an id to the back.
bool RecentIds::admit(std::string_view id) {
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  if (ids_.size() >= kRecentIdsKept) ids_.pop_front();
  ids_.emplace_back(id);
  return true;
}

SocketInbox::SocketInbox(std::shared_ptr<ChannelSocket> socket, const asio::any_io_executor& ex)
    : socket_(std::move(socket)), inbox_(std::make_shared<Inbox>(ex, 4)), ex_(ex) {
  // The reader gets its own shared pointers, so it can outlive this object while a read is
  // pending.
  asio::co_spawn(ex_, read_socket(socket_, inbox_), asio::detached);
}

// Closing the inbox first makes the reader's next push fail. A destructor cannot await, so the
// socket is closed on a coroutine of its own that takes over the pointer.
SocketInbox::~SocketInbox() {
  inbox_->close();
  asio::co_spawn(ex_, close_socket(std::move(socket_)), asio::detached);
}

// An empty answer means nothing was popped within `wait`; a failure means the connection is over.
Task<std::optional<Result<ChannelSocket::Message>>> SocketInbox::next(ChannelsState& state, std::chrono::milliseconds wait) {
  auto popped = co_await pop_within(state, *inbox_, wait);
  if (!popped) co_return std::nullopt;
  // A closed inbox has nothing more to give: the reader ended with the socket's failure.
  if (!*popped) co_return std::optional<Result<ChannelSocket::Message>>(fail("The connection ended."));
  co_return std::optional<Result<ChannelSocket::Message>>(std::move(**popped));
}

// Empty stands for both a timeout and a control frame, so the caller asks control_arrived() which
// it was. Until that call records the frame, this returns at once every time.
Task<std::optional<Result<ChannelSocket::Message>>> SocketInbox::next_or_control(ChannelsState& state,
                                                                                 std::chrono::milliseconds wait) {
  StopSignal& heard = socket_->control_heard();
  // Lowered before the look, so a ping between the two is seen by one or the other.
  heard.reset();
  if (socket_->last_control() != control_seen_) co_return std::nullopt;
  auto raced = co_await first_of(next(state, wait), heard.wait());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

// Several control frames since the last call count as one arrival.
bool SocketInbox::control_arrived() {
  const auto control = socket_->last_control();
  if (control == control_seen_) return false;
  control_seen_ = control;
  return true;
}

std::chrono::steady_clock::time_point channel_steady(const ChannelsState& state) {
  return state.services.time->steady();
}

// Cancellation is swallowed and other errors pass through, so a return does not prove that the
// full time went by.
Task<void> channel_sleep(ChannelsState& state, std::chrono::milliseconds wait) {
  // A wait that loses a race ends as quietly as one that ran out.
  try {
    co_await state.services.time->sleep(wait);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

namespace {

struct RunnerIds {
  std::uint64_t generation = 0;
  RecentIds ids;
};

// Kept in the channel state, by connection id.
struct RunnerIdBook {
  qv::Mutex mu;
  std::map<std::string, RunnerIds, std::less<>> by_connection GUARDED_BY(mu);
};

}  // namespace

// The ids belong to one generation of the runner. If "a" was seen in generation 3, it is refused
// there, but the first call from generation 4 clears the entry and admits it. The lock spans check
// and insert, so two callers cannot both admit one id.
bool admit_runner_id(const RunnerContext& context, std::string_view id) {
  RunnerIdBook& book = context.channels->adapters.get<RunnerIdBook>();
  qv::MutexLock lock(book.mu);
  RunnerIds& entry = book.by_connection[context.connection_id];
  if (entry.generation != context.generation) entry = RunnerIds{context.generation, {}};
  return entry.ids.admit(id);
}

}  // namespace qv::channels
