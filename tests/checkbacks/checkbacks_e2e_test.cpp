// Check-backs through the real quonvelli binary and a scripted loopback provider: a turn's
// `check_back` call sets a watch the workspace lists, the scheduler's pass starts its look as
// a background task once it is due, the look's DONE ends the watch, and the ending reaches
// the windows and the companion's conversation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "app/checkbacks/record.h"
#include "app/checkins/store.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/home_check_backs.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Searches the raw body, where the text is still JSON-escaped. A line break in a prompt must
// therefore be looked for as a backslash and an n, and a quote with its backslash.
bool has(const test::RecordedRequest& request, std::string_view text) {
  return request.body.find(text) != std::string::npos;
}

// Reads the whole log anew on each call, so a polling test sees lines added since. A log that
// cannot be opened reads as an empty string.
std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Events that do not match are taken from the client and dropped, so waits on one client must
// follow the order in which the events come. The time is checked between slices of one second, so
// a wait can run about a second past its bound. No match in time gives nullopt.
std::optional<Json> wait_event(test::WsClient& client, std::string_view name, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_event(1s);
    if (event && (*event)["event"] == name) return (*event)["payload"];
  }
  return std::nullopt;
}

// Runs `f` with the home's folders as this process's data and local folders.
template <class F>
void in_home(const test::ProgramHome& home, F&& f) {
  // The stores and settings used by the tests find their files through these variables, so `f`
  // works on the same files as the program under test. The values hold only for this scope, so `f`
  // must finish its work before it returns.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  f();
}

bool offers_tool(const test::RecordedRequest& r, std::string_view name) {
  // Parsing without exceptions turns a malformed body into a value that is not an object, which
  // the next line answers with false.
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.contains("function") && tool["function"].value("name", "") == name) return true;
  return false;
}

using test::store_watch;
using test::watch_state;

// Writes a check-in straight into the store and gives its row id. The assertions inside the lambda
// leave only the lambda, so after a failed insert the id is still 0 and the caller goes on with
// it.
std::int64_t raise_checkin(const test::ProgramHome& home, const std::string& source_id, const std::string& conversation) {
  std::int64_t id = 0;
  in_home(home, [&] {
    auto db = checkins::CheckinsStore().open();
    ASSERT_TRUE(db) << db.error().message;
    settings::Policy policy;
    policy.enabled = true;
    policy.companion_id = "quon";
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    checkins::CheckinRequest r{"quon", "task_finished", source_id, "The weekly report is ready", conversation, now, false};
    auto added = checkins::insert_checkin(*db, policy, r, now);
    ASSERT_TRUE(added && *added);
    // The row id belongs to the connection that made the insert, so it is read here, before the
    // connection is closed.
    id = db->last_insert_rowid();
  });
  return id;
}

// Gives an empty string when there is no such row, which matches none of the statuses the tests
// expect.
std::string checkin_status(const test::ProgramHome& home, std::int64_t id) {
  std::string out;
  in_home(home, [&] {
    auto db = checkins::CheckinsStore().open();
    ASSERT_TRUE(db) << db.error().message;
    auto st = db->prepare("SELECT status FROM checkins WHERE id=?1");
    st->bind(1, id);
    if (st->step().value_or(false)) out = st->text(0);
  });
  return out;
}

