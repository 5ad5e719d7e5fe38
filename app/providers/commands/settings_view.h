#pragma once
// The model providers' view of the settings record.

#include "app/providers/providers.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"

namespace qv::providers::commands {

// The custom endpoint, the chosen models and the council presets of `s`.
providers::ProviderSettings provider_settings(const settings::Settings& s);

// The built-in providers whose API key the settings window stores, in table order: every
// row without a note, listed in the overview unless it needs no key.
std::vector<settings::ProviderKeyRow> provider_key_rows();

}  // namespace qv::providers::commands
