// Check-ins through the real quonvelli binary on an Xvfb display and a scripted loopback
// provider: the island polls notes raised into checkins.db, a full-screen window in front
// holds new ones back, the person opens, dismisses and mutes, the workspace's report of the
// conversation on screen retires its notes, and a finished chat turn reaches the reply check.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "app/checkins/store.h"
#include "app/core/clock.h"
#include "app/platform/x11_test_input.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/support/xvfb.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `f` with the home's folders as this process's data and local folders.
template <class F>
void in_home(const test::ProgramHome& home, F&& f) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  f();
}

std::int64_t raise(const test::ProgramHome& home, std::string source, std::string source_id,
                   std::string conversation) {
  std::int64_t id = 0;
  in_home(home, [&] {
    auto db = checkins::CheckinsStore().open();
    ASSERT_TRUE(db) << db.error().message;
    settings::Policy policy;
    policy.enabled = true;
    policy.companion_id = "quon";
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    checkins::CheckinRequest r{"quon", std::move(source), std::move(source_id), "The weekly report is ready",
                               std::move(conversation), now, false};
    auto added = checkins::insert_checkin(*db, policy, r, now);
    ASSERT_TRUE(added && *added);
    id = db->last_insert_rowid();
  });
  return id;
}

std::string status_of(const test::ProgramHome& home, std::int64_t id) {
  std::string out;
  in_home(home, [&] {
    auto db = checkins::CheckinsStore().open();
    auto st = db->prepare("SELECT status FROM checkins WHERE id=?1");
    st->bind(1, id);
    if (st->step().value_or(false)) out = st->text(0);
  });
  return out;
}

Json poll(test::WsClient& island, bool in_call = false) {
  return island.call("checkin_poll", {{"inCall", in_call}, {"islandHeld", false}});
}

TEST(CheckinsEndToEnd, TheIslandShowsOpensDismissesAndMutesNotesThroughTheGate) {
  START_XVFB(x);
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("All done here."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  in_home(home, [&] {
    settings::Settings s = settings::load_settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "quon";
    s.checkins.max_per_day = 5;
    s.checkins.min_gap_minutes = 0;
    s.checkins.quiet_start = s.checkins.quiet_end = 0;  // no quiet hours, whatever the hour of the run
    ASSERT_TRUE(settings::write_settings(s).ok());
  });

  test::RunningProgram program(home, {"DISPLAY=" + x.name()});
  ASSERT_TRUE(program.started());
  auto settings_window = program.connect("settings");
  ASSERT_TRUE(settings_window);
  ASSERT_TRUE(settings_window->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-test"}}).contains("ok"));
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);

  EXPECT_EQ(workspace->call("checkin_poll", {{"inCall", false}, {"islandHeld", false}})["error"],
            "Only the island handles check-ins.");

  const std::int64_t report = raise(home, "task_finished", "task-1", "conv-elsewhere");
  const OrderedJson shown = island->call_ordered("checkin_poll", {{"inCall", false}, {"islandHeld", false}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  EXPECT_EQ(shown["ok"].dump(),
            R"({"companionId":"quon","items":[{"id":)" + std::to_string(report) +
                R"(,"source":"task_finished","title":"The weekly report is ready","conversationId":"conv-elsewhere",)"
                R"("status":"shown"}],"fresh":true})");
  EXPECT_EQ(poll(*island, true)["ok"]["fresh"], false);

  // Opening leads to the note's conversation; a second open finds nothing on show.
  EXPECT_EQ(island->call("checkin_open", {{"id", report}})["ok"], "conv-elsewhere");
  EXPECT_TRUE(island->call("checkin_open", {{"id", report}})["ok"].is_null());

  // A full-screen window in front holds the next note back.
  platform::testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.show_active_window(true));
  const std::int64_t failed = raise(home, "task_failed", "task-2", "conv-elsewhere");
  EXPECT_TRUE(poll(*island)["ok"]["items"].empty());
  EXPECT_EQ(status_of(home, failed), "pending");
  EXPECT_TRUE(test::eventually([&] {
    return read_log(home).find("check-in: waiting, gate closed (Busy)") != std::string::npos;
  }));
  ASSERT_TRUE(input.show_active_window(false));
  EXPECT_EQ(poll(*island)["ok"]["items"].size(), 1u);
  EXPECT_EQ(island->call("checkin_dismiss", {{"id", failed}})["ok"], true);
  EXPECT_EQ(island->call("checkin_dismiss", {{"id", failed}})["ok"], false);

  // Muting a source dismisses its notes and tells the windows the settings changed.
  const std::int64_t routine = raise(home, "routine_result", "task-3", "conv-elsewhere");
  EXPECT_EQ(island->call("checkin_mute", {{"source", "nothing"}})["error"], "Unknown check-in source.");
  EXPECT_TRUE(island->call("checkin_mute", {{"source", "routine_result"}})["ok"].is_null());
  EXPECT_EQ(status_of(home, routine), "dismissed");
  bool told = false;
  while (auto event = workspace->next_event(2s)) {
    if ((*event)["event"] == "settings-changed") {
      EXPECT_EQ((*event)["payload"]["checkins"]["muted"], Json::array({"routine_result"}));
      told = true;
      break;
    }
  }
  EXPECT_TRUE(told);
  in_home(home, [] { EXPECT_EQ(settings::load_settings().checkins.muted, std::vector<std::string>{"routine_result"}); });

  // A quick reply of the check-in companion reaches the reply check and raises nothing.
  const Json replied = island->call("chat_send", test::quon_chat_send_args("How is the report going?"), 30s);
  ASSERT_TRUE(replied.contains("ok")) << replied.dump();
  EXPECT_TRUE(test::eventually([&] {
    const std::string log = read_log(home);
    const auto at = log.find("check-in: reply took ");
    return at != std::string::npos && log.find("s, too short to raise", at) != std::string::npos;
  }));

  const Json conversations = island->call("chat_conversations", {{"companionId", "quon"}, {"provider", "custom"}});
  ASSERT_TRUE(conversations.contains("ok")) << conversations.dump();
  const std::string active = conversations["ok"]["activeId"];
  ASSERT_FALSE(active.empty());

  // The workspace reports quon's conversation on screen: its notes expire, others stay.
  const std::int64_t here = raise(home, "task_finished", "task-4", active);
  const std::int64_t there = raise(home, "task_finished", "task-5", "conv-elsewhere");
  const Json seen = workspace->call("checkin_seen", {{"companionId", "quon"}, {"provider", "custom"}});
  EXPECT_TRUE(seen.contains("ok") && seen["ok"].is_null()) << seen.dump();
  EXPECT_EQ(settings_window->call("checkin_seen", {{"companionId", "quon"}, {"provider", "custom"}})["error"],
            "Only a chat surface reports what is on screen.");
  EXPECT_EQ(status_of(home, here), "expired");
  EXPECT_EQ(status_of(home, there), "pending");
}

}  // namespace
}  // namespace qv