// A web address or a file path is the thing to look at, not a credential: the words of a
// path are not tested for secrets, while a key given as a value still is.
TEST(CheckBacksEndToEnd, AWatchMayNameAnAddressOrAPathButNotAKey) {
  // Each text has something that can look like a key: a long run of digits here, and the letters
  // `sk-` inside `task-runner` in the log path. Only `keyed` gives such a string as the value of a
  // query parameter, and only that one must be refused.
  const std::string ci = "the CI run https://github.com/acme/web/actions/runs/12345678901234567";
  const std::string log = "the log at /srv/jobs/task-runner/output.log";
  const std::string keyed = "the deploy https://ci.example.com/build?token=sk-proj-abcdefghijklmnopqrstuvwx";
  // A path after a no-break space is still a path: its key-like name is not read as a secret.
  const std::string spaced = "the build at\u00a0/srv/builds/sk-proj-abcdefghijklmnopqrstuvwx/log";
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const Json& messages = body["messages"];
    std::string said;
    // Walks back from the newest message to the last assistant message, which collects the tool
    // answers of the current round only. They are sent back as the reply in the form id=content,
    // so the test can read them in the text of the turn.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->value("role", "") == "assistant") break;
      if (it->value("role", "") == "tool") said += it->value("tool_call_id", "") + "=" + it->value("content", "") + "\n";
    }
    if (!said.empty()) return test::FakeProvider::chat_completion(said);
    if (has(request, "watch the run, the log and the deploy")) {
      std::vector<test::FakeProvider::ToolCallSpec> calls;
      for (const auto& [id, about] :
           {std::pair{"call-ci", ci}, {"call-log", log}, {"call-key", keyed}, {"call-spaced", spaced}})
        calls.push_back({id, "check_back",
                         OrderedJson{{"action", "set"}, {"about", about}, {"done_when", "it finished"}, {"in_minutes", 10}}
                             .dump()});
      return test::FakeProvider::chat_tool_calls(calls);
    }
    // Requests that do not hold the person's words, whatever the program makes them for, get a
    // closing text and no tool calls.
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(started.island && started.workspace);
  const Json answer =
      started.island->call("chat_send", test::quon_chat_send_args("please watch the run, the log and the deploy"), 60s);
  // A failed send puts the whole answer in `text`. The three checks that no error is present would
  // pass on that too; the check for the refusal of call-key and the list of stored watches are
  // what catch it.
  const std::string text = answer.contains("ok") ? answer["ok"].value("text", "") : answer.dump();
  EXPECT_EQ(text.find("call-ci={\"error\""), std::string::npos) << text;
  EXPECT_EQ(text.find("call-log={\"error\""), std::string::npos) << text;
  EXPECT_EQ(text.find("call-spaced={\"error\""), std::string::npos) << text;
  EXPECT_NE(text.find("call-key={\"error\":\"A check-back cannot hold a secret."), std::string::npos) << text;
  const Json listed = started.workspace->call("check_back_list", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::vector<std::string> abouts;
  for (const auto& w : listed["ok"]) abouts.push_back(w.value("about", ""));
  // Both sides are sorted because the order of the list is not what is tested. Comparing whole
  // vectors also shows that the refused watch was not stored beside the other three.
  std::sort(abouts.begin(), abouts.end());
  std::vector<std::string> expected{ci, log, spaced};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(abouts, expected) << listed.dump();
}

