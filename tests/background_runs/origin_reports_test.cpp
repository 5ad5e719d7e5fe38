// A background report delivered back to the room or group it came from, against real stores in
// a temporary home: what the group stores for each way the task ended (and which message it
// answers), what the room stores with the run's steps and the events each announces, and the
// log line of a place that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/background/registries.h"
#include "app/background/tasks.h"
#include "app/companions/companions.h"
#include "app/core/log.h"
#include "app/ipc/state.h"
#include "app/background_runs/origin_reports.h"
#include "app/extension/modules.h"
#include "app/rooms/commands.h"
#include "app/rooms/records.h"
#include "app/rooms/run_state.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"
#include "tests/support/recording_sink.h"
#include "tests/support/custom_companions.h"
#include "tests/support/temp_dir.h"

namespace qv::background_runs {
namespace {

// Hands ended background tasks to deliver_origin_report and checks what lands in the group or room
// named by the task's origin. The fixture registers the handoff registries and the companion store
// in the state the delivery is given, so a test can prepare both and read the outcome back from
// the same stores. Each outcome is checked in up to three places: the stored message, the events
// caught by the fixture's sink, and the text of the app log. Setup saves go to a separate sink, so
// the fixture's sink holds what delivery announced.
std::string read_log() {
  std::ifstream in(app_log_path());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the task in memory only. No test here inserts it into a tasks database, so delivery has
// to work from this value, the origin and the report text.
background::BackgroundTask ended_task(const std::string& id, const std::string& status, const std::string& companion) {
  background::BackgroundTask t;
  t.id = id;
  t.companion_id = companion;
  t.status = status;
  t.title = "Flights";
  return t;
}

// The two custom companions are added in the constructor body, after the members are built,
// because adding them needs the temporary home to be in place. Tests use their ids as group and
// room members.
class OriginReports : public ::testing::Test {
 protected:
  OriginReports() {
    EXPECT_TRUE(state.manage(registries).ok());
    EXPECT_TRUE(state.manage(companion_store).ok());
    app.state = &state;
    app.events = &sink;
    ada = qv::test::add_custom_companion("Ada", "scripted-model");
    bo = qv::test::add_custom_companion("Bo", "scripted-model");
  }

  // Takes the events under the sink's lock and leaves the list empty, so a later call returns only
  // what was emitted since. The loops over cases rely on this to count one case's events.
  std::vector<std::pair<std::string, Json>> take_events() {
    std::lock_guard lock(sink.mu);
    return std::exchange(sink.events, {});
  }

  // Declared first so that the temporary home exists before the other members are built and
  // outlives them on destruction.
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  std::shared_ptr<background::BackgroundRegistries> registries = std::make_shared<background::BackgroundRegistries>();
  std::shared_ptr<companions::CompanionsStore> companion_store = std::make_shared<companions::CompanionsStore>();
  // Refers to the same store object that is registered in the state, so it must stay declared
  // after companion_store.
  const companions::CompanionsStore& store = *companion_store;
  test::RecordingSink sink;
  extension::StartContext app;
  std::string ada;
  std::string bo;
};

TEST_F(OriginReports, AGroupGetsTheMembersAnswerToTheMessageThatHandedTheWorkOff) {
  test::RecordingSink quiet;
  // The nested braces build JSON: a list whose elements are all pairs starting with a string
  // becomes an object, so members is an array of two objects, and the second carries no role.
  const Json draft = {{"name", "Travel"}, {"members", {{{"companionId", ada}, {"role", "lead"}}, {{"companionId", bo}}}}};
  auto group = rooms::companion_group_save(store, "workspace", quiet, qv::test::custom_provider_settings(), draft);
  ASSERT_TRUE(group.ok()) << group.error().message;
  const std::string group_id = (*group)["id"];
  auto run = rooms::insert_group_run(store, group_id, "Find me flights");
  ASSERT_TRUE(run.ok()) << run.error().message;

  struct Case {
    std::string name;
    std::string status;
    std::string report;
    std::string stored_status;
    std::string stored_text;
    bool tied;  // the answer comes from the discussion's tie, not from the origin
  };
  // The stored status follows the way the task ended, except that a completed report may carry its
  // own. "Two flights left.\nStatus: partial" is stored as the text "Two flights left." with
  // status partial, while a completed report without such a line is stored as done.
  const std::vector<Case> cases = {
      {"a completed task keeps its own status", "completed", "Two flights left.\nStatus: partial", "partial",
       "Two flights left.", false},
      {"a failed task is blocked with its error", "failed", "The provider refused.", "blocked", "The provider refused.",
       true},
      {"a cancelled task is blocked too", "cancelled", "Stopped by the user.", "blocked", "Stopped by the user.", false},
      {"a completed task tied to the stored answer", "completed", "One flight left.", "done", "One flight left.", true},
  };
  // One origin serves all the cases; only its extra field changes between them.
  background::RunOrigin origin;
  origin.kind = background::RunOrigin::Kind::group;
  origin.place = group_id;
  origin.run = run->id;
  origin.member = ada;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string task_id = "task-" + std::to_string(i);
    const std::string answered = "gmsg-answer-" + std::to_string(i);
    // The handoff is registered and tied under this one key, built from group, run and member. All
    // the cases share it, so tasks are told apart by their task id.
    const std::string turn_key = "group:" + group_id + ":" + run->id + ":" + ada;
    // Clears the id left by the case before. Otherwise the tied case 1 would still carry
    // gmsg-answer-0 and would not show that the reply target came from the tie.
    origin.extra.reset();
    if (c.tied) {
      registries->handoffs.put(task_id, background::HandoffRun{turn_key, true, std::nullopt});
      // Exactly one id must come back. By case 3 the key has also been used for task-1, which must
      // no longer be listed.
      EXPECT_EQ(registries->handoffs.tie_answer(turn_key, answered), std::vector<std::string>{task_id});
    } else {
      origin.extra = answered;
    }
    // The tie has to be made before this call, since delivery does not wait for an answer that is
    // tied later.
    deliver_origin_report(app, origin, ended_task(task_id, c.status, ada), c.report, {});
    auto listed = rooms::list_group_messages(store, group_id, 200);
    ASSERT_TRUE(listed.ok());
    ASSERT_FALSE(listed->empty());
    // Each case adds one message to the same group, so the newest one, at the back, belongs to
    // this case.
    const rooms::GroupMessage& stored = listed->back();
    EXPECT_EQ(stored.speaker_id, ada);
    EXPECT_EQ(stored.run_id, run->id);
    EXPECT_EQ(stored.status, c.stored_status);
    EXPECT_EQ(stored.text, c.stored_text);
    EXPECT_EQ(stored.reply_to, answered);
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "companion-group-turn");
    // Dumping and parsing turns the ordered JSON into the sink's plain Json type, so key order
    // plays no part in the comparison.
    EXPECT_EQ(events[0].second, Json::parse(rooms::group_message_json(stored).dump()));
  }
  EXPECT_NE(read_log().find("ui  a group member's background report joined group " + group_id), std::string::npos);
}

TEST_F(OriginReports, AGroupReportLandsAtOnceWithoutWaitingForTheMembersAnswer) {
  // The child's run ends first, while the discussion has not stored the member's answer yet:
  // the report joins the group at once, replying to nothing.
  test::RecordingSink quiet;
  const Json draft = {{"name", "Travel"}, {"members", {{{"companionId", ada}, {"role", "lead"}}, {{"companionId", bo}}}}};
  auto group = rooms::companion_group_save(store, "workspace", quiet, qv::test::custom_provider_settings(), draft);
  ASSERT_TRUE(group.ok()) << group.error().message;
  const std::string group_id = (*group)["id"];
  auto run = rooms::insert_group_run(store, group_id, "Find me flights");
  ASSERT_TRUE(run.ok()) << run.error().message;
  const std::string turn_key = "group:" + group_id + ":" + run->id + ":" + ada;
  // Registers the handoff but ties no answer to it, which is the state of a discussion still
  // waiting for its member to finish.
  registries->handoffs.put("early", background::HandoffRun{turn_key, true, std::nullopt});

  background::RunOrigin origin;
  origin.kind = background::RunOrigin::Kind::group;
  origin.place = group_id;
  origin.run = run->id;
  origin.member = ada;
  // Runs the delivery on its own thread so that a blocked call can be noticed. The lambda borrows
  // locals by reference, so it must finish before they go out of scope.
  auto delivered = std::async(std::launch::async, [&] {
    deliver_origin_report(app, origin, ended_task("early", "completed", ada), "Flights, early.", {});
  });
  // Twenty seconds is an upper limit, not a delay: wait_for returns as soon as the delivery is
  // done.
  const bool landed = delivered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A report that waits is let go, so the test ends either way.
  if (!landed) registries->handoffs.settle(turn_key);
  delivered.wait();
  ASSERT_TRUE(landed) << "the report waited for an answer to reply to";
  auto listed = rooms::list_group_messages(store, group_id, 200);
  ASSERT_TRUE(listed.ok());
  // Finds the message by its text, and the end check below must pass before the iterator is
  // dereferenced.
  auto stored = std::find_if(listed->begin(), listed->end(), [&](const auto& m) { return m.text == "Flights, early."; });
  ASSERT_NE(stored, listed->end());
  EXPECT_EQ(stored->reply_to, std::nullopt);
  (void)take_events();
}

TEST_F(OriginReports, ARoomGetsTheMembersMessageWithTheRunsSteps) {
  test::RecordingSink quiet;
  const rooms::RunState runs;
  auto room = rooms::room_save(store, runs, "workspace", quiet, qv::test::custom_provider_settings(),
                               Json{{"name", "lab"}, {"memberIds", {ada, bo}}});
  ASSERT_TRUE(room.ok()) << room.error().message;
  const std::string room_id = (*room)["id"];
  // Starts the thread the report must join. Its id is used twice: as the origin's extra and to
  // list the thread afterwards.
  auto parent = rooms::post_person_room_message(store, room_id, "run-1", std::nullopt, "Find me flights");
  ASSERT_TRUE(parent.ok());

  const std::vector<OrderedJson> steps = {
      OrderedJson{{"id", "call_1"}, {"kind", "tool"}, {"toolName", "web_search"}, {"status", "ok"}, {"workerTaskId", "t1"}}};
  background::RunOrigin origin;
  origin.kind = background::RunOrigin::Kind::room;
  origin.place = room_id;
  origin.run = "run-1";
  origin.member = bo;
  // For a room, extra names the parent message and ends up as parent_id; for a group it names the
  // answered message and ends up as reply_to.
  origin.extra = parent->id;
  deliver_origin_report(app, origin, ended_task("t1", "completed", bo), "Two flights left.", steps);

  auto listed = rooms::list_room_messages(store, room_id, parent->id);
  ASSERT_TRUE(listed.ok());
  ASSERT_FALSE(listed->empty());
  const rooms::RoomMessage& stored = listed->back();
  EXPECT_EQ(stored.text, "Two flights left.");
  EXPECT_EQ(stored.author_id, bo);
  // The origin carries only Bo's id, so the display name has to be looked up during delivery.
  EXPECT_EQ(stored.author_name, "Bo");
  EXPECT_EQ(stored.run_id, "run-1");
  EXPECT_EQ(stored.parent_id, parent->id);
  ASSERT_EQ(stored.steps.size(), 1u);
  EXPECT_EQ(Json::parse(stored.steps[0].dump()), Json::parse(steps[0].dump()));
  EXPECT_TRUE(stored.sources.empty());
  // A room report announces two events in this order, the message itself and then a room-changed
  // with a null payload, where a group report announces one.
  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "room-turn");
  EXPECT_EQ(events[0].second, Json::parse(rooms::room_message_json(stored).dump()));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"room-changed", nullptr}));
  EXPECT_NE(read_log().find("ui  a room member's background report joined room " + room_id), std::string::npos);
}

