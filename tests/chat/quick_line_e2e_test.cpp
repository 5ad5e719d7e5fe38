// The quick line through the real quonvelli binary: a message steered into a running turn
// gets the companion's short line at once, while the turn's own work still waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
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

constexpr std::string_view kCompanion = "quon";
constexpr std::string_view kQuickLine = "Checking the weather too.";
constexpr std::string_view kOpeningLine = "Looking at the Porto trains now.";
constexpr std::string_view kSent = "Found three trains, comparing them.";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The messages stored in the companion's conversation thread, in order.
std::vector<Json> stored_rows(const test::ProgramHome& home) {
  std::vector<Json> out;
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!memory) return out;
  auto rows = memory->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
  if (!rows) return out;
  while (true) {
    auto row = rows->step();
    if (!row || !*row) break;
    Json m = Json::parse(rows->text(0), nullptr, false);
    if (m.is_object()) out.push_back(std::move(m));
  }
  return out;
}

// The companion's acknowledgment lines among them.
std::vector<Json> stored_acks(const test::ProgramHome& home) {
  std::vector<Json> out;
  for (auto& m : stored_rows(home))
    if (m.value("quonvelli_ack", false) == true) out.push_back(std::move(m));
  return out;
}

Json submit_args(std::string query) {
  return {{"query", std::move(query)}, {"context", nullptr}, {"companionId", kCompanion}};
}

// The quick line of the steered message; the opening message's own says nothing.
bool steered_quick_line(const test::RecordedRequest& request) {
  return test::is_quick_line_request(request) && request.body.find("user: also check the weather") != std::string::npos;
}

// Whether the turn itself has asked the model.
bool turn_asked(const test::FakeProvider& peer) {
  for (const auto& r : peer.requests())
    if (!test::is_quick_line_request(r)) return true;
  return false;
}

TEST(QuickLineEndToEnd, ASteeredMessageGetsItsQuickLineWhileTheTurnWorks) {
  test::FakeProvider peer;
  // Every call of the turn waits; only the quick line's own call answers.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (steered_quick_line(request)) return test::FakeProvider::chat_completion(std::string(kQuickLine));
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    auto slow = test::FakeProvider::chat_completion("too late");
    slow.stall_before_head = 60s;
    return slow;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;
  auto& workspace = keyed.workspace;

  const long long send = island->send("chat_send", submit_args("plan the trip"));
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json state = workspace->call("chat_run_state");
        return state.contains("ok") && state["ok"].is_object() && state["ok"]["companionId"] == kCompanion;
      },
      15s))
      << "no run state while the turn ran";
  // The turn holds its thread once it asks the model; a message before that has nothing to
  // steer a quick line beside.
  ASSERT_TRUE(test::eventually([&] { return turn_asked(peer); }, 15s)) << "the turn never asked the model";

  const Json steered = workspace->call("chat_submit", submit_args(" also check the weather "));
  ASSERT_EQ(steered.value("ok", Json()).value("outcome", ""), "steered") << steered.dump();
  const std::string entry = steered["ok"]["entryId"];

  Json history;
  ASSERT_TRUE(test::eventually(
      [&] {
        history = island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}});
        return history.dump().find(kQuickLine) != std::string::npos;
      },
      20s))
      << history.dump() << "\n" << read_text(home.log());

  // The quick line's call was told the steered message and asked for one short line.
  bool asked = false;
  for (const auto& r : peer.requests()) {
    if (!steered_quick_line(r)) continue;
    asked = true;
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["max_tokens"], 160);
    const std::string user = body["messages"][1]["content"];
    EXPECT_TRUE(user.ends_with("\nuser: also check the weather")) << user;
  }
  EXPECT_TRUE(asked);

  // Stored as the companion's acknowledgment of that queued message.
  std::vector<Json> acks;
  ASSERT_TRUE(test::eventually(
      [&] {
        acks = stored_acks(home);
        return !acks.empty();
      },
      10s));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].value("content", ""), kQuickLine);
  EXPECT_EQ(acks[0].value("quonvelli_ack_after", ""), entry);

  const Json stopped = workspace->call("chat_stop", {{"reason", nullptr}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const Json answer = island->answer(send, 20s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Stopped by the user.");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// A message to an idle companion opens its turn: the quick line is asked beside the turn, shown
// after the message it answers while the turn works, and folded into the turn's reply.
TEST(QuickLineEndToEnd, AMessageThatOpensATurnGetsItsQuickLine) {
  test::FakeProvider peer;
  auto released = std::make_shared<std::atomic<bool>>(false);
  peer.set_handler([released](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion(std::string(kOpeningLine));
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    auto held = test::FakeProvider::chat_completion("The 9:10 train is the fastest.");
    held.hold_while = [released] { return !released->load(); };
    return held;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island);
  auto& island = keyed.island;

  const long long send = island->send("chat_send", submit_args("which train to Porto?"));
  Json history;
  ASSERT_TRUE(test::eventually(
      [&] {
        history = island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}});
        return history.dump().find(kOpeningLine) != std::string::npos;
      },
      20s))
      << history.dump() << "\n" << read_text(home.log());
  ASSERT_EQ(history["ok"].size(), 2u) << history.dump();
  EXPECT_EQ(history["ok"][0]["content"], "which train to Porto?");
  EXPECT_EQ(history["ok"][1]["content"], kOpeningLine);

  // Stored as the acknowledgment of the message, which names the same opening; it may be stored
  // before the message, and is shown after it all the same.
  const auto rows = stored_rows(home);
  ASSERT_EQ(rows.size(), 2u);
  const Json& asked_row = rows[0].value("role", "") == "user" ? rows[0] : rows[1];
  const Json& line_row = rows[0].value("role", "") == "user" ? rows[1] : rows[0];
  const std::string opening = asked_row.value("quonvelli_line_for", "");
  EXPECT_TRUE(opening.starts_with("opening-")) << asked_row.dump();
  EXPECT_EQ(line_row.value("quonvelli_ack_after", ""), opening) << line_row.dump();

  std::vector<Json> asked;
  for (const auto& r : peer.requests())
    if (test::is_quick_line_request(r)) asked.push_back(Json::parse(r.body));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["max_tokens"], 160);
  const std::string system = asked[0]["messages"][0]["content"];
  EXPECT_NE(system.find("\n\nThe companion:\n\nYou are Quon, a Quonvelli companion."), std::string::npos) << system;
  const std::string user = asked[0]["messages"][1]["content"];
  EXPECT_EQ(user, "\nuser: which train to Porto?");

  released->store(true);
  const Json answer = island->answer(send, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "The 9:10 train is the fastest.");
  const std::string shown =
      island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}}).dump();
  EXPECT_NE(shown.find("The 9:10 train is the fastest."), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kOpeningLine), std::string::npos) << "the quick line stands apart from its turn's reply: " << shown;
  // A second message opens a turn of its own, under a new opening.
  released->store(true);
  ASSERT_TRUE(island->call("chat_send", submit_args("and back?"), 30s).contains("ok"));
  std::vector<std::string> openings;
  for (const auto& m : stored_rows(home))
    if (m.value("role", "") == "user") openings.push_back(m.value("quonvelli_line_for", ""));
  ASSERT_EQ(openings.size(), 2u);
  EXPECT_NE(openings[0], openings[1]);
  EXPECT_EQ(keyed.program->stop(), 0);
}

