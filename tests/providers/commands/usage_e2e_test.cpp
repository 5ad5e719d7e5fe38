// The usage commands in the real program: the settings window sets a companion's limits,
// the island reads them back and sees the month's overview, and the island's own attempt
// to change them, like limits that give a key twice, is refused.
#include <gtest/gtest.h>

#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(UsageEndToEnd, SettingsSetsLimitsTheIslandReadsThem) {
  test::ProgramHome home;
  test::RunningProgram program(home, {"TZ=UTC"});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  const Json limits = {{"monthlyTokens", 200000}, {"replyPct", 250}, {"fallbackProvider", "openai"},
                       {"fallbackModel", " gpt-5.5 "}};
  const Json refused = island->call("set_usage_limits", {{"companion", "quon"}, {"limits", limits}});
  EXPECT_EQ(refused["error"], "Only Settings or the Workspace can change limits.") << refused.dump();
  const Json unset = island->call("usage_limits", {{"companion", "quon"}});
  EXPECT_EQ(unset["ok"], Json::parse(R"({"monthlyTokens":0,"replyPct":10,"fallbackProvider":"","fallbackModel":""})"))
      << unset.dump();

  // A key given twice is refused, even with the same value both times, and nothing is saved.
  settings->send_text(
      R"({"id":9001,"cmd":"set_usage_limits","args":{"companion":"quon","limits":{"replyPct":20,"monthlyTokens":5,"replyPct":20}}})");
  const Json twice = settings->answer(9001);
  EXPECT_EQ(twice["error"],
            "The argument \"limits\" of command \"set_usage_limits\" is invalid: duplicate field `replyPct`.")
      << twice.dump();
  EXPECT_EQ(island->call("usage_limits", {{"companion", "quon"}})["ok"], unset["ok"]);

  const Json saved = settings->call("set_usage_limits", {{"companion", "quon"}, {"limits", limits}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_TRUE(saved["ok"].is_null());
  const Json read = island->call("usage_limits", {{"companion", "quon"}});
  EXPECT_EQ(read["ok"],
            Json::parse(R"({"monthlyTokens":200000,"replyPct":100,"fallbackProvider":"openai","fallbackModel":"gpt-5.5"})"))
      << read.dump();

  const Json overview = island->call("usage_overview", Json::object());
  ASSERT_TRUE(overview.contains("ok")) << overview.dump();
  EXPECT_EQ(overview["ok"]["month"],
            Json::parse(R"([{"companion":"quon","tokens":0,"replies":0,"limits":{"monthlyTokens":200000,"replyPct":100,)"
                        R"("fallbackProvider":"openai","fallbackModel":"gpt-5.5"}}])"))
      << overview.dump();
  EXPECT_EQ(overview["ok"]["windows"], Json::array());
  EXPECT_EQ(overview["ok"]["statuslineInstalled"], false);

  const Json receipt = island->call("usage_receipt", {{"runId", "no-such-run"}});
  ASSERT_TRUE(receipt.contains("ok")) << receipt.dump();
  EXPECT_TRUE(receipt["ok"].is_null());
}

}  // namespace
}  // namespace qv
