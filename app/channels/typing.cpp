/*
 * Keeps a chat showing typing while a handle lives: the constructor spawns a coroutine that loops
 * over check, send and sleep, and the destructor signals it to stop. The two share the stop
 * signal; the state is held by reference and must outlive the coroutine.
 */
#include "app/channels/typing.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/registries.h"
#include "app/core/log.h"

namespace qv::channels {

namespace {

Task<void> wait(ChannelsState& state, std::chrono::milliseconds d) {
  co_await state.services.time->sleep(d);
}

std::chrono::steady_clock::time_point steady_now(const ChannelsState& state) {
  return state.services.time->steady();
}

}  // namespace

Task<void> typing_indicator_task(ChannelsState& state, ChannelSettings settings, std::string chat_key) {
  const auto started = steady_now(state);
  auto sender = state.senders.find(settings.provider);
  const auto traits = state.traits.find(settings.provider);
  for (;;) {
    // Skipped cycles count too. With instant sends, cycles start at 0, 4, ... 596 seconds and the
    // one at 600 ends.
    if (steady_now(state) - started >= kTypingLimit) co_return;
    // Asked without a chat, so a card pending anywhere counts.
    const bool cards_wait = state.services.approvals && state.services.approvals->any_pending();
    if (!cards_wait) {
      Result<void> sent = traits ? traits->typing_check(settings, chat_key) : ok();
      if (sent) {
        if (!sender || !sender->shows_typing()) co_return;  // the platform's adapter shows no typing in this build
        sent = co_await sender->typing(settings, chat_key);
      }
      if (!sent) {
        append_app_log(fmt::format("{} typing indicator stopped: {}", channel_provider_label(settings.provider),
                                   sent.error().message));
        co_return;
      }
    }
    co_await wait(state, kTypingInterval);
  }
}

TypingIndicator::TypingIndicator(ChannelsState& state, ChannelSettings settings, std::string chat_key)
    : stop_(std::make_shared<StopSignal>()) {
  if (state.runtime() == nullptr) return;
  auto stop = stop_;
  // Captures nothing: parameters live in the coroutine's frame, while captures would die with this
  // lambda when the constructor returns.
  auto run = [](ChannelsState& s, ChannelSettings settings, std::string chat_key,
                std::shared_ptr<StopSignal> stop) -> Task<void> {
    (void)co_await until_stopped(typing_indicator_task(s, std::move(settings), std::move(chat_key)), *stop);
  };
  state.runtime()->spawn(run(state, std::move(settings), std::move(chat_key), std::move(stop)), "typing indicator");
}

// Only requests the stop; it does not wait for the task to finish.
TypingIndicator::~TypingIndicator() { stop_->request(); }

}  // namespace qv::channels
