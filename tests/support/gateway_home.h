#pragma once
// For tests that drive the real program's chat turns: a window's connection, and a home
// whose built-in companion answers through the custom gateway at a loopback peer.

#include <memory>
#include <string>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// The window's connection to the program that `info` (its shell.json) describes; null and a
// test failure when it cannot connect.
std::unique_ptr<WsClient> connect_window(const Json& info, const std::string& window);

// Writes the custom gateway (`{base_url}/v1`, "scripted-model", OpenAI dialect) into the
// home's settings and puts the built-in companion "quon" on it, before the program starts.
void point_quon_at_gateway(const ProgramHome& home, const std::string& base_url);

}  // namespace qv::test
