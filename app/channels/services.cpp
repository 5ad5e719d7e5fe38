/*
 * Pausing is read live at each call, never kept here.
 */
#include "app/channels/services.h"

#include "app/settings/settings.h"

namespace qv::channels {

bool ChannelServices::paused_all() const { return settings != nullptr && settings->settings().paused_all; }

}  // namespace qv::channels
