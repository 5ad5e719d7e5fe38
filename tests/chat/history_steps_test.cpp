// The steps under a reply and the acknowledgements of the history view, from stored
// messages as the turn loop writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat/history_steps.h"
#include "app/chat/history_view.h"
#include "tests/chat/chat_store_fixture.h"

namespace qv::chat {
namespace {

// Stored messages are written as JSON text and parsed by J, so a test shows the exact stored
// shape. The chat id is always "c1", which resurfaces in entry ids such as "c1:3" for an entry
// whose message has no id of its own.
std::vector<OrderedJson> view(std::vector<std::string> stored) {
  std::vector<StoredMessage> messages;
  for (const auto& s : stored) messages.push_back(J(s));
  return build_history_view("c1", messages, {});
}

// Reduces a view to its message ids, so one comparison checks which entries are shown and in what
// order. An entry that is missing, extra or misplaced fails it.
std::vector<std::string> ids(const std::vector<OrderedJson>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["messageId"].get<std::string>());
  return out;
}

// One call in a turn of its own, answered by `result` (none: no answer stored).
OrderedJson step_of(const std::string& name, const std::string& arguments, const std::optional<std::string>& result,
                    bool error_flag = false, bool private_turn = false) {
  // The name and arguments are spliced in unescaped, so arguments must itself be valid JSON and
  // name must need no escaping. The user message is left without its closing brace so that the
  // privacy key can be added before it.
  std::vector<std::string> stored = {
      std::string(R"({"role":"user","content":"do it","quonvelli_message_id":"u1")") +
          (private_turn ? R"(,"quonvelli_private":true})" : "}"),
      R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":")" + name + R"(","input":)" +
          arguments + R"(}],"quonvelli_run_id":"r1","quonvelli_at":100})"};
  // With no result, no tool_result message is stored at all, which leaves call_1 unanswered. That
  // differs from an answer with empty content.
  if (result) {
    // The content is a plain string even when it holds JSON, such as {"exit_code":2}, so the code
    // under test has to parse that text itself. Building the message as an object and dumping it
    // takes care of the nested quotes.
    OrderedJson part = {{"type", "tool_result"}, {"tool_use_id", "call_1"}, {"content", *result}};
    if (error_flag) part["is_error"] = true;
    OrderedJson message = {{"role", "user"}, {"content", OrderedJson::array({part})}, {"quonvelli_at", 200}};
    stored.push_back(message.dump());
  }
  // The closing text shares run r1 with the call, which gives the steps an assistant entry to sit
  // on. The call message has no text and shows no entry of its own.
  stored.push_back(R"({"role":"assistant","content":"Finished.","quonvelli_run_id":"r1"})");
  const auto entries = view(stored);
  // Takes the last step of the first entry that has any. These turns store a single call, so that
  // is the step for call_1.
  for (const auto& e : entries)
    if (e.contains("steps")) return e["steps"].back();
  // A null value means no entry carried steps. Callers can test is_object() before reading fields
  // from it.
  return nullptr;
}

// Each row runs the same terminal call and varies only the stored answer, so a difference in
// status can come only from the result or its error flag.
TEST(HistorySteps, AStepsStatusFollowsItsResult) {
  struct Case {
    const char* what;
    std::optional<std::string> result;
    bool error_flag;
    std::string status;
  };
  // The status comes from the content first: a non-zero exit code fails without any error flag,
  // and "CANCELLED" matches whatever its case. Text that is not JSON counts as ok, unless is_error
  // is set on the part, as in the "no such file" row.
  const Case cases[] = {
      {"no result anywhere", std::nullopt, false, "interrupted"},
      {"cancelled in capitals", R"({"error":"CANCELLED"})", false, "interrupted"},
      {"exit code 2", R"({"exit_code":2,"output":"boom"})", false, "failed"},
      {"exit code 0", R"({"exit_code":0,"output":"fine"})", false, "ok"},
      {"plain text", "all good", false, "ok"},
      {"marked as an error", "no such file", true, "failed"},
      {"denied", R"({"error":"denied"})", false, "blocked"},
  };
  for (const auto& c : cases) {
    const auto step = step_of("terminal", R"({"command":"ls"})", c.result, c.error_flag);
    // A fatal check, because the lines below index into the step by key and need an object.
    ASSERT_TRUE(step.is_object()) << c.what;
    EXPECT_EQ(step["status"], c.status) << c.what;
    EXPECT_EQ(step["id"], "call_1") << c.what;
    EXPECT_EQ(step["startedAtMs"], 100) << c.what;
    // The end time depends on whether an answer was stored, not on the status. The cancelled row
    // is interrupted yet has an end time, while the row with no result is interrupted and has
    // none.
    EXPECT_EQ(step.contains("endedAtMs"), c.result.has_value()) << c.what;
  }
}

// Uses the other stored shape: tool_calls with the arguments as a JSON string, answered by a
// message of role "tool". That answer has two text parts, {"error":"denied"} and then {"ok":true},
// and the denial must decide the status even though the success comes last.
TEST(HistorySteps, ADeniedTextWinsOverALaterSuccess) {
  std::vector<std::string> stored = {
      R"({"role":"user","content":"go","quonvelli_message_id":"u1"})",
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c9","type":"function","function":{"name":"file_write","arguments":"{\"path\":\"/tmp/a\"}"}}],"quonvelli_run_id":"r1"})",
      R"({"role":"tool","tool_call_id":"c9","content":[{"type":"text","text":"{\"error\":\"denied\"}"},{"type":"text","text":"{\"ok\":true}"}]})",
      R"({"role":"assistant","content":"I could not write it.","quonvelli_run_id":"r1"})"};
  const auto entries = view(stored);
  // Four stored messages give two entries: the user's message and the final reply. The call with
  // null content and the tool answer show only as a step on that reply.
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[1]["steps"].size(), 1u);
  EXPECT_EQ(entries[1]["steps"][0]["status"], "blocked");
  EXPECT_EQ(entries[1]["steps"][0]["toolName"], "file_write");
}

