#pragma once
// A home's stores written before the program starts: the built-in companion on a provider,
// and the custom gateway pointed at a loopback peer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"
#include "tests/support/program_child.h"

namespace qv::test {

struct CompanionSeed {
  // The settings' chat provider the built-in companion is seeded with.
  std::string chat_provider = "custom";
  // What the seeded record is then saved with; nullopt keeps the seeded value, and with both
  // kept the record is not saved again.
  std::optional<std::string> provider = "custom";
  std::optional<std::string> model = "scripted-model";
  // The connector entries admitted ("mcp:{server}", "api:{id}"), with MCP tools switched on;
  // nullopt keeps the seeded admission.
  std::optional<std::vector<std::string>> connectors;
};

// The built-in companion "quon" in the home's companions.db as `seed` says; its record, or
// nullopt with the test failed and the reason given when a step fails.
std::optional<companions::Companion> seed_companion(const ProgramHome& home, const CompanionSeed& seed = {});

// The custom gateway (`{base_url}/v1`, "scripted-model", OpenAI dialect) in the home's
// settings.json; false, with the test failed, when the write fails.
bool seed_gateway_settings(const ProgramHome& home, std::string_view base_url);

// The settings' chat provider and its chosen model in the home's settings.json; false, with
// the test failed, when the write fails.
bool seed_chat_provider(const ProgramHome& home, const std::string& provider, const std::string& model);

}  // namespace qv::test
