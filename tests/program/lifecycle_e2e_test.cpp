// The real quonvelli binary over the IPC: what goes with a deleted companion, what an
// interrupted background task tells its conversation at the next start, and the line a
// start prints to its standard error, a terminal or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/home_check_backs.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Home = test::ProgramHome;
using test::eventually;

// A thread key is a companion's id, a colon and "conversation". The same text is the provider
// column of the chat tables and the parent_key of a task, which is why the tests find all of a
// companion's rows with one LIKE pattern.
constexpr std::string_view kThread = "quon:conversation";
// The note a cut-off task leaves when it is not run again. The tests compare it whole with the
// stored message, so a change of wording in the program has to be made here too.
constexpr std::string_view kAskToContinue = "The app closed before this task finished. Ask me to continue.";
// The note for a task that the start does run again, the rows with tries_to_resume in kCutOff.
constexpr std::string_view kPickingUp = "The app closed before this task finished. I'm picking it back up.";


// Runs `fn` with the home's folders as the per-user folders, for seeding stores.
template <class F>
void in_home(const Home& home, F&& fn) {
  // The redirection lasts as long as these two objects, that is until fn has returned. It changes
  // the environment of the test process only, so a program that is already running keeps its own
  // folders.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  fn();
}

// Builds the path only. It neither creates the file nor checks for it, so a test can name a store
// before the program has made it.
fs::path store(const Home& home, const char* name) { return home.data() / "Quonvelli" / name; }

// The first column of every row, as text.
std::vector<std::string> column(const fs::path& file, const std::string& sql, const std::string& param = "") {
  // A file that cannot be opened or a statement that cannot be prepared comes back as one row
  // holding the reason. A check that expects no rows therefore fails and prints that reason, where
  // an empty result would have looked like a finished deletion.
  std::vector<std::string> out;
  // Read-only, because most calls look into a store while the program is running on it; a check
  // can then not change what it checks.
  auto db = Db::open(file, DbOptions{.read_only = true});
  if (!db) return {"(open failed: " + db.error().message + ")"};
  auto st = db->prepare(sql);
  if (!st) return {"(prepare failed: " + st.error().message + ")"};
  // An empty param means the statement has no placeholder, so nothing is bound.
  if (!param.empty()) st->bind(1, param);
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

// ---- Deleting a companion ----

// What must be gone after a deletion: the rows `sql` finds in `file` with `param`.
struct Gone {
  // Printed when the check fails, since every row of such a table goes through the same EXPECT
  // line.
  const char* what;
  fs::path file;
  std::string sql;
  // Bound to ?1 by column(); empty for a statement that has no placeholder.
  std::string param;
};

// The companions answer through the custom gateway at the scripted `peer`.
void answer_with(const Home& home, const test::FakeProvider& peer) {
  // The tests call this before they start the program, so the settings are on disk when it first
  // reads them.
  in_home(home, [&] {
    // Loaded first and then changed in four fields, so every other setting keeps the value the
    // home already gives it.
    settings::Settings s = settings::load_settings();
    s.custom_base_url = peer.base_url() + "/v1";
    s.custom_model = "scripted-model";
    s.custom_dialect = settings::Dialect::openai;
    s.chat_provider = "custom";
    ASSERT_TRUE(settings::write_settings(s).ok());
  });
}

// The empty id marks a companion that does not exist yet; the tests take the real id from the
// answer to companion_save. Provider and model are the ones answer_with() sets up, so a turn of
// this companion goes to the scripted peer.
Json companion_record(const std::string& name) {
  return Json{{"id", ""},           {"name", name},     {"color", "#A0B0C0"},     {"expression", "wink"},
              {"theme", "fern"},    {"instructions", ""}, {"notes", ""},          {"provider", "custom"},
              {"model", "scripted-model"}, {"computerUse", false}, {"codingTools", false}, {"mcpTools", false}};
}

// A refused listing is recorded as a failure and returned as an empty array, so a caller can still
// ask for its size and the test goes on to its other checks.
Json sessions_of(test::WsClient& client, const std::string& companion) {
  Json listed = client.call("chat_conversations", {{"companionId", companion}, {"provider", "custom"}});
  EXPECT_TRUE(listed.contains("ok")) << listed.dump();
  return listed.contains("ok") ? listed["ok"]["sessions"] : Json::array();
}

// The settings window and the island of a started program, the loopback provider's key stored.
void connect_with_key(const test::RunningProgram& program, std::unique_ptr<test::WsClient>& settings_window,
                      std::unique_ptr<test::WsClient>& island) {
  // A failed ASSERT returns from this helper only, possibly with both pointers still null. Callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE so that the test ends there and does not use them.
  ASSERT_TRUE(program.started());
  settings_window = program.connect("settings");
  island = program.connect("island");
  ASSERT_TRUE(settings_window && island);
  ASSERT_TRUE(settings_window->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}})
                  .contains("ok"));
}

