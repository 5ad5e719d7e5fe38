// The decision routes a turn reads through the real quonvelli binary: each read of the live
// settings holds them to the decision-model catalogue, so a route to a model the catalogue
// does not have, written while the program runs, is never taken for an active one.
#include <gtest/gtest.h>

#include <string>

#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBrowserRule = "A browser decision model is active for this turn";

void write_browser_route(const test::ProgramHome& home, const std::string& model) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", model}};
  s.decision_models.routes = {{"browser", "openrouter::" + model}};
  ASSERT_TRUE(settings::write_settings(s).ok());
}

TEST(DecisionRoutesEndToEnd, ARouteToAModelOutsideTheCatalogueWrittenWhileRunningIsDropped) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Fine."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  write_browser_route(home, "morph/reflex");
  auto started = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(started.island);

  // The system text of the companion's turn for the message `marker`.
  auto system_text_for = [&](const std::string& marker) {
    const Json answer = started.island->call("chat_send", test::quon_chat_send_args(marker), 60s);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    std::string found;
    for (const auto& r : peer.requests())
      if (r.body.find(marker) != std::string::npos && r.body.find("\"computer_browser\"") != std::string::npos)
        found = r.body;
    return found;
  };
  const std::string first = system_text_for("First question");
  ASSERT_FALSE(first.empty()) << "the companion's turn offers its browser";
  EXPECT_NE(first.find(kBrowserRule), std::string::npos) << "a catalogue model's route is active";

  write_browser_route(home, "gone/not-in-the-catalogue");
  const std::string second = system_text_for("Second question");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.find(kBrowserRule), std::string::npos) << "the route outside the catalogue was read as active";
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