TEST(CheckBacksEndToEnd, ATurnSetsAWatchWhoseLookEndsItInTheConversation) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // A look is known by a sentence of its prompt and is tried before the person's turn. Its first
    // request has no tool message and gets the page fetch; the next one carries the fetch's answer
    // and gets the verdict.
    if (has(request, "You set this check-back on")) {
      // The look reads a page no text showed it, then gives its verdict.
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool")
          return test::FakeProvider::chat_completion("The pipeline shows build 42 finished.\nDONE: web-7 is live.");
      // The address only has to be one that no text has shown, so that the look must ask. The
      // person denies it further down, so the test needs no server there.
      return test::FakeProvider::chat_tool_calls({{"call-page", "web_fetch", R"({"url":"http://127.0.0.1:9/pipeline"})"}});
    }
    const Json& messages = body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      // Repeats the tool's answer as the companion's reply, which is how the test can look for the
      // text of check_back in the result of chat_send.
      if (role == "tool") return test::FakeProvider::chat_completion("tool said " + it->value("content", ""));
      if (role == "assistant") break;
    }
    if (has(request, "keep an eye on my deploy"))
      return test::FakeProvider::chat_tool_calls(
          {{"call-cb", "check_back",
            R"({"action":"set","about":"the deploy of web-7 on the staging pipeline","done_when":"web-7 is live","in_minutes":5})"}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  {
    // Quon brings its check-ins to the island, so its endings raise one.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    // The settings are written into the home before the program starts, so it runs with check-ins
    // on from the beginning.
    settings::Settings s = settings::load_settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "quon";
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = *keyed.island;
  auto& workspace = *keyed.workspace;

  const Json answer = island.call("chat_send", test::quon_chat_send_args("please keep an eye on my deploy"), 60s);
  const std::string text = answer.contains("ok") ? answer["ok"].value("text", "") : answer.dump();
  EXPECT_NE(text.find("I'll look again at "), std::string::npos) << text;
  // Shows that a window which did not send the message hears of the new watch: the chat went
  // through the island, and the event is awaited on the workspace.
  ASSERT_TRUE(wait_event(workspace, "check-backs-changed")) << read_log(home);

  const Json listed = workspace.call("check_back_list", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  // The watch keeps the id of the call that set it, which check_back_cancel is given later. It was
  // set with minutes and no event, so its wake is a time.
  const Json watch = listed["ok"][0];
  EXPECT_EQ(watch["callId"], "call-cb");
  EXPECT_EQ(watch["state"], "open");
  EXPECT_EQ(watch["wake"], Json({{"kind", "time"}}));
  const std::string id = watch["id"];
  EXPECT_EQ(workspace.call("check_back_list", {{"companionId", "someone"}})["ok"], Json::array());

  // Five minutes pass: the watch is due, and the next scheduler pass looks.
  {
    // The program is still running, so this is a second connection to a database it also uses.
    // Moving next_at to one second ago makes the watch due without waiting five minutes.
    auto db = Db::open(home.data() / "Quonvelli" / "routines.db", kWalFullSync);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->run("UPDATE check_backs SET next_at=?2 WHERE id=?1", id,
                        static_cast<std::int64_t>(now_unix_ms()) - 1'000));
  }
  // A look reads what is out there: a page it chose waits for the person, who turns it down.
  std::optional<Json> card;
  const auto card_deadline = std::chrono::steady_clock::now() + 60s;
  // The card goes to the island, so that client is polled here and the workspace keeps its own
  // events for the wait that follows.
  while (!card && std::chrono::steady_clock::now() < card_deadline) {
    auto event = island.next_event(1s);
    if (event && (*event)["event"] == "approval-card") card = (*event)["payload"];
  }
  ASSERT_TRUE(card) << read_log(home);
  EXPECT_EQ((*card)["toolCallId"], "call-page") << card->dump();
  EXPECT_NE(card->dump().find("GET http://127.0.0.1:9/pipeline"), std::string::npos) << card->dump();
  // The look waits for this decision, so it has to be given before the test waits for the ending.
  // A denied page does not fail the look: it gets the refusal as the tool's answer and still
  // reaches its verdict.
  EXPECT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "deny"}, {"reason", nullptr}})
                  ["ok"]
                      .is_null());
  auto ended = wait_event(workspace, "check-back-ended", 90s);
  ASSERT_TRUE(ended) << read_log(home);
  EXPECT_EQ((*ended)["id"], id);
  EXPECT_EQ((*ended)["companionId"], "quon");
  EXPECT_EQ((*ended)["state"], "done");
  EXPECT_NE((*ended)["report"].get<std::string>().find("web-7 is live."), std::string::npos) << ended->dump();
  EXPECT_NE(read_log(home).find("ui  check-back look queued " + id + ": task "), std::string::npos) << read_log(home);

  // The escaped line break in the third text is deliberate, as the search runs over raw JSON. A
  // watch that has not been looked at yet gives `first check` as its last check and counts this
  // one as 1 of 12.
  bool looked_with_prompt = false;
  for (const auto& r : peer.requests())
    if (has(r, "You set this check-back on") && has(r, "About: the deploy of web-7 on the staging pipeline") &&
        has(r, "Last check: first check\\nCheck 1 of 12.") && has(r, "This is a check-back you set for yourself."))
      looked_with_prompt = true;
  EXPECT_TRUE(looked_with_prompt);

  Json message;
  // Asked repeatedly, because the ending event does not promise that the message is already in the
  // history.
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json history = island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
        if (!history.contains("ok")) return false;
        for (const auto& m : history["ok"])
          if (m.value("role", "") == "assistant" && m.value("content", "").find("web-7 is live.") != std::string::npos)
            message = m;
        return !message.is_null();
      },
      30s))
      << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
  // The look answered `The pipeline shows build 42 finished.`, then a line starting with DONE:.
  // The marker is removed and the verdict becomes a paragraph of its own.
  EXPECT_EQ(message["content"], "The pipeline shows build 42 finished.\n\nweb-7 is live.");

  EXPECT_EQ(workspace.call("check_back_list", {{"companionId", "quon"}})["ok"], Json::array());
  // The card's Cancel of a watch that already ended answers its end state; a stop finds nothing open.
  EXPECT_EQ(island.call("check_back_cancel", {{"companionId", "quon"}, {"callId", "call-cb"}})["ok"], "done");
  // A call id made only of blanks names no watch and answers null, which differs from the end
  // state given for a known one.
  EXPECT_EQ(island.call("check_back_cancel", {{"companionId", "quon"}, {"callId", "  "}})["ok"], nullptr);
  EXPECT_EQ(island.call("check_back_stop", {{"companionId", "quon"}, {"id", id}})["ok"], false);
  // The program is stopped before its database files are read, so what the test finds below is
  // what was left on disk. An exit code of 0 shows that the stop was orderly.
  EXPECT_EQ(keyed.program->stop(), 0) << read_log(home);

  // The stored end message carries its watch.
  auto memory = Db::open(home.data() / "Quonvelli" / "memory.db");
  ASSERT_TRUE(memory) << memory.error().message;
  auto st = memory->prepare("SELECT message FROM messages");
  ASSERT_TRUE(st);
  std::optional<Json> marker;
  // Reads through all the messages, skips those that are not JSON objects, and keeps the last
  // marker found.
  while (*st->step()) {
    const Json m = Json::parse(st->text(0), nullptr, false);
    if (m.is_object() && m.contains("quonvelli_check_back")) marker = m["quonvelli_check_back"];
  }
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, Json({{"id", id}, {"state", "done"}, {"result", true}}));

  auto checkins = Db::open(home.data() / "Quonvelli" / "checkins.db");
  ASSERT_TRUE(checkins) << checkins.error().message;
  auto row = checkins->prepare("SELECT source, companion_id, title FROM checkins WHERE source_id=?1");
  ASSERT_TRUE(row);
  // The check-in is found by the watch's id, which ties it to this ending and not to some other
  // check-in of the companion.
  row->bind(1, id);
  ASSERT_TRUE(*row->step()) << read_log(home);
  EXPECT_EQ(row->text(0), "check_back_done");
  EXPECT_EQ(row->text(1), "quon");
  EXPECT_FALSE(row->text(2).empty());
}