TEST(HistorySteps, OutputDetailAndTargetFollowTheToolAndThePrivacyOfTheThread) {
  const std::string long_output(10'000, 'x');
  const std::string long_error = std::string(500, 'e');
  // The raw output is 4 + 10000 + 3 = 10007 characters, and the step holds exactly 4000. Only the
  // length is checked here, not which part of the text survives.
  auto process = step_of("process", "{}", OrderedJson({{"output", "head" + long_output + "  \n"}}).dump());
  EXPECT_EQ(process["output"].get<std::string>().size(), 4000u);

  // Output made up only of white space leaves the key out altogether instead of giving an empty
  // string.
  auto blank = step_of("terminal", R"({"command":"true"})", R"({"output":"   \n","exit_code":0})");
  EXPECT_FALSE(blank.contains("output")) << blank.dump();
  // Trailing white space is any Unicode white space; what leads stays.
  auto spaced = step_of("terminal", R"({"command":"true"})", R"({"output":"\u00a0\u3000\n","exit_code":0})");
  EXPECT_FALSE(spaced.contains("output")) << spaced.dump();
  auto kept = step_of("terminal", R"({"command":"ls"})", R"({"output":"  a.txt\u2003\n","exit_code":0})");
  EXPECT_EQ(kept.value("output", ""), "  a.txt") << kept.dump();
  EXPECT_EQ(blank["target"], "true");
  // A zero exit code is still reported, so a reader can tell "exited with 0" from "no exit code
  // known". Dropping the blank output does not affect it.
  EXPECT_EQ(blank["exitCode"], 0);

  // An error text other than a denial or a cancellation makes the step failed and becomes its
  // detail, cut here from 500 characters to 400.
  auto failed = step_of("web_fetch", R"({"url":"https://example.com"})", OrderedJson({{"error", long_error}}).dump());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["detail"].get<std::string>().size(), 400u);

  // The final true marks the user's message as private. The status stays visible, but the output,
  // the error text and the command must not appear, and each has its own key, so all three are
  // checked.
  auto hidden = step_of("terminal", R"({"command":"cat secret"})", R"({"output":"x","error":"bad","exit_code":1})",
                        false, true);
  EXPECT_EQ(hidden["status"], "failed");
  EXPECT_FALSE(hidden.contains("output"));
  EXPECT_FALSE(hidden.contains("detail"));
  EXPECT_FALSE(hidden.contains("target"));

  // A check-back's summary is its output, except in a thread that holds a private message.
  const std::string set = R"({"set":{"about":"the parcel","nextCheck":"2030-01-01T09:00:00Z"}})";
  // The result has no "output" key, so a step output here can only have been built from the "set"
  // object. The status is ok in both passes, which shows that privacy removes the text and not the
  // step.
  for (const bool private_thread : {false, true}) {
    auto check = step_of("check_back", R"({"action":"set"})", set, false, private_thread);
    EXPECT_EQ(check["status"], "ok") << private_thread;
    EXPECT_EQ(check.contains("output"), !private_thread) << check.dump();
  }

  // A tool name containing a space is not passed through: the step shows the generic "tool" as
  // both its name and its kind.
  auto odd = step_of("my tool", "{}", "done");
  EXPECT_EQ(odd["toolName"], "tool");
  EXPECT_EQ(odd["kind"], "tool");
}

TEST(HistorySteps, TurnStepsLandOnTheRunsReplyDecisionThenMemoryThenTools) {
  // Positions matter in this list. The compaction is the fourth message, index 3, which gives both
  // the entry id "c1:3" and the step id "compact-3". Runs r1 and r2 deliberately reuse the call id
  // "a".
  const auto entries = view({
      R"({"role":"user","content":"plan","quonvelli_message_id":"u1","quonvelli_at":50,"quonvelli_shared_memory":{"count":3},"quonvelli_decisions":[{"purpose":"call"}]})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"web_search","input":{"query":"x"}}],"quonvelli_run_id":"r1","quonvelli_at":60})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"found"}],"quonvelli_at":70})",
      R"({"role":"custom","customType":"quonvelli.context-compaction","content":"","quonvelli_compaction":{"tokensBefore":120,"tokensAfter":30},"quonvelli_run_id":"r1","quonvelli_at":80})",
      R"({"role":"assistant","content":"Here it is.","quonvelli_run_id":"r1","quonvelli_message_id":"a1"})",
      R"({"role":"user","content":"again","quonvelli_message_id":"u2"})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"web_search","input":{}}],"quonvelli_run_id":"r2"})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"{\"error\":\"x\"}"}]})",
      R"({"role":"assistant","content":"Nothing.","quonvelli_run_id":"r2","quonvelli_message_id":"a2"})",
  });
  // The compaction shows as its own system entry; its step joins the run's reply.
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"u1", "c1:3", "a1", "u2", "a2"}));
  // Index 2 is a1, since the compaction's own entry sits at index 1.
  const auto& first = entries[2]["steps"];
  ASSERT_EQ(first.size(), 4u) << first.dump();
  // The decision and memory steps take their ids from the run and their start time, 50, from the
  // user message that carries the records. Comparing the dumped text also fixes the key order and
  // rules out extra keys, so the memory count of 3 must not appear.
  EXPECT_EQ(dump_json(first[0]),
            R"({"id":"decision-model:r1","kind":"decision_model","toolName":"decision_model","status":"ok","startedAtMs":50})");
  EXPECT_EQ(dump_json(first[1]),
            R"({"id":"memory:r1","kind":"memory","toolName":"shared_memory","status":"ok","startedAtMs":50})");
  EXPECT_EQ(first[2]["toolName"], "web_search");
  EXPECT_EQ(first[2]["status"], "ok");
  // The end time is that of the message holding the tool_result, 70, not that of the reply.
  EXPECT_EQ(first[2]["endedAtMs"], 70);
  // savedTokens is derived from the two stored counts: 120 - 30 = 90.
  EXPECT_EQ(dump_json(first[3]),
            R"({"id":"compact-3","kind":"compaction","toolName":"context_compaction","status":"ok","startedAtMs":80,)"
            R"("savedTokens":90,"tokensBefore":120,"tokensAfter":30})");
  EXPECT_EQ(entries[2]["runId"], "r1");
  // The same call id in the next turn is its own step, answered by its own result.
  ASSERT_EQ(entries[4]["steps"].size(), 1u);
  // If calls were matched by id alone across the chat, this step could pick up "found" from the
  // first turn and show ok. Its own result is an error, hence failed.
  EXPECT_EQ(entries[4]["steps"][0]["status"], "failed");
  // The keys keep their declared order with the steps placed before the council record.
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[2].items()) keys.push_back(k);
  // The exact list also proves that no further key is present on this entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"privateResponse", "messageId", "requestId", "reaction", "replyTo", "role",
                                            "content", "attachmentName", "sources", "runId", "steps"}));
}