// Fills each store for two companions, the one to be deleted and quon, then deletes the first and
// looks at every store twice: its rows are gone, and quon's are still there. Without the second
// half, a deletion that emptied whole tables would pass.
TEST(CompanionLifecycle, ADeletedCompanionTakesItsConversationsQueueTasksAndUsageAlong) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  Home home;
  answer_with(home, peer);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings_window = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings_window && island);
  Json keyed = settings_window->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}});
  ASSERT_TRUE(keyed.contains("ok")) << keyed.dump();

  Json saved = island->call("companion_save", {{"companion", companion_record("Leaving")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The program chose this id when it saved the record; every key and query below is built from
  // it.
  const std::string id = saved["ok"]["id"];

  // A real turn of each companion stores a conversation and a usage receipt.
  for (const std::string& companion : {id, std::string("quon")}) {
    Json answer = island->call(
        "chat_send", {{"query", "Remember the plan"}, {"context", nullptr}, {"companionId", companion}}, 20s);
    ASSERT_TRUE(answer.contains("ok")) << companion << ": " << answer.dump();
  }
  // The counts before the deletion. They show that the queries find rows while the companion
  // exists, so an empty result afterwards comes from the deletion.
  ASSERT_EQ(sessions_of(*island, id).size(), 1u);
  ASSERT_EQ(sessions_of(*island, "quon").size(), 1u);
  const auto usage = store(home, "usage.db");
  ASSERT_EQ(column(usage, "SELECT run_id FROM replies WHERE companion=?1", id).size(), 1u);
  {
    // A second connection beside the running program's, closed at the end of the block, before the
    // deletion is asked for.
    auto db = Db::open(usage, kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // One statement writes both limits: the leaving companion's through ?1 and quon's as a
    // literal. The last checks expect only quon's to be left.
    ASSERT_TRUE(db->run("INSERT INTO limits (companion, monthly_tokens) VALUES (?1, 1000), ('quon', 2000)", id).ok());
  }
  in_home(home, [&] {
    auto tasks = background::open_tasks_db();
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    for (const std::string& owner : {id, std::string("quon")}) {
      // Written straight into the store, so no run stands behind it. The status is already
      // completed, which leaves the deletion a stored row to remove and nothing to stop.
      background::BackgroundTask task;
      task.id = "task-" + owner;
      task.companion_id = owner;
      task.parent_key = owner + ":conversation";
      task.conversation_id = "c";
      task.child_key = owner + ":conversation#subagent:1";
      task.status = "completed";
      ASSERT_TRUE(background::insert_background_task(*tasks, task).ok());
    }
  });
  // Takes out the events that the turns above caused, until 300 ms pass without one. The list of
  // events after the deletion is compared exactly, and a late one from a turn would spoil it.
  while (island->next_event(300ms)) {
  }

  // Asked for by the settings window while the events are read at the island, so the test also
  // shows that a window that did not ask is told.
  Json removed = settings_window->call("companion_delete", {{"companionId", id}});
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();

  // The remaining queue is announced before the companions' change.
  std::vector<std::string> events;
  // Keeps the payload apart from the names, and stays empty when no queue event came, which the
  // ASSERT below catches before the payload is read.
  std::optional<Json> queue_payload;
  // Reading ends after 500 ms of silence, not after the second event, so an unexpected third one
  // within that time ends up in the list and fails the comparison.
  while (auto event = island->next_event(500ms)) {
    events.push_back((*event)["event"]);
    if (events.back() == "chat-queue-changed") queue_payload = (*event)["payload"];
  }
  EXPECT_EQ(events, (std::vector<std::string>{"chat-queue-changed", "companions-changed"}));
  ASSERT_TRUE(queue_payload);
  EXPECT_EQ(*queue_payload, (Json{{"entries", Json::array()}}));

  // The deleted companion's conversations can no longer be listed; the rows are checked below.
  Json gone = island->call("chat_conversations", {{"companionId", id}, {"provider", "custom"}});
  // value() with a default gives an empty string when the answer has no error, so an answer that
  // succeeded shows up as a plain mismatch.
  EXPECT_EQ(gone.value("error", ""), "Companion no longer exists.") << gone.dump();
  EXPECT_EQ(sessions_of(*island, "quon").size(), 1u);

  const auto memory = home.memory_db();
  // The colon keeps the pattern to this companion: with the id "abc" it is "abc:%", which matches
  // "abc:conversation" and its subagent keys but not "abcd:conversation".
  const std::string like = id + ":%";
  for (const char* sql : {"SELECT provider FROM messages WHERE provider LIKE ?1",
                          "SELECT provider FROM conversations WHERE provider LIKE ?1",
                          "SELECT provider FROM conversation_active WHERE provider LIKE ?1"})
    EXPECT_TRUE(column(memory, sql, like).empty()) << sql;
  // The counterpart of the three empty results above: quon's messages are in the same table, so it
  // was not simply cleared.
  EXPECT_FALSE(column(memory, "SELECT provider FROM messages WHERE provider=?1", std::string(kThread)).empty());
  EXPECT_TRUE(column(usage, "SELECT run_id FROM replies WHERE companion=?1", id).empty());
  EXPECT_TRUE(column(usage, "SELECT companion FROM limits WHERE companion=?1", id).empty());
  // No WHERE here: the whole table must hold quon's single receipt. This also catches a row left
  // behind under some other name, which the query by id would miss.
  EXPECT_EQ(column(usage, "SELECT companion FROM replies"), (std::vector<std::string>{"quon"}));
  EXPECT_EQ(column(usage, "SELECT companion FROM limits"), (std::vector<std::string>{"quon"}));
  EXPECT_EQ(column(store(home, "tasks.db"), "SELECT companion_id FROM background_tasks"),
            (std::vector<std::string>{"quon"}));
  // Done, the removal leaves nothing for the next start to finish.
  EXPECT_TRUE(column(store(home, "companions.db"), "SELECT companion_id FROM companion_removals").empty());

  // The exit status has to be there and be 0; an empty optional does not compare equal to it.
  EXPECT_EQ(program.stop(), std::optional<int>(0));
}

// What else belongs to a companion: a routine with its history, the check-in settings that
// name it, a goal of its conversation and a task that runs at the deletion.
TEST(CompanionLifecycle, ADeletedCompanionTakesItsRoutinesCheckInsGoalsAndRunningTasksAlong) {
  test::FakeProvider peer;
  // One handler plays two parts. A request whose body holds the splitting instruction gets a
  // fenced JSON list of two tasks; any other request gets the slow answer, so both tasks are held
  // at the provider while the test prepares the deletion.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("You split a chat message into independent tasks.") != std::string::npos)
      return test::FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Convert 30 euros to dollars\",\"Watch the oven timer\"],\"note\":\"On it.\"}\n```");
    // Each task is still waiting at the deletion; one that is not stopped answers later.
    auto slow = test::FakeProvider::chat_completion("too late");
    // Long enough to keep the tasks running up to the deletion, and shorter than the 20 s waits
    // below. A run that was not stopped would therefore bring its "too late" within the time the
    // test watches.
    slow.stall_before_head = 5s;
    return slow;
  });
  Home home;
  answer_with(home, peer);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings_window = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings_window && workspace);
  Json keyed = settings_window->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}});
  ASSERT_TRUE(keyed.contains("ok")) << keyed.dump();
  Json saved = settings_window->call("companion_save", {{"companion", companion_record("Leaving")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];

  // Check-ins on, naming the companion.
  std::string record;
  // Only reads the home; the changes are made to the copy in memory. The save itself goes through
  // the running program, so the program knows of the new check-ins as well as the file.
  in_home(home, [&] {
    settings::Settings s = settings::load_settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = id;
    record = settings::settings_to_json(s);
  });
  Json checkins_on = settings_window->call("save_settings", {{"settings", Json::parse(record)}, {"settingsPage", true}});
  ASSERT_TRUE(checkins_on.contains("ok")) << checkins_on.dump();

  // A routine with a run in its history, and one of quon's that stays.
  const auto routines_db = store(home, "routines.db");
  {
    auto db = Db::open(routines_db, kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Applied here so that the inserts below find their tables whether or not the running program
    // has created them yet.
    ASSERT_TRUE(routines::apply_routines_schema(*db).ok());
    for (const std::string& owner : {id, std::string("quon")}) {
      // The next run is 3,600,000 ms, one hour, ahead of now, so neither routine falls due while
      // the test runs and adds a history row or a provider request of its own.
      ASSERT_TRUE(db->run("INSERT INTO companion_routines(id,companion_id,name,prompt,schedule,enabled,created_at,"
                          "updated_at,next_run_at) VALUES (?1,?2,'Morning','Say hi','0 9 * * *',1,1,1,?3)",
                          "r-" + owner, owner, static_cast<std::int64_t>(now_unix_ms()) + 3'600'000)
                      .ok());
      ASSERT_TRUE(db->run("INSERT INTO routine_history(routine_id,source,started_at,status) VALUES (?1,'schedule',1,"
                          "'completed')",
                          "r-" + owner)
                      .ok());
    }
  }
  // Shows that the program sees the rows written through the other connection before the test
  // relies on their disappearance.
  Json listed = workspace->call("routine_list", {{"companionId", id}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  // Asks the program for the routines on its calendar from one hour ago to 24 hours ahead, 25
  // hours in all, in which a schedule of nine o'clock each day comes round. It is used before and
  // after the deletion.
  auto on_calendar = [&] {
    Json calendar = workspace->call("routine_calendar", {{"from", now - 3'600'000}, {"to", now + 86'400'000}});
    EXPECT_TRUE(calendar.contains("ok")) << calendar.dump();
    std::vector<std::string> routines;
    for (const auto& row : calendar.value("ok", Json::array())) routines.push_back(row.value("routineId", ""));
    // A routine can have more than one row in the range. std::unique removes equal neighbours
    // only, so the ids are sorted first; that also makes the result independent of the order of
    // the rows.
    std::sort(routines.begin(), routines.end());
    routines.erase(std::unique(routines.begin(), routines.end()), routines.end());
    return routines;
  };
  ASSERT_EQ(on_calendar(), (std::vector<std::string>{"r-" + id, "r-quon"}));

  // Two tasks split from one message, both held at the provider.
  Json handed = workspace->call(
      "chat_submit", {{"query", "Convert 30 euros to dollars and watch the oven timer"}, {"context", nullptr},
                      {"companionId", id}});
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  // If the message had been answered as an ordinary turn, no task rows would exist and the wait
  // below would only run out. Checking the outcome here gives the cause at once.
  ASSERT_EQ(handed["ok"]["outcome"], "delegated");
  const auto tasks_db = store(home, "tasks.db");
  // The deletion is meant to meet running tasks, so the test waits until both rows say so. The
  // count is exact: one running and one queued task is not enough.
  ASSERT_TRUE(eventually([&] {
    return column(tasks_db, "SELECT id FROM background_tasks WHERE companion_id=?1 AND status='running'", id).size() ==
           2;
  }, 20s)) << column(tasks_db, "SELECT status FROM background_tasks").size();
  // Read now because the task rows go with the companion. The goal check after the deletion needs
  // this id, since a goal is looked up by its conversation and not by its companion.
  const std::vector<std::string> conversations =
      column(tasks_db, "SELECT conversation_id FROM background_tasks WHERE companion_id=?1", id);
  ASSERT_FALSE(conversations.empty());
  {
    auto db = Db::open(home.memory_db(), kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->run("INSERT INTO goals(conversation_id,objective,verification,status,note,steps,max_steps) "
                        "VALUES (?1,'Have dinner ready','The oven is off','active','',0,10)",
                        conversations.front())
                    .ok());
  }

  // Declared outside the lambda so that the last answer can still be examined once the waiting is
  // over.
  Json removed;
  // A turn that is still ending holds the deletion back for a moment.
  ASSERT_TRUE(eventually([&] {
    removed = settings_window->call("companion_delete", {{"companionId", id}}, 20s);
    // Only this one refusal is tried again. Any other answer, a different error included, ends the
    // wait and is judged by the ASSERT below.
    return removed.value("error", "") != "Wait for the current conversation before deleting a companion.";
  }));
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  // The requests seen up to now, the split and the held tasks among them. The same number is
  // expected after both runs have ended.
  const std::size_t requests_at_deletion = peer.requests().size();

  const auto memory = home.memory_db();
  const std::string like = id + ":%";
  // The rows are found by whatever key each store has: the history by the routine's id "r-" plus
  // the companion's, the goal by the conversation id saved above, and the chat tables by the
  // prefix of the thread key.
  const Gone gone[] = {
      {"its routines", routines_db, "SELECT id FROM companion_routines WHERE companion_id=?1", id},
      {"their history", routines_db, "SELECT routine_id FROM routine_history WHERE routine_id=?1", "r-" + id},
      {"its tasks", tasks_db, "SELECT id FROM background_tasks WHERE companion_id=?1", id},
      {"its goal", memory, "SELECT conversation_id FROM goals WHERE conversation_id=?1", conversations.front()},
      {"its messages", memory, "SELECT provider FROM messages WHERE provider LIKE ?1", like},
      {"its conversations", memory, "SELECT provider FROM conversations WHERE provider LIKE ?1", like},
  };
  for (const auto& g : gone) EXPECT_TRUE(column(g.file, g.sql, g.param).empty()) << g.what;
  EXPECT_EQ(column(routines_db, "SELECT id FROM companion_routines"), (std::vector<std::string>{"r-quon"}));
  EXPECT_EQ(column(routines_db, "SELECT routine_id FROM routine_history"), (std::vector<std::string>{"r-quon"}));
  // The stored rows were checked above; this asks the running program, whose answer must no longer
  // hold the routine either.
  EXPECT_EQ(on_calendar(), (std::vector<std::string>{"r-quon"}));
  // Read from the disk, so the change has to be saved and not just made in the program's memory. A
  // check-in that stayed on would name a companion that is gone.
  in_home(home, [&] {
    const settings::Settings s = settings::load_settings();
    EXPECT_FALSE(s.checkins.enabled);
    EXPECT_EQ(s.checkins.companion_id, "");
  });

  // Both runs end finding their rows gone, and write nothing of the deleted companion.
  auto ended = [&] {
    std::ifstream in(home.log());
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::size_t count = 0;
    for (auto at = log.find("outcome not stored"); at != std::string::npos; at = log.find("outcome not stored", at + 1))
      ++count;
    return count == 2;
  };
  ASSERT_TRUE(eventually(ended, 20s));
  // The same queries as before, and needed again: the first pass saw the stores right after the
  // deletion, this one sees them after both runs have ended and had their chance to write.
  EXPECT_TRUE(column(memory, "SELECT provider FROM messages WHERE provider LIKE ?1", like).empty());
  EXPECT_TRUE(column(memory, "SELECT provider FROM conversations WHERE provider LIKE ?1", like).empty());
  // No request has come since the deletion, so a stopped run neither tried again nor went on to a
  // further step.
  EXPECT_EQ(peer.requests().size(), requests_at_deletion);
  EXPECT_EQ(program.stop(), std::optional<int>(0));
  // Asked a third time after the exit, since ending the program is one more moment at which
  // something could be written.
  EXPECT_TRUE(column(memory, "SELECT provider FROM messages WHERE provider LIKE ?1", like).empty());
  EXPECT_TRUE(column(tasks_db, "SELECT id FROM background_tasks WHERE companion_id=?1", id).empty());
}

// The exit came once the companion store had let the companion go and before the other
// stores did: the next start finishes the removal before it looks at the tasks an earlier
// run left, so nothing of the companion stays anywhere and no task of it is picked up.
TEST(CompanionLifecycle, ARemovalCutOffByAnExitIsFinishedAtTheNextStart) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  Home home;
  answer_with(home, peer);
  // Outlives the first program's block, because the seeding and the second start need it.
  std::string id;
  {
    test::RunningProgram program(home);
    std::unique_ptr<test::WsClient> settings_window, island;
    ASSERT_NO_FATAL_FAILURE(connect_with_key(program, settings_window, island));
    Json saved = island->call("companion_save", {{"companion", companion_record("Leaving")}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    id = saved["ok"]["id"];
    Json answer = island->call(
        "chat_send", {{"query", "Remember the plan"}, {"context", nullptr}, {"companionId", id}}, 20s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::string record;
    in_home(home, [&] {
      settings::Settings s = settings::load_settings();
      s.checkins.enabled = true;
      s.checkins.companion_id = id;
      record = settings::settings_to_json(s);
    });
    ASSERT_TRUE(settings_window->call("save_settings", {{"settings", Json::parse(record)}, {"settingsPage", true}})
                    .contains("ok"));
    // The first program has to be gone before its stores are edited by hand below. The edits then
    // stand for what an exit left behind, and nothing running can react to them.
    ASSERT_EQ(program.stop(), std::optional<int>(0));
  }
  const auto routines_db = store(home, "routines.db");
  {
    auto db = Db::open(routines_db, kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(routines::apply_routines_schema(*db).ok());
    ASSERT_TRUE(db->run("INSERT INTO companion_routines(id,companion_id,name,prompt,schedule,enabled,created_at,"
                        "updated_at,next_run_at) VALUES (?1,?2,'Morning','Say hi','0 9 * * *',1,1,1,NULL)",
                        "r-" + id, id)
                    .ok());
  }
  in_home(home, [&] {
    auto tasks = background::open_tasks_db();
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    // Running and only just created, which is the kind of task a start would otherwise try to run
    // again. It makes the order visible: were the tasks looked at before the removal is finished,
    // this one would be reported as interrupted.
    background::BackgroundTask task;
    task.id = "task-" + id;
    task.companion_id = id;
    task.parent_key = id + ":conversation";
    task.conversation_id = "c";
    task.child_key = id + ":conversation#subagent:1";
    task.status = "running";
    task.created_at = static_cast<std::int64_t>(now_unix_ms());
    task.updated_at = task.created_at;
    ASSERT_TRUE(background::insert_background_task(*tasks, task).ok());
  });
  const auto companions_db = store(home, "companions.db");
  {
    // Where the exit came: the companion store's transaction had committed.
    auto db = Db::open(companions_db, kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Together with the next statement this is the half-done state: the companion's own row is
    // gone and the removal is on record, while messages, usage, routine, task and check-in
    // settings are all still in place.
    ASSERT_TRUE(db->run("DELETE FROM companions WHERE id=?1", id).ok());
    ASSERT_TRUE(db->run("INSERT INTO companion_removals (companion_id, started_at) VALUES (?1, 1)", id).ok());
  }
  const auto memory = home.memory_db();
  const std::string like = id + ":%";
  // The conversation must have outlasted the edits above; otherwise the empty results after the
  // start would prove nothing.
  ASSERT_FALSE(column(memory, "SELECT provider FROM messages WHERE provider LIKE ?1", like).empty());

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  const Gone gone[] = {
      {"its messages", memory, "SELECT provider FROM messages WHERE provider LIKE ?1", like},
      {"its conversations", memory, "SELECT provider FROM conversations WHERE provider LIKE ?1", like},
      {"its routine", routines_db, "SELECT id FROM companion_routines WHERE companion_id=?1", id},
      {"its task", store(home, "tasks.db"), "SELECT id FROM background_tasks WHERE companion_id=?1", id},
      {"its usage", store(home, "usage.db"), "SELECT run_id FROM replies WHERE companion=?1", id},
      {"the record of its removal", companions_db, "SELECT companion_id FROM companion_removals", ""},
  };
  // Checked directly after started(), with no waiting. The removal therefore has to be complete by
  // the time the program counts as started, not some time later in the background.
  for (const auto& g : gone) EXPECT_TRUE(column(g.file, g.sql, g.param).empty()) << g.what;
  in_home(home, [&] {
    const settings::Settings s = settings::load_settings();
    EXPECT_FALSE(s.checkins.enabled);
    EXPECT_EQ(s.checkins.companion_id, "");
  });
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  the removal of companion " + id + " that the last exit cut off was finished"),
            std::string::npos)
      << *log;
  // The task's row is gone either way in the end, so only the log can tell that the recovery of
  // tasks never came across it.
  EXPECT_EQ(log->find("background task interrupted by restart: task-" + id), std::string::npos) << *log;
  EXPECT_EQ(program.stop(), std::optional<int>(0));
}

// A removal record beside a companion that is still there (the initial one, which cannot be
// deleted, or any other) was never a committed removal: the next start drops the record and
// leaves the companion's history and conversations as they were.
TEST(CompanionLifecycle, ARecordOfARemovalThatNeverHappenedRemovesNothingAtTheNextStart) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  Home home;
  answer_with(home, peer);
  // Quon comes first and the companion saved below second; the check of the companions table near
  // the end relies on that and reads ids[1].
  std::vector<std::string> ids = {"quon"};
  {
    test::RunningProgram program(home);
    std::unique_ptr<test::WsClient> settings_window, island;
    ASSERT_NO_FATAL_FAILURE(connect_with_key(program, settings_window, island));
    Json saved = island->call("companion_save", {{"companion", companion_record("Staying")}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ids.push_back(saved["ok"]["id"]);
    for (const auto& id : ids) {
      Json answer = island->call(
          "chat_send", {{"query", "Remember the plan"}, {"context", nullptr}, {"companionId", id}}, 20s);
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    }
    ASSERT_EQ(program.stop(), std::optional<int>(0));
  }
  const auto companions_db = store(home, "companions.db");
  {
    auto db = Db::open(companions_db, kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // The same record as in the test before, but the row in the companions table is left alone.
    // That row is all that tells a removal to be finished from one that never happened.
    for (const auto& id : ids)
      ASSERT_TRUE(db->run("INSERT INTO companion_removals (companion_id, started_at) VALUES (?1, 1)", id).ok());
  }
  const auto memory = home.memory_db();
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string like = id + ":%";
    EXPECT_FALSE(column(memory, "SELECT provider FROM messages WHERE provider LIKE ?1", like).empty());
    EXPECT_FALSE(column(memory, "SELECT provider FROM conversations WHERE provider LIKE ?1", like).empty());
  }
  // Dropped although nothing was removed; a record that stayed would be looked at again on every
  // later start.
  EXPECT_TRUE(column(companions_db, "SELECT companion_id FROM companion_removals").empty());
  EXPECT_EQ(column(companions_db, "SELECT id FROM companions WHERE id=?1", ids[1]), std::vector<std::string>{ids[1]});
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  // Searches for the part of the sentence without an id, so it covers both companions with one
  // check.
  EXPECT_EQ(log->find("that the last exit cut off was finished"), std::string::npos) << *log;
  EXPECT_EQ(program.stop(), std::optional<int>(0));
}

// ---- Deleting a conversation ----

// The exit came once the chat store had let the conversation go and before its goal and its
// check-backs did: the next start finishes the deletion before the check-backs are picked up.
TEST(ConversationLifecycle, ADeleteCutOffByAnExitIsFinishedAtTheNextStart) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  Home home;
  answer_with(home, peer);
  // The arguments that name the thread, shared by the calls below; the deletion copies them and
  // adds the sessionId.
  const Json thread = {{"companionId", "quon"}, {"provider", "custom"}};
  const auto memory = home.memory_db();
  std::string kept;
  {
    test::RunningProgram program(home);
    std::unique_ptr<test::WsClient> settings_window, island;
    ASSERT_NO_FATAL_FAILURE(connect_with_key(program, settings_window, island));
    const Json answer =
        island->call("chat_send", {{"query", "Plan the trip"}, {"context", nullptr}, {"companionId", "quon"}}, 20s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json listed = island->call("chat_conversations", thread);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    // After a single turn the active conversation is the one that holds it. The id is taken before
    // a new conversation becomes the active one.
    const std::string first = listed["ok"]["activeId"];
    const Json created = island->call("chat_conversation_new", thread);
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    // The new conversation's id. It stays in the chat store and later plays the part of the
    // conversation that must not be touched.
    kept = created["ok"]["activeId"];
    ASSERT_NE(first, kept);
    Json args = thread;
    args["sessionId"] = first;
    const Json deleted = island->call("chat_conversation_delete", args);
    ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
    // Done, the deletion leaves nothing for the next start to finish.
    EXPECT_TRUE(column(memory, "SELECT conversation_id FROM conversation_removals").empty());
    ASSERT_EQ(program.stop(), std::optional<int>(0));
  }
  // No conversation with this id was ever stored, which for the next start looks the same as one
  // whose row the chat store has already deleted.
  const std::string gone = "cut-off-conversation";
  // One check-back for each conversation; the ids are kept to ask for their state after the start.
  const std::string gone_watch = test::store_watch(home, "quon", gone);
  const std::string kept_watch = test::store_watch(home, "quon", kept);
  {
    // Where the exit came: the chat store's transaction had committed.
    auto db = Db::open(memory, kWalOnly);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Both conversations get the same goal and, below, the same removal record. They differ only
    // in whether the chat store knows them, so any difference after the start must come from that.
    for (const auto& conversation : {gone, kept})
      ASSERT_TRUE(db->run("INSERT INTO goals(conversation_id,objective,verification,status,note,steps,max_steps) "
                          "VALUES (?1,'Ship it','It shipped','paused','',0,10)",
                          conversation)
                      .ok());
    // And a record beside a conversation that is still there: no removal that committed.
    for (const auto& conversation : {gone, kept})
      ASSERT_TRUE(db->run("INSERT INTO conversation_removals(conversation_id,provider,started_at) VALUES "
                          "(?1,'quon:conversation',1)",
                          conversation)
                      .ok());
  }

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  // Read right after started() without waiting: the deletion has to be finished within the start.
  EXPECT_EQ(test::watch_state(home, gone_watch), "cancelled");
  EXPECT_EQ(test::watch_state(home, kept_watch), "open");
  EXPECT_EQ(column(memory, "SELECT conversation_id FROM goals"), std::vector<std::string>{kept});
  EXPECT_TRUE(column(memory, "SELECT conversation_id FROM conversation_removals").empty());
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  the removal of conversation " + gone + " that the last exit cut off was finished"),
            std::string::npos)
      << *log;
  // The search text ends with a space after the id, so it matches the whole id and no longer one
  // that begins the same way.
  EXPECT_EQ(log->find("ui  the removal of conversation " + kept + " "), std::string::npos) << *log;
  EXPECT_EQ(program.stop(), std::optional<int>(0));
}

// ---- Tasks cut off by the last exit ----

struct CutOffTask {
  // One task as the last exit left it, followed by what the next start should do with it. The test
  // seeds the store from the first five fields and takes its expectations from the last two.
  const char* id;
  const char* status;
  // Subtracted from the current time to give created_at and updated_at.
  std::int64_t age_ms;
  bool routine;
  // Chooses between the older conversation, which is stored as saved, and the one on screen.
  bool in_saved_conversation;
  // Whether the conversation is told at all. A task without a note still ends as interrupted.
  bool gets_note;
  // Whether the start runs the task again. It also decides which of the two texts the note has.
  bool tries_to_resume;
};

// Each row changes one thing. 86,400,001 ms is one millisecond more than 24 hours, so t-old is too
// old to run again; t-routine is young but belongs to a routine; t-scheduled gets no note; t-saved
// differs from t-young in its conversation. Only t-young and t-saved run again.
const CutOffTask kCutOff[] = {
    {"t-young", "running", 60'000, false, false, true, true},
    {"t-old", "queued", 86'400'001, false, false, true, false},
    {"t-routine", "cancelling", 60'000, true, false, true, false},
    {"t-scheduled", "scheduled", 60'000, false, false, false, false},
    {"t-saved", "running", 30'000, false, true, true, true},
};

// Text that does not parse is left out, so the result can be shorter than the input; the rest
// keeps its order.
std::vector<OrderedJson> parsed(const std::vector<std::string>& texts) {
  std::vector<OrderedJson> out;
  for (const auto& t : texts)
    if (auto m = parse_ordered_json(t)) out.push_back(std::move(*m));
  return out;
}

// The message marked with the task's run under `session`.
std::optional<OrderedJson> note_of(const std::vector<OrderedJson>& messages, std::string_view task,
                                   std::string_view session = "quon:conversation#subagent:1") {
  // Both the id and the session have to match. The default is the session the tasks were seeded
  // with, so the message a resumed run delivers at its end, under its new session, is not taken
  // for a second note.
  std::optional<OrderedJson> found;
  for (const auto& m : messages) {
    auto marker = m.find("quonvelli_background_task");
    if (marker != m.end() && (*marker)["id"] == task && (*marker)["session"] == session) {
      // A second match fails the test here, so callers need not count the notes themselves.
      EXPECT_FALSE(found) << "two notes for " << task;
      found = m;
    }
  }
  return found;
}

// Seeds a chat thread with two conversations, the tasks of kCutOff, one task of a missing
// companion and a routine, all before the program exists. It then starts the program once and
// follows each task through the log, the task store and the conversation it belongs to.
TEST(TaskRecoveryAtStart, EachInterruptedTaskTellsItsConversation) {
  Home home;
  // A local server that needs no key and is not there: a resumed run fails at its request.
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "ollama", .provider = "ollama", .model = "gpt-oss:20b"}));
  std::string saved_conversation, active_conversation, asked_id;
  in_home(home, [&] {
    auto opened = memory::open_chat_store();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    chat::Chat chat(std::move(*opened));
    auto asked = chat::append_message(chat, kThread, OrderedJson{{"role", "user"}, {"content", "Research the trip"}});
    // Kept for the end, where the note of t-saved must point back to this message.
    asked_id = asked["quonvelli_message_id"];
    (void)chat::append_message(chat, kThread,
                               OrderedJson{{"role", "assistant"}, {"content", "On it (task t-saved)."}});
    // Read before the next conversation is opened, because that call changes which one is active.
    auto first = chat::active_conversation_id(chat, kThread);
    ASSERT_TRUE(first.ok());
    saved_conversation = *first;
    ASSERT_TRUE(chat::new_conversation_for_thread(chat, kThread).ok());
    (void)chat::append_message(chat, kThread, OrderedJson{{"role", "user"}, {"content", "Now something else"}});
    auto second = chat::active_conversation_id(chat, kThread);
    ASSERT_TRUE(second.ok());
    active_conversation = *second;
    // Were the two ids the same, the check that a note is absent from the other conversation would
    // mean nothing.
    ASSERT_NE(saved_conversation, active_conversation);

    auto tasks = background::open_tasks_db();
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    for (const auto& c : kCutOff) {
      background::BackgroundTask t;
      t.id = c.id;
      t.companion_id = "quon";
      t.parent_key = kThread;
      t.conversation_id = c.in_saved_conversation ? saved_conversation : active_conversation;
      t.child_key = std::string(kThread) + "#subagent:1";
      t.title = std::string("Task ") + c.id;
      t.prompt = "Do it";
      t.acknowledgment = "On it";
      t.status = c.status;
      t.created_at = now - c.age_ms;
      t.updated_at = t.created_at;
      // Set for the one routine task only; the routine inserted below has the same id, r-1.
      if (c.routine) t.routine_id = "r-1";
      ASSERT_TRUE(background::insert_background_task(*tasks, t).ok());
    }
    // A young task of a companion deleted since: its run cannot be prepared.
    background::BackgroundTask orphan;
    // Young and running, so the start does try to run it again and fails on the companion. It is
    // kept out of kCutOff because its log lines and its count are checked separately.
    orphan.id = "t-gone";
    orphan.companion_id = "gone";
    orphan.parent_key = "gone:conversation";
    orphan.conversation_id = "c-gone";
    orphan.child_key = "gone:conversation#subagent:1";
    orphan.status = "running";
    orphan.created_at = now - 60'000;
    orphan.updated_at = orphan.created_at;
    ASSERT_TRUE(background::insert_background_task(*tasks, orphan).ok());
    // The routine whose run was cut off; switched off, so the scheduler leaves it be.
    auto routines_db = routines::RoutinesStore().open();
    // The last status says running, as the exit would leave it. The start is expected to set it to
    // interrupted along with the routine's task.
    ASSERT_TRUE(routines_db.ok()) << routines_db.error().message;
    ASSERT_TRUE(routines_db
                    ->run("INSERT INTO companion_routines (id, companion_id, name, prompt, schedule, enabled, "
                          "created_at, updated_at, last_status) VALUES ('r-1','quon','Daily','Do it','',0,?1,?1,'running')",
                          now)
                    .ok());
  });

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  const auto tasks_db = store(home, "tasks.db");
  // Each task's last step is its log line.
  std::string log;
  ASSERT_TRUE(eventually([&] {
    // A log that cannot be read yet counts as empty, and the wait simply tries again. The text is
    // kept outside the lambda for the checks that follow.
    log = read_file(home.log()).value_or("");
    if (log.find("ui  background task interrupted by restart: t-gone\n") == std::string::npos) return false;
    return std::all_of(std::begin(kCutOff), std::end(kCutOff), [&](const CutOffTask& c) {
      // The line break belongs to the search text, so the id has to end the line.
      return log.find(fmt::format("ui  background task interrupted by restart: {}\n", c.id)) != std::string::npos;
    });
  })) << log;
  // The deleted companion's task stays interrupted, with the reason in the log.
  EXPECT_NE(log.find("ui  watchdog could not resume t-gone: Companion no longer exists.\n"), std::string::npos) << log;
  EXPECT_EQ(column(tasks_db, "SELECT status FROM background_tasks WHERE id='t-gone'"),
            std::vector<std::string>{"interrupted"});
  // The young ones the person started run again, under a new session, to their end (with no
  // local model server there, a failure).
  std::size_t resumed = 0;
  // Counted from the table, so a new row needs no change here. At present it is two, t-young and
  // t-saved.
  for (const auto& c : kCutOff) resumed += c.tries_to_resume ? 1 : 0;
  ASSERT_TRUE(eventually([&] {
    return column(tasks_db, "SELECT id FROM background_tasks WHERE resumed=1 AND status IN ('failed','completed')").size() ==
           resumed;
  }, 20s));
  // Five rows less the two resumed, plus one for t-gone, makes four: t-old, t-routine, t-scheduled
  // and t-gone.
  EXPECT_EQ(column(tasks_db, "SELECT id FROM background_tasks WHERE status='interrupted'").size(),
            std::size(kCutOff) - resumed + 1);
  // The routine's run ends with its task.
  EXPECT_EQ(column(store(home, "routines.db"), "SELECT last_status FROM companion_routines WHERE id='r-1'"),
            std::vector<std::string>{"interrupted"});

  // The conversation on screen lies in the messages table with one row for each message, while the
  // older one is a single row of conversations holding a JSON array. Both are turned into the same
  // vector so that note_of() can search either.
  const auto live = parsed(column(home.memory_db(), "SELECT message FROM messages WHERE provider=?1 ORDER BY seq",
                                  std::string(kThread)));
  const auto saved_text =
      column(home.memory_db(), "SELECT messages FROM conversations WHERE id=?1", saved_conversation);
  ASSERT_EQ(saved_text.size(), 1u);
  auto saved_array = parse_ordered_json(saved_text.front());
  ASSERT_TRUE(saved_array.ok() && saved_array->is_array());
  const std::vector<OrderedJson> saved(saved_array->begin(), saved_array->end());

  for (const auto& c : kCutOff) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(log.find(fmt::format("ui  watchdog resumed background task {}", c.id)) != std::string::npos,
              c.tries_to_resume);
    EXPECT_EQ(log.find(fmt::format("ui  watchdog could not resume {}:", c.id)), std::string::npos);
    // The note must be in the conversation the task came from and in no other, so both are
    // searched.
    const auto& where = c.in_saved_conversation ? saved : live;
    const auto& elsewhere = c.in_saved_conversation ? live : saved;
    EXPECT_FALSE(note_of(elsewhere, c.id));
    auto note = note_of(where, c.id);
    ASSERT_EQ(note.has_value(), c.gets_note);
    if (!note) continue;
    EXPECT_EQ((*note)["role"], "assistant");
    // The note is written before the outcome of the new run is known, so a resumed task has the
    // text about picking it up even though its run later fails.
    EXPECT_EQ((*note)["content"], c.tries_to_resume ? kPickingUp : kAskToContinue);
    // The session is the one the task had before the exit, not the new one of the resumed run. The
    // whole object is compared, so an extra field fails too.
    EXPECT_EQ((*note)["quonvelli_background_task"],
              (OrderedJson{{"id", c.id}, {"title", std::string("Task ") + c.id}, {"status", "interrupted"},
                           {"session", std::string(kThread) + "#subagent:1"}, {"result", true}}));
    EXPECT_TRUE(note->contains("quonvelli_message_id"));
  }
  // The note in the older conversation answers the message that asked for the task.
  auto saved_note = note_of(saved, "t-saved");
  ASSERT_TRUE(saved_note);
  // The seeded question is followed by an answer that names t-saved, and the note has to refer to
  // the question. The attachment name is null because that message was seeded without one.
  EXPECT_EQ((*saved_note)["quonvelli_reply_to"],
            (OrderedJson{{"messageId", asked_id}, {"content", "Research the trip"}, {"attachmentName", nullptr}}));

  // The windows see the note in the listing of the conversation on screen.
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  // The task that ran again delivers its end into the conversation on screen (its place
  // among the other tasks' notes depends on which finishes first).
  const auto young = column(tasks_db, "SELECT result FROM background_tasks WHERE id='t-young'");
  // The run's stored result is also the text it delivers, so it serves as the search text for the
  // message below.
  ASSERT_EQ(young.size(), 1u);
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : parsed(column(home.memory_db(), "SELECT message FROM messages WHERE provider=?1 ORDER BY seq",
                                       std::string(kThread))))
      if (m.value("content", OrderedJson()) == young.front()) return true;
    return false;
  }, 20s)) << young.front();
  // Asked through the IPC as a window would. Recovery added notes to both conversations and must
  // neither have opened a third nor changed which one is active.
  Json listed = island->call("chat_conversations", {{"companionId", "quon"}, {"provider", "ollama"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"]["sessions"].size(), 2u);
  EXPECT_EQ(listed["ok"]["activeId"], active_conversation);
  EXPECT_EQ(listed["ok"]["sessions"][0]["id"], active_conversation);

  EXPECT_EQ(program.stop(), std::optional<int>(0));
}

// One young task the person started was running and three routine tasks queued behind it
// when the program ended: every one is closed before the young one runs again, so the
// routine tasks end interrupted with the one note that asks to continue, at this start and
// at every start after it.
TEST(TaskRecoveryAtStart, QueuedTasksBehindAResumedOneAreClosedBeforeItRunsAgain) {
  Home home;
  // A local server that needs no key and is not there: the resumed run fails at its request.
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "ollama", .provider = "ollama", .model = "gpt-oss:20b"}));
  // Ages in milliseconds: 50, 40 and 30 seconds, all younger than the 60 seconds of t-young, so
  // the three stand behind it in the queue.
  const std::vector<std::pair<std::string, std::int64_t>> queued = {{"t-daily", 50'000}, {"t-weekly", 40'000},
                                                                    {"t-monthly", 30'000}};
  in_home(home, [&] {
    auto opened = memory::open_chat_store();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    chat::Chat chat(std::move(*opened));
    (void)chat::append_message(chat, kThread, OrderedJson{{"role", "user"}, {"content", "Research the trip"}});
    auto conversation = chat::active_conversation_id(chat, kThread);
    ASSERT_TRUE(conversation.ok());
    auto tasks = background::open_tasks_db();
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    // Each task gets its own child_key here, unlike in the test above, and only the routine's
    // tasks carry a routine_id.
    auto task = [&](const std::string& id, const char* status, std::int64_t age, bool routine) {
      background::BackgroundTask t;
      t.id = id;
      t.companion_id = "quon";
      t.parent_key = kThread;
      t.conversation_id = *conversation;
      t.child_key = std::string(kThread) + "#subagent:" + id;
      t.title = "Task " + id;
      t.prompt = "Do it";
      t.acknowledgment = "On it";
      t.status = status;
      t.created_at = now - age;
      t.updated_at = t.created_at;
      if (routine) t.routine_id = "r-1";
      ASSERT_TRUE(background::insert_background_task(*tasks, t).ok());
    };
    task("t-young", "running", 60'000, false);
    for (const auto& [id, age] : queued) task(id, "queued", age, true);
    auto routines_db = routines::RoutinesStore().open();
    ASSERT_TRUE(routines_db.ok()) << routines_db.error().message;
    ASSERT_TRUE(routines_db
                    ->run("INSERT INTO companion_routines (id, companion_id, name, prompt, schedule, enabled, "
                          "created_at, updated_at, last_status) VALUES ('r-1','quon','Daily','Do it','',0,?1,?1,'running')",
                          now)
                    .ok());
  });
  const auto tasks_db = store(home, "tasks.db");
  // Filters by the id alone and not by the session, so a second note of a task is found whichever
  // run wrote it.
  auto notes_of = [&](const std::string& id) {
    std::vector<std::string> notes;
    for (const auto& m : parsed(column(home.memory_db(), "SELECT message FROM messages WHERE provider=?1 ORDER BY seq",
                                       std::string(kThread)))) {
      auto marker = m.find("quonvelli_background_task");
      if (marker != m.end() && (*marker)["id"] == id) notes.push_back(m.value("content", std::string()));
    }
    return notes;
  };
  // All three starts use the same home, and each program is stopped before the next. From the
  // second start on there is nothing left to recover, so the checks then show that the statuses
  // hold and no note is written again.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    test::RunningProgram program(home);
    ASSERT_TRUE(program.started());
    // The young task runs again once, at the first start, to its end.
    ASSERT_TRUE(eventually([&] {
      // At the later starts the row already says failed, so the wait ends at its first look.
      return column(tasks_db, "SELECT status FROM background_tasks WHERE id='t-young'") ==
             std::vector<std::string>{"failed"};
    }, 20s)) << read_file(home.log()).value_or("");
    for (const auto& [id, age] : queued) {
      // column() reads only the first column, so status and detail are joined into one text. In
      // SQLite, joining with NULL gives NULL, hence the COALESCE: a missing detail still leaves
      // the status to compare.
      EXPECT_EQ(column(tasks_db, "SELECT status||' '||COALESCE(detail,'') FROM background_tasks WHERE id=?1", id),
                std::vector<std::string>{"interrupted Quonvelli closed before this task finished."})
          << id;
      EXPECT_EQ(notes_of(id), std::vector<std::string>{std::string(kAskToContinue)}) << id;
    }
    EXPECT_EQ(program.stop(), std::optional<int>(0));
  }
  const std::string log = read_file(home.log()).value_or("");
  // The log covers all three starts. The text would mean that some task was taken up again and
  // could not be prepared.
  EXPECT_EQ(log.find(std::string(background::kNotPreparedDetail)), std::string::npos) << log;
}

// ---- The line a start prints ----

// Everything readable on `fd` until `until` holds or 10 s pass.
std::string read_until(int fd, const std::function<bool(const std::string&)>& until) {
  // Returns whatever has arrived when the condition holds, the time is up or the other side has
  // closed. The caller judges the text, so a program that prints nothing fails as a mismatch and
  // does not hang the test.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!until(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits 50 ms at most, so the deadline is looked at again even if nothing is ever written.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the end of a pipe, and a negative result is an error; neither will bring more text.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(StartedByHand, SaysWhereItServesAndWhereItLogsToATerminalAndToAPipe) {
  struct Case {
    const char* name;
    bool terminal;
  };
  for (const Case c : {Case{"terminal", true}, Case{"pipe", false}}) {
    SCOPED_TRACE(c.name);
    int reader = -1, writer = -1;
    if (c.terminal) {
      // Opens the reading side of a pseudo-terminal. It has to be granted and unlocked before its
      // other side can be opened. O_NOCTTY keeps it from becoming the test's controlling terminal,
      // and O_CLOEXEC keeps the descriptor from being passed on across an exec.
      reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(::grantpt(reader), 0);
      ASSERT_EQ(::unlockpt(reader), 0);
      writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      reader = ends[0];
      writer = ends[1];
    }
    ASSERT_GE(writer, 0);

    Home home;
    // The writing end is handed over as the program's standard error; the test reads at the other
    // end.
    test::RunningProgram program(home, {}, writer);
    ASSERT_TRUE(program.started());
    // The port is known only after the start, so the expected line is put together from what the
    // running program reports and from the home's own paths.
    const std::string expected = fmt::format("quonvelli: serving on 127.0.0.1:{}, see {}; log: {}",
                                             program.info()["port"].get<int>(), home.shell_json().string(), home.log().string());
    // A newcomer who sends the output to a file or a pipe reads the same line.
    std::string text = read_until(reader, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    // A terminal turns each line break on output into a carriage return and a line break, while a
    // pipe passes it unchanged. Without the returns, one expected text fits both cases.
    std::erase(text, '\r');
    // The whole of what was read is compared, so any output before the line would fail as well.
    EXPECT_EQ(text, expected + "\n");
    EXPECT_EQ(program.stop(), std::optional<int>(0));
    ::close(writer);
    ::close(reader);
  }
}

}  // namespace
}  // namespace qv
