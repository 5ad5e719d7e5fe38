#pragma once
// Companion turns on a coding-agent program (Claude Code, Codex, the Gemini CLI, OpenCode):
// the program gets the whole context on its standard input and prints its work as JSON
// events; the companion's own tools reach it through the hook program, which it starts as
// its only MCP server, and the relay, which hands each request to the running turn by its
// bridge token. The engine answers `tools/list` with the turn's tools and `tools/call` by
// running the call through the turn's tool chain.
//
//   chat_commands.engines.add(cli_chat::cli_turn_engine(services));
//
// Thread safety: turns are independent; each registers its own token and owns its child,
// its turn folder and its request queue.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/chat/turn_engine.h"
#include "app/coding/cli_prompt.h"
#include "app/coding/cli_turns.h"

namespace qv::settings {
class Shared;
}

namespace qv::cli_chat {

// How long a turn's program may run.
inline constexpr std::chrono::seconds kCliTurnLimit{1500};
inline constexpr std::chrono::milliseconds kCliTurnTick{200};

struct CliTurnServices {
  coding::CliTurnRegistry* turns = nullptr;  // where the relay finds the turn (required)
  // The live settings, whose `paused_all` stops a running turn; null: never paused.
  const settings::Shared* settings = nullptr;
  std::filesystem::path hook_program;  // the hook program the bridge runs (required)
};

std::unique_ptr<chat::TurnEngine> cli_turn_engine(CliTurnServices services);

// The prompt's parts from the turn's thread: its stored summary, its last 12 messages before
// the person's latest one ("Person: ..." / "You: ...", each cut to 600 characters) and that
// message, with a live-assist turn's speech and the line naming its capture joined to it.
coding::CliPromptParts cli_prompt_parts(const chat::TurnRequest& request);

}  // namespace qv::cli_chat
