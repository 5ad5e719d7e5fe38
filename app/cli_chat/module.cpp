/*
 * Registers the CLI turn engine with the chat commands, handing it the registry of running turns,
 * the settings and the hook program's path.
 */
#include "app/cli_chat/module.h"

#include "app/chat/commands.h"
#include "app/cli_chat/cli_turn.h"
#include "app/coding/coding_hooks.h"
#include "app/extension/modules.h"
#include "app/settings/settings.h"

namespace qv::cli_chat {

void install(extension::Modules& m) {
  auto& commands = m.require<chat::ChatCommandsState>();
  CliTurnServices services;
  services.turns = &m.require<coding::CliTurnRegistry>();
  // Looked up with `find`, since a null here only means the engine never pauses.
  services.settings = m.find<settings::Shared>();
  services.hook_program = coding::hook_exe_path();
  m.check(commands.engines.add(cli_turn_engine(std::move(services))));
}

}  // namespace qv::cli_chat
