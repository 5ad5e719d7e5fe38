// The real quonvelli binary: a companion's approval_rules call that widens what may run waits
// at the approval gate, its card reaches the island over the IPC, and the island's answer
// decides. A client connected as the island plays the person.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The newest tool result, or the person's newest message that names a call; the notes the
// program itself adds as user messages are passed over.
const Json* newest_turn_message(const Json& messages) {
  // Walking from the end makes a tool result win over the user message that led to it. The
  // returned pointer refers into `messages`, so the caller must keep that value alive while using
  // it.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string role = it->value("role", "");
    if (role == "tool") return &*it;
    if (role != "user" || !(*it)["content"].is_string()) continue;
    const std::string text = (*it)["content"];
    if (text.find('\n') != std::string::npos) continue;  // the program's notes quote earlier messages
    // These phrases must match the ones script_provider tests for. A phrase known only there would
    // never be reached, because this function would pass the message over and return null.
    for (const char* asks : {"allow git status", "allow npm", "list rules"})
      if (text.find(asks) != std::string::npos) return &*it;
  }
  return nullptr;
}

// The provider: a message names the rules call to make; the round after the call echoes the
// tool result as the reply.
void script_provider(test::FakeProvider& peer) {
  // The handler keeps no state between requests: each reply is worked out from the message list
  // sent, so the turns of a test can follow one another without resetting the provider.
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const Json* newest = newest_turn_message(body["messages"]);
    if (newest == nullptr) return test::FakeProvider::chat_completion("nothing to do");
    const Json& last = *newest;
    // The role is tested before the text so that a finished call ends the turn with a text reply
    // instead of asking for another call. The echo also lets the tests read the tool's own output
    // in the chat answer.
    if (last.value("role", "") == "tool") return test::FakeProvider::chat_completion("tool said " + last.value("content", ""));
    const std::string text = last.value("content", "");
    if (text.find("allow git status") != std::string::npos)
      return test::FakeProvider::chat_tool_calls(
          {{"call_allow", "approval_rules", R"({"action":"add","effect":"allow","class":"terminal","target":"git status"})"}});
    if (text.find("allow npm") != std::string::npos)
      return test::FakeProvider::chat_tool_calls(
          {{"call_npm", "approval_rules", R"({"action":"add","effect":"allow","class":"terminal","target":"npm test"})"}});
    if (text.find("list rules") != std::string::npos)
      return test::FakeProvider::chat_tool_calls({{"call_list", "approval_rules", R"({"action":"list"})"}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
}

std::string reply_text(const Json& answer) {
  // An answer without ok is returned whole, so a failed search on it prints the error the program
  // gave.
  if (!answer.contains("ok")) return answer.dump();
  return answer["ok"].value("text", "");
}

// Two widening requests go through the gate, one allowed and one released without an answer, then
// a listing and the log are checked for both. The parts share one program and home, so the later
// checks depend on the exact decisions made earlier.
TEST(ApprovalsEndToEnd, TheIslandAnswersTheCardsOfAWideningRuleChange) {
  test::FakeProvider peer;
  script_provider(peer);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);

  // An Allow rule needs the person: the turn waits on the card until the island allows it.
  const long long first = island->send(
      "chat_send", {{"query", "please allow git status"}, {"context", nullptr}, {"companionId", "quon"}});
  // The chat message was sent without waiting for its answer, since that answer cannot come before
  // this same test decides the card.
  auto hook = island->next_event_named("hook");
  ASSERT_TRUE(hook) << "the island is told of the first waiting card";
  // This id ties the steps together: the hook event, the card, the pending list, the decision and
  // the resolved event must all carry it.
  const std::string id = (*hook)["request_id"];
  EXPECT_TRUE(id.starts_with("review-")) << id;
  EXPECT_EQ((*hook)["tool_name"], "Add an Allow rule");
  auto card = island->next_event_named("approval-card");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["requestId"], id);
  EXPECT_EQ((*card)["class"], "security");
  EXPECT_EQ((*card)["detail"], "Allow commands that match “git status”.");
  EXPECT_EQ((*card)["companionId"], "quon");
  EXPECT_EQ((*card)["toolCallId"], "call_allow");

  // The waiting card is also visible to the workspace through the pending list, while a transcript
  // window asking the same gets an empty list rather than an error.
  Json pending = workspace->call("approval_pending");
  ASSERT_TRUE(pending.contains("ok")) << pending.dump();
  ASSERT_EQ(pending["ok"].size(), 1u);
  EXPECT_EQ(pending["ok"][0]["requestId"], id);
  EXPECT_EQ(program.connect("transcript")->call("approval_pending")["ok"], Json::array());

  // A card is decided, not answered like a question.
  EXPECT_EQ(island->call("approval_answer", {{"requestId", id}, {"answers", Json::object()}})["error"],
            "This request is not a question.");

  // An acknowledgement keeps it waiting; a decision from the settings window does nothing.
  EXPECT_TRUE(island->call("approval_ack", {{"requestId", id}})["ok"].is_null());
  // The ignored decision gets the same null ok as one that counts, so the reply proves nothing;
  // the pending count on the next line shows that the card still waits.
  EXPECT_TRUE(settings->call("approval_decision", {{"requestId", id}, {"decision", "deny"}, {"reason", nullptr}})["ok"].is_null());
  EXPECT_EQ(workspace->call("approval_pending")["ok"].size(), 1u);
  EXPECT_TRUE(
      island->call("approval_decision", {{"requestId", id}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  // The reply is collected by the number that send returned, now that the decision has let the
  // turn go on.
  const Json answer = island->answer(first, 60s);
  const std::string text = reply_text(answer);
  // The tool's JSON is matched as text inside the echoed reply, so the order of its keys matters
  // here.
  EXPECT_NE(text.find(R"("ok":true,"action":"add")"), std::string::npos) << text;
  EXPECT_NE(text.find("The Allow rule is saved."), std::string::npos) << text;
  auto resolved = island->next_event_named("approval-card-resolved");
  ASSERT_TRUE(resolved);
  // The resolved event names the card under id, where the card itself used requestId.
  EXPECT_EQ((*resolved)["id"], id);
  EXPECT_EQ((*resolved)["decision"], "allow");
  EXPECT_EQ(workspace->call("approval_pending")["ok"], Json::array());

  // The island's decline lets the next one go at once, answered by nobody: it ends as expired,
  // never as the person's denial; the workspace's decline does nothing.
  const long long second = island->send(
      "chat_send", {{"query", "now allow npm please"}, {"context", nullptr}, {"companionId", "quon"}});
  auto next_card = island->next_event_named("approval-card");
  ASSERT_TRUE(next_card);
  // The second card needs its own id; with a reused one, the checks below could not tell its end
  // from that of the first card.
  const std::string next_id = (*next_card)["requestId"];
  EXPECT_NE(next_id, id);
  // As with the decision from settings, the workspace's decline is answered with a null ok, and
  // only the count of one shows it had no effect.
  EXPECT_TRUE(workspace->call("approval_decline", {{"requestId", next_id}})["ok"].is_null());
  EXPECT_EQ(workspace->call("approval_pending")["ok"].size(), 1u);
  EXPECT_TRUE(island->call("approval_decline", {{"requestId", next_id}})["ok"].is_null());
  const std::string released = reply_text(island->answer(second, 60s));
  EXPECT_NE(released.find("The approval expired before anyone answered. Nothing ran."), std::string::npos) << released;
  // A person's denial and an expiry both mean that nothing ran, so the absence of the word denied
  // is what keeps the two apart for the model.
  EXPECT_EQ(released.find("denied"), std::string::npos) << released;
  // The island's release is told, then the gate's end of the card, which nobody answered.
  bool expired = false;
  // More than one event can tell of the same card, so the loop reads on until one says expired.
  // Each event read must carry this card's id, and the bound of four, or a wait that yields
  // nothing, ends the search.
  for (int i = 0; i < 4 && !expired; ++i) {
    auto remote_end = island->next_event_named("remote-approval-resolved");
    if (!remote_end) break;
    EXPECT_EQ((*remote_end)["id"], next_id);
    expired = (*remote_end)["decision"] == "expired";
  }
  EXPECT_TRUE(expired) << "the released card ends as expired";
  bool blocked_line = false;
  // Progress lines of other phases are skipped before the text is compared, so only the first
  // blocked line has to read as an expiry. That includes lines left from the first turn, hence the
  // larger bound.
  for (int i = 0; i < 40 && !blocked_line; ++i) {
    auto step = island->next_event_named("chat-progress");
    if (!step) break;
    if ((*step).value("phase", "") != "blocked") continue;
    EXPECT_EQ((*step)["text"], "Approval expired.");
    blocked_line = true;
  }
  EXPECT_TRUE(blocked_line) << "the step line tells the card expired";

  // The listing shows the saved rule and the decisions, newest first.
  const std::string listed = reply_text(island->call(
      "chat_send", {{"query", "list rules"}, {"context", nullptr}, {"companionId", "quon"}}, 60s));
  // The three keys are matched as one run of text, which ties the target, its kind and its scope
  // to the same rule.
  EXPECT_NE(listed.find(R"("target":"git status","targetKind":"command","scope":"this companion")"), std::string::npos)
      << listed;
  // The targetKind key follows a saved rule's target, as in the match above. Searching for npm
  // test together with it ignores a mention of the command elsewhere in the listing.
  EXPECT_EQ(listed.find("npm test\",\"targetKind"), std::string::npos) << "the denied rule was not saved";
  EXPECT_NE(listed.find(R"("recent":[{"atMs":)"), std::string::npos) << listed;
  // The expired card is listed with the decision deny, so its reason is what tells it from a
  // refusal by the person.
  EXPECT_NE(listed.find(R"("decision":"deny","source":"user","reason":"Approval expired.")"), std::string::npos)
      << listed;

  // Every decision went to approvals.jsonl: ask and allow, ask and deny.
  std::ifstream log(home.local() / "Quonvelli" / "approvals.jsonl");
  std::vector<std::string> decisions;
  // Each line of the log is a JSON object of its own. This parse throws on a malformed line, which
  // fails the test instead of dropping an entry.
  for (std::string line; std::getline(log, line);) decisions.push_back(Json::parse(line)["decision"]);
  // The comparison is exact: two entries for each card, in order, and none for the ignored
  // decision, the ignored decline or the list call.
  EXPECT_EQ(decisions, (std::vector<std::string>{"ask", "allow", "ask", "deny"}));
}

TEST(ApprovalsEndToEnd, TheWindowsPauseEveryCompanionAndWriteLogLines) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(settings && island && workspace && transcript);

  // The transcript window may not pause anything, yet further down its log line is accepted, so
  // the right is judged per command and not per window alone.
  EXPECT_EQ(transcript->call("set_paused_all", {{"paused", true}})["error"],
            "Only Quonvelli windows can pause companions.");
  EXPECT_EQ(workspace->call("approval_answer", {{"requestId", "q-1"}, {"answers", Json::object()}})["error"],
            "Only the island can answer hook questions.");
  // No question q-1 was ever asked. The island gets past the check of the window and is told the
  // question expired, while the workspace, with the same id, was refused for being the wrong
  // window.
  EXPECT_EQ(island->call("approval_answer", {{"requestId", "q-1"}, {"answers", Json::object()}})["error"],
            "This question expired. Answer in your terminal.");

  struct Case {
    // Borrowed from the clients connected above, which outlive the list of cases.
    test::WsClient* window;
    bool paused;
  };
  // The order matters: on, on again from another window, then off. The repeat in the middle is
  // what the event and log checks below rely on.
  const std::vector<Case> cases = {{island.get(), true}, {workspace.get(), true}, {settings.get(), false}};
  for (const auto& c : cases) {
    const Json answer = c.window->call("set_paused_all", {{"paused", c.paused}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], c.paused);
    std::ifstream file(home.data() / "Quonvelli" / "settings.json");
    const Json saved = Json::parse(file, nullptr, false);
    // The fallback is the opposite of the expected state, so a settings file without the key fails
    // the check. Reading right after the answer also requires the change to be on disk before the
    // call returns.
    EXPECT_EQ(saved.value("pausedAll", !c.paused), c.paused);
  }
  // Each change is announced once, in order; asking for the state already held changes nothing.
  auto first = island->next_event_named("paused-all");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, true);
  // Three calls must give two events, true and then false. Had the repeated pause been announced,
  // this one would be true.
  auto second = island->next_event_named("paused-all");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, false) << "the repeated pause sent no event";

  EXPECT_TRUE(transcript->call("log_line", {{"message", "transcript opened"}})["ok"].is_null());
  std::ifstream log(home.log());
  std::vector<std::string> lines;
  // Only the lines this test caused are kept, cut from ui onward, so whatever the log writes
  // before it and any other entries do not affect the comparison.
  for (std::string line; std::getline(log, line);)
    for (const char* mine : {" ui  pause everything", " ui  transcript opened"})
      if (auto at = line.find(mine); at != std::string::npos) lines.push_back(line.substr(at + 1));
  // The repeated pause leaves no second "on" line, just as it sent no second event.
  EXPECT_EQ(lines, (std::vector<std::string>{"ui  pause everything on", "ui  pause everything off",
                                             "ui  transcript opened"}));
}

