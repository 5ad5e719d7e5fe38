#pragma once
// The companion store's view of the settings record.

#include "app/companions/companions.h"
#include "app/settings/settings.h"

namespace qv::companions {

// The theme, the chat provider and models, and the computer-use and coding-tool switches.
CompanionSettings companion_settings(const settings::Settings& s);

}  // namespace qv::companions
