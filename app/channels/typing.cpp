#include "app/channels/typing.h"

#include <fmt/format.h>

#include <charconv>

#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/registries.h"
#include "app/core/log.h"

namespace qv::channels {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The checks of the cycle that belong to the indicator; the platform request is the sender's.
Result<void> typing_checks(const ChannelSettings& settings, const std::string& chat_key) {
  const std::string& provider = settings.provider;
  if (provider == "telegram") {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(chat_key.data(), chat_key.data() + chat_key.size(), id);
    if (chat_key.empty() || ec != std::errc() || end != chat_key.data() + chat_key.size())
      return fail("Telegram chat identifier was invalid.");
    if (auto r = required_secret(settings, "token"); !r) return std::move(r).error();
    return ok();
  }
  if (provider == "discord") {
    if (!all_digits(chat_key)) return fail("Discord channel ID must contain only digits.");
    if (auto r = required_secret(settings, "token"); !r) return std::move(r).error();
    return ok();
  }
  if (provider == "matrix") {
    if (auto r = required_secret(settings, "access_token"); !r) return std::move(r).error();
    return ok();
  }
  if (provider == "signal") {
    if (!config_text(settings, "account")) return fail("Enter the phone number signal-cli is linked to.");
    if (!config_text(settings, "url")) return fail("Enter the signal-cli daemon HTTP address.");
  }
  return ok();
}

Task<void> wait(ChannelsState& state, std::chrono::milliseconds d) {
  if (state.services.sleep) co_return co_await state.services.sleep(d);
  co_await sleep_for(d);
}

std::chrono::steady_clock::time_point steady_now(const ChannelsState& state) {
  return state.services.steady ? state.services.steady() : std::chrono::steady_clock::now();
}

}  // namespace

Task<void> typing_indicator_task(ChannelsState& state, ChannelSettings settings, std::string chat_key) {
  const auto started = steady_now(state);
  auto sender = state.senders.find(settings.provider);
  for (;;) {
    if (steady_now(state) - started >= kTypingLimit) co_return;
    const bool cards_wait = state.services.approvals && state.services.approvals->any_pending();
    if (!cards_wait) {
      Result<void> sent = typing_checks(settings, chat_key);
      if (sent) {
        if (!sender || !sender->typing) co_return;  // the platform's adapter shows no typing in this build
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
  auto run = [](ChannelsState& s, ChannelSettings settings, std::string chat_key,
                std::shared_ptr<StopSignal> stop) -> Task<void> {
    (void)co_await until_stopped(typing_indicator_task(s, std::move(settings), std::move(chat_key)), *stop);
  };
  state.runtime()->spawn(run(state, std::move(settings), std::move(chat_key), std::move(stop)), "typing indicator");
}

TypingIndicator::~TypingIndicator() { stop_->request(); }

}  // namespace qv::channels
