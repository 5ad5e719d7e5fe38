/*
 * Checks a connection's settings by looking up the provider's probe and awaiting it, with shape
 * helpers for probes to share. A provider without a probe passes, so a missing registration shows
 * up as success, not as an error.
 */
#include "app/channels/settings_check.h"

#include "app/core/utf8.h"

namespace qv::channels {

Result<void> ProbeCatalogue::add(std::string provider, SettingsProbe probe) {
  qv::MutexLock lock(mu_);
  if (probes_.contains(provider)) return fail("A settings check for " + provider + " is already registered.");
  probes_.emplace(std::move(provider), std::move(probe));
  return ok();
}

SettingsProbe ProbeCatalogue::find(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = probes_.find(provider);
  return it == probes_.end() ? SettingsProbe() : it->second;
}

Task<Result<void>> check_channel_settings(const ProbeCatalogue& probes, ChannelSettings settings) {
  // Held in a local until the await ends: a probe written as a capturing coroutine lambda reads
  // its captures from this copy.
  SettingsProbe probe = probes.find(settings.provider);
  if (!probe) co_return ok();
  auto outcome = co_await probe(std::move(settings));
  co_return outcome;
}

Result<void> check_public_url(const ChannelSettings& settings, bool required) {
  auto url = config_text(settings, "public_url");
  if (!url) {
    if (required) return fail("Enter the Public URL.");
    return ok();
  }
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return fail("Enter the Public URL starting with https://.");
  return ok();
}

Result<void> check_min_chars(std::string_view value, std::string_view refusal) {
  if (utf8_length(trim(value)) < kMinSecretChars) return fail(std::string(refusal));
  return ok();
}

}  // namespace qv::channels
