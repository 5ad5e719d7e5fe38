/*
 * Passes one command registry through the registration functions of the areas and returns the
 * status the registry holds at the end. No call's outcome is looked at in between, so a problem in
 * one area does not keep the later ones from registering. A new area needs its header included
 * above and its call placed before the final status is read.
 */
#include "app/program/command_areas.h"

#include "app/approvals/commands.h"
#include "app/background/commands.h"
#include "app/channels/commands.h"
#include "app/channels/people.h"
#include "app/channels/threads.h"
#include "app/chat/commands.h"
#include "app/checkins/island.h"
#include "app/chat/gif_tool.h"
#include "app/chat/memory_review_commands.h"
#include "app/chat/message_commands.h"
#include "app/companion_runs/commands.h"
#include "app/decision/commands.h"
#include "app/relay/hook_commands.h"
#include "app/rooms/commands.h"
#include "app/memory/wiki_review.h"
#include "app/mcp/probe.h"
#include "app/pages/commands.h"
#include "app/settings/commands.h"
#include "app/shared_memory/commands.h"
#include "app/shell/desktop/commands.h"
#include "app/shell/shell_commands.h"
#include "app/shell/workers/resource_commands.h"
#include "app/shell/window_commands/window_commands.h"
#include "app/shell/interface/interface.h"
#include "app/skills/learn.h"
#include "app/tools/cards/cards.h"
#include "app/providers/commands/commands.h"
#include "app/checkbacks/commands.h"
#include "app/routines/commands.h"

namespace qv::program {

// One line per area, each area's `register_commands` in its own public header; the areas with a
// module (companions, meetings, speech, bots, ...) register theirs when they install.
Result<void> register_all_commands(ipc::CommandRegistry& registry) {
  shell::register_commands(registry);
  settings::register_commands(registry);
  companion_runs::register_commands(registry);
  // The chat area registers through four separate functions: two here, and the GIF and memory
  // review commands further down. Dropping one call leaves out that group alone.
  chat::register_message_commands(registry);
  chat::register_commands(registry);
  shell::workers::register_commands(registry);
  shell::interface::register_commands(registry);
  providers::commands::register_commands(registry);
  shell::window_commands::register_commands(registry);
  shell::desktop::register_commands(registry);
  decision::register_commands(registry);
  checkins::register_commands(registry);
  // Channels come in three groups as well: the general commands, then those for people and for
  // threads.
  channels::register_commands(registry);
  channels::register_people_commands(registry);
  channels::register_thread_commands(registry);
  shared_memory::register_commands(registry);
  chat::register_gif_commands(registry);
  tools::cards::register_card_commands(registry);
  approvals::register_commands(registry);
  background::register_commands(registry);
  skills::register_commands(registry);
  routines::register_commands(registry);
  checkbacks::register_commands(registry);
  rooms::register_commands(registry);
  memory::register_wiki_commands(registry);
  chat::register_memory_review_commands(registry);
  mcp::register_commands(registry);
  relay::register_commands(registry);
  pages::register_commands(registry);
  // The registry collects the outcome of the calls above, so this has to stay the last statement;
  // a registration placed after it would never run.
  return registry.status();
}

}  // namespace qv::program
