// The subagent tool, driven through the real quonvelli binary over the IPC against a
// scripted loopback provider: the refusals of a call, a foreground child that reports back,
// a later call that continues the same child, a background child whose report lands in the
// conversation, and a foreground child that moves to the background when the person writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// Runs the program in a home of its own against a FakeProvider whose handler plays the model: it
// picks each reply from the text and the tools in the recorded request, so the order of its
// branches shapes the whole course of a test. The tests talk to the program through socket clients
// and check the outcome from three sides: answers and events on the socket, message rows read from
// the database, and the requests the provider recorded. This text marks the requests that come
// from a subagent and not from its parent.
constexpr std::string_view kChild = "You are a subagent spawned by another session.";

// Searches the raw JSON body, which carries the earlier messages of the thread too. A call id
// found here therefore means that the call was already made, and text with quotes or line breaks
// would stand there escaped and not match.
bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// Parses the body instead of searching it, because a tool's name can also stand in a message. With
// exceptions turned off, a body that is not JSON becomes a value that is no object and counts as
// offering nothing.
bool offers_tool(const test::RecordedRequest& r, std::string_view name) {
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.contains("function") && tool["function"].value("name", "") == name) return true;
  return false;
}

// Reads the program's database through a read-only connection of its own. A failed open, prepare
// or step does not raise an error but ends the list early, so callers check the size before they
// use front or back.
std::vector<Json> thread_rows(const test::ProgramHome& home, const std::string& thread) {
  std::vector<Json> out;
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return out;
  // The thread key, such as quon:conversation or a child's session id, is matched against the
  // provider column, and seq puts the rows in order.
  auto st = db->prepare("SELECT message FROM messages WHERE provider=?1 ORDER BY seq");
  if (!st) return out;
  st->bind(1, thread);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(Json::parse(st->text(0), nullptr, false));
  }
  return out;
}