TEST(HistorySteps, WithoutAnAssistantEntryTheUserMessageTakesTheSteps) {
  const auto entries = view({
      R"({"role":"user","content":"try","quonvelli_message_id":"u1","quonvelli_at":5})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"terminal","input":{"command":"ls"}}],"quonvelli_run_id":"r1"})",
  });
  // The call has no text and no reply follows it, so the user message is the only entry left to
  // carry the step. It takes the run id as well, as the last check shows.
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0]["steps"].size(), 1u);
  EXPECT_EQ(entries[0]["steps"][0]["status"], "interrupted");
  EXPECT_EQ(entries[0]["runId"], "r1");
}

TEST(HistorySteps, WorkerStepsAreReadAndKeepTheirPlace) {
  struct Case {
    const char* stored;
    const char* shown;  // null: skipped
  };
  // The rows cover defaults and filtering. A missing kind becomes "tool", a missing toolName
  // becomes an empty string and the unknown status "weird" becomes ok. The key "extra" is dropped,
  // and so is savedTokens on this web step. A step without an id is not read at all.
  const Case cases[] = {
      {R"({"id":"w1","status":"failed","toolName":"terminal","exitCode":3,"workerTaskId":"t1","extra":1})",
       R"({"id":"w1","kind":"tool","toolName":"terminal","status":"failed","exitCode":3,"workerTaskId":"t1"})"},
      {R"({"id":"w2","status":"weird","kind":"web","startedAtMs":4,"savedTokens":9})",
       R"({"id":"w2","kind":"web","toolName":"","status":"ok","startedAtMs":4})"},
      {R"({"status":"ok"})", nullptr},
  };
  for (const auto& c : cases) {
    auto step = read_worker_step(J(c.stored));
    EXPECT_EQ(step.has_value(), c.shown != nullptr) << c.stored;
    // EXPECT does not stop the loop after a mismatch, so both sides are checked before the
    // optional is dereferenced or the null pointer is compared as text.
    if (step && c.shown) {
      EXPECT_EQ(dump_json(history_step_json(*step)), c.shown);
    }
  }
}

