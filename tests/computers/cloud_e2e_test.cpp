// The real quonvelli binary with its InstaBox address pointed at a loopback InstaBox whose
// machine runs commands for real: the workspace turns on a companion's InstaBox computer and
// wakes it (machine created, bridge installed, desktop captured), a turn's
// `computer_terminal` runs through the bridge on the machine, and turning the computer off
// suspends the machine.
#include <gtest/gtest.h>

#include <mutex>

#include "app/computers/instabox.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/instabox_peer.h"
#include "tests/support/running_program.h"
#include "tests/support/tool_messages.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;

using qv::test::tool_content;

TEST(CloudComputersE2E, AnInstaBoxComputerIsWokenUsedByATurnAndSuspendedWhenTurnedOff) {
  qv::test::InstaBoxPeer instabox(false);
  qv::test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const qv::test::RecordedRequest& request) {
    if (qv::test::is_quick_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    if (qv::test::is_step_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    if (!tool_content(body, "call_terminal").empty()) return qv::test::FakeProvider::chat_completion("Done in the cloud.");
    if (request.body.find("use your computer") == std::string::npos)
      return qv::test::FakeProvider::chat_completion("Hello.");
    return qv::test::FakeProvider::chat_tool_calls(
        {{"call_terminal", "computer_terminal", R"({"command":"echo from-the-cloud; pwd"})"}});
  });
  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  {
    qv::test::ScopedEnv appdata("APPDATA", home.data().string());
    qv::test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings settings = settings::load_settings();
    settings.approval_policy = settings::ApprovalPolicy::always;
    ASSERT_TRUE(settings::write_settings(settings).ok());
  }
  auto keyed = qv::test::start_with_gateway_key(home, "sk-loopback", true,
                                                {"QUONVELLI_INSTABOX_URL=" + instabox.base(), "INSTABOX_API_KEY=ik"});
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = *keyed.workspace;

  const Json on =
      workspace.call("bot_computer_configure", {{"companionId", "quon"}, {"enabled", true}, {"runtime", "instabox"}});
  EXPECT_EQ(on["ok"]["state"], "missing") << on.dump();
  const Json woken = workspace.call("bot_computer_lifecycle", {{"companionId", "quon"}, {"action", "wake"}}, 120s);
  EXPECT_EQ(woken["ok"]["state"], "running") << woken.dump();
  const std::string name = instabox_machine_name("quon");
  ASSERT_TRUE(instabox.machine(name).has_value());
  EXPECT_EQ(instabox.machine(name)->at("metadata").at("com.drevamon.quonvelli.computer"), cloud_owner_label("quon"));
  EXPECT_TRUE(std::filesystem::exists(instabox.home() / "machine" / ".quonvelli" / "desktop.py"));
  for (const auto& r : instabox.requests()) EXPECT_EQ(r.header("X-API-Key"), "ik");

  const Json answer =
      keyed.island->call("chat_send", qv::test::quon_chat_send_args("Please use your computer now."), 120s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Done in the cloud.");
  {
    std::lock_guard lock(mu);
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_NE(bodies[0]["tools"].dump().find(R"("name":"computer_terminal")"), std::string::npos);
    const std::string terminal = tool_content(bodies.back(), "call_terminal");
    EXPECT_NE(terminal.find("from-the-cloud"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find((instabox.home() / "machine" / "workspace").string()), std::string::npos) << terminal;
  }

  const Json off =
      workspace.call("bot_computer_configure", {{"companionId", "quon"}, {"enabled", false}, {"runtime", "instabox"}});
  EXPECT_EQ(off["ok"]["state"], "off") << off.dump();
  EXPECT_EQ(instabox.machine(name)->at("state"), "suspended");
  const auto lines = instabox.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "POST /v1/machines/" + instabox.machine(name)->at("id").get<std::string>() +
                                                     "/suspend"),
            lines.end());
}

}  // namespace
}  // namespace qv::computers
