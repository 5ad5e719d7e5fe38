// The oversight report through the real quonvelli binary: what it lists of the background
// tasks and group notices already in the stores, and who may read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/background/tasks.h"
#include "app/companions/companions.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

// Fills both stores directly, without the program. An ASSERT in here ends this helper and not the
// calling test, which would go on with half-filled stores and a failure already recorded.
void write_stores(const test::ProgramHome& home, std::int64_t now) {
  // The stores are opened by the same functions the program uses, so both variables must point
  // into the test's home before the first open.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto tasks = background::open_tasks_db();
  ASSERT_TRUE(tasks) << tasks.error().message;
  struct Row {
    std::string title, status;
    std::int64_t created;
    std::optional<std::string> detail, routine;
  };
  int n = 0;
  // Each row stands for one case: a failure to list as a stall, a cancellation to list as noise, a
  // failure eight days old, a routine's failure, and a task that went well. The last three must
  // stay out of the report.
  for (const Row& r : {Row{"Book the flight", "failed", now - kDay, "The airline site refused the card.", {}},
                       Row{"Tidy the inbox", "cancelled", now - 2 * kDay, "Cancelled by the user.", {}},
                       Row{"Last week's report", "failed", now - 8 * kDay, "Too old to list.", {}},
                       Row{"Daily digest", "failed", now - kDay, "A routine's own failure.", "r-digest"},
                       Row{"Done well", "completed", now - kDay, {}, {}}}) {
    background::BackgroundTask t;
    // The counter is padded to 32 hex digits, so the first id is 31 zeros and a 1, and each row
    // gets its own.
    t.id = fmt::format("{:032x}", ++n);
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:task:" + t.id;
    t.title = r.title;
    t.prompt = r.title;
    t.status = r.status;
    t.detail = r.detail;
    t.routine_id = r.routine;
    t.created_at = r.created;
    t.updated_at = r.created + 1000;
    // The report stamps a task with this time, not with its creation or update: the flight is
    // expected at now - kDay + 2000.
    t.ended_at = r.created + 2000;
    ASSERT_TRUE(background::insert_background_task(*tasks, t));
  }
  auto companions_db = companions::CompanionsStore().lend();
  ASSERT_TRUE(companions_db) << companions_db.error().message;
  ASSERT_TRUE(companions_db->run("INSERT INTO companion_groups(id,name,color,created_at) VALUES(?1,?2,?3,?4)", "g1",
                                 "Trip planners", "#336699", now - 3 * kDay));
  // The report takes the group's name as the place and keeps of this text the part before the
  // colon, "Mira could not answer".
  ASSERT_TRUE(companions_db->run(
      "INSERT INTO companion_group_messages(id,group_id,step,speaker_kind,speaker_name,to_kind,kind,status,text,"
      "created_at) VALUES(?1,?2,0,'system','System','group','notice','done',?3,?4)",
      "m1", "g1", "Mira could not answer: the model timed out", now - 3 * kDay + 10));
}

TEST(OversightEndToEnd, TheReportListsTheWeeksFailuresAndCancellationsForSettingsAndTheWorkspace) {
  test::ProgramHome home;
  test::point_quon_at_gateway(home, "http://127.0.0.1:9");
  // The time is read once, so the rows written and the stamps expected below come from the same
  // value.
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  write_stores(home, now);
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && settings && workspace);

  EXPECT_EQ(island->call("oversight_report", Json::object())["error"], "Only Settings or the Workspace can read this.");
  // The report reads its sources once the program has finished setting up.
  ASSERT_TRUE(test::eventually([&] {
    // An answer without "ok" yields a null here, which counts as empty, so the wait goes on until
    // a real list arrives.
    return !workspace->call("oversight_report", Json::object())["ok"]["stalls"].empty();
  })) << workspace->call("oversight_report", Json::object()).dump();
  for (auto* window : {settings.get(), workspace.get()}) {
    const Json answer = window->call("oversight_report", Json::object());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& report = answer["ok"];
    // The program reads its clock after the test did, so its window of seven days (604'800'000 ms)
    // starts at or after this bound.
    EXPECT_GE(report["since"].get<std::int64_t>(), now - 604'800'000);
    const Json stalls = Json::array(
        {{{"kind", "stall"}, {"place", "Book the flight"}, {"companion", "quon"},
          {"what", "The airline site refused the card."}, {"at", now - kDay + 2000}},
         {{"kind", "stall"}, {"place", "Trip planners"}, {"companion", ""}, {"what", "Mira could not answer"},
          {"at", now - 3 * kDay + 10}}});
    // The whole list is compared, so this also shows that the old, the routine's and the completed
    // task are absent.
    EXPECT_EQ(report["stalls"], stalls) << report.dump();
    // The task's own detail, "Cancelled by the user.", is not repeated; the report words a
    // cancellation itself.
    const Json noise = Json::array({{{"kind", "noise"}, {"place", "Tidy the inbox"}, {"companion", "quon"},
                                     {"what", "You cancelled it"}, {"at", now - 2 * kDay + 2000}}});
    EXPECT_EQ(report["noise"], noise) << report.dump();
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