// The stored result of each tool call of the thread, by call id.
std::map<std::string, std::string> tool_results(const test::ProgramHome& home, const std::string& thread) {
  std::map<std::string, std::string> out;
  // Should a call id occur twice, the later row wins. Looking up an id that was never stored with
  // [] gives an empty string, so the comparison that follows fails and not the lookup.
  for (const auto& m : thread_rows(home, thread))
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

// The arguments of a tool call travel as JSON text inside a string, not as a nested object.
std::string call_args(const Json& args) { return args.dump(); }

// Sends the message, allows the subagent card the turn waits on, and gives the answer.
Json send_and_allow(test::WsClient& island, const std::string& text, const std::string& call_id,
                    const std::string& detail) {
  // Sending must not wait for the answer: the turn stands still until the card is decided, so the
  // answer is collected only after the decision.
  const long long sent = island.send("chat_send", test::quon_chat_send_args(text));
  auto card = island.next_event_named("approval-card");
  EXPECT_TRUE(card) << "the foreground child waits for the person";
  // ASSERT macros need a function that returns void. The empty object makes the caller's check for
  // "ok" fail instead.
  if (!card) return Json::object();
  EXPECT_EQ((*card)["toolCallId"], call_id);
  EXPECT_EQ((*card)["detail"], detail);
  EXPECT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  return island.answer(sent, 60s);
}

// Two turns run in one conversation. In the first the model makes every refused call and one good
// one; in the second it passes the good child's session id back and must reach that same child.
TEST(Subagents, RefusalsAChildThatReportsAndAContinuedChild) {
  const std::string label81(81, 'x');
  struct Refusal {
    const char* id;
    Json args;
    std::string error;
  };
  // The label is one character over the limit, call_foreign names a thread of another companion,
  // and call_letters ends in "4a" where only digits may stand. Whether the arguments contain
  // "background" also decides below in which round the call is sent.
  const std::vector<Refusal> refusals = {
      {"call_label", {{"agent", "general"}, {"description", label81}, {"prompt", "p"}},
       "Give the task a short label of at most 80 characters."},
      {"call_prompt", {{"agent", "general"}, {"description", "d"}, {"prompt", "   "}},
       "The task needs a prompt of at most 16000 characters."},
      {"call_foreign", {{"agent", "general"}, {"description", "d"}, {"prompt", "p"}, {"session_id", "bo:conversation#subagent:4"}},
       "That session id does not belong to this conversation."},
      {"call_letters", {{"agent", "general"}, {"description", "d"}, {"prompt", "p"}, {"session_id", "quon:conversation#subagent:4a"}},
       "That session id does not belong to this conversation."},
      {"call_bg_session",
       {{"agent", "general"}, {"description", "d"}, {"prompt", "p"}, {"background", true},
        {"session_id", "quon:conversation#subagent:4"}},
       "A background task always starts a fresh child; continue a child in the foreground."},
      {"call_bg_ack", {{"agent", "general"}, {"description", "d"}, {"prompt", "p"}, {"background", true}, {"acknowledgment", "  "}},
       "Give the user one short acknowledgment for the background task, at most 500 characters."},
  };

  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    // A child's requests are sorted out first. The follow-up question is looked for before the
    // general reply, because the continued child's request still carries its first task.
    if (has(r, kChild)) {
      if (has(r, "Which line was it?")) return FakeProvider::chat_completion("Line 42.");
      return FakeProvider::chat_completion("Found: the disk is full.");
    }
    // The second turn's requests still hold "Check the logs" from the first, so this branch has to
    // come before those. As long as call_again is absent, the call has not been made yet.
    if (has(r, "Ask the child again") && !has(r, "call_again"))
      {
        // The session id is taken from the history, as a model would do it. The pattern asks for
        // at least six digits so that it skips the refused ids ending in :4 and :4a, which stand
        // in the same history.
        std::smatch m;
        const std::regex session(R"(quon:conversation#subagent:[0-9]{6,})");  // the counter starts at the clock
        std::string session_id = std::regex_search(r.body, m, session) ? m.str() : "none";
        return FakeProvider::chat_tool_calls(
            {{"call_again", "subagent",
              call_args({{"agent", "explore"}, {"description", "Ask again"}, {"prompt", "Which line was it?"},
                         {"session_id", session_id}})}});
      }
    if (has(r, "Ask the child again")) return FakeProvider::chat_completion("It was line 42.");
    // No tool_call_id in the body means that no tool has answered yet, so this is the turn's first
    // round. It sends the four foreground refusals and the good call in one answer.
    if (has(r, "Check the logs") && !has(r, "tool_call_id")) {
      std::vector<FakeProvider::ToolCallSpec> calls;
      for (const auto& c : refusals)
        if (!c.args.contains("background")) calls.push_back({c.id, "subagent", call_args(c.args)});
      calls.push_back({"call_ok", "subagent",
                       call_args({{"agent", "explore"}, {"description", "Read the logs"},
                                  {"prompt", "  Find the error in the logs  "}})});
      return FakeProvider::chat_tool_calls(calls);
    }
    // A background call is the only one of its answer that runs, so each comes on its own.
    for (const auto& c : refusals)
      if (c.args.contains("background") && has(r, "Check the logs") && !has(r, c.id))
        return FakeProvider::chat_tool_calls({{c.id, "subagent", call_args(c.args)}});
    if (has(r, "Check the logs")) return FakeProvider::chat_completion("The disk is full.");
    // Requests that match no branch, such as one for a title, still need a usable reply.
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(program.island);

  // The first card has to belong to call_ok, although four refused calls stand before it in the
  // same answer: a refused call never gets as far as asking the person.
  const Json answer = send_and_allow(*program.island, "Check the logs", "call_ok", "Read the logs");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "The disk is full.");

  auto results = tool_results(home, "quon:conversation");
  // Foreground and background refusals are stored in the same thread, so one loop covers them all,
  // and the whole stored text has to match.
  for (const auto& c : refusals) EXPECT_EQ(results[c.id], Json({{"error", c.error}}).dump()) << c.id;
  const Json done = Json::parse(results["call_ok"], nullptr, false);
  ASSERT_TRUE(done.is_object()) << results["call_ok"];
  const std::string session = done.value("session_id", "");
  EXPECT_TRUE(std::regex_match(session, std::regex(R"(quon:conversation#subagent:[0-9]+)"))) << session;
  EXPECT_EQ(done.value("status", ""), "completed");
  // The child answered in its first round without calling a tool, which makes one step.
  EXPECT_EQ(done.value("steps", 0), 1);
  EXPECT_EQ(done.value("output", ""), "Found: the disk is full.");

  // The explore child saw only its task and reading tools.
  bool child_seen = false;
  for (const auto& r : peer.requests()) {
    if (!has(r, kChild)) continue;
    child_seen = true;
    // The words of the parent's conversation must not reach the child, which gets just the prompt
    // of the call.
    EXPECT_FALSE(has(r, "Check the logs"));
    EXPECT_TRUE(has(r, "EXCLUSIVELY to search and analyze"));
    EXPECT_TRUE(offers_tool(r, "web_search"));
    for (const char* name :
         {"subagent", "react_to_message", "message_companion", "update_plan", "file_write", "computer_browser"})
      EXPECT_FALSE(offers_tool(r, name)) << name;
  }
  EXPECT_TRUE(child_seen);
  // A child's messages are stored as a thread of their own, with the session id as its key.
  const auto child = thread_rows(home, session);
  ASSERT_GE(child.size(), 2u);
  // The prompt was sent with two spaces at either end and is stored trimmed.
  EXPECT_EQ(child.front().value("content", ""), "Find the error in the logs");
  EXPECT_EQ(child.back().value("content", ""), "Found: the disk is full.");

  // A later call with the session id continues the same child, which still has its task.
  const Json again = send_and_allow(*program.island, "Ask the child again", "call_again", "Ask again");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["text"], "It was line 42.");
  const Json continued = Json::parse(tool_results(home, "quon:conversation")["call_again"], nullptr, false);
  ASSERT_TRUE(continued.is_object());
  // The same id shows that the call went on with the first child and did not start another.
  EXPECT_EQ(continued.value("session_id", ""), session);
  EXPECT_EQ(continued.value("output", ""), "Line 42.");
  // One request that holds both the new question and the first task proves that the child's
  // earlier messages were sent along again.
  bool had_task = false;
  for (const auto& r : peer.requests())
    had_task = had_task || (has(r, "Which line was it?") && has(r, "Find the error in the logs"));
  EXPECT_TRUE(had_task);
}


