/*
 * Carries a bridge request from a relay connection to a running turn and the answer back, over two
 * in-memory channels. `ask_cli_turn` looks the token up in the registry, queues the request with a
 * `BridgeReply` inside, then waits on the slot which that reply shares. The turn takes requests
 * with `CliTurnQueue::next` and answers through the reply. Dropping a reply or closing the queue
 * closes the slot, and that is how an asker without a time limit still gets woken.
 */
#include "app/coding/cli_turns.h"

#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core/random.h"

namespace qv::coding {

namespace fs = std::filesystem;
using boost::system::error_code;

// A result value, or an error text.
using BridgeAnswer = std::variant<OrderedJson, std::string>;

// Room for one answer lets `try_send` succeed although the asker isn't receiving yet; the answer
// then waits in the channel.
struct ReplySlot {
  asio::experimental::concurrent_channel<asio::system_executor, void(error_code, BridgeAnswer)> channel{
      asio::system_executor(), 1};
};

struct RequestChannel {
  asio::experimental::concurrent_channel<asio::system_executor, void(error_code, BridgeRequest)> channel{
      asio::system_executor(), kBridgeQueueRoom};
};

// ---- Replies ----

BridgeReply::BridgeReply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}

BridgeReply& BridgeReply::operator=(BridgeReply&& other) noexcept {
  if (this != &other) {
    // The reply being overwritten may still have an asker, who must hear that it ended. Without
    // the self-check above, assigning a reply to itself would close its own slot.
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

BridgeReply::~BridgeReply() { close(); }

// Answered and moved-from replies hold no slot, so their destruction closes nothing.
void BridgeReply::close() {
  if (slot_) slot_->channel.close();
  slot_.reset();
}

void BridgeReply::answer(OrderedJson result) {
  if (!slot_) return;
  // The variant's index tells a result from an error, since a JSON result can be a string too.
  slot_->channel.try_send(error_code(), BridgeAnswer(std::in_place_index<0>, std::move(result)));
  slot_.reset();
}

void BridgeReply::fail(std::string error) {
  if (!slot_) return;
  slot_->channel.try_send(error_code(), BridgeAnswer(std::in_place_index<1>, std::move(error)));
  slot_.reset();
}

// ---- The queue ----

Task<bool> CliTurnSender::send(BridgeRequest request) const {
  if (!channel_) co_return false;
  auto [ec] = co_await channel_->channel.async_send(error_code(), std::move(request), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

CliTurnQueue::CliTurnQueue() : channel_(std::make_shared<RequestChannel>()) {}

CliTurnQueue::~CliTurnQueue() { close(); }

// Each request taken out and dropped here destroys its reply, which wakes its asker. Taking one
// also admits a sender waiting for room: with 8 queued and 2 waiting, the loop drops 10.
void CliTurnQueue::close() {
  // What was queued, and who waits for room, hear that the turn has ended now rather than
  // when the last sender lets go.
  while (channel_->channel.try_receive([](error_code, BridgeRequest) {})) {
  }
  channel_->channel.close();
  channel_->channel.cancel();
}

Task<std::optional<BridgeRequest>> CliTurnQueue::next() {
  auto [ec, request] = co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(request);
}

// ---- The registry ----

void CliTurnRegistry::insert(std::string token, CliTurnEntry entry) {
  // Since the empty token is kept out of the map, `take` with an empty token finds no turn.
  if (token.empty()) return;
  MutexLock lock(mu_);
  turns_.insert_or_assign(std::move(token), std::move(entry));
}

std::optional<CliTurnRegistry::Found> CliTurnRegistry::take(std::string_view token) {
  MutexLock lock(mu_);
  auto it = turns_.find(token);
  if (it == turns_.end()) return std::nullopt;
  // The exchange leaves no path in the entry, so just one caller gets to delete the token file.
  // The sender is copied out so that the wait in `send` happens without the lock.
  Found found{it->second.requests, std::exchange(it->second.token_file, std::nullopt)};
  return found;
}

void CliTurnRegistry::remove(std::string_view token) {
  if (token.empty()) return;
  MutexLock lock(mu_);
  if (auto it = turns_.find(token); it != turns_.end()) turns_.erase(it);
}

std::string new_bridge_token() { return random_hex(24); }

Task<OrderedJson> ask_cli_turn(CliTurnRegistry& registry, std::string token, std::string method, Json params) {
  OrderedJson reply = OrderedJson::object();
  auto found = registry.take(token);
  if (!found) {
    reply["error"] = kCliTurnEnded;
    co_return reply;
  }
  if (found->token_file) {
    std::error_code ec;
    fs::remove(*found->token_file, ec);
  }
  auto slot = std::make_shared<ReplySlot>();
  BridgeRequest request{std::move(method), std::move(params), BridgeReply(slot)};
  const bool sent = co_await found->requests.send(std::move(request));
  // Lets go of the queue before the long wait; otherwise an asker could itself keep alive the
  // channel that holds its unanswered request.
  found.reset();
  if (!sent) {
    reply["error"] = kCliTurnEnded;
    co_return reply;
  }
  auto [ec, answer] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) reply["error"] = kCliTurnEnded;
  else if (answer.index() == 0) reply["result"] = std::move(std::get<0>(answer));
  else reply["error"] = std::get<1>(answer);
  co_return reply;
}

// ---- The guard ----

CliTurnGuard::CliTurnGuard(CliTurnRegistry* registry, std::string key, fs::path folder)
    : registry_(registry), key_(std::move(key)), folder_(std::move(folder)) {}

// The entry goes before the folder, so no new request can find a turn whose folder is already
// gone. Removal errors are swallowed, as a destructor must not throw.
CliTurnGuard::~CliTurnGuard() {
  if (registry_ != nullptr) registry_->remove(key_);
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

}  // namespace qv::coding
