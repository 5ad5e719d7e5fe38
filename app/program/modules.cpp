#include "app/program/modules.h"

#include "app/background/module.h"
#include "app/background_runs/module.h"
#include "app/bots/module.h"
#include "app/channel_runs/module.h"
#include "app/channels/module.h"
#include "app/chat/module.h"
#include "app/cli_chat/module.h"
#include "app/coding_tools/module.h"
#include "app/companions/module.h"
#include "app/companion_runs/module.h"
#include "app/computer_use/module.h"
#include "app/computers/module.h"
#include "app/checkins/module.h"
#include "app/connector_calls/module.h"
#include "app/connectors/module.h"
#include "app/control/module.h"
#include "app/decision/module.h"
#include "app/extension/modules.h"
#include "app/mcp/module.h"
#include "app/meetings/module.h"
#include "app/page_builder/module.h"
#include "app/providers/module.h"
#include "app/relay/module.h"
#include "app/rooms/module.h"
#include "app/scheduled_runs/module.h"
#include "app/shell/module.h"
#include "app/skills/module.h"
#include "app/speech/module.h"
#include "app/tools/module.h"
#include "app/translation/module.h"
#include "app/vault/module.h"
#include "app/web_tools/module.h"

namespace qv::program {

// One line per area; the order is the order of their state, observers and start steps.
// A module comes after those whose pieces it requires.
Result<void> install_modules(extension::Modules& modules) {
  return modules.install({
      {"decision", decision::install},
      {"speech", speech::install},
      {"bots", bots::install},
      {"providers", providers::install},
      {"companions", companions::install},
      {"translation", translation::install},
      {"tools", tools::install},
      {"connector_calls", connector_calls::install},
      {"coding_tools", coding_tools::install},
      {"computer_use", computer_use::install},
      {"vault", vault::install},
      {"web_tools", web_tools::install},
      {"background", background::install},
      {"computers", computers::install},
      {"meetings", meetings::install},
      {"chat", chat::install},
      {"channels", channels::install},
      {"shell", shell::install},
      {"companion_runs", companion_runs::install},
      {"skills", skills::install},
      {"rooms", rooms::install},
      // Before the modules that claim runs against the autonomy limit of its Control state.
      {"control", control::install},
      // Before the routines' scheduler, which starts tasks: the start passes' events are in place.
      {"background_runs", background_runs::install},
      {"scheduled_runs", scheduled_runs::install},
      {"checkins", checkins::install},
      {"relay", relay::install},
      {"cli_chat", cli_chat::install},
      {"connectors", connectors::install},
      {"mcp", mcp::install},
      {"pages", pages::install},
      {"channel_runs", channel_runs::install},
  });
}

}  // namespace qv::program