// Gives an empty string when the log cannot be opened.
std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the messages whose content is plain text. A reply without "ok" gives an empty list, so
// a caller that polls simply tries again.
std::vector<std::string> history_texts(test::WsClient& window) {
  std::vector<std::string> out;
  const Json history = window.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  for (const auto& m : history.value("ok", Json::array()))
    if (m.value("content", Json()).is_string()) out.push_back(m["content"]);
  return out;
}

// Unlike the search in a request, this wants the whole text to be equal, so a report with words
// added to it would not count.
bool holds(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The task of a "background-task-changed" event once it reaches `status`.
std::optional<Json> wait_task_status(test::WsClient& window, std::string_view status) {
  // Takes at most 400 changes and drops those with another status, so statuses have to be waited
  // for in the order they occur. The task's id is not looked at here; callers compare it
  // themselves.
  for (int i = 0; i < 400; ++i) {
    auto payload = window.next_event_named("background-task-changed");
    if (!payload) return std::nullopt;
    if ((*payload)["task"]["status"] == status) return (*payload)["task"];
  }
  return std::nullopt;
}

// Stands in the prompt of a child that runs in the background, whose last message goes to the
// person and not to a parent's tool result.
constexpr std::string_view kOwnReply = "Your final message is shown to the user as this companion's own reply";

// Follows one task through its stages: scheduled in the tool result, queued and completed in the
// events, then its report in the history and the companion's own words after it.
TEST(Subagents, ABackgroundChildIsAcknowledgedThenReportsIntoTheConversation) {
  const Json background_call = {{"agent", "general"},
                                {"description", "Flights"},
                                {"prompt", "Find flights to Lisbon"},
                                {"background", true},
                                {"acknowledgment", "I'll look for flights and post them here."}};
  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    // The prompt is asked for as well, so this reply goes only to a child that was really given
    // the task.
    if (has(r, kChild) && has(r, "Find flights to Lisbon"))
      return FakeProvider::chat_completion("Three flights to Lisbon leave tomorrow.");
    // Woken by the report, the companion goes on from it.
    if (has(r, "Its report is already shown in the conversation."))
      return FakeProvider::chat_completion("The morning one is the cheapest.");
    // A request that merely quotes the person's message, as one for a title may, offers no
    // subagent tool and so falls through to the last reply.
    if (offers_tool(r, "subagent") && has(r, "Find me flights"))
      return FakeProvider::chat_tool_calls({{"call_first", "web_search", call_args({{"query", "flights"}})},
                                            {"call_bg", "subagent", call_args(background_call)}});
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(program.island);
  auto& island = *program.island;

  // No approval is asked: the turn answers with the acknowledgment at once.
  const Json answer = island.answer(island.send("chat_send", test::quon_chat_send_args("Find me flights")), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "I'll look for flights and post them here.");

  auto results = tool_results(home, "quon:conversation");
  // The search stands before the background call in the model's answer and is still not run:
  // scheduling the task sets aside the other calls of that answer.
  EXPECT_EQ(results["call_first"], R"({"error":"Not executed: a background task was scheduled first"})");
  const Json scheduled = Json::parse(results["call_bg"], nullptr, false);
  ASSERT_TRUE(scheduled.is_object()) << results["call_bg"];
  EXPECT_EQ(scheduled.value("scheduled", false), true);
  EXPECT_EQ(scheduled.value("status_detail", ""), "scheduled");
  EXPECT_EQ(scheduled.value("acknowledgment", ""), "I'll look for flights and post them here.");
  // The session id is given out at scheduling, before the child has said anything, and the queued
  // event must carry the same one as its childKey.
  const std::string session = scheduled.value("session_id", "");
  EXPECT_TRUE(std::regex_match(session, std::regex(R"(quon:conversation#subagent:[0-9]+)"))) << session;
  EXPECT_NE(scheduled.value("note", "").find("(session id " + session + ")"), std::string::npos);

  // Once acknowledged the task is queued, runs and reports as the companion.
  auto queued = island.next_event_named("background-scheduled");
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["task"]["status"], "queued");
  EXPECT_EQ((*queued)["task"]["id"], scheduled["task_id"]);
  EXPECT_EQ((*queued)["task"]["childKey"], session);
  EXPECT_EQ((*queued)["task"]["title"], "Flights");
  EXPECT_EQ((*queued)["runId"], (*queued)["task"]["ackRunId"]);
  auto done = wait_task_status(island, "completed");
  ASSERT_TRUE(done);
  // The wait accepts any task that completes, so the id ties the event to the one scheduled here.
  EXPECT_EQ((*done)["id"], scheduled["task_id"]);
  // The completed status does not prove that the report can already be read in the history, so the
  // history is polled for up to 20 seconds.
  ASSERT_TRUE(test::eventually([&] { return holds(history_texts(island), "Three flights to Lisbon leave tomorrow."); }, 20s))
      << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
  // The conversation is still the open one, so the companion is woken and says what follows.
  ASSERT_TRUE(test::eventually([&] { return holds(history_texts(island), "The morning one is the cheapest."); }, 30s))
      << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
  // The log line carries the task's id, which shows that the follow-up came from this task's wake.
  EXPECT_NE(read_log(home).find("ui  background task " + scheduled["task_id"].get<std::string>() + " woke its companion ("),
            std::string::npos)
      << read_log(home);

  // The child worked from its task alone, in the companion's voice, without starting more work.
  bool child_seen = false;
  for (const auto& r : peer.requests()) {
    if (!has(r, kChild)) continue;
    child_seen = true;
    EXPECT_TRUE(has(r, kOwnReply));
    EXPECT_FALSE(has(r, "Find me flights"));
    // Without the subagent tool on offer, a background child cannot hand its work on to a further
    // child.
    EXPECT_FALSE(offers_tool(r, "subagent"));
    EXPECT_TRUE(offers_tool(r, "computer_browser")) << "a background child drives the companion's own browser";
  }
  EXPECT_TRUE(child_seen);
  const auto child = thread_rows(home, session);
  // At least two rows are expected, the prompt and the report.
  ASSERT_GE(child.size(), 2u);
  EXPECT_EQ(child.front().value("content", ""), "Find flights to Lisbon");
}