// The acknowledgement is stored before the message it answers. The link is quonvelli_ack_after
// matching quonvelli_line_for, here "L1", and it overrides the stored order.
TEST(HistoryAcknowledgements, AnAcknowledgementFollowsTheMessageItAnswers) {
  const auto entries = view({
      R"({"role":"assistant","content":"On it.","quonvelli_message_id":"k1","quonvelli_ack":true,"quonvelli_ack_after":"L1","quonvelli_run_id":"r1"})",
      R"({"role":"user","content":"find flights","quonvelli_message_id":"u1","quonvelli_line_for":"L1"})",
  });
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"u1", "k1"}));
}

TEST(HistoryAcknowledgements, AcknowledgementsOfOneMessageKeepTheirStoredOrder) {
  const auto entries = view({
      R"({"role":"user","content":"first","quonvelli_message_id":"u1","quonvelli_line_for":"L1"})",
      R"({"role":"assistant","content":"one","quonvelli_message_id":"k1","quonvelli_ack":true,"quonvelli_ack_after":"L2","quonvelli_run_id":"ra"})",
      R"({"role":"assistant","content":"two","quonvelli_message_id":"k2","quonvelli_ack":true,"quonvelli_ack_after":"L2","quonvelli_run_id":"rb"})",
      R"({"role":"assistant","content":"three","quonvelli_message_id":"k3","quonvelli_ack":true,"quonvelli_ack_after":"L1","quonvelli_run_id":"rc"})",
      R"({"role":"user","content":"second","quonvelli_message_id":"u2","quonvelli_line_for":"L2"})",
  });
  // k1 and k2 answer u2 and move after it in their stored order; k3 answers u1.
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"u1", "k3", "u2", "k1", "k2"}));
}

