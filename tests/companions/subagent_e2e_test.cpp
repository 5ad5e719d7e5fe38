// The subagent tool, driven through the real quonvelli binary over the IPC against a
// scripted loopback provider: the refusals of a call, a foreground child that reports back,
// and a later call that continues the same child.
#include <gtest/gtest.h>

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

// Marks a request as coming from a child. The scripted provider and the checks on recorded
// requests both use it to tell child from parent.
constexpr std::string_view kChild = "You are a subagent spawned by another session.";

// Searches the raw JSON body, so the text must be free of characters that JSON escapes, such as
// quotes or line breaks.
bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// Parsing without exceptions turns a malformed body into a non-object, which counts as offering
// nothing.
bool offers_tool(const test::RecordedRequest& r, std::string_view name) {
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.contains("function") && tool["function"].value("name", "") == name) return true;
  return false;
}

// Opened read-only because the program under test is still running on this database. The provider
// column holds the thread id. If opening or stepping fails, the rows read so far are returned, and
// the caller's checks on them fail.
std::vector<Json> thread_rows(const test::ProgramHome& home, const std::string& thread) {
  std::vector<Json> out;
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return out;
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
  for (const auto& m : thread_rows(home, thread))
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

std::string call_args(const Json& args) { return args.dump(); }

// The next event named `name`, skipping others.
std::optional<Json> wait_event(test::WsClient& client, std::string_view name) {
  // Gives up after 400 events, or once 30 seconds pass without one. Skipped events are consumed,
  // so a caller waiting for several has to ask for them in the order they arrive.
  for (int i = 0; i < 400; ++i) {
    auto event = client.next_event(30s);
    if (!event) return std::nullopt;
    if ((*event)["event"] == name) return (*event)["payload"];
  }
  return std::nullopt;
}

// Sends the message, allows the subagent card the turn waits on, and gives the answer.
Json send_and_allow(test::WsClient& island, const std::string& text, const std::string& call_id,
                    const std::string& detail) {
  // Sent without waiting for the answer, since the turn cannot finish before the card is decided.
  // The returned number is used at the end to pick up the answer to this very message.
  const long long sent = island.send("chat_send", test::quon_chat_send_args(text));
  auto card = wait_event(island, "approval-card");
  EXPECT_TRUE(card) << "the foreground child waits for the person";
  // The empty object has no "ok", so the caller's own check stops the test.
  if (!card) return Json::object();
  EXPECT_EQ((*card)["toolCallId"], call_id);
  EXPECT_EQ((*card)["detail"], detail);
  EXPECT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  return island.answer(sent, 60s);
}

TEST(Subagents, RefusalsAChildThatReportsAndAContinuedChild) {
  // One character over the limit of 80.
  const std::string label81(81, 'x');
  struct Refusal {
    const char* id;
    Json args;
    std::string error;
  };
  // None of these calls may raise an approval card: send_and_allow expects the first card to
  // belong to call_ok. In call_bg_session the session id is well formed and of this conversation,
  // so the refusal must come from combining it with background. The blank prompt and
  // acknowledgment show that spaces alone do not count as text.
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
    // Order matters in this handler. The continued child's request also carries its first task, so
    // the newer question is looked for first. In the same way the parent's second message is
    // tested before the first, which is still part of the history.
    if (has(r, kChild)) {
      if (has(r, "Which line was it?")) return FakeProvider::chat_completion("Line 42.");
      return FakeProvider::chat_completion("Found: the disk is full.");
    }
    // Once call_again appears in the body, the tool has been called and its result is back, so the
    // next request gets the closing text instead of another call.
    if (has(r, "Ask the child again") && !has(r, "call_again"))
      {
        std::smatch m;
        // Asking for at least six digits passes over the made-up ids of the refused calls, which
        // are still in the history: subagent:4 and subagent:4a have just one digit, so the first
        // match is the real child.
        const std::regex session(R"(quon:conversation#subagent:[0-9]{6,})");  // the counter starts at the clock
        std::string session_id = std::regex_search(r.body, m, session) ? m.str() : "none";
        return FakeProvider::chat_tool_calls(
            {{"call_again", "subagent",
              call_args({{"agent", "explore"}, {"description", "Ask again"}, {"prompt", "Which line was it?"},
                         {"session_id", session_id}})}});
      }
    if (has(r, "Ask the child again")) return FakeProvider::chat_completion("It was line 42.");
    // Without a tool_call_id no result has been returned yet, so this is the first request of the
    // turn and gets all the calls together.
    if (has(r, "Check the logs") && !has(r, "tool_call_id")) {
      std::vector<FakeProvider::ToolCallSpec> calls;
      for (const auto& c : refusals) calls.push_back({c.id, "subagent", call_args(c.args)});
      // The only call that should start a child. The spaces around the prompt are deliberate: the
      // child's stored task is later expected without them.
      calls.push_back({"call_ok", "subagent",
                       call_args({{"agent", "explore"}, {"description", "Read the logs"},
                                  {"prompt", "  Find the error in the logs  "}})});
      return FakeProvider::chat_tool_calls(calls);
    }
    if (has(r, "Check the logs")) return FakeProvider::chat_completion("The disk is full.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::GatewayProgram program = test::start_with_gateway_key(home, "sk-loopback");
  (void)test::wait_for_shell_json(home);
  ASSERT_TRUE(program.island);

  const Json answer = send_and_allow(*program.island, "Check the logs", "call_ok", "Read the logs");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "The disk is full.");

  // Taken from the stored thread, not from the answer, because the parent's final text says
  // nothing about the individual calls.
  auto results = tool_results(home, "quon:conversation");
  for (const auto& c : refusals) EXPECT_EQ(results[c.id], Json({{"error", c.error}}).dump()) << c.id;
  const Json done = Json::parse(results["call_ok"], nullptr, false);
  ASSERT_TRUE(done.is_object()) << results["call_ok"];
  const std::string session = done.value("session_id", "");
  EXPECT_TRUE(std::regex_match(session, std::regex(R"(quon:conversation#subagent:[0-9]+)"))) << session;
  EXPECT_EQ(done.value("status", ""), "completed");
  // The child was answered with plain text at its first request, so it took a single step.
  EXPECT_EQ(done.value("steps", 0), 1);
  EXPECT_EQ(done.value("output", ""), "Found: the disk is full.");

  // The explore child saw only its task and reading tools.
  bool child_seen = false;
  // Parent requests are skipped, and child_seen makes sure the loop did not pass simply because no
  // child request was recorded. Finding web_search also shows that the tool list was readable,
  // which gives the absences below their meaning.
  for (const auto& r : peer.requests()) {
    if (!has(r, kChild)) continue;
    child_seen = true;
    EXPECT_FALSE(has(r, "Check the logs"));
    EXPECT_TRUE(has(r, "EXCLUSIVELY to search and analyze"));
    EXPECT_TRUE(offers_tool(r, "web_search"));
    for (const char* name : {"subagent", "react_to_message", "message_companion", "update_plan", "file_write"})
      EXPECT_FALSE(offers_tool(r, name)) << name;
  }
  EXPECT_TRUE(child_seen);
  // The session id doubles as the thread id under which the child's own messages are stored. The
  // first is its trimmed task and the last its report.
  const auto child = thread_rows(home, session);
  ASSERT_GE(child.size(), 2u);
  EXPECT_EQ(child.front().value("content", ""), "Find the error in the logs");
  EXPECT_EQ(child.back().value("content", ""), "Found: the disk is full.");

  // A later call with the session id continues the same child, which still has its task.
  const Json again = send_and_allow(*program.island, "Ask the child again", "call_again", "Ask again");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["text"], "It was line 42.");
  const Json continued = Json::parse(tool_results(home, "quon:conversation")["call_again"], nullptr, false);
  ASSERT_TRUE(continued.is_object());
  // The same id as before means that the call went on with the existing child and did not start
  // another.
  EXPECT_EQ(continued.value("session_id", ""), session);
  EXPECT_EQ(continued.value("output", ""), "Line 42.");
  bool had_task = false;
  for (const auto& r : peer.requests())
    had_task = had_task || (has(r, "Which line was it?") && has(r, "Find the error in the logs"));
  EXPECT_TRUE(had_task);
}

}  // namespace
}  // namespace qv
