#include "tests/support/gateway_home.h"

#include <gtest/gtest.h>

#include "tests/support/seeded_home.h"

namespace qv::test {

void point_quon_at_gateway(const ProgramHome& home, const std::string& base_url) {
  ASSERT_TRUE(seed_gateway_settings(home, base_url));
  ASSERT_TRUE(seed_companion(home).has_value());
}

GatewayProgram start_with_gateway_key(const ProgramHome& home, const std::string& key, bool workspace,
                                      std::vector<std::string> extra_env) {
  GatewayProgram out;
  out.program = std::make_unique<RunningProgram>(home, std::move(extra_env));
  if (!out.program->started()) return out;
  out.settings = out.program->connect("settings");
  if (!out.settings || !store_gateway_key(*out.settings, key)) return out;
  out.island = out.program->connect("island");
  if (workspace) out.workspace = out.program->connect("workspace");
  return out;
}

Json quon_chat_send_args(std::string query) {
  return {{"query", std::move(query)}, {"context", Json::array()}, {"companionId", "quon"}};
}

}  // namespace qv::test