TEST(HistoryAcknowledgements, ARunsFinalReplyTakesTheAcknowledgementsPlace) {
  const std::string gif1 = R"({"url":"https://media.giphy.com/media/a/giphy.gif","title":"a","width":1,"height":1})";
  const std::string gif2 = R"({"url":"https://media.giphy.com/media/b/giphy.gif","title":"b","width":1,"height":1})";
  // The extras are spliced in just before the closing brace, so a non-empty one must start with a
  // comma. Both messages belong to run r1, which is what ties the reply to the acknowledgement.
  auto run = [&](const std::string& ack_extra, const std::string& reply_extra) {
    return view({
        R"({"role":"user","content":"go","quonvelli_message_id":"u1","quonvelli_line_for":"L"})",
        R"({"role":"assistant","content":"Looking.","quonvelli_message_id":"k1","quonvelli_ack":true,"quonvelli_ack_after":"L","quonvelli_run_id":"r1")" +
            ack_extra + "}",
        R"({"role":"assistant","content":"Found it.","quonvelli_message_id":"a1","quonvelli_run_id":"r1")" + reply_extra +
            "}",
    });
  };
  auto plain = run("", "");
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"u1", "a1"}));

  // The acknowledgement goes away but its GIF does not: the reply has none, so it takes over the
  // one titled "a".
  auto handed = run(R"(,"quonvelli_gif":)" + gif1, "");
  EXPECT_EQ(ids(handed), (std::vector<std::string>{"u1", "a1"}));
  EXPECT_EQ(handed[1]["gif"]["title"], "a");

  // An entry shows one GIF and the reply already has its own, so the acknowledgement stays and
  // neither GIF is lost.
  auto both = run(R"(,"quonvelli_gif":)" + gif1, R"(,"quonvelli_gif":)" + gif2);
  EXPECT_EQ(ids(both), (std::vector<std::string>{"u1", "k1", "a1"}));

  // Without a final text reply the acknowledgement stays.
  auto unfinished = view({
      R"({"role":"user","content":"go","quonvelli_message_id":"u1","quonvelli_line_for":"L"})",
      R"({"role":"assistant","content":"Looking.","quonvelli_message_id":"k1","quonvelli_ack":true,"quonvelli_ack_after":"L","quonvelli_run_id":"r1"})",
  });
  EXPECT_EQ(ids(unfinished), (std::vector<std::string>{"u1", "k1"}));
}

}  // namespace
}  // namespace qv::chat

