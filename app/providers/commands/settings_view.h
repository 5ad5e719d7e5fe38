#pragma once
// The model providers' view of the settings record.

#include "app/providers/providers.h"
#include "app/settings/settings.h"

namespace qv::providers::commands {

// The custom endpoint, the chosen models and the council presets of `s`.
providers::ProviderSettings provider_settings(const settings::Settings& s);

}  // namespace qv::providers::commands
