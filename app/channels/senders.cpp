#include "app/channels/senders.h"

namespace qv::channels {

Result<void> ChannelSenderCatalogue::add(std::string provider, ChannelSender sender) {
  qv::MutexLock lock(mu_);
  if (senders_.contains(provider)) return fail("A sender for " + provider + " is already entered.");
  senders_.emplace(std::move(provider), std::move(sender));
  return ok();
}

std::optional<ChannelSender> ChannelSenderCatalogue::find(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = senders_.find(provider);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::channels
