/*
 * Answers for a provider whose adapter overrides nothing, and holds the locked map from provider
 * to traits. The default checks let everything through, while the default actions fail with a
 * sentence. An adapter that turns on `delivers_itself`, `starts_conversations` or `has_templates`
 * therefore has to override the matching action as well.
 */
#include "app/channels/traits.h"

namespace qv::channels {

Result<std::string> ChannelTraits::send_target(ChannelSettings&, const std::string& chat_key) const { return chat_key; }

Result<void> ChannelTraits::deliver(ChannelsState&, const std::string&, std::string) const {
  return fail("This channel delivers no text itself.");
}

Result<void> ChannelTraits::typing_check(const ChannelSettings&, const std::string&) const { return ok(); }

std::optional<std::string> ChannelTraits::outreach_refusal(std::string_view) const { return std::nullopt; }

Task<Result<std::string>> ChannelTraits::first_contact(ChannelSettings, std::string) const {
  co_return fail("This channel starts no conversations.");
}

Task<Result<void>> ChannelTraits::send_template(ChannelsState&, ChannelSettings, std::string, OutreachTemplate) const {
  co_return fail("This channel has no message templates.");
}

Result<void> ChannelTraitsCatalogue::add(std::string provider, std::shared_ptr<const ChannelTraits> traits) {
  qv::MutexLock lock(mu_);
  // Tested first because `emplace` on a taken key would silently keep the old entry.
  if (traits_.contains(provider)) return fail("The traits of " + provider + " are already entered.");
  traits_.emplace(std::move(provider), std::move(traits));
  return ok();
}

std::shared_ptr<const ChannelTraits> ChannelTraitsCatalogue::find(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = traits_.find(provider);
  if (it == traits_.end()) return nullptr;
  // The shared pointer is copied under the lock and keeps the traits alive for the caller
  // afterwards.
  return it->second;
}

Result<std::string> required_config(const ChannelSettings& settings, std::string_view key, std::string_view missing) {
  auto v = config_text(settings, key);
  if (!v) return fail(std::string(missing));
  return *v;
}

}  // namespace qv::channels