// Background task ids by their newest status, from what the window heard until `done` holds
// (or a generous limit passes).
bool listen_tasks(test::WsClient& window, std::map<std::string, Json>& tasks,
                  const std::function<bool(const std::map<std::string, Json>&)>& done) {
  // A steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The condition is tested before any waiting, so a map that already satisfies it returns at
  // once. The caller's map is kept between calls, and a later call builds on what an earlier one
  // heard.
  while (!done(tasks)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The short wait brings the loop back to the deadline check even when the window hears
    // nothing. Other events are read and dropped, so they are lost to later calls on this window.
    auto event = window.next_event(1s);
    if (event && (*event)["event"] == "background-task-changed")
      tasks[(*event)["payload"]["task"].value("id", "")] = (*event)["payload"]["task"];
  }
  return true;
}

// The provider never finishes a task in time, so the only way for both to end within the listening
// limit is the pause.
TEST(ApprovalsEndToEnd, PausingEveryCompanionCancelsTheBackgroundTasks) {
  test::FakeProvider peer;
  // The request that splits the message is known by its prompt and gets two tasks at once; every
  // other request is treated as work on a task and stalls.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("You split a chat message into independent tasks.") != std::string::npos)
      return test::FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Watch the oven timer\",\"Watch the kettle\"],\"note\":\"On it.\"}\n```");
    auto slow = test::FakeProvider::chat_completion("too late");
    // The stall of 120 s is far longer than the 30 s that listen_tasks allows, so a late reply
    // cannot end a task before the test has judged it.
    slow.stall_before_head = 120s;  // until the pause stops it
    return slow;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);

  const Json handed = workspace->call(
      "chat_submit", {{"query", "Watch the oven timer and the kettle"}, {"context", nullptr}, {"companionId", "quon"}});
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  // The submit call returns once the work is handed over, while the tasks are still open, which
  // leaves time to pause them.
  ASSERT_EQ(handed["ok"]["outcome"], "delegated") << handed.dump();
  std::map<std::string, Json> tasks;
  // One running task is enough, because the other may still be queued; waiting for both ids makes
  // sure the pause is tested against the full set.
  ASSERT_TRUE(listen_tasks(*workspace, tasks, [](const auto& heard) {
    bool running = false;
    for (const auto& [id, task] : heard) running = running || task["status"] == "running";
    return heard.size() == 2 && running;
  })) << "both parts were queued and one runs";

  const Json paused = island->call("set_paused_all", {{"paused", true}});
  ASSERT_TRUE(paused.contains("ok")) << paused.dump();
  EXPECT_EQ(paused["ok"], true);
  // This condition would hold for an empty map, but the map still has the two tasks from the first
  // wait, so each must be heard again as cancelled.
  ASSERT_TRUE(listen_tasks(*workspace, tasks, [](const auto& heard) {
    for (const auto& [id, task] : heard)
      if (task["status"] != "cancelled") return false;
    return true;
  })) << "every task ended cancelled";
  for (const auto& [id, task] : tasks) EXPECT_EQ(task["detail"], "Cancelled by the user.") << id;
  // The program must still exit with code 0 after its provider requests were cut off midway.
  EXPECT_EQ(program.stop(), 0);
}

