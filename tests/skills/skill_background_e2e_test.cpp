// The real quonvelli binary: a part of a split message runs as a background task with the
// companion's skills to read, but without the workshop that would change them unattended.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/skills/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

std::set<std::string> offered(const test::RecordedRequest& request) {
  std::set<std::string> names;
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return names;
  for (const auto& tool : body.value("tools", Json::array())) names.insert(tool["function"]["name"]);
  return names;
}

TEST(SkillBackgroundEndToEnd, ABackgroundTaskReadsSkillsButCannotEditThem) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("You split a chat message into independent tasks.") != std::string::npos)
      return FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Convert 30 euros to dollars\",\"Plan the weekend trip\"],\"note\":\"On it.\"}\n```");
    return FakeProvider::chat_completion("Done.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  std::string skill_id;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = skills::skills_schema();
    ASSERT_TRUE(db.ok()) << db.error().message;
    skills::Skill s;
    s.content = "---\nname: trip-plans\ndescription: Use when planning a trip.\n---\nList the stops.\n";
    s.companion_ids = {"quon"};
    auto saved = skills::validate_and_save_skill(*db, s);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    skill_id = saved->id;
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);

  const Json handed = keyed.workspace->call(
      "chat_submit", {{"query", "Convert 30 euros to dollars and plan the weekend trip"}, {"context", nullptr},
                      {"companionId", "quon"}});
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  ASSERT_EQ(handed["ok"]["outcome"], "delegated");

  std::optional<test::RecordedRequest> part;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : peer.requests())
      if (r.body.find("\"Plan the weekend trip\"") != std::string::npos) part = r;
    return part.has_value();
  }, 30s));
  const auto names = offered(*part);
  EXPECT_TRUE(names.contains("skill_read"));
  EXPECT_FALSE(names.contains("skill_workshop"));
  // The skill's id is in the task's system text, so skill_read can name it.
  EXPECT_NE(part->body.find(skill_id), std::string::npos);
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