TEST(CheckBacksEndToEnd, ABackgroundTaskThatEndsWakesTheWatchWaitingOnIt) {
  // Marks a request of the subagent itself. The words `Find flights to Lisbon` are not enough for
  // that, since the companion's own messages repeat them in the call that starts the task.
  constexpr std::string_view kChild = "You are a subagent spawned by another session.";
  const Json background_call = {{"agent", "general"},
                                {"description", "Flights"},
                                {"prompt", "Find flights to Lisbon"},
                                {"background", true},
                                {"acknowledgment", "I'll look for flights and post them here."}};
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    // The branches are tried in order and the first match answers. The look and the subagent come
    // before the person's asks, because they are known by their prompts and not by their newest
    // message.
    if (has(request, "You set this check-back on"))
      return test::FakeProvider::chat_completion("The flights report is in the chat.\nDONE: the flights task ended.");
    if (has(request, kChild) && has(request, "Find flights to Lisbon"))
      return test::FakeProvider::chat_completion("Three flights to Lisbon leave tomorrow.");
    const Json body = Json::parse(request.body, nullptr, false);
    // The companion woken by its task's report only answers.
    if (has(request, "Its report is already shown")) return test::FakeProvider::chat_completion("Good.");
    // The person's newest ask decides (the app's own notes follow it); once its tool answered,
    // the turn ends.
    std::string asked;
    bool answered = false;
    // Reads the messages from old to new. A later ask replaces the earlier one and clears
    // `answered`: after the watch's ask, its tool answer and then `Find me flights`, the flights
    // ask counts as open until a tool message follows it. Without the reset, the old tool answer
    // would end the new turn at once.
    for (const auto& m : body["messages"]) {
      const std::string role = m.value("role", "");
      // Dumped whole, because a user message may hold a string or a list of parts, and the search
      // works on both.
      const std::string content = role == "user" ? m["content"].dump() : std::string();
      for (const char* ask : {"Find me flights", "tell me when the flights search ends"})
        if (content.find(ask) != std::string::npos) {
          asked = ask;
          answered = false;
        }
      if (role == "tool") answered = true;
    }
    if (answered) return test::FakeProvider::chat_completion("Noted.");
    // The same words can also come in a request that offers no tools; that one falls through to
    // the last reply and gets no tool call.
    if (asked == "Find me flights" && offers_tool(request, "subagent"))
      return test::FakeProvider::chat_tool_calls({{"call-bg", "subagent", background_call.dump()}});
    if (asked == "tell me when the flights search ends")
      return test::FakeProvider::chat_tool_calls(
          {{"call-watch", "check_back",
            R"({"action":"set","about":"the flights search\nfor Lisbon","done_when":"the search has ended","on":{"kind":"task_finished"}})"}});
    return test::FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  in_home(home, [] {
    settings::Settings s = settings::load_settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "quon";
    ASSERT_TRUE(settings::write_settings(s).ok());
  });
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = *keyed.island;
  auto& workspace = *keyed.workspace;

  ASSERT_TRUE(island.call("chat_send", test::quon_chat_send_args("tell me when the flights search ends"), 60s)
                  .contains("ok"));
  // The finished call's step keeps only what was set.
  std::optional<Json> step;
  std::string seen_events;
  // Ends at the first matching step, after 400 events, or after 30 seconds without one. The events
  // passed over are kept for the failure message.
  for (int i = 0; i < 400 && !step; ++i) {
    auto event = workspace.next_event(30s);
    if (!event) break;
    const Json& p = (*event)["payload"];
    seen_events += event->dump() + "\n";
    if ((*event)["event"] == "chat-progress" && p.value("toolName", "") == "check_back" &&
        p.value("phase", "") == "completed")
      step = p;
  }
  ASSERT_TRUE(step) << seen_events << read_log(home);
  // `about` was given as two lines, and the step keeps only the first. `at` is null because the
  // watch waits for an event and has no time; nextAt in the list below is null for the same
  // reason.
  EXPECT_EQ((*step)["output"], R"({"set":true,"at":null,"event":"task_finished","about":"the flights search"})");
  const Json listed = workspace.call("check_back_list", {{"companionId", "quon"}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const std::string id = listed["ok"][0]["id"];
  EXPECT_EQ(listed["ok"][0]["nextAt"], nullptr);

  // The stored step reads back the same way.
  const Json history = island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  // The step's output is a JSON string stored inside JSON, so its quotes appear with backslashes
  // in the dumped history.
  EXPECT_NE(history.dump().find(R"({\"set\":true,\"at\":null,\"event\":\"task_finished\")"), std::string::npos)
      << history.dump();

  // A background task of quon ends: the watch wakes and its look ends it.
  const Json answer = island.call("chat_send", test::quon_chat_send_args("Find me flights"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The bound is longer here, because the subagent has to finish, the watch has to wake, and its
  // look has to run before the event comes.
  auto ended = wait_event(workspace, "check-back-ended", 120s);
  ASSERT_TRUE(ended) << read_log(home);
  EXPECT_EQ((*ended)["id"], id);
  EXPECT_EQ((*ended)["state"], "done");
  EXPECT_NE(read_log(home).find("ui  check-back task_finished woke " + id), std::string::npos) << read_log(home);
  bool looked_with_wake = false;
  // The look's prompt must name what woke it, so all four texts are required in the same request.
  for (const auto& r : peer.requests())
    if (has(r, "You set this check-back on") && has(r, "What woke you.") && has(r, "Flights") &&
        has(r, "ended: completed."))
      looked_with_wake = true;
  EXPECT_TRUE(looked_with_wake);
  // The task's report was posted into the open conversation, so its companion was woken to go
  // on from it; the look of a watch wakes nobody.
  EXPECT_TRUE(test::eventually([&] { return read_log(home).find(" woke its companion (") != std::string::npos; }, 60s))
      << read_log(home);
  bool woke_with_report = false;
  for (const auto& r : peer.requests())
    if (has(r, R"([Background task finished: \"Flights\". Its report is already shown in the conversation.])"))
      woke_with_report = true;
  EXPECT_TRUE(woke_with_report);
  const std::string log = read_log(home);
  // Counts in one copy of the log, starting each search one character after the last hit. Two
  // background tasks ended, the flights search and the look, so a count of 2 would mean the look
  // had woken the companion too.
  std::size_t wakes = 0;
  for (std::size_t at = log.find(" woke its companion ("); at != std::string::npos;
       at = log.find(" woke its companion (", at + 1))
    ++wakes;
  EXPECT_EQ(wakes, 1u) << log;

  // Selecting a conversation retires its check-ins; deleting one cancels its watches.
  const Json conversations = island.call("chat_conversations", {{"companionId", "quon"}, {"provider", "custom"}});
  ASSERT_TRUE(conversations.contains("ok")) << conversations.dump();
  const std::string first = conversations["ok"]["activeId"];
  // The companion wakes after its task's report; the live conversation changes once no turn runs.
  const auto once_free = [&](const std::string& command, Json args) {
    args["companionId"] = "quon";
    args["provider"] = "custom";
    Json answer;
    EXPECT_TRUE(test::eventually([&] { return (answer = island.call(command, args)).contains("ok"); }, 60s))
        << command << ": " << answer.dump();
    return answer;
  };
  const Json created = once_free("chat_conversation_new", Json::object());
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string second = created["ok"]["activeId"];
  ASSERT_NE(first, second);
  // The new conversation is the active one now. One check-in is raised for each, so selecting the
  // first shows that its own expires while the other stays pending.
  const std::int64_t note_first = raise_checkin(home, "task-a", first);
  const std::int64_t note_second = raise_checkin(home, "task-b", second);
  ASSERT_TRUE(once_free("chat_conversation_select", {{"sessionId", first}}).contains("ok"));
  EXPECT_EQ(checkin_status(home, note_first), "expired");
  EXPECT_EQ(checkin_status(home, note_second), "pending");

  // Two open watches of the same companion, one in each conversation. Deleting the second
  // conversation must cancel only the watch that belongs to it.
  const std::string kept = store_watch(home, "quon", first);
  const std::string gone = store_watch(home, "quon", second);
  // Empties the queue until 300 ms pass without an event. An older check-backs-changed left in it
  // would satisfy the wait below before the deletion had reported anything.
  while (workspace.next_event(300ms)) {
  }
  ASSERT_TRUE(once_free("chat_conversation_delete", {{"sessionId", second}}).contains("ok"));
  EXPECT_EQ(watch_state(home, gone), "cancelled");
  EXPECT_EQ(watch_state(home, kept), "open");
  auto changed = wait_event(workspace, "check-backs-changed", 30s);
  ASSERT_TRUE(changed);
  // The event says only whose watches changed, so a window has to ask for the list again.
  EXPECT_EQ(*changed, Json({{"companionId", "quon"}}));

  // A deleted companion's watches end with it.
  const Json record = {{"id", ""},           {"name", "Leaving"},        {"color", "#A0B0C0"}, {"expression", "wink"},
                       {"theme", "fern"},    {"instructions", ""},       {"notes", ""},        {"provider", "custom"},
                       {"model", "scripted-model"}, {"computerUse", false}, {"codingTools", false}, {"mcpTools", false}};
  const Json saved = workspace.call("companion_save", {{"companion", record}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string leaving = saved["ok"]["id"];
  const std::string theirs = store_watch(home, leaving, "their-conversation");
  // Asked again until the deletion is accepted, for up to a minute.
  ASSERT_TRUE(test::eventually([&] { return workspace.call("companion_delete", {{"companionId", leaving}}).contains("ok"); },
                               60s))
      << read_log(home);
  EXPECT_EQ(watch_state(home, theirs), "cancelled");
  // The watch of the other companion must come through the deletion untouched, which shows that
  // only the watches of the deleted companion are cancelled.
  EXPECT_EQ(watch_state(home, kept), "open");
  EXPECT_EQ(keyed.program->stop(), 0) << read_log(home);
}

}  // namespace
}  // namespace qv
