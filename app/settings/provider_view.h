#pragma once
// The part of the settings record that the model providers read.

#include "app/providers/providers.h"
#include "app/settings/settings.h"

namespace qv::settings {

// The custom endpoint, the chosen models and the council presets of `s`.
providers::ProviderSettings provider_settings(const Settings& s);

}  // namespace qv::settings
