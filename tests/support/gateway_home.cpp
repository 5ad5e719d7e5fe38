#include "tests/support/gateway_home.h"

#include <gtest/gtest.h>

#include "app/companions/companions.h"
#include "app/settings/settings.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

std::unique_ptr<WsClient> connect_window(const Json& info, const std::string& window) {
  auto client = WsClient::connect(info["port"].get<std::uint16_t>(), info["windows"][window].get<std::string>());
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
  return client.ok() ? std::move(*client) : nullptr;
}

void point_quon_at_gateway(const ProgramHome& home, const std::string& base_url) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.custom_base_url = base_url + "/v1";
  s.custom_model = "scripted-model";
  s.custom_dialect = settings::Dialect::openai;
  ASSERT_TRUE(settings::write_settings(s).ok());

  companions::CompanionSettings cs;
  cs.chat_provider = "custom";
  auto db = companions::open_companions_db(companions::CompanionsStore());
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(companions::seed_initial_companion(*db, cs).ok());
  auto companion = companions::load_companion(companions::CompanionsStore(), "quon", cs);
  ASSERT_TRUE(companion.ok()) << companion.error().message;
  companion->provider = "custom";
  companion->model = "scripted-model";
  ASSERT_TRUE(companions::save_companion(companions::CompanionsStore(), *companion, cs).ok());
}

GatewayProgram start_with_gateway_key(const ProgramHome& home, const std::string& key, bool workspace,
                                      std::vector<std::string> extra_env) {
  GatewayProgram out;
  out.program = std::make_unique<ProgramChild>(home, std::move(extra_env));
  const Json info = wait_for_shell_json(home);
  EXPECT_TRUE(info.is_object()) << "the program never wrote shell.json";
  if (!info.is_object()) return out;
  out.settings = connect_window(info, "settings");
  if (!out.settings) return out;
  const Json keyed = out.settings->call("secret_set", {{"key", "provider-custom"}, {"value", key}});
  EXPECT_TRUE(keyed.contains("ok")) << keyed.dump();
  if (!keyed.contains("ok")) return out;
  out.island = connect_window(info, "island");
  if (workspace) out.workspace = connect_window(info, "workspace");
  return out;
}

Json quon_chat_send_args(std::string query) {
  return {{"query", std::move(query)}, {"context", Json::array()}, {"companionId", "quon"}};
}

}  // namespace qv::test
