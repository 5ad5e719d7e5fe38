// Background tasks through the real quonvelli binary, its windows over the IPC and a scripted
// loopback provider: a task handed off while the companion is busy runs from the queue to its
// result in the conversation, a cancel stops another one mid-run, and a task cut off by the
// last exit runs again after the restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/background/tasks.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/paths.h"
#include "app/core/json.h"
#include "app/core/clock.h"
#include "app/core/sqlite.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// Searches the raw JSON text of the request. A needle written with its own quotes, such as "\"Say
// hi\"", therefore matches a whole JSON string; the same words inside a longer message do not
// match, because there the closing quote does not follow them.
bool has(const test::RecordedRequest& request, std::string_view text) {
  return request.body.find(text) != std::string::npos;
}

// The reply's head is held back for 120 s, well past the 30 s that listen() waits, so a run that
// gets this reply stays in progress until something stops it. The text "too late" is not expected
// in any check.
FakeReply stalled() {
  auto slow = FakeProvider::chat_completion("too late");
  slow.stall_before_head = 120s;
  return slow;
}

Json submit_args(std::string query) {
  return {{"query", std::move(query)}, {"context", nullptr}, {"companionId", "quon"}};
}

// What the workspace heard about background tasks, in order.
struct Heard {
  // Statuses and phases sit in separate lists, so each keeps its own arrival order but the order
  // between a status and a phase is lost. Checks must not depend on which of the two came first.
  std::vector<std::pair<std::string, std::string>> statuses;  // task id, status
  std::vector<std::pair<std::string, std::string>> phases;    // task id, progress phase
};

// Reads events until `done` holds for what was heard (or the generous limit passes).
bool listen(test::WsClient& window, Heard& heard, const std::function<bool(const Heard&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done(heard)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A quiet second is not a failure: the loop goes round to look at the deadline again. The
    // deadline is looked at between reads, so the whole wait can pass 30 s by about one read.
    auto event = window.next_event(1s);
    if (!event) continue;
    const Json& payload = (*event)["payload"];
    if ((*event)["event"] == "background-task-changed")
      heard.statuses.emplace_back(payload["task"]["id"], payload["task"]["status"]);
    else if ((*event)["event"] == "chat-progress" && payload.value("kind", "") == "background")
      heard.phases.emplace_back(payload["backgroundTaskId"], payload["phase"]);
  }
  return true;
}

// Looks through the whole history and not at the latest status: a task that went from running to
// completed still answers true for "running".
bool heard_status(const Heard& h, const std::string& id, const std::string& status) {
  for (const auto& [task, s] : h.statuses)
    if (task == id && s == status) return true;
  return false;
}

std::vector<std::string> phases_of(const Heard& h, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& [task, phase] : h.phases)
    if (task == id) out.push_back(phase);
  return out;
}

// Used to add the program's log to failure messages. A log that cannot be opened gives an empty
// string, so the original failure is still what gets printed.
std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns a pointer into `list`, so the list must outlive it; callers keep the answer in a named
// variable for that reason. A task that is absent gives nullptr, which the tests assert on before
// they dereference.
const Json* task_in(const Json& list, const std::string& id) {
  for (const auto& t : list)
    if (t.value("id", "") == id) return &t;
  return nullptr;
}