namespace qv::chat {
namespace {

// A longer list than the earlier order test, because an unstable sort can still look right on a
// handful of entries.
TEST(HistoryAcknowledgements, ManyAcknowledgementsOfOneMessageKeepTheirStoredOrder) {
  std::vector<std::string> stored = {R"({"role":"user","content":"first","quonvelli_message_id":"u1","quonvelli_line_for":"L1"})"};
  std::vector<std::string> expected = {"u1"};
  for (int n = 0; n < 40; ++n) {
    const std::string id = "k" + std::to_string(n);
    // Every third answers the first message, the rest the second one.
    const std::string after = n % 3 == 0 ? "L1" : "L2";
    // Every line gets a run of its own, r0 to r39, and no run has a reply, so none of the lines is
    // replaced and all 40 must show.
    stored.push_back(R"({"role":"assistant","content":"line","quonvelli_ack":true,"quonvelli_message_id":")" + id +
                     R"(","quonvelli_ack_after":")" + after + R"(","quonvelli_run_id":"r)" + std::to_string(n) + "\"}");
    // Acknowledgements of u1 are expected straight after it: k0, k3 and so on up to k39, 14 in
    // all. The other 26 can be added only once u2 is in the list, which is why a second loop
    // follows.
    if (after == "L1") expected.push_back(id);
  }
  stored.push_back(R"({"role":"user","content":"second","quonvelli_message_id":"u2","quonvelli_line_for":"L2"})");
  expected.push_back("u2");
  for (int n = 0; n < 40; ++n)
    if (n % 3 != 0) expected.push_back("k" + std::to_string(n));
  EXPECT_EQ(ids(view(stored)), expected);
}

}  // namespace
}  // namespace qv::chat

namespace qv::chat {
namespace {

// The first line a turn said before its tools shows once when the answer that asked for the
// tools carries the same text.
TEST(HistoryAcknowledgements, AFirstLineThatRepeatsItsAnswersTextShowsOnce) {
  const std::string gif = R"({"url":"https://media.giphy.com/media/a/giphy.gif","title":"a","width":1,"height":1})";
  struct Case {
    const char* name;
    std::string answer;  // the stored answer that asked for the tools, run r1
    std::string line;    // the first line's content and extra keys
    std::vector<std::string> ids;
  };
  const std::string tool_use =
      R"({"type":"tool_use","id":"t1","name":"update_plan","input":{"items":[]}})";
  // A line is dropped only if its run and text match the answer and it has no GIF. The text may
  // sit in a string or in a content part, and "Planning — now" still equals "Planning, now". The
  // last three rows each break one condition, so k1 stays.
  const std::vector<Case> cases = {
      {"openai answer", R"("content":"I will plan.","tool_calls":[{"id":"t1"}])", R"("content":"I will plan.")", {"u1", "a1"}},
      {"anthropic answer", R"("content":[{"type":"text","text":"I will plan."},)" + tool_use + "]",
       R"("content":"I will plan.")", {"u1", "a1"}},
      {"dashes rewritten", R"("content":"Planning — now","tool_calls":[{"id":"t1"}])", R"("content":"Planning, now")",
       {"u1", "a1"}},
      {"other text", R"("content":"I will plan.","tool_calls":[{"id":"t1"}])", R"("content":"Give me a moment.")",
       {"u1", "a1", "k1"}},
      {"line with a gif", R"("content":"I will plan.","tool_calls":[{"id":"t1"}])",
       R"("content":"I will plan.","quonvelli_gif":)" + gif, {"u1", "a1", "k1"}},
      {"another run", R"("content":"I will plan.","tool_calls":[{"id":"t1"}])", R"("content":"I will plan.")",
       {"u1", "a1", "k1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this row puts the line in run r2. Its texts equal those of the first row, so the run
    // alone accounts for the different outcome.
    const std::string line_run = std::string(c.name) == "another run" ? "r2" : "r1";
    // The line names no message it answers, so when kept it stays in its stored place after a1.
    // The answer asked for tools, so it does not replace the line as a final reply would; the
    // "other text" row shows this.
    auto entries = view({
        R"({"role":"user","content":"plan it","quonvelli_message_id":"u1"})",
        R"({"role":"assistant",)" + c.answer + R"(,"quonvelli_message_id":"a1","quonvelli_run_id":"r1"})",
        R"({"role":"assistant",)" + c.line + R"(,"quonvelli_ack":true,"quonvelli_message_id":"k1","quonvelli_run_id":")" +
            line_run + "\"}",
    });
    EXPECT_EQ(ids(entries), c.ids);
  }
}

}  // namespace
}  // namespace qv::chat