// A line the turn sends after its quick line is added, not written over it: the quick line
// folds into the reply once it comes, and the turn's own line stays beside the reply.
TEST(QuickLineEndToEnd, ALineTheTurnSendsAfterItsQuickLineStaysBesideTheReply) {
  test::FakeProvider peer;
  auto lined = std::make_shared<std::atomic<bool>>(false);
  peer.set_handler([lined](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion(std::string(kOpeningLine));
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (request.body.find("\"tool_call_id\":\"call_line\"") != std::string::npos)
      return test::FakeProvider::chat_completion("The 9:10 train is the fastest.");
    auto line = test::FakeProvider::chat_tool_calls({{"call_line", "send_message", Json{{"text", kSent}}.dump()}});
    line.hold_while = [lined] { return !lined->load(); };
    return line;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island);
  const long long send = keyed.island->send("chat_send", submit_args("which train to Porto?"));
  ASSERT_TRUE(test::eventually([&] { return !stored_acks(home).empty(); }, 20s)) << read_text(home.log());
  lined->store(true);
  const Json answer = keyed.island->answer(send, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  std::vector<std::string> acks;
  for (const auto& m : stored_acks(home)) acks.push_back(m.value("content", ""));
  EXPECT_EQ(acks, (std::vector<std::string>{std::string(kOpeningLine), std::string(kSent)}));
  const Json history = keyed.island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}});
  std::vector<std::string> shown;
  for (const auto& entry : history["ok"]) shown.push_back(entry.value("content", ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"which train to Porto?", std::string(kSent), "The 9:10 train is the fastest."}))
      << history.dump();
  EXPECT_EQ(keyed.program->stop(), 0);
}

// The quick line belongs to the turn it was said beside: once that turn replies, the line
// folds into the reply and the history shows the reply alone.
TEST(QuickLineEndToEnd, TheQuickLineFoldsIntoTheReplyOfItsTurn) {
  test::FakeProvider peer;
  auto released = std::make_shared<std::atomic<bool>>(false);
  peer.set_handler([released](const test::RecordedRequest& request) {
    if (steered_quick_line(request)) return test::FakeProvider::chat_completion(std::string(kQuickLine));
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (request.body.find("plan the trip") == std::string::npos) return test::FakeProvider::chat_completion("-");
    auto held = test::FakeProvider::chat_completion("Here is the plan.");
    held.hold_while = [released] { return !released->load(); };
    return held;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;

  const long long send = island->send("chat_send", submit_args("plan the trip"));
  ASSERT_TRUE(test::eventually([&] { return turn_asked(peer); }, 15s)) << "the turn never asked the model";
  const Json steered = keyed.workspace->call("chat_submit", submit_args("also check the weather"));
  ASSERT_EQ(steered.value("ok", Json()).value("outcome", ""), "steered") << steered.dump();
  ASSERT_TRUE(test::eventually([&] { return !stored_acks(home).empty(); }, 20s)) << read_text(home.log());
  released->store(true);

  const Json answer = island->answer(send, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Here is the plan.");
  const Json history = island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}});
  const std::string shown = history.dump();
  EXPECT_NE(shown.find("Here is the plan."), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kQuickLine), std::string::npos) << "the quick line stands apart from its turn's reply: " << shown;
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
