#pragma once
// For tests that drive the real program's chat turns: a window's connection, and a home
// whose built-in companion answers through the custom gateway at a loopback peer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// Writes the custom gateway (`{base_url}/v1`, "scripted-model", OpenAI dialect) into the
// home's settings and puts the built-in companion "quon" on it, before the program starts.
void point_quon_at_gateway(const ProgramHome& home, const std::string& base_url);
// The same, with the gateway at `base_url` speaking the Anthropic messages dialect.
void point_quon_at_anthropic_gateway(const ProgramHome& home, const std::string& base_url);

// The program started on `home` with `key` stored as the custom gateway's key through the
// settings window, and the island connected. `island` is null, with a test failure, when a
// step fails.
// With `workspace` the workspace window is connected too; `settings` is the connection the
// key was stored through. `extra_env` goes to the program as `ProgramChild` takes it.
struct GatewayProgram {
  std::unique_ptr<RunningProgram> program;
  std::unique_ptr<WsClient> settings;
  std::unique_ptr<WsClient> island;
  std::unique_ptr<WsClient> workspace;
};
GatewayProgram start_with_gateway_key(const ProgramHome& home, const std::string& key, bool workspace = false,
                                      std::vector<std::string> extra_env = {}, const ProgramLaunch& launch = {});

// The `chat_send` arguments of a question to "quon" with no context.
Json quon_chat_send_args(std::string query);

// Sends `query` to `companion` from `island` and answers every approval card that comes before
// the reply with `decision` ("allow" or "deny"), as the person would; the cards go to `cards`
// and every "chat-progress" payload to `progress` when given. Null when no reply came within a
// minute.
Json chat_send_answering_cards(WsClient& island, std::string query, std::string decision,
                               std::vector<OrderedJson>* cards = nullptr, std::string companion = "quon",
                               std::vector<OrderedJson>* progress = nullptr);

}  // namespace qv::test