TEST_F(OriginReports, AReportWithNowhereToLandOnlySaysSo) {
  test::RecordingSink quiet;
  const Json draft = {{"name", "Travel"}, {"members", {{{"companionId", ada}}, {{"companionId", bo}}}}};
  auto group = rooms::companion_group_save(store, "workspace", quiet, qv::test::custom_provider_settings(), draft);
  ASSERT_TRUE(group.ok()) << group.error().message;
  const std::string group_id = (*group)["id"];
  struct Case {
    std::string name;
    background::RunOrigin::Kind kind;
    std::string place;
    std::string member;
    std::string line;
  };
  // The first two cases each break one half of the origin: a missing group with a real member,
  // then a real group with a missing member. Both must give the same wording, differing only in
  // the group id.
  const std::vector<Case> cases = {
      {"a deleted group", background::RunOrigin::Kind::group, "group-gone", ada,
       "ui  a group report had nowhere to land (group group-gone)"},
      {"a member that is gone", background::RunOrigin::Kind::group, group_id, "gone-companion",
       "ui  a group report had nowhere to land (group " + group_id + ")"},
      {"a room member that is gone", background::RunOrigin::Kind::room, "room-x", "gone-companion",
       "ui  a room report had nowhere to land (room room-x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    background::RunOrigin origin;
    origin.kind = c.kind;
    origin.place = c.place;
    origin.run = "run-1";
    origin.member = c.member;
    deliver_origin_report(app, origin, ended_task("t-" + c.name, "completed", ada), "Done.", {});
    // The log grows across the cases, but each expected line holds a different place id, so an
    // earlier case's line cannot satisfy a later one.
    EXPECT_NE(read_log().find(c.line), std::string::npos);
    EXPECT_TRUE(take_events().empty());
  }
  // The one group that does exist must still be empty, which shows that the report from the
  // missing member was not stored.
  auto listed = rooms::list_group_messages(store, group_id, 200);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace qv::background_runs