TEST(BackgroundEndToEnd, AHandedOffTaskReportsItsResultAndACancelStopsAnotherMidRun) {
  FakeProvider peer;
  // The checks run from top to bottom, and the first match answers. The split request comes first
  // and is known by its instructions; a part's run is known by its quoted prompt. Whatever matches
  // nothing stalls, which is how the oven task stays running without a rule of its own.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request, "You split a chat message into independent tasks."))
      return FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Convert 30 euros to dollars\",\"Watch the oven timer\"],\"note\":\"On it.\"}\n```");
    // Each part's run starts with its own part.
    if (has(request, "\"Convert 30 euros to dollars\"")) return FakeProvider::chat_completion("30 euros is 32 dollars.");
    // Woken by the first part's report, the companion only answers.
    if (has(request, "Its report is already shown in the conversation.")) return FakeProvider::chat_completion("Noted.");
    return stalled();  // the oven timer, until it is cancelled
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& program = *keyed.program;
  auto& settings = keyed.settings;
  auto& island = keyed.island;
  auto& workspace = keyed.workspace;

  // The scripted split returns two parts, so the answer must be "delegated": two background tasks
  // instead of one ordinary turn. Everything below counts on exactly these two tasks.
  const Json handed = workspace->call("chat_submit", submit_args("Convert 30 euros to dollars and watch the oven timer"));
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  ASSERT_EQ(handed["ok"]["outcome"], "delegated");

  // One part runs to its result: running, its progress, completed, and its report lands.
  Heard heard;
  // The answer is not used for the ids; they are learnt from the events. The conversion is the
  // task that completes, since the oven timer's provider request never gets its reply in time.
  std::string done_id, oven_id;
  ASSERT_TRUE(listen(*workspace, heard, [&](const Heard& h) {
    for (const auto& [id, status] : h.statuses)
      if (status == "completed") done_id = id;
    for (const auto& [id, status] : h.statuses)
      if (status == "running" && id != done_id) oven_id = id;
    // Completion as a status is not enough to go on: the two progress lines of the finished task,
    // "started" and "completed", travel as separate events and are compared right after this wait.
    return !done_id.empty() && !oven_id.empty() && phases_of(h, done_id).size() == 2;
  })) << read_log(home);
  EXPECT_TRUE(heard_status(heard, done_id, "running"));
  EXPECT_EQ(phases_of(heard, done_id), (std::vector<std::string>{"started", "completed"}));
  // The report reaches the conversation separately from the task's events, so the history is
  // polled. It is asked for through the island although the workspace submitted the message, which
  // shows that both windows see one conversation. An error answer counts as an empty history and
  // is tried again.
  ASSERT_TRUE(test::eventually([&] {
    const Json history = island->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
    for (const auto& m : history.value("ok", Json::array()))
      if (m.value("content", "") == "30 euros is 32 dollars.") return true;
    return false;
  })) << island->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump() << read_log(home);

  // The part ran unattended: it kept the guide, but not the tools that start more work or
  // change the person's rules.
  std::optional<test::RecordedRequest> part;
  // If several requests carry the part as a whole message, the last one is kept. The split request
  // does not match, because there the words are followed by the rest of the sentence and not by a
  // quote.
  for (const auto& r : peer.requests())
    if (has(r, "\"Convert 30 euros to dollars\"")) part = r;
  ASSERT_TRUE(part);
  EXPECT_TRUE(has(*part, "\"name\":\"quonvelli_guide\""));
  // The needles include the "name" key, so what is looked for is a tool's declaration; a mere
  // mention of a tool's name in the instructions would not make the check fail.
  for (const char* dropped : {"\"name\":\"subagent\"", "\"name\":\"routine\"", "\"name\":\"approval_rules\""})
    EXPECT_FALSE(has(*part, dropped)) << dropped;

  // The part's prompt is the program's note in the task's thread, not a message of the person.
  {
    // The program is still running and owns both databases, so the test opens them read-only. The
    // two are joined by the child key: background_tasks.child_key is the value that the thread's
    // rows carry in messages.provider.
    auto tasks = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
    ASSERT_TRUE(tasks) << tasks.error().message;
    auto key = tasks->prepare("SELECT child_key FROM background_tasks WHERE id=?1");
    ASSERT_TRUE(key);
    key->bind(1, done_id);
    // step() can fail or find no row; value_or(false) turns both into the same failed assertion,
    // so text(0) below is not read without a row.
    ASSERT_TRUE(key->step().value_or(false));
    const std::string child_key = key->text(0);
    auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
    ASSERT_TRUE(memory) << memory.error().message;
    // The lowest seq is the message that opened the thread, which for a task is its prompt.
    auto first = memory->prepare("SELECT message FROM messages WHERE provider=?1 ORDER BY seq LIMIT 1");
    ASSERT_TRUE(first);
    first->bind(1, child_key);
    ASSERT_TRUE(first->step().value_or(false)) << child_key;
    // Parsed with the order-keeping JSON type because the order of the keys is checked below; the
    // plain Json type sorts its keys and would hide a change of order.
    auto note = parse_ordered_json(first->text(0));
    ASSERT_TRUE(note) << first->text(0);
    EXPECT_EQ((*note)["role"], "user") << note->dump();
    // The fallback of false makes a missing key fail the comparison with the note printed, instead
    // of throwing.
    EXPECT_EQ(note->value("quonvelli_goal_internal", OrderedJson(false)), true) << note->dump();
    EXPECT_TRUE(note->contains("quonvelli_shared_memory_allowed")) << note->dump();
    // The note's own keys come first, in their order; the thread's bookkeeping follows them.
    std::vector<std::string> keys;
    // Stops after four keys, so bookkeeping keys that follow may change in number or order without
    // breaking this test.
    for (auto it = note->begin(); it != note->end() && keys.size() < 4; ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "quonvelli_goal_internal",
                                              "quonvelli_shared_memory_allowed"}))
        << note->dump();
    EXPECT_FALSE(note->contains("quonvelli_private")) << note->dump();
  }

  // The other stalls at its provider; a cancel stops it there.
  EXPECT_EQ(settings->call("background_task_cancel", {{"taskId", oven_id}})["error"],
            "Only the island and the workspace can cancel a background task.");
  const Json cancelled = workspace->call("background_task_cancel", {{"taskId", oven_id}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  // Cancelling answers with the list of tasks and not just the one cancelled: the completed
  // conversion is in it as well, so both rows can be checked from one answer.
  ASSERT_EQ(cancelled["ok"].size(), 2u) << cancelled.dump();
  const Json* oven = task_in(cancelled["ok"], oven_id);
  const Json* done = task_in(cancelled["ok"], done_id);
  ASSERT_TRUE(oven && done) << cancelled.dump();
  // The answer lists the rows as they are: the stopped run may already have ended its task.
  if ((*oven)["status"] == "cancelled") {
    EXPECT_EQ((*oven)["detail"], "Cancelled by the user.");
  } else {
    EXPECT_EQ((*oven)["status"], "cancelling");
    EXPECT_EQ((*oven)["detail"], "Cancelling…");
  }
  EXPECT_EQ((*done)["status"], "completed");
  // The list sent to the window leaves the task's prompt out.
  EXPECT_FALSE(oven->contains("prompt"));
  // The status and the progress line are separate events: wait for both.
  ASSERT_TRUE(listen(*workspace, heard, [&](const Heard& h) {
    return heard_status(h, oven_id, "cancelled") && phases_of(h, oven_id).size() >= 2;
  }));
  EXPECT_EQ(phases_of(heard, oven_id), (std::vector<std::string>{"started", "cancelled"}));

  // A task that already ended is left as it is.
  const Json again = workspace->call("background_task_cancel", {{"taskId", done_id}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  ASSERT_TRUE(task_in(again["ok"], done_id) && task_in(again["ok"], oven_id)) << again.dump();
  EXPECT_EQ((*task_in(again["ok"], done_id))["status"], "completed");
  EXPECT_EQ((*task_in(again["ok"], oven_id))["status"], "cancelled");
  EXPECT_EQ((*task_in(again["ok"], oven_id))["detail"], "Cancelled by the user.");
  EXPECT_EQ(workspace->call("background_task_cancel", {{"taskId", "nope"}})["error"],
            "That background task no longer exists.");
  EXPECT_EQ(program.stop(), 0);
}

// What a task's turn says before its tool calls shows on the task's running entry: the last
// paragraph of it, its white space made single.
TEST(BackgroundEndToEnd, ATasksTurnShowsWhatItGoesOnToDoOnItsRunningEntry) {
  FakeProvider peer;
  // The conversion takes two requests. The first does not hold "c_rate" and gets a tool call with
  // that id; the follow-up carries the id back in its messages and gets the final answer. Without
  // the inner check, each follow-up would be given another tool call and the task would not
  // complete.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request, "You split a chat message into independent tasks."))
      return FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Convert 30 euros to dollars\",\"Name a colour\"],\"note\":\"On it.\"}\n```");
    if (has(request, "\"Convert 30 euros to dollars\"")) {
      if (has(request, "c_rate")) return FakeProvider::chat_completion("30 euros is 32 dollars.");
      // The text has three pieces between empty lines: "Let me see.", the sentence about the rate,
      // and two spaces. The blank tail does not count as a paragraph, so the sentence is the last
      // one; its three spaces and its tab each shrink to one space, giving "Checking the current
      // rate now."
      return FakeProvider::chat_tool_calls({{"c_rate", "quonvelli_guide", "{}"}},
                                           "Let me see.\n\nChecking the   current\trate now.\n\n  ");
    }
    if (has(request, "\"Name a colour\"")) return FakeProvider::chat_completion("Teal.");
    return FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = keyed.workspace;

  const Json handed = workspace->call("chat_submit", submit_args("Convert 30 euros to dollars and name a colour"));
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  ASSERT_EQ(handed["ok"]["outcome"], "delegated");

  // (task id, phase, text) of every progress entry of the tasks, until both completed.
  std::vector<std::tuple<std::string, std::string, std::string>> entries;
  int completed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // On a timeout the loop just ends; the assertion on `completed` after it reports the failure
  // together with the log.
  while (completed < 2 && std::chrono::steady_clock::now() < deadline) {
    auto event = workspace->next_event(1s);
    if (!event || (*event)["event"] != "chat-progress") continue;
    const Json& payload = (*event)["payload"];
    if (payload.value("kind", "") != "background") continue;
    entries.emplace_back(payload["backgroundTaskId"], payload["phase"], payload["text"]);
    if (payload["phase"] == "completed") ++completed;
  }
  ASSERT_EQ(completed, 2) << read_log(home);
  std::vector<std::string> intents;
  // The intent arrives as another "started" entry of the same task, this time with text. Entries
  // with empty text are passed over, and the colour task makes no tool call, so exactly one
  // sentence must be left.
  for (const auto& [id, phase, text] : entries)
    if (phase == "started" && !text.empty()) intents.push_back(text);
  EXPECT_EQ(intents, std::vector<std::string>{"Checking the current rate now."});
  EXPECT_EQ(keyed.program->stop(), 0);
}

// The cut-off is staged and not caused by killing the program: one run stores the key and exits,
// the test then writes a task row with the status "running", and the next run finds a task that no
// process is working on.
TEST(BackgroundEndToEnd, ATaskCutOffByTheLastExitRunsAgainAfterTheRestart) {
  FakeProvider peer;
  // Known by the task's prompt, so the expected result can only come from a request that carried
  // it. Anything else the program asks stalls and cannot complete the task by accident.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request, "Summarise the meeting notes")) return FakeProvider::chat_completion("The notes say ship on Friday.");
    return stalled();
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  // Recovery starts before any window connects, so the key must already be in the
  // credential store, as the person left it: the last run stored it there.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  // Both runs are given the same session bus, so the second one reaches the credential store in
  // which the first one left the key.
  const std::vector<std::string> keyring{std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
  {
    // This run must have ended before the row is written. If it were still running, the row would
    // not be one left over from an earlier exit.
    test::RunningProgram first(home, keyring);
    ASSERT_TRUE(first.started());
    auto settings = first.connect("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(test::store_gateway_key(*settings));
    ASSERT_EQ(first.stop(), 0);
  }
  {
    // Points the app folders of the test process itself at the program's home, so that
    // open_tasks_db() opens the file the program will read. Both variables must be set before the
    // database is opened.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = background::open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    background::BackgroundTask t;
    t.id = "0123456789abcdef0123456789abcdef";
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c-before";
    t.child_key = "quon:task:0123456789abcdef0123456789abcdef";
    t.title = "Summarise the meeting notes";
    t.prompt = "Summarise the meeting notes";
    // "running" with a start time one minute in the past is the state an interrupted run leaves
    // behind; there is no result and no end yet.
    t.status = "running";
    t.created_at = static_cast<std::int64_t>(now_unix_ms()) - 60'000;
    t.updated_at = t.created_at;
    t.started_at = t.created_at;
    ASSERT_TRUE(background::insert_background_task(*db, t));
  }
  test::RunningProgram program(home, keyring);
  ASSERT_TRUE(program.started());
  // Puts status and result into one string, so a single comparison covers both and a failure
  // prints what was really there. A task without a result reads as "running|", and a failed load
  // gives its error text, which never equals the expected value.
  auto status = [&] {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    background::TasksStore tasks;
    auto t = background::load_background_task(tasks, "0123456789abcdef0123456789abcdef");
    return t ? t->status + "|" + t->result.value_or("") : t.error().message;
  };
  EXPECT_TRUE(test::eventually([&] { return status() == "completed|The notes say ship on Friday."; }, 30s)) << status();
  EXPECT_EQ(program.stop(), 0);
}

// A task picked back up after a restart runs as its agent: an "explore" task with the
// read-only instructions and tools, any other agent with the general ones.
TEST(BackgroundEndToEnd, ATaskRunAgainAfterTheRestartKeepsItsAgentsInstructionsAndTools) {
  FakeProvider peer;
  // Every request gets the same answer, so the replies cannot tell the agents apart. The
  // difference is read afterwards from the recorded requests.
  peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("Done."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  const std::vector<std::string> keyring{std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
  {
    test::RunningProgram first(home, keyring);
    ASSERT_TRUE(first.started());
    auto settings = first.connect("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(test::store_gateway_key(*settings));
    ASSERT_EQ(first.stop(), 0);
  }
  // One row per agent: `task` is the task's id, `agent` the name stored with it, `prompt` also
  // serves as the key under which its request is found again, and `instructions` is a phrase that
  // its system text must hold.
  struct Agent {
    const char* task;
    const char* agent;
    const char* prompt;
    const char* instructions;
  };
  // The order matters: the last checks take entry 0 as the read-only run and entry 1 as the
  // general one. The second name differs from the first by its capital letter alone, which shows
  // that the match is exact: "Explore" is not "explore" and gets the general instructions.
  const Agent agents[] = {
      {"t-explore", "explore", "Look into the flights", "You are a file and web search specialist."},
      {"t-general", "Explore", "Book the flights", "You are a subagent spawned by another session of this app"},
  };
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = background::open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& a : agents) {
      background::BackgroundTask t;
      t.id = a.task;
      t.companion_id = "quon";
      t.parent_key = "quon:conversation";
      t.conversation_id = "c-before";
      t.child_key = std::string("quon:task:") + a.task;
      t.title = a.prompt;
      t.prompt = a.prompt;
      t.agent = a.agent;
      t.status = "running";
      t.created_at = static_cast<std::int64_t>(now_unix_ms()) - 60'000;
      t.updated_at = t.created_at;
      t.started_at = t.created_at;
      ASSERT_TRUE(background::insert_background_task(*db, t));
    }
  }
  test::RunningProgram program(home, keyring);
  ASSERT_TRUE(program.started());
  // A task that cannot be loaded counts as not completed yet, so a failed read during the run
  // leads to another try.
  auto completed = [&] {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    background::TasksStore tasks;
    for (const auto& a : agents) {
      auto t = background::load_background_task(tasks, a.task);
      if (!t || t->status != "completed") return false;
    }
    return true;
  };
  ASSERT_TRUE(test::eventually(completed, 30s)) << read_log(home);

  // By the task's prompt: the instructions and the names of the tools it was offered.
  std::map<std::string, std::pair<std::string, std::set<std::string>>> seen;
  for (const auto& r : peer.requests()) {
    // Parsing without exceptions turns an unreadable body into a value that is not an object, and
    // the next line skips it, so other kinds of request do not break the loop.
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) continue;
    std::string system, asked;
    for (const auto& m : body["messages"]) {
      if (!m.is_object() || !m.contains("content")) continue;
      // Content can be a plain string or structured parts. Parts are dumped to JSON text, which is
      // enough for the substring searches below.
      const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      if (m.value("role", "") == "system") system += content;
      if (m.value("role", "") == "user") asked += content;
    }
    std::set<std::string> tools;
    if (body.contains("tools") && body["tools"].is_array())
      for (const auto& t : body["tools"])
        if (t.is_object() && t.contains("function")) tools.insert(t["function"].value("name", ""));
    // The prompt is looked for in the user messages alone, so a request that mentions it in its
    // system text is not taken for the task's run. Neither prompt contains the other, and a later
    // request of the same task replaces the earlier entry.
    for (const auto& a : agents)
      if (asked.find(a.prompt) != std::string::npos) seen[a.prompt] = {system, tools};
  }
  for (const auto& a : agents) {
    SCOPED_TRACE(a.task);
    // Must come before the seen[...] reads: operator[] on a map would add an empty entry for a
    // missing prompt, and the failure would then look like wrong instructions instead of a missing
    // request.
    ASSERT_TRUE(seen.contains(a.prompt));
    EXPECT_NE(seen[a.prompt].first.find(a.instructions), std::string::npos) << seen[a.prompt].first;
  }
  // Reading only: fewer tools, each of them one the general run has too.
  const auto& read_only = seen[agents[0].prompt].second;
  const auto& general = seen[agents[1].prompt].second;
  // Fewer tools, and each one found in the general set, together make a proper subset. The check
  // names no tools, so adding one to the general agent does not break it.
  EXPECT_LT(read_only.size(), general.size());
  for (const auto& name : read_only) EXPECT_TRUE(general.contains(name)) << name;
  EXPECT_EQ(program.stop(), 0);
}


// The system text of a request in the OpenAI dialect: its first message's text.
std::string system_text_of(const test::RecordedRequest& request) {
  // An unreadable body, one without messages and one whose first message is not a system text all
  // give "", so the caller's checks fail with a message and nothing is thrown.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return "";
  const Json& first = body["messages"][0];
  return first.value("role", "") == "system" && first["content"].is_string() ? first["content"].get<std::string>()
                                                                              : "";
}

// Counts without overlap, since the search goes on after the match: "\n\n\n\n" holds "\n\n" twice.
// `part` must not be empty, or the search would find the same position forever.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A companion with an MCP server admitted: a turn of the conversation states its connectors
// in the base text, before the tool catalogue, while a background task of the same companion
// gets the statement after its own instructions, with an empty line between them.
TEST(BackgroundEndToEnd, ATasksConnectorNoteFollowsItsInstructions) {
  FakeProvider peer;
  // Here the report's wording is tested before the parts, so a turn woken by a report is answered
  // "Noted." even if it also quotes a part. The plain "Say hi" turn falls through to "Hi."
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request, "You split a chat message into independent tasks."))
      return FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Count the spoons\",\"Count the forks\"],\"note\":\"On it.\"}\n```");
    if (has(request, "Its report is already shown in the conversation.")) return FakeProvider::chat_completion("Noted.");
    if (has(request, "\"Count the spoons\"")) return FakeProvider::chat_completion("Twelve spoons.");
    if (has(request, "\"Count the forks\"")) return FakeProvider::chat_completion("Eight forks.");
    return FakeProvider::chat_completion("Hi.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    // Opening a file for writing does not create its folders, and no run of the program has made
    // them at this point. The temporary stream below closes at the end of its statement, so
    // mcp.json is complete before anything reads it.
    std::filesystem::create_directories(app_data_dir());
    std::ofstream(app_data_dir() / "mcp.json")
        << OrderedJson{{"mcpServers",
                        {{"everything", {{"command", test::node_program()}, {"args", test::everything_stdio_args()}}}}}}
               .dump();
    const settings::Settings s = settings::load_settings();
    companions::CompanionsStore store;
    // The companion is loaded, changed and saved back, so its other fields keep their values. Both
    // changes belong together: the switch for MCP tools and the connector id, which is "mcp:"
    // followed by the server's key in mcp.json.
    auto quon = companions::load_companion(store, "quon", companions::companion_settings(s));
    ASSERT_TRUE(quon) << quon.error().message;
    quon->mcp_tools = true;
    quon->connector_ids = {"mcp:everything"};
    ASSERT_TRUE(companions::save_companion(store, *quon, companions::companion_settings(s)).ok());
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);

  // The ordinary turn is sent before the split message, so its request is recorded while no task
  // exists and can stand as the comparison for the two tasks.
  const Json said = keyed.island->call("chat_send", test::quon_chat_send_args("Say hi"), 90s);
  ASSERT_TRUE(said.contains("ok")) << said.dump() << read_log(home);
  const Json handed = keyed.workspace->call("chat_submit", submit_args("Count the spoons and count the forks"));
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  ASSERT_EQ(handed["ok"]["outcome"], "delegated");
  Heard heard;
  // Collects ids in a set, so a task that is heard as completed more than once still counts as
  // one.
  ASSERT_TRUE(listen(*keyed.workspace, heard, [](const Heard& h) {
    std::set<std::string> completed;
    for (const auto& [id, status] : h.statuses)
      if (status == "completed") completed.insert(id);
    return completed.size() == 2;
  })) << read_log(home);

  // These three phrases are landmarks: the checks compare their positions in the system text, and
  // so the order of the sections, without fixing the text between them.
  constexpr std::string_view kNote = "Quonvelli connectors for this turn:";
  constexpr std::string_view kCatalogue = "Callable local tools available for this turn:";
  constexpr std::string_view kSplitNote = "The person's message asked for several independent things at once";
  const struct {
    const char* name;
    std::string_view asked;  // the turn's own message, a whole message of the request
    bool after_instructions;
  } cases[] = {{"conversation turn", "\"Say hi\"", false},
               {"background task", "\"Count the spoons\"", true},
               {"another background task", "\"Count the forks\"", true}};
  const auto requests = test::without_quick_lines(peer.requests());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first request that holds the message, leaving out the turns woken by a report,
    // which run as the conversation and have its layout and not the task's.
    const auto first = std::find_if(requests.begin(), requests.end(), [&](const test::RecordedRequest& r) {
      return has(r, c.asked) && !has(r, "Its report is already shown in the conversation.");
    });
    ASSERT_NE(first, requests.end());
    const std::string text = system_text_of(*first);
    // Exactly one: the note must move behind the task's instructions and not appear in both
    // places.
    EXPECT_EQ(count_of(text, kNote), 1u) << text;
    EXPECT_EQ(text.find("none admitted"), std::string::npos) << "the server's tools were gathered: " << text;
    const auto note = text.find(kNote);
    const auto catalogue = text.find(kCatalogue);
    ASSERT_NE(note, std::string::npos) << text;
    ASSERT_NE(catalogue, std::string::npos) << text;
    // In the conversation the order is note, then catalogue, and the instructions for split tasks
    // are absent. For a task it is catalogue, instructions, note, which the lines after this block
    // check.
    if (!c.after_instructions) {
      EXPECT_LT(note, catalogue) << text;
      EXPECT_EQ(text.find(kSplitNote), std::string::npos) << text;
      continue;
    }
    const auto instructions = text.find(kSplitNote);
    ASSERT_NE(instructions, std::string::npos) << text;
    EXPECT_GT(instructions, catalogue) << text;
    ASSERT_GT(note, instructions) << text;
    // Nothing comes between the task's instructions and the note but the empty line.
    const std::string between = text.substr(instructions, note - instructions);
    // `between` runs from the start of the instructions up to the note. It must end with their
    // last sentence and an empty line, and the count of one means that this is the sole empty
    // line, so no other section can have slipped in.
    EXPECT_TRUE(between.ends_with("in the conversation.\n\n")) << text;
    EXPECT_EQ(count_of(between, "\n\n"), 1u) << text;
  }
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
