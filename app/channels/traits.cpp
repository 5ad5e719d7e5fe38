#include "app/channels/traits.h"

namespace qv::channels {

Result<void> ChannelTraitsCatalogue::add(std::string provider, ChannelTraits traits) {
  qv::MutexLock lock(mu_);
  if (traits_.contains(provider)) return fail("The traits of " + provider + " are already entered.");
  traits_.emplace(std::move(provider), std::move(traits));
  return ok();
}

std::optional<ChannelTraits> ChannelTraitsCatalogue::find(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = traits_.find(provider);
  if (it == traits_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> required_config(const ChannelSettings& settings, std::string_view key, std::string_view missing) {
  auto v = config_text(settings, key);
  if (!v) return fail(std::string(missing));
  return *v;
}

}  // namespace qv::channels