TEST(ApprovalsEndToEnd, TheControlSectionReadsAndChecksItsModes) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  // Reading and changing are refused with different messages, so both commands are tried from the
  // island.
  EXPECT_EQ(island->call("control_modes")["error"], "Only Settings or the Workspace can read this.");
  EXPECT_EQ(island->call("set_control_modes", {{"checkBacks", false}})["error"],
            "Only Settings or the Workspace can change this.");
  // The ordered form keeps the keys as they were sent, which the exact list of names below depends
  // on.
  const OrderedJson modes = settings->call_ordered("control_modes");
  ASSERT_TRUE(modes.contains("ok")) << modes.dump();
  std::vector<std::string> keys;
  for (auto it = modes["ok"].begin(); it != modes["ok"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"memoryLearning", "skillLearning", "routineQuiet", "updateCheck",
                                            "checkBacks", "autonomy", "roomRouterCli", "roomRouterCliAvailable",
                                            "roomReflection", "update"}));
  EXPECT_EQ(modes["ok"]["autonomy"]["count"], 0);
  EXPECT_EQ(modes["ok"]["autonomy"]["held"], OrderedJson::array());

  struct Case {
    Json args;
    std::string error;  // empty: saved
  };
  // Some refused rows pair a bad value with a good one, such as the limit 10001 with memory
  // learning off, to show that a call is stored whole or not at all. The accepted row with 10000
  // tests the limit's upper edge and stays last, because the values read back after the loop are
  // its own.
  const std::vector<Case> cases = {
      {{{"autonomyLimit", 10001}, {"memoryLearning", "off"}}, "Choose a limit of at most 10000 runs, or 0 for none."},
      {{{"memoryLearning", "Auto"}}, "Memory learning is auto, approve or off."},
      {{{"skillLearning", "never"}, {"autonomyContinue", true}}, "Skill learning is auto or approve."},
      {{{"routineQuiet", "22:00-22:00"}}, "Write quiet hours as HH:MM-HH:MM, such as 22:00-07:00."},
      {{{"routineQuiet", "7-9"}}, "Write quiet hours as HH:MM-HH:MM, such as 22:00-07:00."},
      {{{"routineQuiet", "25:00-07:00"}}, "Write quiet hours as HH:MM-HH:MM, such as 22:00-07:00."},
      // Saved as the scheduler reads them: a one-digit minute and a leading plus are times.
      {{{"routineQuiet", "7:5-9:00"}}, ""},
      {{{"routineQuiet", "+7:00-9:00"}}, ""},
      {{{"autonomyLimit", 10000}, {"routineQuiet", " 22:00-07:00 "}, {"checkBacks", false}}, ""},
  };
  for (const auto& c : cases) {
    const Json answer = settings->call("set_control_modes", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error) << c.args.dump();
    }
  }
  // Read back after all rows: memory learning is still auto although the first row asked for off,
  // and the quiet hours have replaced the earlier accepted ones, without their surrounding spaces.
  const Json after = settings->call("control_modes")["ok"];
  EXPECT_EQ(after["memoryLearning"], "auto") << "a refused call stores nothing";
  EXPECT_EQ(after["autonomy"]["limit"], 10000);
  EXPECT_EQ(after["routineQuiet"], "22:00-07:00");
  EXPECT_EQ(after["checkBacks"], false);
}

}  // namespace
}  // namespace qv
