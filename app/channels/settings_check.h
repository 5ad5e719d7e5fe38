#pragma once
// The settings check a connection passes before it is saved: the dispatch by provider to
// the probe its adapter family registered, and the shape rules every probe shares. A probe
// either passes or ends with one sentence that tells the user what to fix; it writes
// nothing and keeps nothing it read from the platform.
//
// Thread safety: the probe catalogue is filled at start, before the first save, and only
// read afterwards; its lock guards each lookup. Probes hold no lock while they run.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {

using SettingsProbe = std::function<Task<Result<void>>(ChannelSettings)>;

class ProbeCatalogue {
 public:
  // Refuses a second probe for the same provider.
  Result<void> add(std::string provider, SettingsProbe probe);
  // A copy of the provider's probe; empty when none is registered.
  SettingsProbe find(std::string_view provider) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, SettingsProbe, std::less<>> probes_ GUARDED_BY(mu_);
};

// Passes for a provider without a probe; otherwise the probe's outcome.
Task<Result<void>> check_channel_settings(const ProbeCatalogue& probes, ChannelSettings settings);

// The optional `public_url` must start with "https://" or "http://"; `required` refuses an
// absent one too.
Result<void> check_public_url(const ChannelSettings& settings, bool required = false);
// The trimmed value has at least 16 characters (code points), else `refusal`.
Result<void> check_min_chars(std::string_view value, std::string_view refusal);

inline constexpr std::size_t kMinSecretChars = 16;

}  // namespace qv::channels