// A line the turn said to the person before it handed the work over does not stand for the
// work's own acknowledgment: the task handed over in the next round still runs and reports.
TEST(Subagents, ABackgroundChildHandedOverAfterTheTurnsFirstLineStillRuns) {
  const Json background_call = {{"agent", "general"},
                                {"description", "Trains"},
                                {"prompt", "Find trains to Porto"},
                                {"background", true},
                                {"acknowledgment", "Starting it."}};
  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    if (has(r, kChild) && has(r, "Find trains to Porto"))
      return FakeProvider::chat_completion("Two trains to Porto leave at nine.");
    if (has(r, "Its report is already shown in the conversation."))
      return FakeProvider::chat_completion("Take the early one.");
    // The turn takes two rounds: without call_line in the history the model first sends its line
    // to the person, and once that id is there it hands the work over.
    if (offers_tool(r, "subagent") && has(r, "Find me trains")) {
      if (has(r, "call_line")) return FakeProvider::chat_tool_calls({{"call_bg", "subagent", call_args(background_call)}});
      return FakeProvider::chat_tool_calls({{"call_line", "send_message", call_args({{"text", "Looking at trains."}})}});
    }
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(program.island);
  auto& island = *program.island;

  const Json answer = island.answer(island.send("chat_send", test::quon_chat_send_args("Find me trains")), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The answer is the acknowledgment from the background call, not the line sent in the round
  // before.
  EXPECT_EQ(answer["ok"]["text"], "Starting it.");
  const Json scheduled = Json::parse(tool_results(home, "quon:conversation")["call_bg"], nullptr, false);
  // The check for an object comes first because value() throws on anything else.
  ASSERT_TRUE(scheduled.is_object() && scheduled.value("scheduled", false)) << scheduled.dump();

  auto done = wait_task_status(island, "completed");
  // Completion is the point of this test: a task still waiting for its acknowledgment would never
  // get this far, and the log is printed to show where it stopped.
  ASSERT_TRUE(done) << read_log(home);
  EXPECT_EQ((*done)["id"], scheduled["task_id"]);
  ASSERT_TRUE(test::eventually([&] { return holds(history_texts(island), "Two trains to Porto leave at nine."); }, 20s))
      << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
}

// The child's first model round is held open while the person writes, so the message is sure to
// meet a foreground child at work. The order is fixed: the child's request arrives, the message is
// submitted, and only then is the child let go.
TEST(Subagents, AForegroundChildMovesToTheBackgroundWhenThePersonWritesAndReportsLater) {
  // The handler and the test body share these from different threads. They are declared before the
  // provider so that they outlive a handler that is still waiting.
  std::mutex mu;
  std::condition_variable cv;
  bool person_wrote = false;
  bool held = false;
  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    // Comes before the child branch, so a request that holds both texts gets the final report and
    // not another tool call.
    if (has(r, "You were moved to the background.")) return FakeProvider::chat_completion("Audit done: 3 issues.");
    if (has(r, kChild)) {
      // The child's first round waits until the person has written to the companion.
      std::unique_lock lock(mu);
      // Only the first child round waits. The wait gives up the mutex, so the test body can set
      // the flag, and it ends after 30 seconds even if nobody writes.
      if (!held) {
        held = true;
        cv.wait_for(lock, 30s, [&] { return person_wrote; });
      }
      // A tool call and not a text keeps the child unfinished, so there is work left to move to
      // the background.
      return FakeProvider::chat_tool_calls({{"child_1", "quonvelli_guide", call_args(Json::object())}});
    }
    // The text comes from the stored result of the subagent call and marks the parent's second
    // round. That round still holds "Audit the repository", so this branch must be tested before
    // the next one.
    if (offers_tool(r, "subagent") && has(r, "moved_to_background"))
      return FakeProvider::chat_completion("The audit goes on in the background; it is sunny.");
    if (offers_tool(r, "subagent") && has(r, "Audit the repository"))
      return FakeProvider::chat_tool_calls(
          {{"call_audit", "subagent",
            call_args({{"agent", "general"}, {"description", "Audit"}, {"prompt", "Audit the repository"}})}});
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  // The last argument asks for a workspace client as well. The person writes through it while the
  // island still waits for the answer to its own message.
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(program.island && program.workspace);
  auto& island = *program.island;

  const long long sent = island.send("chat_send", test::quon_chat_send_args("Audit the repository"));
  auto card = island.next_event_named("approval-card");
  ASSERT_TRUE(card);
  EXPECT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  // The message must not go out before the child is at work, or there would be no child to move.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : peer.requests())
      if (has(r, kChild)) return true;
    return false;
  }, 20s));
  const Json steered = program.workspace->call(
      "chat_submit", {{"query", "How is the weather?"}, {"context", nullptr}, {"companionId", "quon"}});
  {
    // The flag is set only after the submit has returned, so the child cannot go on before the
    // message is in. The lock is dropped again before the waiting handler is woken.
    std::lock_guard lock(mu);
    person_wrote = true;
  }
  cv.notify_all();
  // Checked only after the child was released, so that a failure here does not leave the handler
  // waiting out its 30 seconds.
  ASSERT_TRUE(steered.contains("ok")) << steered.dump();
  EXPECT_EQ(steered["ok"]["outcome"], "steered");

  const Json answer = island.answer(sent, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "The audit goes on in the background; it is sunny.");
  const Json moved = Json::parse(tool_results(home, "quon:conversation")["call_audit"], nullptr, false);
  ASSERT_TRUE(moved.is_object());
  EXPECT_EQ(moved.value("status", ""), "moved_to_background");
  // The result tells the parent why its child left the foreground, and it carries the session id
  // under which the child goes on.
  EXPECT_EQ(moved.value("reason", ""), "person_wrote");
  const std::string session = moved.value("session_id", "");
  EXPECT_TRUE(std::regex_match(session, std::regex(R"(quon:conversation#subagent:[0-9]+)"))) << session;

  // The parent's answer let the task go ahead; it continues the same child and reports.
  ASSERT_TRUE(test::eventually([&] { return holds(history_texts(island), "Audit done: 3 issues."); }, 20s))
      << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
  // All three texts must be in one request: the notice of the move, the call the child made in the
  // foreground, and the prompt of a background run.
  bool continued = false;
  for (const auto& r : peer.requests())
    continued = continued || (has(r, "You were moved to the background.") && has(r, "child_1") &&
                              has(r, kOwnReply));
  EXPECT_TRUE(continued) << "the background run continues the child's own conversation";
  for (const auto& r : peer.requests()) {
    // The notice is tested first because a request of the moved child may also hold the general
    // subagent text, and the two phases are offered different tools.
    if (has(r, "You were moved to the background.")) {
      EXPECT_TRUE(offers_tool(r, "computer_browser")) << "in the background the child drives the companion's browser";
    } else if (has(r, kChild)) {
      EXPECT_FALSE(offers_tool(r, "computer_browser")) << "a foreground child leaves the devices to its parent";
    }
  }
  const auto child = thread_rows(home, session);
  ASSERT_FALSE(child.empty());
  // The report ends the thread of the session id given at the move, so the background run wrote on
  // in the same thread.
  EXPECT_EQ(child.back().value("content", ""), "Audit done: 3 issues.");
}


