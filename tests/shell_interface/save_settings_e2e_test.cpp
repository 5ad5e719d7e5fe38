// `save_settings` through the real program over the IPC, on an X server with two monitors:
// a bad decision route is refused, a change of `screen` moves the island, and every save
// runs the start pass of the queued background tasks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/platform/x11_test_input.h"
#include "app/settings/settings.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/support/xvfb.h"

namespace qv {
namespace {

using namespace std::chrono_literals;


std::optional<std::pair<int, int>> island_position(test::WsClient& client) {
  Json answer = client.call("plugin:window|outer_position", {{"label", "island"}});
  if (!answer.contains("ok")) return std::nullopt;
  return std::pair{answer["ok"]["x"].get<int>(), answer["ok"]["y"].get<int>()};
}

// A task queued while the program runs; its prepared run lives in no process but the one
// that wrote it, so the start pass must fail it with the sentence the person sees.
void queue_task(const test::ProgramHome& home, const std::string& id) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = background::open_tasks_db();
  ASSERT_TRUE(db) << db.error().message;
  background::BackgroundTask t;
  t.id = id;
  t.companion_id = "quon";
  t.parent_key = "quon:conversation";
  t.conversation_id = "c1";
  t.child_key = "quon:conversation#subagent:1";
  t.title = "Summarise the notes";
  t.prompt = "summarise";
  t.status = "queued";
  t.created_at = 1;
  t.updated_at = 1;
  ASSERT_TRUE(background::insert_background_task(*db, t).ok());
}

std::optional<background::BackgroundTask> stored_task(const test::ProgramHome& home, const std::string& id) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  background::TasksStore tasks;
  auto t = background::load_background_task(tasks, id);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// The payload of the first `background-task-changed` event for `id`.
std::optional<Json> task_event(test::WsClient& client, const std::string& id) {
  while (auto event = client.next_event(5s)) {
    if ((*event)["event"] == "background-task-changed" && (*event)["payload"]["task"]["id"] == id)
      return (*event)["payload"]["task"];
  }
  return std::nullopt;
}

TEST(SaveSettingsEndToEnd, RoutesAreCheckedTheIslandMovesAndQueuedTasksStart) {
  START_XVFB(x);
  platform::testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.add_monitor({.name = "LEFT", .x = 0, .y = 0, .width = 1000, .height = 1080, .primary = true}));
  ASSERT_TRUE(input.add_monitor({.name = "RIGHT", .x = 1000, .y = 0, .width = 920, .height = 1080}));

  test::ProgramHome home;
  {
    // Stored routes the catalogue does not know are dropped when the program loads them.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s;
    s.decision_models.enabled = true;
    s.decision_models.active = {{"typesafe", "jev-latest"}, {"openai", "retired"}};
    s.decision_models.routes = {{"call", "typesafe::jev-latest"}, {"reply", "openai::retired"}};
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  test::RunningProgram program(home, {"DISPLAY=" + x.name()});
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // Setup ends with this line, after the start-up recovery of cut-off tasks has run.
  ASSERT_TRUE(test::eventually([&] {
    auto log = read_file(home.log());
    return log && log->find("--- Quonvelli 0.1.1 started ---") != std::string::npos;
  }));
  const auto before = island_position(*settings);
  ASSERT_NE(before, (std::pair{1100, 0}));

  queue_task(home, "task-1");
  Json record = settings->call("boot")["ok"]["settings"];
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["decisionModels"]["active"], (Json{{{"provider", "typesafe"}, {"model", "jev-latest"}}}));
  EXPECT_EQ(record["decisionModels"]["routes"], (Json{{"call", "typesafe::jev-latest"}}));

  // A route of a purpose no decision asks about: refused, nothing stored, no task started.
  Json bad = record;
  bad["screen"] = "display:RIGHT";
  bad["decisionModels"] = {{"enabled", true},
                           {"active", {{{"provider", "typesafe"}, {"model", "jev-latest"}}}},
                           {"routes", {{"weather", "typesafe::jev-latest"}}}};
  Json refused = settings->call("save_settings", {{"settings", bad}});
  EXPECT_EQ(refused.value("error", ""), "Each decision route must name a supported purpose and an active model.")
      << refused.dump();
  EXPECT_EQ(island_position(*settings), before);
  ASSERT_TRUE(stored_task(home, "task-1"));
  EXPECT_EQ(stored_task(home, "task-1")->status, "queued");

  // The same record with a route the catalogue knows, on the other monitor.
  Json good = bad;
  good["decisionModels"]["routes"] = {{"routing", "typesafe::jev-latest"}};
  Json saved = settings->call("save_settings", {{"settings", good}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // Centred at the top of RIGHT: 1000 + (920 - 720) / 2.
  EXPECT_EQ(island_position(*settings), (std::pair{1100, 0}));

  auto changed = task_event(*settings, "task-1");
  ASSERT_TRUE(changed) << "no background-task-changed for the queued task";
  EXPECT_EQ((*changed)["status"], "failed");
  auto task = stored_task(home, "task-1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "failed");
  EXPECT_EQ(task->detail, std::string(background::kNotPreparedDetail));

  Json stored = settings->call("boot")["ok"]["settings"];
  EXPECT_EQ(stored["screen"], "display:RIGHT");
  EXPECT_EQ(stored["decisionModels"]["routes"], (Json{{"routing", "typesafe::jev-latest"}}));

  // A decision model outside the catalogue is dropped with its route on save.
  Json unknown = good;
  unknown["decisionModels"]["active"].push_back({{"provider", "openai"}, {"model", "gpt-5-nano"}});
  unknown["decisionModels"]["routes"]["reply"] = "openai::gpt-5-nano";
  ASSERT_TRUE(settings->call("save_settings", {{"settings", unknown}}).contains("ok"));
  stored = settings->call("boot")["ok"]["settings"];
  EXPECT_EQ(stored["decisionModels"]["active"].size(), 1u);
  EXPECT_EQ(stored["decisionModels"]["routes"], (Json{{"routing", "typesafe::jev-latest"}}));
  EXPECT_EQ(program.stop(), 0);
}

TEST(DecisionCatalogEndToEnd, RowsAreMarkedByTheStoredKeysAndOnlySettingsMayAsk) {
  test::ProgramHome home;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    ASSERT_TRUE(write_file_atomic(home.data() / "Quonvelli" / "decision-models.json",
                                  R"([{"provider":"openrouter","model":"acme/pick-1","name":"Acme: Pick 1",)"
                                  R"("inputPrice":"1e-8","inputModalities":["text","image"]}])")
                    .ok());
  }
  test::RunningProgram program(home);
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  EXPECT_EQ(island->call("decision_catalog", {{"refresh", false}}).value("error", ""),
            "Only Settings can inspect decision providers.");
  Json missing = settings->call("decision_catalog");
  EXPECT_TRUE(missing.value("error", "").find("refresh") != std::string::npos) << missing.dump();

  auto rows = [&] {
    Json answer = settings->call("decision_catalog", {{"refresh", true}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json::array());
  };
  Json before = rows();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0]["model"], "jev-1.14.0");
  EXPECT_EQ(before[2], Json::parse(R"({"provider":"openrouter","model":"acme/pick-1","name":"Acme: Pick 1",)"
                                    R"("inputPrice":"1e-8","outputPrice":null,"inputModalities":["text","image"],)"
                                    R"("available":false})"));

  Json stored = settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or-test"}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  Json after = rows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["available"], false);
  EXPECT_EQ(after[1]["available"], false);
  EXPECT_EQ(after[2]["available"], true);
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
