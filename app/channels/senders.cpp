/*
 * Answers typing and button calls on `ChannelSender` with a refusal, and keeps a mutex-guarded map
 * from provider to shared sender.
 */
#include "app/channels/senders.h"

namespace qv::channels {

Task<SendResult> plain_send(Task<Result<void>> send) { co_return plain_send_result(co_await std::move(send)); }

Task<Result<void>> ChannelSender::typing(ChannelSettings, std::string) const {
  co_return fail("This platform shows no typing.");
}

Task<Result<std::int64_t>> ChannelSender::post_buttons(ChannelSettings, std::string, std::string,
                                                       std::vector<std::vector<companions::MenuButton>>) const {
  co_return fail("This platform shows no buttons.");
}

Task<Result<void>> ChannelSender::close_buttons(ChannelSettings, std::string, std::int64_t, std::string) const {
  co_return fail("This platform shows no buttons.");
}

Result<void> ChannelSenderCatalogue::add(std::string provider, std::shared_ptr<const ChannelSender> sender) {
  qv::MutexLock lock(mu_);
  // Checked under the same lock as the insertion, so of two concurrent adds for one provider the
  // first stays and the second is refused.
  if (senders_.contains(provider)) return fail("A sender for " + provider + " is already entered.");
  senders_.emplace(std::move(provider), std::move(sender));
  return ok();
}

std::shared_ptr<const ChannelSender> ChannelSenderCatalogue::find(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = senders_.find(provider);
  if (it == senders_.end()) return nullptr;
  // The pointer is copied while the lock is held, and the copy keeps the sender alive for the
  // caller after the lock is released.
  return it->second;
}

}  // namespace qv::channels