// Holds a reply back for 120 seconds, longer than any single wait in the test below, so a child
// that gets it stays at work until something ends its run.
FakeReply stalled() {
  auto slow = FakeProvider::chat_completion("too late");
  slow.stall_before_head = 120s;
  return slow;
}

// Three turns of one conversation schedule a task, list and redirect it, and cancel it, while the
// child hangs on stalled replies. The test body fills in the task's id between the first and
// second turn, and the handler puts it into the later tool calls.
TEST(Subagents, ATurnListsRedirectsAndCancelsItsBackgroundChildThroughTaskControl) {
  std::mutex mu;
  std::string task_id;  // known once the first turn scheduled it
  // Copies the id under the lock, because the handler reads it on another thread than the one that
  // sets it.
  auto id = [&] {
    std::lock_guard lock(mu);
    return task_id;
  };
  const Json background_call = {{"agent", "general"},
                                {"description", "Oven"},
                                {"prompt", "Watch the oven timer"},
                                {"background", true},
                                {"acknowledgment", "I'll watch the oven."}};
  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    if (has(r, kChild)) return stalled();  // the child works until it is cancelled
    // Requests without the subagent tool are answered before the texts are looked at, since they
    // may quote the same messages.
    if (!offers_tool(r, "subagent")) return FakeProvider::chat_completion("A title");
    // The branches go from the latest turn back to the first: a request of the third turn still
    // holds the messages of the first two and would match their branches as well.
    if (has(r, "Cancel the oven task")) {
      if (has(r, "tc_cancel")) return FakeProvider::chat_completion("Cancelled.");
      return FakeProvider::chat_tool_calls(
          {{"tc_cancel", "task_control", call_args({{"action", "cancel"}, {"task_id", id()}})}});
    }
    if (has(r, "Change the oven task")) {
      // The four calls go out in one answer, so finding one of their ids in the history stands for
      // all of them.
      if (has(r, "tc_list")) return FakeProvider::chat_completion("Redirected.");
      return FakeProvider::chat_tool_calls(
          {{"tc_bad", "task_control", call_args({{"action", "stop"}, {"task_id", id()}})},
           {"tc_list", "task_control", call_args({{"action", "list"}})},
           {"tc_redirect", "task_control",
            call_args({{"action", "redirect"}, {"task_id", id()}, {"message", "Check it is done at noon"}})},
           {"tc_foreign", "task_control", call_args({{"action", "pause"}, {"task_id", "nope"}})}});
    }
    // No check for call_bg is needed, because a scheduled background task ends the turn with its
    // acknowledgment and no further round follows.
    if (has(r, "Watch the oven")) return FakeProvider::chat_tool_calls({{"call_bg", "subagent", call_args(background_call)}});
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(program.island);
  auto& island = *program.island;

  const Json first = island.answer(island.send("chat_send", test::quon_chat_send_args("Watch the oven")), 60s);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // Waiting for "running" and not just for the queued task gives the id and also the status that
  // the list is expected to show in the next turn.
  auto running = wait_task_status(island, "running");
  ASSERT_TRUE(running);
  {
    std::lock_guard lock(mu);
    task_id = (*running)["id"];
  }
  // Running alone does not say that the child has reached the model. Its recorded request does, so
  // the redirect meets a child in the middle of a stalled round.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : peer.requests())
      if (has(r, kChild)) return true;
    return false;
  }, 20s));

  const Json second = island.answer(island.send("chat_send", test::quon_chat_send_args("Change the oven task")), 60s);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["text"], "Redirected.");
  auto results = tool_results(home, "quon:conversation");
  // Whole objects are compared below, so a field added to the tool's summary would fail the
  // checks. Redirecting must leave title, status and agent as they were.
  const Json summary = {{"id", id()}, {"title", "Oven"}, {"status", "running"}, {"agent", "general"}};
  // An action outside the tool's list never reaches a task.
  EXPECT_EQ(results["tc_bad"],
            R"({"error":"Tool task_control field action must be one of [\"list\",\"redirect\",\"pause\",\"resume\",\"cancel\"]. No action was taken."})");
  // Parsed values are compared, so the order of the keys in the stored text does not matter.
  EXPECT_EQ(Json::parse(results["tc_list"], nullptr, false), Json({{"tasks", Json::array({summary})}}));
  EXPECT_EQ(Json::parse(results["tc_redirect"], nullptr, false), Json({{"task", summary}}));
  EXPECT_EQ(results["tc_foreign"], R"({"error":"That task is not active in this conversation."})");
  // The running child takes the new instructions in at once.
  ASSERT_TRUE(test::eventually([&] {
    // The child's first reply is held back for 120 seconds and this wait ends after 20, so a match
    // means that a new round began without waiting for the old one.
    for (const auto& r : peer.requests())
      if (has(r, kChild) && has(r, "Check it is done at noon")) return true;
    return false;
  }, 20s));

  const Json third = island.answer(island.send("chat_send", test::quon_chat_send_args("Cancel the oven task")), 60s);
  ASSERT_TRUE(third.contains("ok")) << third.dump();
  const Json cancelling = Json::parse(tool_results(home, "quon:conversation")["tc_cancel"], nullptr, false);
  ASSERT_TRUE(cancelling.is_object());
  // The run may already have ended by the time the tool read the task back.
  const std::string status = cancelling["task"].value("status", "");
  EXPECT_TRUE(status == "cancelling" || status == "cancelled") << status;
  // The tool's answer may still say "cancelling", so the end of the run is taken from the events.
  auto cancelled = wait_task_status(island, "cancelled");
  ASSERT_TRUE(cancelled) << read_log(home);
  EXPECT_EQ((*cancelled)["id"], id());
  // The detail speaks of the user even though the cancel came through the companion's tool call.
  EXPECT_EQ((*cancelled)["detail"], "Cancelled by the user.");
}

