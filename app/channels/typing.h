#pragma once
// The typing indicator: while a companion works on a reply in a Telegram, Discord, Matrix
// or Signal chat, the chat shows the bot typing. The task repeats the platform's signal
// every 4 seconds after the previous one completed, skips cycles while approval cards
// wait, ends by itself after 600 seconds or at the first failure (one log line), and is
// stopped at once when its owner goes.
//
// Thread safety: the task runs on the runtime; the handle may be dropped from any thread.

#include <chrono>
#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/async/stop_signal.h"
#include "app/channels/secrets.h"

namespace qv::channels {

class ChannelsState;

inline constexpr std::chrono::seconds kTypingInterval{4};
inline constexpr std::chrono::seconds kTypingLimit{600};

// Runs the cycles until the limit or a failure.
Task<void> typing_indicator_task(ChannelsState& state, ChannelSettings settings, std::string chat_key);

// Starts the task on the state's runtime; stopping happens when the handle goes.
class TypingIndicator {
 public:
  TypingIndicator(ChannelsState& state, ChannelSettings settings, std::string chat_key);
  ~TypingIndicator();
  TypingIndicator(const TypingIndicator&) = delete;
  TypingIndicator& operator=(const TypingIndicator&) = delete;

 private:
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace qv::channels
