#pragma once
// The command of a CLI chat turn: the engine's program with the arguments, files and
// environment that make the hook program (in its `mcp` mode, with the turn's token file) the
// program's only MCP server, named `quonvelli`, whose tools it may call without asking. Claude
// Code reads a JSON file named on its command line, the Gemini CLI a settings file named by
// an environment variable, OpenCode its whole configuration from the environment, Codex
// configuration overrides on its command line.
//
// Thread safety: touches only the turn's own folder (and creates the shared OpenCode home).

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/coding/cli_engine.h"
#include "app/core/result.h"

namespace qv::coding {

inline constexpr std::string_view kBridgeServerName = "quonvelli";
// How long one tool call through the bridge may take, in each engine's own unit.
inline constexpr int kBridgeToolTimeoutSecs = 900;
inline constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";

struct BridgeTurn {
  std::string engine_id;  // an id of `cli_engines()`; any other id is set up as Claude Code
  std::string model;      // empty: the program's own default
  std::filesystem::path program;
  std::filesystem::path turn_folder;
  std::string token;
  std::filesystem::path hook_program;
};

struct BridgeLaunch {
  EngineLaunch launch;
  std::filesystem::path token_file;
};

// Writes the token file (and "mcp.json" or "gemini.json") into the turn folder and gives the
// command. Fails only on the file system: "Could not prepare the CLI turn: {}", or the
// system's text when the OpenCode home cannot be made.
Result<BridgeLaunch> prepare_bridge_launch(const BridgeTurn& turn);

// The Gemini CLI's twelve built-in tools, all excluded from every run.
std::span<const char* const> gemini_builtin_tools();

// `text` between double quotes, with backslashes and double quotes escaped by a backslash.
std::string quoted_override(std::string_view text);

}  // namespace qv::coding
