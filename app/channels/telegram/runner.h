#pragma once
// The receiving side of a Telegram connection: each run of the runner frame is one poll
// cycle (the bot checked with getMe, its command menu registered once per runner, updates
// long-polled and handled in order). A private text becomes a companion turn through the
// message gate; its reply is stored in the outbox, sent in pieces and pruned once the saved
// offset passes its update, so a reply whose send failed is sent again without a second turn.
// A tap answers an approval card or drives the /model menu; "Deny with reason…" waits up to
// 300 seconds for the owner's next message as the reason.
//
// A reply Telegram refuses for good (the person blocked the bot, the chat is gone) settles
// its update like any other: only a failure that may pass keeps the offset before it.
//
// Thread safety: one cycle runs at a time per connection. `TelegramState` is shared by every
// Telegram runner of the process; each of its maps has its own lock, held for one look-up,
// insertion or removal and never across a call to Telegram.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/store.h"
#include "app/channels/telegram/bot_api.h"
#include "app/channels/traits.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::telegram {

inline constexpr std::chrono::seconds kReasonWaitLimit{300};
inline constexpr std::string_view kTelegramNotWaiting = "This approval is no longer waiting.";

// A tap on "Deny with reason…": the approval and when it was tapped.
struct ReasonWait {
  std::string request_id;
  std::chrono::steady_clock::time_point tapped;
};

class TelegramState {
 public:
  explicit TelegramState(TelegramApi api) : api_(std::move(api)) {}
  const TelegramApi& api() const { return api_; }

  // A newer wait of the same chat replaces the older one.
  void wait_for_reason(std::string_view connection_id, std::string_view chat_key, ReasonWait wait);
  std::optional<ReasonWait> take_reason_wait(std::string_view connection_id, std::string_view chat_key);

  // The command menu is registered once per runner: a restarted connection's runner (a new
  // generation) registers it again, a reconnect of the same runner does not.
  bool menu_registered(std::string_view connection_id, std::uint64_t generation) const;
  void mark_menu_registered(std::string_view connection_id, std::uint64_t generation);

 private:
  const TelegramApi api_;
  mutable qv::Mutex reasons_mu_;
  std::map<std::pair<std::string, std::string>, ReasonWait> reasons_ GUARDED_BY(reasons_mu_);
  mutable qv::Mutex menus_mu_;
  std::map<std::string, std::uint64_t, std::less<>> menus_ GUARDED_BY(menus_mu_);
};

// The next update id to ask for: {"offset": n} of the connection's state, 0 when missing.
Result<std::int64_t> telegram_load_offset(const ChannelsStore& store, std::string_view connection_id);
// Saves `offset` when it is past the stored one and deletes the outbox rows of the updates
// before it, in one transaction.
Result<void> telegram_prune_outbox(const ChannelsStore& store, std::string_view connection_id, std::int64_t offset);

// One poll cycle. A missing token sets "Needs setup" and ends the runner.
Task<Result<void>> run_telegram_cycle(TelegramState& telegram, TransportPass& pass);

RunnerFrame telegram_frame();

// The checks before the program writes into a Telegram chat on its own or shows typing: a
// numeric chat id and the bot token.
std::shared_ptr<const ChannelTraits> telegram_traits();

// Enters Telegram's runner, its sender (replies, typing, approval cards with buttons) and its
// settings check, all reaching the Bot API at `api`.
Result<void> add_telegram_channel(ChannelsState& state, TelegramApi api);

}  // namespace qv::channels::telegram
