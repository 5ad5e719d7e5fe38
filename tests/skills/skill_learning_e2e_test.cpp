// The real quonvelli binary: a lesson in the person's message is kept, and a skill review of
// the companion starts by itself after the turn, against the loopback provider, saving the
// learned skill and telling the windows.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/skills/learning_mode.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> column(const std::filesystem::path& db_path, const std::string& sql) {
  std::vector<std::string> out;
  auto db = Db::open(db_path);
  if (!db) return out;
  auto st = db->prepare(sql);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

TEST(SkillLearningEndToEnd, ALessonInAMessageStartsAReviewThatSavesTheSkill) {
  std::mutex mu;
  int reviews = 0;
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (request.body.find("You maintain one companion's skill library") != std::string::npos) {
      std::lock_guard lock(mu);
      ++reviews;
      return test::FakeProvider::chat_completion(
          R"({"experience":{"cue":"weekly report","lesson":"three bullets","evidence":"the person said so"},)"
          R"("operations":[{"action":"create","name":"Weekly Report","description":"Use when writing the weekly report.","body":"Write three bullets."}]})");
    }
    return test::FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  ASSERT_NO_FATAL_FAILURE(test::learn_skills_automatically(home));
  test::RunningProgram program(home);
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  const auto connectors = home.data() / "Quonvelli" / "connectors.db";

  // A message without a lesson starts nothing.
  auto plain = island->call("chat_send", test::quon_chat_send_args("Tell me a short joke"), 30s);
  ASSERT_TRUE(plain.contains("ok")) << plain.dump();
  EXPECT_TRUE(column(connectors, "SELECT text FROM skill_signals").empty());

  auto taught = island->call("chat_send",
                             test::quon_chat_send_args("From now on write the weekly report in three bullets."), 30s);
  ASSERT_TRUE(taught.contains("ok")) << taught.dump();
  std::optional<Json> learned;
  while (auto event = island->next_event(20s)) {
    if ((*event)["event"] == "skills-learned") {
      learned = (*event)["payload"];
      break;
    }
  }
  ASSERT_TRUE(learned) << "no skills-learned event";
  EXPECT_EQ(*learned, Json::parse(R"({"companionId":"quon","created":["weekly-report"],"updated":[]})"));
  EXPECT_EQ(column(connectors, "SELECT json_extract(document,'$.name') FROM skills"),
            std::vector<std::string>{"weekly-report"});
  EXPECT_EQ(column(connectors, "SELECT kind || ':' || status FROM skill_signals"),
            std::vector<std::string>{"preference:applied"});
  EXPECT_EQ(column(connectors, "SELECT trigger_kind || ':' || status FROM skill_runs"),
            std::vector<std::string>{"conversation:changed"});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reviews, 1);
  }
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

// A review that cannot read the skill library changes nothing: a skill it would create could
// duplicate one it cannot see. The run is recorded as failed and its request answered so.
TEST(SkillLearningEndToEnd, AReviewThatCannotReadTheLibraryCreatesNothing) {
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (request.body.find("You maintain one companion's skill library") != std::string::npos)
      return test::FakeProvider::chat_completion(
          R"({"experience":{"cue":"packing","lesson":"a list","evidence":"the person asked"},)"
          R"("operations":[{"action":"create","name":"Packing List","description":"Use when packing for a trip.","body":"List the bags."}]})");
    return test::FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  ASSERT_NO_FATAL_FAILURE(test::learn_skills_automatically(home));
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island && keyed.settings);
  const auto connectors = home.data() / "Quonvelli" / "connectors.db";
  {
    auto db = Db::open(connectors);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS skills (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, document "
                         "TEXT NOT NULL);"
                         "INSERT INTO skills VALUES ('0123456789abcdef0123456789abcdef', 1, 'not a skill');"));
  }

  auto learned = keyed.island->call_ordered(
      "skill_learn", {{"companionId", "quon"}, {"request", "Make a skill for packing"}}, 30s);
  EXPECT_EQ(learned.value("error", OrderedJson()), "A saved skill is unreadable. Nothing was reset.") << learned.dump();
  EXPECT_EQ(column(connectors, "SELECT id FROM skills"), std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(column(connectors, "SELECT trigger_kind || ':' || status FROM skill_runs"),
            std::vector<std::string>{"manual:failed"});
  EXPECT_NE(home.log_text().find("skill learning review failed: A saved skill is unreadable."), std::string::npos);
  (void)keyed.settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
