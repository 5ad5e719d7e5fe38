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

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The companion's acknowledgment lines stored in its conversation thread.
std::vector<Json> stored_acks(const test::ProgramHome& home) {
  std::vector<Json> out;
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!memory) return out;
  auto rows = memory->prepare("SELECT message FROM messages WHERE provider='quon:conversation'");
  if (!rows) return out;
  while (true) {
    auto row = rows->step();
    if (!row || !*row) break;
    Json m = Json::parse(rows->text(0), nullptr, false);
    if (m.is_object() && m.value("quonvelli_ack", false) == true) out.push_back(std::move(m));
  }
  return out;
}

Json submit_args(std::string query) {
  return {{"query", std::move(query)}, {"context", nullptr}, {"companionId", kCompanion}};
}

TEST(QuickLineEndToEnd, ASteeredMessageGetsItsQuickLineWhileTheTurnWorks) {
  test::FakeProvider peer;
  // Every call of the turn waits; only the quick line's own call answers.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("You are the quick first reply of this companion.") != std::string::npos)
      return test::FakeProvider::chat_completion(std::string(kQuickLine));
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
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() > 0; }, 15s)) << "the turn never asked the model";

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
    if (r.body.find("You are the quick first reply") == std::string::npos) continue;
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

// The quick line belongs to the turn it was said beside: once that turn replies, the line
// folds into the reply and the history shows the reply alone.
TEST(QuickLineEndToEnd, TheQuickLineFoldsIntoTheReplyOfItsTurn) {
  test::FakeProvider peer;
  auto released = std::make_shared<std::atomic<bool>>(false);
  peer.set_handler([released](const test::RecordedRequest& request) {
    if (request.body.find("You are the quick first reply of this companion.") != std::string::npos)
      return test::FakeProvider::chat_completion(std::string(kQuickLine));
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
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() > 0; }, 15s)) << "the turn never asked the model";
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
