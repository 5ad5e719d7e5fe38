#include "app/channels/services.h"

#include "app/core/clock.h"
#include "app/settings/settings.h"

namespace qv::channels {

std::int64_t ChannelServices::unix_ms() const {
  return now_ms ? now_ms() : static_cast<std::int64_t>(now_unix_ms());
}

bool ChannelServices::paused_all() const { return settings && settings().paused_all; }

}  // namespace qv::channels
