#pragma once
// The parts of the settings record that the model providers and the companion store read.

#include "app/companions/companions.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"

namespace qv::settings {

// The custom endpoint, the chosen models and the council presets of `s`.
providers::ProviderSettings provider_settings(const Settings& s);

// The theme, the chat provider and models, and the computer-use and coding-tool switches.
companions::CompanionSettings companion_settings(const Settings& s);

}  // namespace qv::settings