// A foreground child runs below its parent's turn: the address the person gave the parent
// counts as seen for the child, which fetches it without a card, and the page the child read
// arms the parent's guard, so the parent's next memory waits for review.
TEST(Subagents, AForegroundChildAndItsParentShareWhatEitherReadFromOutside) {
  // The fetch need not succeed: the test asks only that a result was stored and that it does not
  // speak of approval.
  const std::string address = "http://127.0.0.1:9/kiwi";
  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    // These side requests can hold the same texts as the turn, so they are answered first and
    // never get a tool call by mistake.
    if (test::is_quick_line_request(r) || test::is_step_line_request(r)) return FakeProvider::chat_completion("-");
    if (has(r, kChild)) {
      // The child takes two rounds, first the fetch and then, once its call id is in the history,
      // the report.
      if (!has(r, "call_child_fetch"))
        return FakeProvider::chat_tool_calls({{"call_child_fetch", "web_fetch", call_args({{"url", address}})}});
      return FakeProvider::chat_completion("Kiwi notes read.");
    }
    if (!has(r, "I like kiwi")) return FakeProvider::chat_completion("A title");
    if (!has(r, "call_sub"))
      return FakeProvider::chat_tool_calls(
          {{"call_sub", "subagent",
            call_args({{"agent", "explore"}, {"description", "Kiwi page"}, {"prompt", "Read " + address}})}});
    // The memory is asked for only after the subagent's result is in the history. The child must
    // have read the page by then, or nothing from outside would stand behind the parent's memory.
    if (!has(r, "call_remember"))
      return FakeProvider::chat_tool_calls(
          {{"call_remember", "remember",
            call_args({{"action", "add"}, {"kind", "fact"}, {"text", "Likes kiwi fruit"}, {"quote", "I like kiwi"}})}});
    return FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(program.island);

  // Only the child's own card is asked: the page it fetches is one the person named.
  const Json answer = send_and_allow(*program.island, "I like kiwi, read " + address + " for me", "call_sub", "Kiwi page");
  // The helper decides a single card, so a second one for the fetch would leave the turn waiting
  // and no answer would come.
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Noted.");
  const auto results = tool_results(home, "quon:conversation");
  const Json done = Json::parse(results.at("call_sub"), nullptr, false);
  ASSERT_TRUE(done.is_object()) << results.at("call_sub");
  EXPECT_EQ(done.value("output", ""), "Kiwi notes read.");
  // The fetch is looked up in the child's own thread, since the parent's thread holds only the
  // result of the subagent call.
  const std::string fetched = tool_results(home, done.value("session_id", ""))["call_child_fetch"];
  EXPECT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.find("approval"), std::string::npos) << fetched;
  // The quote is the person's own words, yet the memory must still wait for review, because the
  // page the child read counts for the parent too.
  const std::string remembered = results.at("call_remember");
  EXPECT_NE(remembered.find(R"("pending_review":true)"), std::string::npos) << remembered;
}

}  // namespace
}  // namespace qv
