#include "app/channels/commands.h"
#include "app/ipc/commands.h"

namespace qv::channels {

void register_commands(ipc::CommandRegistry& r) {
  r.sync("channel_catalog", {}, [] { return channel_catalog(); });
}

}  // namespace qv::channels
