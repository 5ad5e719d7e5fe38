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
  auto db = companions::open_companions_db();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(companions::seed_initial_companion(*db, cs).ok());
  auto companion = companions::load_companion("quon", cs);
  ASSERT_TRUE(companion.ok()) << companion.error().message;
  companion->provider = "custom";
  companion->model = "scripted-model";
  ASSERT_TRUE(companions::save_companion(*companion, cs).ok());
}

}  // namespace qv::test
